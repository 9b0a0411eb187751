// The API layer's host renames. A host id is carried by many records, and the stores key those
// records by it, so a rename collects them, deletes the host with its cascade, writes the host
// under the new id and writes the records back. Nothing is undone when a later step fails.
#include <optional>

#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
namespace types = vemocommon::types;

namespace {

auto& host_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string host_first_label(const std::string& id) { return id.substr(0, id.find('.')); }

std::string host_replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The element rule: the first element equal to the old id leaves, the new id joins at the end.
// The new list, or nothing when the list does not hold the old id (or is absent).
std::optional<List> host_element_replaced(const vemocommon::objects::BaseObject& o,
                                          const char* attribute, const std::string& oldId,
                                          const std::string& newId) {
  if (!o.has(attribute) || !o.get(attribute).is_list()) return std::nullopt;
  List values = o.get(attribute).as_list();
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (it->is_text() && it->as_text() == oldId) {
      values.erase(it);
      values.push_back(Value(newId));
      return values;
    }
  }
  return std::nullopt;
}

// Both value lists of a property or config by the element rule, set together: setting one alone
// would let the object's own rule drop defaults that are not (yet) among the possible values.
bool host_replace_in_value_lists(vemocommon::objects::BaseObject& o, const std::string& oldId,
                                 const std::string& newId) {
  const auto possible = host_element_replaced(o, "possibleValues", oldId, newId);
  const auto defaults = host_element_replaced(o, "defaultValues", oldId, newId);
  if (possible) o.set_raw("possibleValues", Value(*possible));
  if (defaults) o.set_raw("defaultValues", Value(*defaults));
  return possible || defaults;
}

bool host_replace_element(vemocommon::objects::BaseObject& o, const char* attribute,
                          const std::string& oldId, const std::string& newId) {
  const auto values = host_element_replaced(o, attribute, oldId, newId);
  if (values) o.set(attribute, Value(*values));
  return values.has_value();
}

// The substring rule: each element that holds the old id has every occurrence replaced.
bool host_replace_substring(vemocommon::objects::BaseObject& o, const char* attribute,
                            const std::string& oldId, const std::string& newId) {
  if (!o.has(attribute) || !o.get(attribute).is_list()) return false;
  List values = o.get(attribute).as_list();
  bool changed = false;
  for (auto& v : values) {
    if (!v.is_text() || v.as_text().find(oldId) == std::string_view::npos) continue;
    v = Value(host_replace_all(std::string(v.as_text()), oldId, newId));
    changed = true;
  }
  if (changed) o.set_raw(attribute, Value(std::move(values)));
  return changed;
}

void host_set_all(const std::vector<ObjectPtr>& objects, const char* attribute,
                  const std::string& id) {
  for (const auto& o : objects) o->set(attribute, Value(id));
}

}  // namespace

void ExtendedConfigDataBackend::addHostMethods(MethodTable& t) {
  using Self = ExtendedConfigDataBackend;
  t.add<&Self::host_renameVemoClient>("host_renameVemoClient", {{"id"}, {"newId"}})
      .add<&Self::host_renameVemoDepotserver>("host_renameVemoDepotserver", {{"oldId"}, {"newId"}});
}

void ExtendedConfigDataBackend::host_renameVemoClient(const Value& id, const Value& newId) {
  const std::string oldId = types::forceHostId(id);
  const std::string nid = types::forceHostId(newId);
  host_log().info("Renaming client %s to %s...", oldId, nid);
  const auto clients =
      dataObjects("host", {}, Map{{"type", Value("VemoClient")}, {"id", Value(oldId)}});
  if (clients.empty())
    throw vemocommon::BackendMissingDataError("Cannot rename: client '" + oldId + "' not found");
  if (!dataObjects("host", {"id"}, Map{{"id", Value(nid)}}).empty())
    throw vemocommon::BackendError("Cannot rename: host '" + nid + "' already exists");

  struct Collected {
    const char* prefix;
    const char* attribute;
    Map filter;
    std::vector<ObjectPtr> objects = {};
  };
  const Value old(oldId);
  std::vector<Collected> collected = {
      {"objectToGroup", "objectId", Map{{"groupType", Value("HostGroup")}, {"objectId", old}}},
      {"productOnClient", "clientId", Map{{"clientId", old}}},
      {"productPropertyState", "objectId", Map{{"objectId", old}}},
      {"configState", "objectId", Map{{"objectId", old}}},
      {"auditSoftwareOnClient", "clientId", Map{{"clientId", old}}},
      {"auditHardwareOnHost", "hostId", Map{{"hostId", old}}},
      {"licenseOnClient", "clientId", Map{{"clientId", old}}},
      {"softwareLicense", "boundToHost", Map{{"boundToHost", old}}},
  };
  for (auto& c : collected) {
    c.objects = dataObjects(c.prefix, {}, c.filter);
    host_set_all(c.objects, c.attribute, nid);
  }
  const ObjectPtr client = clients.front();
  data("host_deleteObjects", {object_list_node({client})});
  client->set("id", Value(nid));
  call("host_createObjects", {object_list_node({client})});
  for (const auto& c : collected)
    if (!c.objects.empty())
      call(std::string(c.prefix) + "_createObjects", {object_list_node(c.objects)});
}

void ExtendedConfigDataBackend::host_renameVemoDepotserver(const Value& oldId, const Value& newId) {
  const std::string oid = types::forceHostId(oldId);
  const std::string nid = types::forceHostId(newId);
  const std::string oldHost = host_first_label(oid);
  const std::string newHost = host_first_label(nid);
  const auto depots =
      dataObjects("host", {}, Map{{"type", Value("VemoDepotserver")}, {"id", Value(oid)}});
  if (depots.empty())
    throw vemocommon::BackendMissingDataError("Cannot rename: depot '" + oid + "' not found");
  if (!dataObjects("host", {"id"}, Map{{"id", Value(nid)}}).empty())
    throw vemocommon::BackendError("Cannot rename: host '" + nid + "' already exists");
  const ObjectPtr depot = depots.front();
  const Value old(oid);

  const auto productOnDepots = dataObjects("productOnDepot", {}, Map{{"depotId", old}});
  host_set_all(productOnDepots, "depotId", nid);

  std::vector<ObjectPtr> properties;
  for (const auto& p : dataObjects("productProperty", {}, {}))
    if (host_replace_in_value_lists(*p, oid, nid)) properties.push_back(p);
  if (!properties.empty()) call("productProperty_updateObjects", {object_list_node(properties)});

  const auto propertyStates = dataObjects("productPropertyState", {}, Map{{"objectId", old}});
  for (const auto& s : propertyStates) {
    s->set("objectId", Value(nid));
    host_replace_element(*s, "values", oid, nid);
  }

  std::vector<ObjectPtr> configs;
  for (const auto& c : dataObjects("config", {}, {}))
    if (host_replace_in_value_lists(*c, oid, nid)) configs.push_back(c);
  if (!configs.empty()) call("config_updateObjects", {object_list_node(configs)});

  const auto configStates = dataObjects("configState", {}, Map{{"objectId", old}});
  for (const auto& s : configStates) {
    s->set("objectId", Value(nid));
    host_replace_element(*s, "values", oid, nid);
  }

  // The SQL stores refuse a second host with the address: the old record gives it up first.
  auto copy = std::make_shared<vemocommon::objects::BaseObject>(*depot);
  if (copy->has("hardwareAddress") && copy->get("hardwareAddress").truthy()) {
    // The setter refuses an empty address; clearing it is no address at all.
    copy->set_raw("hardwareAddress", Value());
    call("host_createObjects", {object_list_node({copy})});
  }

  host_log().info("Updating depot and it's urls...");
  depot->set("id", Value(nid));
  for (const char* url :
       {"repositoryRemoteUrl", "depotRemoteUrl", "depotWebdavUrl", "workbenchRemoteUrl"}) {
    if (!depot->has(url) || !depot->get(url).truthy()) continue;
    const std::string before = depot->get(url).text();
    const std::string byId = host_replace_all(before, oid, nid);
    if (byId != before) host_log().debug("Changed %s to %s", before, byId);
    const std::string byHost = host_replace_all(byId, oldHost, newHost);
    if (byHost != byId) host_log().debug("Changed %s to %s", byId, byHost);
    depot->set(url, Value(byHost));
  }
  call("host_createObjects", {object_list_node({depot})});

  if (!productOnDepots.empty())
    call("productOnDepot_createObjects", {object_list_node(productOnDepots)});
  if (!propertyStates.empty())
    call("productPropertyState_createObjects", {object_list_node(propertyStates)});
  if (!configStates.empty()) call("configState_createObjects", {object_list_node(configStates)});

  data("host_deleteObjects", {object_list_node({copy})});

  const Value depotConfigs(
      List{Value("clientconfig.configserver.url"), Value("clientconfig.depot.id")});
  std::vector<ObjectPtr> changedConfigs;
  for (const auto& c : dataObjects("config", {}, Map{{"id", depotConfigs}})) {
    const bool defaults = host_replace_substring(*c, "defaultValues", oid, nid);
    const bool possible = host_replace_substring(*c, "possibleValues", oid, nid);
    if (defaults || possible) changedConfigs.push_back(c);
  }
  if (!changedConfigs.empty()) call("config_updateObjects", {object_list_node(changedConfigs)});

  std::vector<ObjectPtr> changedStates;
  for (const auto& s : dataObjects("configState", {}, Map{{"configId", depotConfigs}}))
    if (host_replace_substring(*s, "values", oid, nid)) changedStates.push_back(s);
  if (!changedStates.empty()) call("configState_updateObjects", {object_list_node(changedStates)});

  std::vector<ObjectPtr> slaves;
  for (const auto& d :
       dataObjects("host", {}, Map{{"type", Value("VemoDepotserver")}, {"masterDepotId", old}})) {
    d->set("masterDepotId", Value(nid));
    slaves.push_back(d);
  }
  if (!slaves.empty()) call("host_updateObjects", {object_list_node(slaves)});
}

}  // namespace VEMO::Backend
