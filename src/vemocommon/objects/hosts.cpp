// Users and hosts: Object, User, Host and its three kinds.
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/objects/object_log.hpp"
#include "vemocommon/objects/setters.hpp"

namespace vemocommon::objects::detail {

namespace {

void set_groups(BaseObject& o, std::size_t slot, const Value& v) {
  o.store(slot, force("forceUniqueList")(force("forceStringList")(v)));
}

void set_hardware_address(BaseObject& o, std::size_t slot, const Value& v) {
  if (v.is_list()) {
    if (v.as_list().empty()) throw IndexError("list index out of range");
    o.store(slot, force("forceHardwareAddress")(v.as_list().front()));
    return;
  }
  o.store(slot, force("forceHardwareAddress")(v));
}

// A bad address must not stop a host record from loading: it is logged and left out.
void set_ip_address(BaseObject& o, std::size_t slot, const Value& v) {
  try {
    o.store(slot, force("forceIPAddress")(v));
  } catch (const ValueError& e) {
    log_error("Failed to set ip address '%s' for host %s: %s",
              List{v, o.get("id"), Value(error_text(e))});
    const bool empty_text = v.is_text() && v.as_text().empty();
    o.store(slot, empty_text ? Value("") : Value());
  }
}

void set_network_address(BaseObject& o, std::size_t slot, const Value& v) {
  try {
    o.store(slot, force("forceNetworkAddress")(v));
  } catch (const ValueError& e) {
    log_error("Failed to set network address '%s' for depot %s: %s",
              List{v, o.get("id"), Value(error_text(e))});
    o.store(slot, nullptr);
  }
}

void set_system_uuid(BaseObject& o, std::size_t slot, const Value& v) {
  if (!v.truthy()) {
    o.store(slot, "");
    return;
  }
  o.store(slot, force("forceUUIDString")(v));
}

std::string depot_string_form(const BaseObject& o) {
  std::vector<std::string> items{quoted_item(o, "id")};
  const Value& master = o.get("isMasterDepot");
  if (master.truthy()) items.push_back(bare_item(o, "isMasterDepot"));
  if (o.get("masterDepotId").truthy()) items.push_back(quoted_item(o, "masterDepotId"));
  return string_frame(o, items);
}

std::vector<BuildStep> steps_by_name(const std::vector<ArgSpec>& args,
                                     const std::vector<std::string>& order) {
  std::vector<BuildStep> steps;
  for (const auto& name : order) {
    for (std::size_t i = 0; i < args.size(); ++i)
      if (args[i].name == name) steps.push_back(BuildStep{name, static_cast<int>(i), nullptr});
  }
  return steps;
}

}  // namespace

void define_hosts(Registry& r) {
  ClassInfo& object = r.define("Object", "Entity");
  object.foreign_id_attributes = {"objectId"};
  object.args = {M("id"), O("description"), O("notes")};
  object.attrs = {A("description", "forceString"), A("notes", "forceString"),
                  A("id", "forceObjectId")};
  object.defaults = {D("description", ""), D("notes", "")};

  ClassInfo& user = r.define("User", "Entity");
  user.backend_method_prefix = "user";
  user.foreign_id_attributes = {"userId"};
  user.args = {M("id"),        O("created"),      O("lastLogin"),         O("mfaState"),
               O("otpSecret"), O("passwordHash"), O("encryptedPassword"), O("tokenHash"),
               O("groups")};
  user.attrs = {A("created", "forceVemoTimestamp"),
                A("lastLogin", "forceVemoTimestamp"),
                A("mfaState", ""),
                A("otpSecret", ""),
                A("passwordHash", ""),
                A("encryptedPassword", ""),
                A("tokenHash", ""),
                S("groups", set_groups),
                A("id", "forceUserId")};
  user.defaults = {NOW("created"), D("mfaState", "inactive"), D("groups", List{})};

  ClassInfo& host = r.define("Host", "Object");
  host.backend_method_prefix = "host";
  host.foreign_id_attributes = {"objectId", "hostId"};
  host.args = {M("id"),        O("description"),     O("notes"),     O("hardwareAddress"),
               O("ipAddress"), O("inventoryNumber"), O("systemUUID")};
  host.attrs = {A("description", "forceString"), A("notes", "forceString"),
                A("id", "forceHostId"),          S("hardwareAddress", set_hardware_address),
                S("ipAddress", set_ip_address),  A("inventoryNumber", "forceString"),
                S("systemUUID", set_system_uuid)};
  host.defaults = {D("description", ""), D("notes", ""), D("inventoryNumber", "")};
  const std::vector<std::string> host_part = {
      "id",        "description",     "notes",     "hardwareAddress",
      "ipAddress", "inventoryNumber", "systemUUID"};

  ClassInfo& client = r.define("VemoClient", "Host");
  client.foreign_id_attributes = {"objectId", "hostId", "clientId"};
  client.args = {M("id"),
                 O("vemoHostKey"),
                 O("description"),
                 O("notes"),
                 O("hardwareAddress"),
                 O("ipAddress"),
                 O("inventoryNumber"),
                 O("oneTimePassword"),
                 O("created"),
                 O("lastSeen"),
                 O("systemUUID")};
  client.attrs =
      inherit(host, {A("vemoHostKey", "forceVemoHostKey"), A("created", "forceVemoTimestamp"),
                     A("lastSeen", "forceVemoTimestamp"), A("oneTimePassword", "forceString")});
  {
    auto order = host_part;
    for (const char* n : {"vemoHostKey", "created", "lastSeen", "oneTimePassword"})
      order.push_back(n);
    client.steps = steps_by_name(client.args, order);
  }
  client.defaults = host.defaults;
  client.defaults.push_back(HOST_KEY("vemoHostKey"));
  client.defaults.push_back(NOW("created"));
  client.defaults.push_back(NOW("lastSeen"));

  ClassInfo& depot = r.define("VemoDepotserver", "Host");
  depot.foreign_id_attributes = {"objectId", "hostId", "depotId"};
  depot.args = {M("id"),
                O("vemoHostKey"),
                O("depotLocalUrl"),
                O("depotRemoteUrl"),
                O("depotWebdavUrl"),
                O("repositoryLocalUrl"),
                O("repositoryRemoteUrl"),
                O("description"),
                O("notes"),
                O("hardwareAddress"),
                O("ipAddress"),
                O("inventoryNumber"),
                O("networkAddress"),
                O("maxBandwidth"),
                O("isMasterDepot"),
                O("masterDepotId"),
                O("workbenchLocalUrl"),
                O("workbenchRemoteUrl"),
                O("systemUUID")};
  depot.attrs =
      inherit(host, {A("vemoHostKey", "forceVemoHostKey"), A("depotLocalUrl", "forceUrl"),
                     A("depotRemoteUrl", "forceUrl"), A("depotWebdavUrl", "forceUrl"),
                     A("repositoryLocalUrl", "forceUrl"), A("repositoryRemoteUrl", "forceUrl"),
                     S("networkAddress", set_network_address), A("maxBandwidth", "forceInt"),
                     A("isMasterDepot", "forceBool"), A("masterDepotId", "forceHostId"),
                     A("workbenchLocalUrl", "forceUrl"), A("workbenchRemoteUrl", "forceUrl")});
  {
    auto order = host_part;
    for (std::size_t i = 7; i < depot.attrs.size(); ++i) order.push_back(depot.attrs[i].name);
    depot.steps = steps_by_name(depot.args, order);
  }
  depot.defaults = host.defaults;
  depot.defaults.push_back(HOST_KEY("vemoHostKey"));
  depot.defaults.push_back(D("isMasterDepot", true));
  depot.string_form = depot_string_form;

  ClassInfo& config_server = r.define("VemoConfigserver", "VemoDepotserver");
  config_server.foreign_id_attributes = {"objectId", "hostId", "depotId", "serverId"};
  // Its own default first, then the depot server's (the same result either way).
  config_server.defaults = {D("isMasterDepot", true)};
  for (const auto& d : depot.defaults) config_server.defaults.push_back(d);
  r.register_under("VemoConfigserver", "Host");
}

}  // namespace vemocommon::objects::detail
