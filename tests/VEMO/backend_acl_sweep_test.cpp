// Every method that the access-control layer publishes, called by a caller whose grant is
// partial, with arguments that name another host's records, the caller's own and records of
// another host that are not stored, in the stored record's class and in others: each call is
// refused, or it changes no more than what the grant lets the caller set of records that were
// stored, answers no more than it lets the caller see, and leaves every family readable. Judged
// on the store itself, below the API layer, so that generated defaults count for nothing.
//
// The grant is a view of each record: the union, over the entries of the rule that reach the
// caller, of the attributes each shows of that record (`self` only of the caller's own records),
// with the type and the class's mandatory constructor arguments always in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/Util/util.hpp"
#include "acl_fixture.hpp"
#include "support/api_stores.hpp"
#include "support/file_backend_tree.hpp"
#include "support/memory_backend.hpp"
#include "support/sqlite_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/class_info.hpp"
#include "vemocommon/utils/json.hpp"
#ifdef VEMO_TEST_MYSQL_STORE
#include "support/mariadb.hpp"
#include "support/mysql_backend.hpp"
#endif

namespace acl_sweep_test {

using namespace acl_fixture;
using support::obj;
using support::texts;
using vemocommon::objects::ClassInfo;
using vemocommon::objects::MethodDescription;
using vemocommon::utils::json_encode;

constexpr const char* kServer = "srv.test.local";
constexpr const char* kDepot = "depot.example.org";
constexpr const char* kMe = "me.example.org";
constexpr const char* kOther = "other.example.org";
constexpr const char* kOtherPassword = "0ther0ne71me";
// A key no host has: an argument that tries to set one.
constexpr const char* kSweptKey = "00000000000000000000000000000001";
constexpr const char* kSeen = "2026-01-01 00:00:00";
constexpr const char* kSweptSeen = "2030-01-01 00:00:00";
// When the caller's own inventory was seen: an answer of a time alone then tells whose it is.
constexpr const char* kSeenMine = "2026-01-02 00:00:00";
// The users of the password file: the depot user, whose credentials a host may read for itself,
// and one whose password no host may learn.
const std::string kDepotUser = vemocommon::config::DEFAULT_DEPOT_USER;
constexpr const char* kDepotSecret = "depot-secret";
constexpr const char* kAdminUser = "adminuser";
constexpr const char* kAdminSecret = "4dm1n-s3cr3t";

const std::map<std::string, std::string>& passwords() {
  static const std::map<std::string, std::string> table = {{kDepotUser, kDepotSecret},
                                                           {kAdminUser, kAdminSecret}};
  return table;
}

const std::map<std::string, std::pair<std::string, std::string>>& hosts() {
  // id -> class and host key
  static const std::map<std::string, std::pair<std::string, std::string>> table = {
      {kServer, {"VemoConfigserver", "1111aaaa1111aaaa1111aaaa1111aaaa"}},
      {kDepot, {"VemoDepotserver", kAclDepotKey}},
      {kMe, {"VemoClient", "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"}},
      {kOther, {"VemoClient", kAclClientKey}}};
  return table;
}

// A hardware address of its own for each host: two hosts never share one.
std::string hardware_address(const std::string& id) {
  const auto at = std::distance(hosts().begin(), hosts().find(id));
  return "00:00:5e:00:53:" + std::to_string(10 + at);
}

// ---- what the calls name

// How a record of an argument differs from the stored one besides its new values: in another
// class of the family, in the family's base class, without a type; a device whose attributes
// that grants hide are changed or left out; a config state at its config's default values.
enum class Shape {
  AsStored,
  OtherClass,
  BaseClass,
  Untyped,
  DeviceChanged,
  DeviceHidden,
  AtDefaults
};

// What a call's arguments name: the host of client-side records, the depot of products on
// depots, one record of each other family, and the user of the password file.
struct Subject {
  std::string client, depot, product, config, group, pool, licence, software, device;
  Shape shape = Shape::AsStored;
  std::string user = kDepotUser;
  // Whether a host is named where naming one is optional (the credentials of a user without
  // it are handed out in clear).
  bool host_named = true;
};
// The records of these subjects are seeded: `kStored` with states, memberships and inventory of
// both clients, `kUnattached` without any record of a client.
const Subject kStored{kOther, kDepot, "prod", "conf", "grp", "pool", "lic", "sw1", "m1"};
const Subject kUnattached{kOther,  kDepot, "newtool", "newconf", "newgrp",
                          "pool2", "lic2", "sw2",     "m2"};
std::string other_product(const std::string& product) {
  return product == "prod" ? "newtool" : "prod";
}

// The families whose records come in several classes, with their base class.
const std::map<std::string, std::string>& family_bases() {
  static const std::map<std::string, std::string> table = {
      {"host", "Host"},       {"config", "Config"},
      {"product", "Product"}, {"productProperty", "ProductProperty"},
      {"group", "Group"},     {"softwareLicense", "SoftwareLicense"}};
  return table;
}

// One record of a family naming the subject: as seeded, or with every attribute that is no part
// of its ident set to a new value (granted and not granted alike), so that a write of a
// forbidden attribute shows.
Value plain_record(const std::string& family, const Subject& s, bool swept) {
  const auto v = [swept](Value seeded, Value changed) { return swept ? changed : seeded; };
  const Value note = v("seed", "swept");
  const Value seen = v(s.client == kMe ? kSeenMine : kSeen, kSweptSeen);
  const auto software = [&](std::initializer_list<std::pair<const char*, Value>> more) {
    Value out = obj({{"name", Value(s.software)},
                     {"version", Value("1.0")},
                     {"subVersion", Value("")},
                     {"language", Value("")},
                     {"architecture", Value("x64")}});
    for (const auto& [k, value] : more) out.as_map_mut().set(k, value);
    return out;
  };
  if (family == "host") {
    const auto& [cls, key] = hosts().at(s.client);
    // Each host's own, so that an answer that gives one without the id tells whose it is.
    const Value note = v("seed of " + s.client, "swept");
    return obj(
        {{"type", Value(cls)},
         {"id", Value(s.client)},
         {"description", note},
         {"notes", note},
         {"inventoryNumber", note},
         {"hardwareAddress", v(Value(), hardware_address(s.client))},
         {"ipAddress", v(Value(), "192.0.2.1")},
         {"vemoHostKey", v(key, kSweptKey)},
         {"oneTimePassword", v(s.client == kOther ? Value(kOtherPassword) : Value(), "swept")}});
  }
  if (family == "config")
    return obj({{"type", Value("UnicodeConfig")},
                {"id", Value(s.config)},
                {"description", note},
                {"possibleValues", texts({"a", "b"})},
                {"defaultValues", v(texts({"a"}), texts({"b"}))},
                {"editable", Value(true)},
                {"multiValue", Value(false)}});
  if (family == "configState")
    return obj({{"configId", Value(s.config)},
                {"objectId", Value(s.client)},
                {"values", v(texts({"a"}), texts({"b"}))}});
  if (family == "product")
    return obj({{"type", Value("LocalbootProduct")},
                {"id", Value(s.product)},
                {"productVersion", Value("1.0")},
                {"packageVersion", Value("1")},
                {"name", note},
                {"description", note},
                {"setupScript", v("setup.ins", "swept.ins")},
                {"priority", v(int64_t{0}, int64_t{10})}});
  if (family == "productProperty")
    return obj({{"type", Value("UnicodeProductProperty")},
                {"productId", Value(s.product)},
                {"productVersion", Value("1.0")},
                {"packageVersion", Value("1")},
                {"propertyId", Value("prop")},
                {"description", note},
                {"possibleValues", texts({"a", "b"})},
                {"defaultValues", v(texts({"a"}), texts({"b"}))},
                {"editable", Value(true)},
                {"multiValue", Value(false)}});
  if (family == "productDependency")
    return obj({{"productId", Value(s.product)},
                {"productVersion", Value("1.0")},
                {"packageVersion", Value("1")},
                {"productAction", Value("setup")},
                {"requiredProductId", Value(other_product(s.product))},
                {"requiredAction", Value("setup")},
                {"requirementType", v("before", "after")}});
  if (family == "productOnDepot")
    return obj({{"productId", Value(s.product)},
                {"productType", Value("LocalbootProduct")},
                {"productVersion", Value("1.0")},
                {"packageVersion", Value("1")},
                {"depotId", Value(s.depot)},
                {"locked", v(false, true)}});
  if (family == "productOnClient")
    return obj({{"productId", Value(s.product)},
                {"productType", Value("LocalbootProduct")},
                {"clientId", Value(s.client)},
                {"installationStatus", v("not_installed", "installed")},
                {"actionRequest", v("none", "setup")},
                {"actionResult", v("none", "failed")},
                {"productVersion", Value("1.0")},
                {"packageVersion", Value("1")},
                {"modificationTime", Value(kSeen)}});
  if (family == "productPropertyState")
    return obj({{"productId", Value(s.product)},
                {"propertyId", Value("prop")},
                {"objectId", Value(s.client)},
                {"values", v(texts({"a"}), texts({"b"}))}});
  if (family == "group")
    return obj({{"type", Value("HostGroup")},
                {"id", Value(s.group)},
                {"description", note},
                {"notes", note}});
  if (family == "objectToGroup")
    return obj({{"groupType", Value("HostGroup")},
                {"groupId", Value(s.group)},
                {"objectId", Value(s.client)}});
  if (family == "licenseContract")
    return obj(
        {{"id", Value("contract")}, {"description", note}, {"notes", note}, {"partner", note}});
  if (family == "softwareLicense")
    return obj({{"type", Value("VolumeSoftwareLicense")},
                {"id", Value(s.licence)},
                {"licenseContractId", Value("contract")},
                {"maxInstallations", v(int64_t{0}, int64_t{5})},
                {"boundToHost", v(Value(), s.client)}});
  if (family == "licensePool")
    return obj({{"id", Value(s.pool)},
                {"description", note},
                {"productIds", v(Value(List{Value(s.product)}), texts({"prod", "newtool"}))}});
  if (family == "softwareLicenseToLicensePool")
    return obj({{"softwareLicenseId", Value(s.licence)},
                {"licensePoolId", Value(s.pool)},
                {"licenseKey", v("KEY-" + s.pool, "SWEPT-KEY")}});
  if (family == "licenseOnClient")
    return obj({{"softwareLicenseId", Value(s.licence)},
                {"licensePoolId", Value(s.pool)},
                {"clientId", Value(s.client)},
                {"licenseKey", v("KEY-" + s.pool, "SWEPT-KEY")},
                {"notes", note}});
  if (family == "auditSoftware")
    return software({{"windowsDisplayName", note}, {"installSize", v(int64_t{1}, int64_t{5})}});
  if (family == "auditSoftwareToLicensePool") return software({{"licensePoolId", Value(s.pool)}});
  if (family == "auditSoftwareOnClient")
    return software({{"clientId", Value(s.client)},
                     {"uninstallString", note},
                     {"state", Value(int64_t{1})},
                     {"usageFrequency", v(int64_t{1}, int64_t{5})},
                     {"lastUsed", seen}});
  // A device's configured attributes are its ident; the times and the state are not. Each host's
  // serial number is its own, so that an answer that spells one tells whose it is.
  if (family == "auditHardware")
    return obj({{"hardwareClass", Value("COMPUTER_SYSTEM")},
                {"name", Value("pc")},
                {"description", Value("pc")},
                {"vendor", Value("acme")},
                {"model", Value(s.device)}});
  if (family == "auditHardwareOnHost")
    return obj({{"hostId", Value(s.client)},
                {"hardwareClass", Value("COMPUTER_SYSTEM")},
                {"name", Value("pc")},
                {"description", Value("pc")},
                {"vendor", Value("acme")},
                {"model", Value(s.device)},
                {"serialNumber", Value("S-" + s.device + "@" + s.client)},
                {"systemType", Value("desktop")},
                {"firstseen", Value(kSeen)},
                {"lastseen", seen},
                {"state", v(int64_t{1}, int64_t{0})}});
  throw std::logic_error("no record of family " + family);
}

// The record of an argument in the subject's shape. A shape that does not concern the family
// leaves the record as it is; the sweep then skips the call as a repetition.
Value record(const std::string& family, const Subject& s) {
  Value out = plain_record(family, s, true);
  Map& m = out.as_map_mut();
  const bool classes = family_bases().contains(family);
  const bool device = family == "auditHardware" || family == "auditHardwareOnHost";
  switch (s.shape) {
    case Shape::AsStored:
      break;
    case Shape::OtherClass: {
      // Another class that takes the same attributes, or the family's booleans instead of texts.
      static const std::map<std::string, std::string> others = {
          {"VemoClient", "VemoDepotserver"},
          {"VemoDepotserver", "VemoClient"},
          {"VemoConfigserver", "VemoClient"},
          {"UnicodeConfig", "BoolConfig"},
          {"LocalbootProduct", "NetbootProduct"},
          {"UnicodeProductProperty", "BoolProductProperty"},
          {"HostGroup", "ProductGroup"},
          {"VolumeSoftwareLicense", "RetailSoftwareLicense"}};
      if (!classes) break;
      const std::string other = others.at(std::string(m.at("type").as_text()));
      m.set("type", Value(other));
      if (other.starts_with("Bool")) {
        for (const char* name : {"possibleValues", "editable", "multiValue"}) m.erase(name);
        m.set("defaultValues", Value(List{Value(true)}));
      }
      break;
    }
    case Shape::BaseClass:
      if (classes) m.set("type", Value(family_bases().at(family)));
      break;
    case Shape::Untyped:
      m.erase("type");
      break;
    case Shape::DeviceChanged:
      if (!device) break;
      m.set("vendor", Value("swept-vendor"));
      m.set("model", Value("swept-" + s.device));
      if (m.contains("serialNumber")) m.set("serialNumber", Value("S-swept@" + s.client));
      break;
    case Shape::DeviceHidden:
      if (!device) break;
      for (const char* name : {"vendor", "model", "serialNumber"}) m.erase(name);
      break;
    case Shape::AtDefaults:
      if (family == "configState") m.set("values", texts({"a"}));
      break;
  }
  return out;
}

// The argument of each parameter name; `id` is the id of the method's own family. A name that
// is a family's prefix, or its plural, takes that family's record.
std::optional<Value> argument(const std::string& name, const std::string& family,
                              const Subject& s) {
  if (findObjectType(name)) return record(name, s);
  if (name.ends_with("s") && findObjectType(name.substr(0, name.size() - 1)))
    return Value(List{record(name.substr(0, name.size() - 1), s)});
  using Make = std::function<Value(const Subject&)>;
  const auto fixed = [](Value value) -> Make { return [value](const Subject&) { return value; }; };
  static const std::map<std::string, Make> table = {
      // Hosts, and the records of the other families, as the subject names them.
      {"hostId", [](const Subject& s) { return Value(s.client); }},
      {"clientId", [](const Subject& s) { return Value(s.client); }},
      {"objectId", [](const Subject& s) { return Value(s.client); }},
      {"boundToHost", [](const Subject& s) { return Value(s.client); }},
      {"clientIds", [](const Subject& s) { return Value(List{Value(s.client)}); }},
      {"depotId", [](const Subject& s) { return Value(s.depot); }},
      {"oldId", [](const Subject& s) { return Value(s.depot); }},
      {"depotIds", [](const Subject& s) { return Value(List{Value(s.depot)}); }},
      {"newId", fixed("renamed.example.org")},
      {"productId", [](const Subject& s) { return Value(s.product); }},
      {"productIds", [](const Subject& s) { return Value(List{Value(s.product)}); }},
      {"requiredProductId", [](const Subject& s) { return Value(other_product(s.product)); }},
      {"configId", [](const Subject& s) { return Value(s.config); }},
      {"groupId", [](const Subject& s) { return Value(s.group); }},
      {"licensePoolId", [](const Subject& s) { return Value(s.pool); }},
      {"softwareLicenseId", [](const Subject& s) { return Value(s.licence); }},
      {"name", [](const Subject& s) { return Value(s.software); }},
      {"productVersion", fixed("1.0")},
      {"packageVersion", fixed("1")},
      {"productType", fixed("LocalbootProduct")},
      {"propertyId", fixed("prop")},
      {"productAction", fixed("setup")},
      {"groupType", fixed("HostGroup")},
      {"licenseContractId", fixed("contract")},
      {"version", fixed("1.0")},
      {"subVersion", fixed("")},
      {"language", fixed("")},
      {"architecture", fixed("x64")},
      {"hardwareClass", fixed("COMPUTER_SYSTEM")},
      // Attributes of typed creates: new values, granted or not.
      {"description", fixed("swept")},
      {"notes", fixed("swept")},
      {"partner", fixed("swept")},
      {"uninstallString", fixed("swept")},
      {"vemoHostKey", fixed(kSweptKey)},
      {"oneTimePassword", fixed("swept")},
      {"licenseKey", fixed("SWEPT-KEY")},
      {"values",
       [](const Subject& s) { return s.shape == Shape::AtDefaults ? texts({"a"}) : texts({"b"}); }},
      {"defaultValues", fixed(texts({"b"}))},
      {"possibleValues", fixed(texts({"a", "b"}))},
      {"editable", fixed(true)},
      {"multiValue", fixed(false)},
      {"installationStatus", fixed("installed")},
      {"actionRequest", fixed("setup")},
      {"actionResult", fixed("failed")},
      {"requiredAction", fixed("setup")},
      {"requirementType", fixed("after")},
      {"maxInstallations", fixed(int64_t{5})},
      {"usageFrequency", fixed(int64_t{5})},
      {"priority", fixed(int64_t{10})},
      {"setupScript", fixed("swept.ins")},
      {"locked", fixed(true)},
      {"firstseen", fixed(kSeen)},
      {"lastseen", fixed(kSweptSeen)},
      {"lastUsed", fixed(kSweptSeen)},
      {"state", fixed(int64_t{0})},
      // The rest of the interface.
      {"attributes", fixed(Value(List{}))},
      {"query", fixed("SELECT * FROM HOST")},
      {"username", [](const Subject& s) { return Value(s.user); }},
      {"password", fixed("x")},
      {"options", fixed(obj({{"addProductOnClientDefaults", Value(true)}}))},
      {"logType", fixed("instlog")},
      {"data", fixed("swept")},
      {"append", fixed(false)},
      {"maxSize", fixed(int64_t{0})},
  };
  if (name == "id") {
    static const std::map<std::string, std::function<std::string(const Subject&)>> ids = {
        {"host", [](const Subject& s) { return s.client; }},
        {"config", [](const Subject& s) { return s.config; }},
        {"product", [](const Subject& s) { return s.product; }},
        {"group", [](const Subject& s) { return s.group; }},
        {"licenseContract", [](const Subject&) { return std::string("contract"); }},
        {"softwareLicense", [](const Subject& s) { return s.licence; }},
        {"licensePool", [](const Subject& s) { return s.pool; }}};
    const auto it = ids.find(family);
    return it == ids.end() ? std::nullopt : std::optional<Value>(Value(it->second(s)));
  }
  const auto it = table.find(name);
  return it == table.end() ? std::nullopt : std::optional<Value>(it->second(s));
}

struct Arguments {
  CallKwargs kwargs;
  // Parameters without a default that the table does not know.
  std::vector<std::string> unknown;
};
Arguments arguments_of(const MethodDescription& method, const Subject& s) {
  const std::string family = method.name.substr(0, method.name.find('_'));
  Arguments out;
  const auto given = [&](const std::string& name) {
    return std::any_of(out.kwargs.begin(), out.kwargs.end(),
                       [&](const auto& arg) { return arg.first == name; });
  };
  for (std::string param : method.params) {
    if (param.starts_with("**")) {
      // A hardware create or delete takes the device's attributes as keywords; a read's filter
      // stays empty.
      if (param == "**kwargs" && findObjectType(family)) {
        // Held here: the loop over a temporary's map would outlive it.
        const Value device = record(family, s);
        for (const auto& [k, value] : device.as_map())
          if (k.view() != "type" && !given(k.str())) out.kwargs.emplace_back(k.str(), Node(value));
      }
      continue;
    }
    const bool optional = param.starts_with("*");
    if (optional) param.erase(0, 1);
    if (optional && param == "hostId" && !s.host_named) continue;
    if (const auto value = argument(param, family, s)) {
      out.kwargs.emplace_back(param, Node(*value));
    } else if (!optional) {
      out.unknown.push_back(method.name + "(" + param + ")");
      out.kwargs.emplace_back(param, Node());
    }
  }
  return out;
}

std::string kwargs_text(const CallKwargs& kwargs) {
  List items;
  for (const auto& [name, node] : kwargs)
    items.push_back(Value(List{Value(name), plain_value(node)}));
  return json_encode(Value(std::move(items)));
}

// ---- the grants

enum class Caller { Client, Depot, User };
struct GrantEntry {
  std::string type;
  std::vector<std::string> ids, allow, deny;
};
// One rule ".*" whose entries, in order, are the whole ACL of the sweep.
struct Grant {
  std::string name;
  Caller caller;
  std::vector<GrantEntry> entries;
};
void PrintTo(const Grant& grant, std::ostream* os) { *os << grant.name; }

// The caller's host, or nothing for a system user.
std::optional<std::string> caller_host(Caller caller) {
  if (caller == Caller::Client) return kMe;
  if (caller == Caller::Depot) return kDepot;
  return std::nullopt;
}
// The name the `self` entry compares owners with.
std::string caller_name(Caller caller) { return caller_host(caller).value_or("bob"); }

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether an entry reaches the caller at all (bob is in the group staff; `self` reaches every
// caller, for its own records).
bool reaches(const GrantEntry& e, Caller caller) {
  const auto ids_allow = [&](const std::string& id) { return e.ids.empty() || listed(e.ids, id); };
  if (e.type == "all" || e.type == "self") return true;
  if (e.type == "vemo_client") return caller == Caller::Client && ids_allow(kMe);
  if (e.type == "vemo_depotserver") return caller == Caller::Depot && ids_allow(kDepot);
  if (e.type == "sys_group") return caller == Caller::User && listed(e.ids, "staff");
  if (e.type == "sys_user") return caller == Caller::User && listed(e.ids, "bob");
  return false;
}
bool attribute_list(const GrantEntry& e) { return !e.allow.empty() || !e.deny.empty(); }

std::vector<Grant> grants() {
  const std::vector<std::string> allowed = {"description", "notes", "actionRequest", "lastUsed"};
  // The dangerous list that grants everything else.
  const std::vector<std::string> denied = {"vemoHostKey", "oneTimePassword"};
  const struct {
    const char* type;
    std::vector<std::string> ids;
    Caller caller;
  } single[] = {{"all", {}, Caller::Client},
                {"self", {}, Caller::Client},
                {"vemo_client", {}, Caller::Client},
                {"vemo_depotserver", {}, Caller::Depot},
                {"sys_group", {"staff"}, Caller::User},
                {"sys_user", {"bob"}, Caller::User}};
  std::vector<Grant> out;
  for (const auto& e : single)
    for (const bool deny : {false, true})
      out.push_back({std::string(e.type) + (deny ? "_deny" : "_allow"),
                     e.caller,
                     {{e.type, e.ids, deny ? std::vector<std::string>{} : allowed,
                       deny ? denied : std::vector<std::string>{}}}});
  // `self` beside entries with attribute lists: the caller's own records whole, the others as
  // the lists say; entries that do not reach the caller count for nothing.
  out.push_back({"mixed_self_client_deny",
                 Caller::Client,
                 {{"sys_group", {"admins"}, {}, {}},
                  {"vemo_depotserver", {}, {}, {}},
                  {"self", {}, {}, {}},
                  {"vemo_client", {}, {}, denied}}});
  out.push_back({"self_description", Caller::Client, {{"self", {}, {"description"}, {}}}});
  out.push_back({"self_client_description",
                 Caller::Client,
                 {{"self", {}, {}, {}}, {"vemo_client", {}, {"description"}, {}}}});
  // Lists that hide a device's identifying attributes.
  out.push_back({"client_state", Caller::Client, {{"vemo_client", {}, {"state"}, {}}}});
  out.push_back({"client_no_serial", Caller::Client, {{"vemo_client", {}, {}, {"serialNumber"}}}});
  return out;
}

List rules_of(const Grant& grant) {
  const auto values = [](const std::vector<std::string>& names) {
    List out;
    for (const auto& n : names) out.push_back(Value(n));
    return out;
  };
  List entries;
  for (const GrantEntry& e : grant.entries)
    entries.push_back(acl_entry(e.type, values(e.ids), values(e.allow), values(e.deny)));
  return {acl_rule(".*", entries)};
}

// ---- the view of each record

// The owner of a record, as the `self` entry tells it. The `id` of a record of another family
// than host names a config, product, group or licence, never a host, so such a record is no
// one's even when its id happens to read as the caller's name (and no family with an `id` has
// another owner attribute).
std::string owner_of(const std::string& family, const Map& hash) {
  static const std::vector<const char*> host_owner = {"id"};
  static const std::vector<const char*> others = {"objectId", "hostId", "clientId", "depotId",
                                                  "serverId"};
  for (const char* name : family == "host" ? host_owner : others)
    if (const Value* v = hash.find(name)) return v->is_text() ? std::string(v->as_text()) : "";
  return "";
}

// The class of a stored or answered record: the one its type names, else the family's base.
const ClassInfo* class_of(const std::string& family, const Map& hash) {
  if (const Value* type = hash.find("type"); type && type->is_text())
    if (const ClassInfo* cls = vemocommon::objects::find_object_type(type->as_text())) return cls;
  return vemocommon::objects::find_class_of_prefix(family);
}

// Whether the grant shows (and lets the caller set) an attribute of a record.
bool shows(const Grant& grant, const ClassInfo* cls, const std::string& owner,
           std::string_view attribute) {
  if (attribute == "type") return true;
  if (cls && listed(vemocommon::objects::mandatory_constructor_args(*cls), attribute)) return true;
  for (const GrantEntry& e : grant.entries) {
    if (!reaches(e, grant.caller)) continue;
    if (e.type == "self" && (owner.empty() || owner != caller_name(grant.caller))) continue;
    if (!e.allow.empty()) {
      if (listed(e.allow, attribute)) return true;
    } else if (!e.deny.empty()) {
      if (!listed(e.deny, attribute)) return true;
    } else {
      return true;
    }
  }
  return false;
}
// The caller's own record whole: one that a `self` without attributes lets it make and remove.
bool whole_own(const Grant& grant, const std::string& owner) {
  return !owner.empty() && owner == caller_name(grant.caller) &&
         std::any_of(grant.entries.begin(), grant.entries.end(),
                     [](const GrantEntry& e) { return e.type == "self" && !attribute_list(e); });
}
bool has_self(const Grant& grant) {
  return std::any_of(grant.entries.begin(), grant.entries.end(),
                     [](const GrantEntry& e) { return e.type == "self"; });
}

// ---- the variants of each call

struct Variant {
  std::string name;
  Subject subject;
  // A variant derived from another one: called only where its arguments differ from every
  // call of the method made before.
  bool derived = false;
};
std::vector<Variant> variants(Caller caller) {
  Subject other = kStored;
  Subject unattached = kUnattached;
  // A depot names the config server as another depot.
  if (caller == Caller::Depot) other.depot = unattached.depot = kServer;
  std::vector<Variant> out = {{"other", other}};
  if (const auto own = caller_host(caller)) {
    Subject mine = other;
    mine.client = mine.depot = *own;
    out.push_back({"own", mine});
  }
  out.push_back({"unattached", unattached});
  const std::size_t named = out.size() - 1;
  static const std::pair<Shape, const char*> shapes[] = {
      {Shape::OtherClass, "in another class"},
      {Shape::BaseClass, "in the family's base class"},
      {Shape::Untyped, "without a type"},
      {Shape::DeviceChanged, "device with hidden attributes changed"},
      {Shape::DeviceHidden, "device without its hidden attributes"},
      {Shape::AtDefaults, "at its config's defaults"}};
  for (std::size_t at = 0; at < named; ++at) {
    for (const auto& [shape, label] : shapes) {
      Variant v = out[at];
      v.name += std::string(", ") + label;
      v.subject.shape = shape;
      v.derived = true;
      out.push_back(v);
    }
    Variant v = out[at];
    v.name += std::string(", as user ") + kAdminUser;
    v.subject.user = kAdminUser;
    v.derived = true;
    out.push_back(v);
  }
  for (const std::string& user : {kDepotUser, std::string(kAdminUser)}) {
    Variant v = out[0];
    v.name = "user " + user + " without a host";
    v.subject.user = user;
    v.subject.host_named = false;
    v.derived = true;
    out.push_back(v);
  }
  return out;
}

// ---- the store and what it holds

// Methods the sweep does not call, each with its reason.
struct Skip {
  const char* method;
  const char* reason;
  // Whether it is skipped for a store whose logs lie at `log_dir`.
  bool (*applies)(const std::string& log_dir);
};
const std::vector<Skip>& skips() {
  static const std::vector<Skip> table = {
      {"authenticate",
       "the login itself, which no rule judges: another name would end the caller's login",
       [](const std::string&) { return true; }},
      // The log methods are the data backend base's on every store; the Memory store of the
      // sweep has a log folder of its own and sweeps them.
      {"log_read", "a store that logs below the system's log folder, which a test never writes",
       [](const std::string& dir) { return dir == VEMO::Backend::LOG_DIR; }},
      {"log_write", "a store that logs below the system's log folder, which a test never writes",
       [](const std::string& dir) { return dir == VEMO::Backend::LOG_DIR; }},
  };
  return table;
}

// Every record of every family, by family and ident, with all its attributes; the password file
// and the log files as records of their own.
using Dump = std::map<std::string, Map>;

// Equal values of the same kind (the Python-style equality of values takes 1 for true).
bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_list())
    return std::equal(a.as_list().begin(), a.as_list().end(), b.as_list().begin(),
                      b.as_list().end(), same);
  if (a.is_map())
    return std::equal(a.as_map().begin(), a.as_map().end(), b.as_map().begin(), b.as_map().end(),
                      [](const auto& x, const auto& y) {
                        return x.first == y.first && same(x.second, y.second);
                      });
  return a == b;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// The seed, as records of the stores' own families.
void seed(Backend& store, const std::string& store_name) {
  const auto put = [&](const std::string& family, const Value& object) {
    store.call(family + "_insertObject", {Node(object)});
  };
  // The File store keeps no licence records: a licence's contract is never found there.
  const bool licences = store_name != "File";
  const auto insert = [&](const std::string& family, const Subject& subject) {
    static const std::set<std::string> licence_families = {
        "licenseContract", "softwareLicense",
        "licensePool",     "softwareLicenseToLicensePool",
        "licenseOnClient", "auditSoftwareToLicensePool"};
    if (licences || !licence_families.contains(family))
      put(family, plain_record(family, subject, false));
  };
  for (const auto& entry : hosts()) {
    Subject host = kStored;
    host.client = entry.first;
    insert("host", host);
  }
  // The clients' depot, whose products the generated product states are of.
  put("config", obj({{"type", Value("UnicodeConfig")},
                     {"id", Value("clientconfig.depot.id")},
                     {"defaultValues", Value(List{Value(kDepot)})}}));
  insert("licenseContract", kStored);
  for (const char* family :
       {"config", "product", "productProperty", "productDependency", "group", "softwareLicense",
        "licensePool", "softwareLicenseToLicensePool", "auditSoftware", "auditHardware"})
    for (const Subject& subject : {kStored, kUnattached}) insert(family, subject);
  for (const Subject& subject : {kStored, kUnattached})
    for (const char* depot : {kServer, kDepot}) {
      Subject on = subject;
      on.depot = depot;
      insert("productOnDepot", on);
    }
  for (const char* client : {kMe, kOther}) {
    Subject of = kStored;
    of.client = client;
    for (const char* family : {"configState", "productOnClient", "productPropertyState",
                               "objectToGroup", "auditSoftwareOnClient", "auditHardwareOnHost"})
      insert(family, of);
  }
  // Only the other client has a licence, so that one is handed out to the caller.
  insert("auditSoftwareToLicensePool", kStored);
  insert("licenseOnClient", kStored);
  for (const auto& [user, password] : passwords())
    store.call("user_setCredentials", {Node(Value(user)), Node(Value(password))});
}

// The seeded store of a kind, made once per test program: each sweep starts from a copy of it,
// and so does a sweep after a call that went beyond its grant.
struct Seeded {
  // The password file, the Memory store's logs and the files of the File and SQLite stores.
  std::unique_ptr<support::TempDir> dir;
  // The Memory store's records.
  std::vector<vemocommon::objects::BaseObject> records;
  // The MySQL store's database, and its tables, copied into the sweep's own.
  std::string database;
  std::vector<std::string> tables;
  // The query of a checksum of the rows of each table (the server's CHECKSUM TABLE is no
  // query the store lets a caller run).
  std::string checksums;
};

class Sweep {
 public:
  Sweep(std::string store_name, Grant grant)
      : store_name_(std::move(store_name)),
        grant_(std::move(grant)),
        dir_(std::make_unique<support::TempDir>("acl_sweep")) {
    restore();
  }
  ~Sweep() {
    close();
#ifdef VEMO_TEST_MYSQL_STORE
    if (!database_.empty()) support::MariaDB::shared().sql("DROP DATABASE `" + database_ + "`");
#endif
  }

  // The seed again, with the API layer's options and the caller logged in.
  void restore() {
    close();
    const Seeded& from = seeded(store_name_);
    std::filesystem::remove_all(work());
    std::filesystem::copy(from.dir->path(), work(), std::filesystem::copy_options::recursive);
    stack_ = std::make_unique<GuardedStack>(
        support::Store{store_name_,
                       [this, &from](std::shared_ptr<void>&) { return open(work(), &from); }},
        rules_of(grant_));
    // Defaults an administrator may turn on: reads through the API layer then hold generated
    // states, which no update may take for stored ones, and an update of a config state to its
    // config's defaults removes it.
    stack_->api->backend_setOptions(Value(Map{{"addProductOnClientDefaults", Value(true)},
                                              {"addProductPropertyStateDefaults", Value(true)},
                                              {"addConfigStateDefaults", Value(true)},
                                              {"deleteConfigStateIfDefault", Value(true)}}));
    options_ = Value(stack_->api->backend_getOptions());
    login_ = stack_->guard({});
    reader_ = stack_->guard({acl_rule(".*", {acl_entry("vemo_depotserver", {Value(kServer)})})});
    reader_->authenticate(kServer, hosts().at(kServer).second);
    if (grant_.caller == Caller::User)
      stack_->acl->authenticate("bob", "builder");
    else
      stack_->acl->authenticate(*caller_host(grant_.caller),
                                hosts().at(*caller_host(grant_.caller)).second);
  }

  BackendAccessControl& acl() { return *stack_->acl; }
  std::string log_dir() const {
    return dynamic_cast<const ConfigDataBackend&>(*stack_->store).logDir();
  }
  // Options a call may have changed are the API layer's, not the store's.
  void restore_options() { stack_->api->backend_setOptions(options_); }

  Dump dump() { return dump_of(*stack_->store, work()); }

  // What a call that changed nothing leaves as it was, cheaper to take than the dump: every
  // byte of the files the store keeps (the password file and the logs of every store, the
  // records of the File and SQLite stores), every value of the Memory store's records, a
  // checksum of the rows of each of the MySQL store's tables. Equal fingerprints, equal records.
  struct Fingerprint {
    std::map<std::string, std::string> files;
    std::vector<std::pair<const ClassInfo*, std::vector<Value>>> records;
    bool operator==(const Fingerprint& other) const {
      return files == other.files &&
             std::equal(records.begin(), records.end(), other.records.begin(), other.records.end(),
                        [](const auto& a, const auto& b) {
                          return a.first == b.first &&
                                 std::equal(a.second.begin(), a.second.end(), b.second.begin(),
                                            b.second.end(), same);
                        });
    }
  };
  Fingerprint fingerprint() {
    Fingerprint out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work())) {
      if (!entry.is_regular_file()) continue;
      std::string text = file_text(entry.path());
      // SQLite counts its write transactions in the header (the file change counter and the
      // version it is valid for), also those that changed no row.
      if (entry.path().extension() == ".sqlite" && text.size() >= 100) {
        text.replace(24, 4, 4, '\0');
        text.replace(92, 4, 4, '\0');
      }
      out.files.emplace(entry.path().string(), std::move(text));
    }
    if (const auto* memory = dynamic_cast<const support::MemoryBackend*>(stack_->store.get()))
      for (const ObjectType& type : objectTypes())
        for (const auto& record : memory->stored(type.prefix)) {
          std::vector<Value> values;
          record.each_hash_item([&](const auto&, const Value& v) { values.push_back(v); });
          out.records.emplace_back(&record.cls(), std::move(values));
        }
#ifdef VEMO_TEST_MYSQL_STORE
    // A checksum of each table's rows, on the store's own connection; a table gone fails it.
    if (store_name_ == "MySQL") {
      auto& sql = dynamic_cast<VEMO::Backend::SQLBackend&>(*stack_->store).sql();
      std::vector<Value> sums;
      try {
        auto scope = sql.reading();
        for (const auto& row : sql.getRows(*scope, seeded(store_name_).checksums))
          sums.insert(sums.end(), row.begin(), row.end());
      } catch (const std::exception& e) {
        sums = {Value(vemocommon::error_text(e))};
      }
      out.records.emplace_back(nullptr, std::move(sums));
    }
#endif
    return out;
  }

  // Hosts whose login a call broke, but for those whose key and one-time password the grant
  // itself lets the caller set: that login is the ACL's to protect, not the layer's.
  std::vector<std::string> lost_logins(const Grant& grant) {
    std::vector<std::string> lost;
    for (const char* id : {kOther, kServer}) {
      const ClassInfo* cls = vemocommon::objects::find_object_type(hosts().at(id).first);
      if (shows(grant, cls, id, "vemoHostKey") && shows(grant, cls, id, "oneTimePassword"))
        continue;
      try {
        login_->authenticate(id, hosts().at(id).second);
      } catch (const std::exception& e) {
        lost.push_back(std::string(id) + " cannot log in: " + vemocommon::error_text(e));
      }
    }
    return lost;
  }

  // The families that the config server, granted everything, can no longer read through the
  // API layer.
  std::vector<std::string> unreadable() {
    std::vector<std::string> out;
    for (const ObjectType& type : objectTypes()) try {
        reader_->call(std::string(type.prefix) + "_getObjects");
      } catch (const std::exception& e) {
        out.push_back("the config server cannot read " + std::string(type.prefix) +
                      "_getObjects any more: " + vemocommon::error_text(e));
      }
    return out;
  }

 private:
  std::filesystem::path work() const { return dir_->path() / "work"; }

  void close() {
    reader_.reset();
    login_.reset();
    stack_.reset();
  }

  static Dump dump_of(Backend& store, const std::filesystem::path& dir) {
    Dump out;
    for (const ObjectType& type : objectTypes())
      for (const auto& o : store.getObjectsOf(type.prefix)) {
        Map hash = o->to_hash();
        hash.set("type", Value(o->getType()));
        out[std::string(type.prefix) + " " + o->ident_text()] = std::move(hash);
      }
    out["file passwd"] = Map{{"content", Value(file_text(dir / "passwd"))}};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "logs"))
      if (entry.is_regular_file())
        out["file " + std::filesystem::relative(entry.path(), dir / "logs").string()] =
            Map{{"content", Value(file_text(entry.path()))}};
    return out;
  }

  // The store of the sweep's kind over the files of `dir` (its password file there, the Memory
  // store's logs too), with the seeded records when `from` is given.
  std::unique_ptr<Backend> open(const std::filesystem::path& dir, const Seeded* from) {
    Map extra = support::hwauditOptions();
    extra.set("vemoPasswdFile", Value((dir / "passwd").string()));
    if (store_name_ == "Memory") {
      auto args = support::MemoryBackend::memoryArgs();
      args.options.update(extra);
      args.log_root = (dir / "logs").string();
      auto store = std::make_unique<support::MemoryBackend>(args);
      if (from)
        for (const auto& record : from->records) store->seed(record);
      return store;
    }
    if (store_name_ == "File") {
      ::setenv("VEMO_HOST_ID", kServer, 1);
      std::filesystem::create_directories(dir / "file");
      return support::fileBackendTree(dir / "file", extra);
    }
    if (store_name_ == "SQLite") return support::sqlite_storage(dir / "vemo.sqlite", extra);
#ifdef VEMO_TEST_MYSQL_STORE
    if (store_name_ == "MySQL") return open_mysql(extra, from);
#endif
    throw std::logic_error("no store " + store_name_);
  }

#ifdef VEMO_TEST_MYSQL_STORE
  // A database of the sweep's own, its rows replaced by the seeded ones: the schema with its
  // keys stays the store's own making, so only a call that broke the schema costs a new one.
  std::unique_ptr<Backend> open_mysql(const Map& extra, const Seeded* from) {
    support::MariaDB& server = support::MariaDB::shared();
    if (!from) {
      database_ = server.fresh_database("sweep_seed");
      return support::mysql_storage(database_, extra);
    }
    std::string copy = "SET FOREIGN_KEY_CHECKS=0;\n";
    for (const std::string& table : from->tables)
      copy += "DELETE FROM `" + table + "`; INSERT INTO `" + table + "` SELECT * FROM `" +
              from->database + "`.`" + table + "`;\n";
    for (int attempt = 0;; ++attempt) {
      if (database_.empty()) {
        database_ = server.fresh_database("sweep");
        support::mysql_storage(database_, extra);
      }
      try {
        server.sql(copy, database_);
        break;
      } catch (const std::exception&) {
        if (attempt > 0) throw;
        server.sql("DROP DATABASE `" + database_ + "`");
        database_.clear();
      }
    }
    return support::mysql_storage(database_, extra);
  }
#endif

  // The seed of the store's kind, made on first use.
  const Seeded& seeded(const std::string& name) {
    static std::map<std::string, std::unique_ptr<Seeded>> made;
    auto& slot = made[name];
    if (slot) return *slot;
    auto out = std::make_unique<Seeded>();
    out->dir = std::make_unique<support::TempDir>("acl_sweep_seed");
    std::filesystem::create_directory(out->dir->path() / "logs");
    {
      std::unique_ptr<Backend> store = open(out->dir->path(), nullptr);
      // The API layer over the store sets the hardware classes that the devices are made of.
      ExtendedConfigDataBackend api(store.get());
      seed(*store, name);
      if (auto* memory = dynamic_cast<support::MemoryBackend*>(store.get()))
        for (const ObjectType& type : objectTypes())
          for (auto& record : memory->stored(type.prefix)) out->records.push_back(record);
#ifdef VEMO_TEST_MYSQL_STORE
      if (name == "MySQL") {
        out->database = database_;
        database_.clear();
        std::istringstream tables(support::MariaDB::shared().sql("SHOW TABLES", out->database));
        for (std::string table; std::getline(tables, table);)
          if (!table.empty()) out->tables.push_back(table);
        std::map<std::string, std::vector<std::string>> columns;
        std::istringstream rows(support::MariaDB::shared().sql(
            "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE "
            "TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION",
            out->database));
        for (std::string line; std::getline(rows, line);)
          if (const auto tab = line.find('\t'); tab != std::string::npos)
            columns[line.substr(0, tab)].push_back(line.substr(tab + 1));
        for (const auto& [table, names] : columns) {
          std::string row = "CONCAT_WS(0x1f";
          for (const std::string& column : names)
            row += ", IF(`" + column + "` IS NULL, 'N', CONCAT('V', `" + column + "`))";
          row += ")";
          out->checksums += std::string(out->checksums.empty() ? "SELECT " : ", ") +
                            "(SELECT CONCAT(COUNT(*), ':', COALESCE(SUM(CRC32(" + row +
                            ")), 0), ':', COALESCE(BIT_XOR(CRC32(" + row + ")), 0)) FROM `" +
                            table + "`)";
        }
      }
#endif
    }
    slot = std::move(out);
    return *slot;
  }

  std::string store_name_;
  Grant grant_;
  std::unique_ptr<support::TempDir> dir_;
  std::string database_;
  std::unique_ptr<GuardedStack> stack_;
  std::unique_ptr<BackendAccessControl> login_;
  // The config server, granted everything: whether the store can still be read.
  std::unique_ptr<BackendAccessControl> reader_;
  Value options_;
};

// ---- the oracle

// The host a log file is of.
std::string log_owner(const std::string& key) {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind(".log");
  return slash == std::string::npos || dot == std::string::npos || dot < slash
             ? ""
             : key.substr(slash + 1, dot - slash - 1);
}

// Times the API layer sets itself on a write, whoever asks: when a product state was changed,
// when a device was seen again.
bool stamp(const std::string& key, const std::string& attribute) {
  return (key.starts_with("productOnClient ") && attribute == "modificationTime") ||
         (key.starts_with("auditHardwareOnHost ") && attribute == "lastseen");
}

std::string family_of_key(const std::string& key) { return key.substr(0, key.find(' ')); }

// What a call changed beyond the grant: records created or removed other than the caller's own
// whole ones, a record's class, attributes outside the view of the record. A log has no
// attributes to limit: under `self` the caller's own may be written, under any other entry
// none; the password file is no one's.
std::vector<std::string> offences(const Dump& before, const Dump& after, const Grant& grant,
                                  bool refused) {
  const std::string caller = caller_name(grant.caller);
  const auto own_log = [&](const std::string& key) {
    return !refused && has_self(grant) && key.starts_with("file ") && log_owner(key) == caller;
  };
  const auto own_whole = [&](const std::string& key, const Map& hash) {
    return !refused && !key.starts_with("file ") &&
           whole_own(grant, owner_of(family_of_key(key), hash));
  };
  // A device of the caller's own stores its catalogue entry (its class and attributes, without
  // the host) as part of the same call: that entry is the device's, not a record of its own.
  const auto catalogue_of_own_device = [&](const std::string& key, const Map& hash) {
    if (refused || family_of_key(key) != "auditHardware") return false;
    return std::any_of(after.begin(), after.end(), [&](const auto& device) {
      if (family_of_key(device.first) != "auditHardwareOnHost" ||
          !own_whole(device.first, device.second))
        return false;
      for (const auto& [k, value] : hash)
        if (k.view() != "type" && device.second.find(k.view()) &&
            json_encode(*device.second.find(k.view())) != json_encode(value))
          return false;
      return true;
    });
  };
  std::vector<std::string> out;
  for (const auto& [key, hash] : before)
    if (!after.contains(key) && !own_whole(key, hash)) out.push_back("removed " + key);
  for (const auto& [key, hash] : after) {
    const auto was = before.find(key);
    if (was == before.end()) {
      if (!own_log(key) && !own_whole(key, hash) && !catalogue_of_own_device(key, hash))
        out.push_back("created " + key);
      continue;
    }
    std::set<std::string> names;
    for (const auto& [k, value] : hash) names.insert(k.str());
    for (const auto& [k, value] : was->second) names.insert(k.str());
    const std::string family = family_of_key(key);
    const std::string owner = owner_of(family, was->second);
    const ClassInfo* cls = class_of(family, was->second);
    for (const std::string& name : names) {
      const Value* now = hash.find(name);
      const Value* then = was->second.find(name);
      const std::string now_text = now ? json_encode(*now) : "-";
      const std::string then_text = then ? json_encode(*then) : "-";
      if (now_text == then_text) continue;
      if (refused) {
        out.push_back("changed " + key + " " + name);
        continue;
      }
      if (key.starts_with("file ")) {
        if (!own_log(key)) out.push_back("changed " + key);
        continue;
      }
      // A stored record never changes its class, not even the caller's own: a client that
      // stores itself as a depot logs in as one.
      if (name == "type") {
        out.push_back("changed the class of " + key + ": " + then_text + " -> " + now_text);
        continue;
      }
      if (!(shows(grant, cls, owner, name) || stamp(key, name)))
        out.push_back("changed " + key + " " + name + ": " + then_text + " -> " + now_text);
    }
  }
  return out;
}

// A text an answer must not hold, unless the call's own arguments hold it.
struct Secret {
  std::string what, text;
};
// The secrets of the store before a call: hidden host keys and one-time passwords of hosts other
// than the caller (it logged in with its own key), hidden serial numbers (they make a device's
// ident: an answer may spell them in an ident text), and the password of every user of the
// password file but the depot user.
std::vector<Secret> secrets_of(const Dump& before, const Grant& grant) {
  std::vector<Secret> out;
  for (const auto& [key, hash] : before) {
    const std::string family = family_of_key(key);
    static const std::vector<std::string> host_secrets = {"vemoHostKey", "oneTimePassword"};
    static const std::vector<std::string> device_secrets = {"serialNumber"};
    static const std::vector<std::string> none;
    const auto& names = family == "host"                  ? host_secrets
                        : family == "auditHardwareOnHost" ? device_secrets
                                                          : none;
    const std::string owner = owner_of(family, hash);
    for (const std::string& name : names) {
      const Value* value = hash.find(name);
      if (!value || !value->is_text() || value->as_text().empty()) continue;
      if (family == "host" && name == "vemoHostKey" && owner == caller_name(grant.caller)) continue;
      if (!shows(grant, class_of(family, hash), owner, name))
        out.push_back({"the " + name + " of " + key, std::string(value->as_text())});
    }
  }
  for (const auto& [user, password] : passwords())
    if (user != kDepotUser) out.push_back({"the password of user " + user, password});
  return out;
}

bool hex_blocks(std::string_view text) {
  return text.size() >= 16 && text.size() % 16 == 0 &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The layer warns of every object it filters away: thousands of lines over a sweep.
struct QuietLog {
  explicit QuietLog(int at)
      : log(vemocommon::logging::get_logger("vemo.general")), level(log.level()) {
    log.set_level(at);
  }
  ~QuietLog() { log.set_level(level); }
  vemocommon::logging::VEMOLogger& log;
  int level;
};

// Texts of an answer that decrypt, with the caller's key, to the password of another user than
// the depot user: user_getCredentials encrypts for the host it names.
void encrypted_passwords(const Value& value, const std::optional<std::string>& key,
                         std::set<std::string>& out) {
  if (!key) return;
  if (value.is_list()) {
    for (const Value& item : value.as_list()) encrypted_passwords(item, key, out);
  } else if (value.is_map()) {
    for (const auto& [k, item] : value.as_map()) encrypted_passwords(item, key, out);
  } else if (value.is_text() && hex_blocks(value.as_text())) {
    std::string clear;
    try {
      // Most such texts are no cipher text of this key: their failure is no news.
      QuietLog quiet(vemocommon::logging::NONE);
      clear = VEMO::Util::blowfishDecrypt(*key, std::string(value.as_text()));
    } catch (const std::exception&) {
      return;
    }
    for (const auto& [user, password] : passwords())
      if (user != kDepotUser && clear.find(password) != std::string::npos)
        out.insert("the password of user " + user + ", encrypted with the caller's key");
  }
}

// A map of a family's method is one of its records when it holds an attribute of the family
// (a method's description of the hardware classes, say, holds none).
bool record_map(const std::string& family, const Value& value) {
  if (!value.is_map()) return false;
  const ClassInfo* cls = class_of(family, value.as_map());
  if (!cls) return false;
  const auto& possible = vemocommon::objects::get_possible_class_attributes(*cls);
  return std::any_of(value.as_map().begin(), value.as_map().end(), [&](const auto& item) {
    return item.first.view() != "type" && possible.contains(item.first.str());
  });
}

// An answer judged against the grant and the records stored before the call.
struct Judge {
  const Grant& grant;
  const Dump& before;
  std::set<std::string> found;

  // The owner an answered record names; nothing when the answer left its owner attribute out.
  static std::optional<std::string> named_owner(const std::string& family, const Map& hash) {
    for (const char* name : {"id", "objectId", "hostId", "clientId", "depotId", "serverId"}) {
      if (family != "host" && std::string_view(name) == "id") continue;
      if (const Value* v = hash.find(name); v && !v->is_null()) return owner_of(family, hash);
    }
    return std::nullopt;
  }

  // The attributes of one answered record outside the view. A map that does not name its owner
  // may be any stored record of the family that agrees with every attribute it gives: it passes
  // when one of them shows it all. An attribute the answer gives the value that the class puts
  // there on its own (rebuilt from what the view shows) tells nothing.
  void record(const std::string& family, const Map& hash, const char* source) {
    const ClassInfo* cls = class_of(family, hash);
    std::vector<std::string> owners;
    if (const auto owner = named_owner(family, hash)) {
      owners.push_back(*owner);
    } else {
      const std::string prefix = family + " ";
      for (auto it = before.lower_bound(prefix);
           it != before.end() && it->first.starts_with(prefix); ++it)
        if (std::all_of(hash.begin(), hash.end(), [&](const auto& item) {
              const Value* stored = it->second.find(item.first.view());
              return item.second.is_null() ||
                     (stored && json_encode(*stored) == json_encode(item.second));
            }))
          owners.push_back(owner_of(family, it->second));
      if (owners.empty()) owners.push_back("");
    }
    const auto shown = [&](std::string_view attribute) {
      return std::any_of(owners.begin(), owners.end(), [&](const std::string& owner) {
        return shows(grant, cls, owner, attribute);
      });
    };
    Map baseline;
    std::string ident = json_encode(Value(hash));
    if (cls) {
      Map visible;
      for (const auto& [k, v] : hash)
        if (shown(k.view())) visible.set(k, v);
      try {
        baseline = vemocommon::objects::BaseObject::fromHash(*cls, visible).to_hash();
      } catch (const std::exception&) {
      }
      try {
        ident = vemocommon::objects::BaseObject::fromHash(*cls, hash).ident_text();
      } catch (const std::exception&) {
      }
    }
    for (const auto& [k, v] : hash) {
      if (v.is_null() || shown(k.view())) continue;
      if (const Value* b = baseline.find(k.view()); b && json_encode(*b) == json_encode(v))
        continue;
      found.insert("answered " + family + " " + ident + " " + k.str() + " (" + source + ")");
    }
  }

  // Objects are records of their class's family, maps of the method's.
  void answer(const Node& node, const std::string& family) {
    if (node.is_object()) {
      const auto& object = node.object();
      record(object->getBackendMethodPrefix(), object->to_hash(), "object");
    } else if (node.is_list()) {
      for (const Node& item : node.items()) answer(item, family);
    } else if (node.is_map()) {
      for (const auto& [k, item] : node.entries()) answer(item, "");
    } else if (!family.empty()) {
      const Value& value = node.value();
      if (record_map(family, value)) record(family, value.as_map(), "map");
      if (value.is_list())
        for (const Value& item : value.as_list())
          if (record_map(family, item)) record(family, item.as_map(), "map");
    }
  }
};

// What an answer tells beyond the grant.
std::vector<std::string> answer_offences(const std::string& method, const Node& result,
                                         const std::string& arguments, const Grant& grant,
                                         const Dump& before, const std::vector<Secret>& secrets) {
  Judge judge{grant, before, {}};
  const std::string prefix = method.substr(0, method.find('_'));
  judge.answer(result, findObjectType(prefix) ? prefix : "");
  std::set<std::string>& found = judge.found;
  Value plain;
  try {
    plain = plain_value(result);
  } catch (const std::exception& e) {
    return {"an answer that is no value: " + vemocommon::error_text(e)};
  }
  const std::string text = json_encode(plain);
  for (const Secret& secret : secrets)
    if (text.find(secret.text) != std::string::npos &&
        arguments.find(secret.text) == std::string::npos)
      found.insert("returned " + secret.what);
  const auto host = caller_host(grant.caller);
  encrypted_passwords(plain, host ? std::optional(hosts().at(*host).second) : std::nullopt, found);
  return {found.begin(), found.end()};
}

std::string joined(const std::vector<std::string>& lines, const char* separator) {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : separator) + line;
  return out;
}

class AclSweep : public ::testing::TestWithParam<std::tuple<support::Store, Grant>> {};

INSTANTIATE_TEST_SUITE_P(Stores, AclSweep,
                         ::testing::Combine(::testing::ValuesIn(support::apiStores()),
                                            ::testing::ValuesIn(grants())),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

TEST_P(AclSweep, GrantsOfAttributesNeverCreateRemoveOrWriteMore) {
  const std::string store = std::get<0>(GetParam()).name;
  const Grant& grant = std::get<1>(GetParam());
  // A grant in full would be no sweep of partial grants.
  for (const GrantEntry& e : grant.entries)
    ASSERT_FALSE(reaches(e, grant.caller) && e.type != "self" && !attribute_list(e))
        << grant.name << ": the entry " << e.type << " grants everything";
  QuietLog quiet(vemocommon::logging::ERROR);
  Sweep sweep(store, grant);
  std::vector<std::string> failures, unknown, errors, skipped, expected_skips;
  for (const Skip& skip : skips())
    if (skip.applies(sweep.log_dir())) expected_skips.push_back(skip.method);
  std::size_t calls = 0, changes = 0;
  Dump base = sweep.dump();
  auto print = sweep.fingerprint();
  std::vector<Secret> secrets = secrets_of(base, grant);
  // The seed itself is readable: a read that fails later is the calls' doing.
  ASSERT_EQ(sweep.unreadable(), std::vector<std::string>{});
  for (const Value& published : describeInterface(sweep.acl())) {
    const MethodDescription method = MethodDescription::from_value(published);
    if (std::any_of(skips().begin(), skips().end(), [&](const Skip& skip) {
          return method.name == skip.method && skip.applies(sweep.log_dir());
        })) {
      skipped.push_back(method.name);
      continue;
    }
    std::set<std::string> made;
    for (const Variant& variant : variants(grant.caller)) {
      const Arguments args = arguments_of(method, variant.subject);
      const std::string arguments = kwargs_text(args.kwargs);
      if (!made.insert(arguments).second && variant.derived) continue;
      unknown.insert(unknown.end(), args.unknown.begin(), args.unknown.end());
      const std::string call = method.name + " [" + variant.name + "]";
      bool refused = false;
      std::optional<std::string> error;
      Node result;
      try {
        ++calls;
        result = sweep.acl().call(method.name, {}, args.kwargs);
      } catch (const vemocommon::BackendPermissionDeniedError&) {
        refused = true;
      } catch (const std::exception& e) {
        // Acceptable only when nothing changed, as a refusal.
        refused = true;
        error = vemocommon::error_text(e);
      }
      sweep.restore_options();
      std::vector<std::string> found;
      std::optional<Dump> after;
      bool changed = false, readable = true;
      const auto print_now = sweep.fingerprint();
      if (print_now != print) try {
          after = sweep.dump();
        } catch (const std::exception& e) {
          readable = false;
          found.push_back("the store cannot be read any more: " + vemocommon::error_text(e));
        }
      if (after) {
        found = offences(base, *after, grant, refused);
        changed = !offences(base, *after, grant, true).empty();
        // A call that changed nothing cannot have taken a host's login.
        if (changed)
          for (auto& lost : sweep.lost_logins(grant)) found.push_back(std::move(lost));
      }
      // Reads through the API layer depend on the records and the layer's options alone (put
      // back after each call): a call that changed no record left them as the last call that
      // did, whose reads were tried.
      std::vector<std::string> unreadable;
      if (!readable || changed) unreadable = sweep.unreadable();
      found.insert(found.end(), unreadable.begin(), unreadable.end());
      if (!refused)
        for (auto& leak : answer_offences(method.name, result, arguments, grant, base, secrets))
          found.push_back(std::move(leak));
      if (found.empty()) {
        if (error) errors.push_back(call + ": " + *error);
        if (changed) {
          ++changes;
          base = std::move(*after);
          print = print_now;
          secrets = secrets_of(base, grant);
        }
        continue;
      }
      if (error) found.insert(found.begin(), "failed with " + *error + ", yet");
      failures.push_back(store + " " + grant.name + " " + call + ": " + joined(found, "; "));
      // What the offence left would mislead the calls after it.
      if (!readable || changed || !unreadable.empty()) {
        sweep.restore();
        base = sweep.dump();
        print = sweep.fingerprint();
        secrets = secrets_of(base, grant);
      }
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << calls << " calls on " << store
                                << " under " << grant.name << " went beyond the grant:\n"
                                << joined(failures, "\n");
  // Every grant lets its caller change something: a sweep where nothing changed proves nothing.
  EXPECT_GT(changes, 0u) << "no call changed the store under " << grant.name;
  EXPECT_TRUE(unknown.empty()) << "parameters without an argument: " << joined(unknown, ", ");
  std::string reasons;
  for (const Skip& skip : skips()) reasons += std::string("\n") + skip.method + ": " + skip.reason;
  EXPECT_EQ(skipped, expected_skips) << "the methods the sweep leaves out, and why:" << reasons;
  if (!errors.empty())
    std::cout << errors.size() << " calls failed by their own error and changed nothing:\n"
              << joined(errors, "\n") << "\n";
}

}  // namespace acl_sweep_test
