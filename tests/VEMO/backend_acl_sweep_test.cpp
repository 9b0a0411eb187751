// Every method that the access-control layer publishes, called by a caller whose only grant is
// limited by attributes, with arguments that name another host's records, the caller's own and
// records of another host that are not stored: each call is refused, or it changes no more than
// the granted attributes of records that were stored. Judged on the store itself, below the API
// layer, so that generated defaults count for nothing: a grant limited by attributes never
// creates or removes a record, whichever published method leads there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "VEMO/Backend/Base/config_data.hpp"
#include "acl_fixture.hpp"
#include "support/api_stores.hpp"
#include "support/memory_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/utils/json.hpp"

namespace acl_sweep_test {

using namespace acl_fixture;
using support::obj;
using support::texts;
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

// What a call's arguments name: the host of client-side records, the depot of products on
// depots, and one record of each other family.
struct Subject {
  std::string client, depot, product, config, group, pool, licence, software, device;
};
// The records of these subjects are seeded: `kStored` with states, memberships and inventory of
// both clients, `kUnattached` without any record of a client.
const Subject kStored{kOther, kDepot, "prod", "conf", "grp", "pool", "lic", "sw1", "m1"};
const Subject kUnattached{kOther,  kDepot, "newtool", "newconf", "newgrp",
                          "pool2", "lic2", "sw2",     "m2"};
std::string other_product(const std::string& product) {
  return product == "prod" ? "newtool" : "prod";
}

// One record of a family naming the subject: as seeded, or with every attribute that is no part
// of its ident set to a new value (granted and not granted alike), so that a write of a
// forbidden attribute shows.
Value record(const std::string& family, const Subject& s, bool swept) {
  const auto v = [swept](Value seeded, Value changed) { return swept ? changed : seeded; };
  const Value note = v("seed", "swept");
  const Value seen = v(kSeen, kSweptSeen);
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
  // A device's configured attributes are its ident; the times and the state are not.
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
                {"serialNumber", Value("S-" + s.device)},
                {"systemType", Value("desktop")},
                {"firstseen", Value(kSeen)},
                {"lastseen", seen},
                {"state", v(int64_t{1}, int64_t{0})}});
  throw std::logic_error("no record of family " + family);
}

// The argument of each parameter name; `id` is the id of the method's own family. A name that
// is a family's prefix, or its plural, takes that family's record.
std::optional<Value> argument(const std::string& name, const std::string& family,
                              const Subject& s) {
  if (findObjectType(name)) return record(name, s, true);
  if (name.ends_with("s") && findObjectType(name.substr(0, name.size() - 1)))
    return Value(List{record(name.substr(0, name.size() - 1), s, true)});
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
      {"values", fixed(texts({"b"}))},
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
      {"username", fixed("depotuser")},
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
      if (param == "**kwargs" && findObjectType(family))
        for (const auto& [k, value] : record(family, s, true).as_map())
          if (k.view() != "type" && !given(k.str())) out.kwargs.emplace_back(k.str(), Node(value));
      continue;
    }
    const bool optional = param.starts_with("*");
    if (optional) param.erase(0, 1);
    if (const auto value = argument(param, family, s)) {
      out.kwargs.emplace_back(param, Node(*value));
    } else if (!optional) {
      out.unknown.push_back(method.name + "(" + param + ")");
      out.kwargs.emplace_back(param, Node());
    }
  }
  return out;
}

// ---- the grants

enum class Caller { Client, Depot, User };
struct Grant {
  std::string name;
  std::string type;
  List ids;
  Caller caller;
  // The entry's attribute list: `attributes(...)` of a few names, or the dangerous
  // `attributes(!vemoHostKey, !oneTimePassword)` that grants everything else.
  bool deny;
};
void PrintTo(const Grant& grant, std::ostream* os) { *os << grant.name; }

const std::vector<std::string>& allowed_names() {
  static const std::vector<std::string> names = {"description", "notes", "actionRequest",
                                                 "lastUsed"};
  return names;
}
const std::vector<std::string>& denied_names() {
  static const std::vector<std::string> names = {"vemoHostKey", "oneTimePassword"};
  return names;
}
bool granted(const Grant& grant, const std::string& attribute) {
  const auto& names = grant.deny ? denied_names() : allowed_names();
  const bool listed = std::find(names.begin(), names.end(), attribute) != names.end();
  return grant.deny ? !listed : listed;
}

std::vector<Grant> grants() {
  const struct {
    const char* type;
    List ids;
    Caller caller;
  } entries[] = {{"all", {}, Caller::Client},
                 {"self", {}, Caller::Client},
                 {"vemo_client", {}, Caller::Client},
                 {"vemo_depotserver", {}, Caller::Depot},
                 {"sys_group", {Value("staff")}, Caller::User},
                 {"sys_user", {Value("bob")}, Caller::User}};
  std::vector<Grant> out;
  for (const auto& e : entries)
    for (const bool deny : {false, true})
      out.push_back(
          {std::string(e.type) + (deny ? "_deny" : "_allow"), e.type, e.ids, e.caller, deny});
  return out;
}

List rules_of(const Grant& grant) {
  List names;
  for (const auto& n : grant.deny ? denied_names() : allowed_names()) names.push_back(Value(n));
  return {acl_rule(".*", {grant.deny ? acl_entry(grant.type, grant.ids, {}, names)
                                     : acl_entry(grant.type, grant.ids, names)})};
}

// The caller's host, or nothing for a system user.
std::optional<std::string> caller_host(Caller caller) {
  if (caller == Caller::Client) return kMe;
  if (caller == Caller::Depot) return kDepot;
  return std::nullopt;
}

struct Variant {
  std::string name;
  Subject subject;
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

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Sweep {
 public:
  Sweep(std::string store_name, Grant grant)
      : store_name_(std::move(store_name)), grant_(std::move(grant)) {
    build();
  }

  // A fresh store with the seed, and the caller logged in.
  void build() {
    login_.reset();
    stack_.reset();
    dir_ = std::make_unique<support::TempDir>("acl_sweep");
    std::filesystem::create_directory(logs());
    stack_ = std::make_unique<GuardedStack>(kind(), rules_of(grant_));
    seed();
    // Defaults an administrator may turn on: reads through the API layer then hold generated
    // states, which no update may take for stored ones.
    stack_->api->backend_setOptions(Value(Map{{"addProductOnClientDefaults", Value(true)},
                                              {"addProductPropertyStateDefaults", Value(true)},
                                              {"addConfigStateDefaults", Value(true)}}));
    options_ = Value(stack_->api->backend_getOptions());
    login_ = stack_->guard({});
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

  Dump dump() {
    Dump out;
    for (const ObjectType& type : objectTypes())
      for (const auto& o : stack_->store->getObjectsOf(type.prefix))
        out[std::string(type.prefix) + " " + o->ident_text()] = o->to_hash();
    const auto passwd = dir_->path() / "passwd";
    out["file passwd"] = Map{{"content", Value(file_text(passwd))}};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs()))
      if (entry.is_regular_file())
        out["file " + std::filesystem::relative(entry.path(), logs()).string()] =
            Map{{"content", Value(file_text(entry.path()))}};
    return out;
  }

  // Hosts whose login a call broke.
  std::vector<std::string> lost_logins() {
    std::vector<std::string> lost;
    for (const char* id : {kOther, kServer}) try {
        login_->authenticate(id, hosts().at(id).second);
      } catch (const std::exception& e) {
        lost.push_back(std::string(id) + " cannot log in: " + vemocommon::error_text(e));
      }
    return lost;
  }

 private:
  std::filesystem::path logs() const { return dir_->path() / "logs"; }
  // The store of that name, its password file in the sweep's folder; the Memory store also
  // logs there.
  support::Store kind() const {
    Map extra = support::hwauditOptions();
    extra.set("vemoPasswdFile", Value((dir_->path() / "passwd").string()));
    if (store_name_ == "Memory")
      return {store_name_, [extra, root = logs().string()](std::shared_ptr<void>&) {
                auto args = support::MemoryBackend::memoryArgs();
                args.options.update(extra);
                args.log_root = root;
                return std::unique_ptr<Backend>(std::make_unique<support::MemoryBackend>(args));
              }};
    for (auto& store : support::apiStores(extra))
      if (store.name == store_name_) return store;
    throw std::logic_error("no store " + store_name_);
  }

  void seed() {
    // The File store keeps no licence records: a licence's contract is never found there.
    const bool licences = store_name_ != "File";
    const auto insert = [&](const std::string& family, const Subject& subject) {
      static const std::set<std::string> licence_families = {
          "licenseContract", "softwareLicense",
          "licensePool",     "softwareLicenseToLicensePool",
          "licenseOnClient", "auditSoftwareToLicensePool"};
      if (licences || !licence_families.contains(family))
        stack_->insert(family, record(family, subject, false));
    };
    for (const auto& entry : hosts()) {
      Subject host = kStored;
      host.client = entry.first;
      insert("host", host);
    }
    // The clients' depot, whose products the generated product states are of.
    stack_->insert("config", obj({{"type", Value("UnicodeConfig")},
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
    stack_->store->call("user_setCredentials",
                        {Node(Value("depotuser")), Node(Value("depot-secret"))});
  }

  std::string store_name_;
  Grant grant_;
  std::unique_ptr<support::TempDir> dir_;
  std::unique_ptr<GuardedStack> stack_;
  std::unique_ptr<BackendAccessControl> login_;
  Value options_;
};

// The owner of a stored record, as the `self` entry tells it; a log file's is the host it is of.
std::string owner_of(const std::string& key, const Map& hash) {
  if (key.starts_with("file ")) {
    const auto slash = key.rfind('/');
    const auto dot = key.rfind(".log");
    return slash == std::string::npos || dot == std::string::npos || dot < slash
               ? ""
               : key.substr(slash + 1, dot - slash - 1);
  }
  for (const char* name : {"id", "objectId", "hostId", "clientId", "depotId", "serverId"})
    if (const Value* v = hash.find(name)) return v->is_text() ? std::string(v->as_text()) : "";
  return "";
}

// Times the API layer sets itself on a write, whoever asks: when a product state was changed,
// when a device was seen again.
bool stamp(const std::string& key, const std::string& attribute) {
  return (key.starts_with("productOnClient ") && attribute == "modificationTime") ||
         (key.starts_with("auditHardwareOnHost ") && attribute == "lastseen");
}

// What a call changed beyond the grant: records created or removed, attributes not granted (or,
// under `self`, any attribute of a record the caller does not own). A log has no attributes to
// limit: under `self` the caller's own may be written, under any other entry none; the password
// file is no one's.
std::vector<std::string> offences(const Dump& before, const Dump& after, const Grant& grant,
                                  bool refused) {
  const std::string caller = caller_host(grant.caller).value_or("bob");
  const auto own_log = [&](const std::string& key, const Map& hash) {
    return !refused && grant.type == "self" && key.starts_with("file ") &&
           owner_of(key, hash) == caller;
  };
  std::vector<std::string> out;
  for (const auto& [key, hash] : before)
    if (!after.contains(key)) out.push_back("removed " + key);
  for (const auto& [key, hash] : after) {
    const auto was = before.find(key);
    if (was == before.end()) {
      if (!own_log(key, hash)) out.push_back("created " + key);
      continue;
    }
    std::set<std::string> names;
    for (const auto& [k, value] : hash) names.insert(k.str());
    for (const auto& [k, value] : was->second) names.insert(k.str());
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
        if (!own_log(key, hash)) out.push_back("changed " + key);
        continue;
      }
      const bool owned = grant.type != "self" || owner_of(key, was->second) == caller;
      if (!owned || !(granted(grant, name) || stamp(key, name)))
        out.push_back("changed " + key + " " + name + ": " + then_text + " -> " + now_text);
    }
  }
  return out;
}

// The secrets of hosts other than the caller that a result must never hold: none of the grants
// gives a key or a one-time password.
std::vector<std::string> leaks(const Node& result, Caller caller) {
  const std::string text = json_encode(plain_value(result));
  std::vector<std::string> out;
  for (const auto& [id, entry] : hosts())
    if (id != caller_host(caller) && text.find(entry.second) != std::string::npos)
      out.push_back("returned the key of " + id);
  if (text.find(kOtherPassword) != std::string::npos)
    out.push_back("returned the one-time password of " + std::string(kOther));
  return out;
}

std::string joined(const std::vector<std::string>& lines, const char* separator) {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : separator) + line;
  return out;
}

// The layer warns of every object it filters away: thousands of lines over a sweep.
struct QuietAclLog {
  QuietAclLog() : log(vemocommon::logging::get_logger("vemo.general")), level(log.level()) {
    log.set_level(vemocommon::logging::ERROR);
  }
  ~QuietAclLog() { log.set_level(level); }
  vemocommon::logging::VEMOLogger& log;
  int level;
};

class AclSweep : public ::testing::TestWithParam<std::tuple<support::Store, Grant>> {};

INSTANTIATE_TEST_SUITE_P(Stores, AclSweep,
                         ::testing::Combine(::testing::ValuesIn(support::apiStores()),
                                            ::testing::ValuesIn(grants())),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

TEST_P(AclSweep, GrantsOfAttributesNeverCreateRemoveOrWriteMore) {
  const Grant& grant = std::get<1>(GetParam());
  QuietAclLog quiet;
  Sweep sweep(std::get<0>(GetParam()).name, grant);
  std::vector<std::string> failures, unknown, errors, skipped, expected_skips;
  for (const Skip& skip : skips())
    if (skip.applies(sweep.log_dir())) expected_skips.push_back(skip.method);
  std::size_t calls = 0, changes = 0;
  Dump base = sweep.dump();
  for (const Value& published : describeInterface(sweep.acl())) {
    const MethodDescription method = MethodDescription::from_value(published);
    if (std::any_of(skips().begin(), skips().end(), [&](const Skip& skip) {
          return method.name == skip.method && skip.applies(sweep.log_dir());
        })) {
      skipped.push_back(method.name);
      continue;
    }
    for (const Variant& variant : variants(grant.caller)) {
      const Arguments args = arguments_of(method, variant.subject);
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
      bool changed = false;
      try {
        after = sweep.dump();
      } catch (const std::exception& e) {
        found.push_back("the store cannot be read any more: " + vemocommon::error_text(e));
      }
      if (after) {
        found = offences(base, *after, grant, refused);
        changed = !offences(base, *after, grant, true).empty();
        // A call that changed nothing cannot have taken a host's login.
        if (changed)
          for (auto& lost : sweep.lost_logins()) found.push_back(std::move(lost));
      }
      if (!refused)
        for (auto& leak : leaks(result, grant.caller)) found.push_back(std::move(leak));
      if (found.empty()) {
        if (error) errors.push_back(call + ": " + *error);
        if (changed) ++changes;
        base = std::move(*after);
        continue;
      }
      if (error) found.insert(found.begin(), "failed with " + *error + ", yet");
      failures.push_back(call + ": " + joined(found, "; "));
      // What the offence left would mislead the calls after it.
      sweep.build();
      base = sweep.dump();
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << calls << " calls under "
                                << grant.name << " went beyond the grant:\n"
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
