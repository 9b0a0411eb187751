#include "VEMO/Backend/BackendManager/access_control.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "VEMO/Backend/BackendManager/dispatcher.hpp"
#include "VEMO/Backend/BackendManager/record_view.hpp"
#include "VEMO/Backend/Base/call_writes.hpp"
#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Backend/Base/grant_scope.hpp"
#include "VEMO/Backend/JSONRPC/jsonrpc_backend.hpp"
#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/config.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/objects/serialization.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/timestamps.hpp"

namespace VEMO::Backend {

using vemocommon::BackendAuthenticationError;
using vemocommon::BackendConfigurationError;
using vemocommon::BackendPermissionDeniedError;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;

struct BackendAccessControl::Compiled {
  explicit Compiled(const std::string& p) : regex(p) {}
  vemocommon::types::Regex regex;
};

namespace {

auto& acl_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::mutex g_acl_mutex;
std::map<std::string, std::vector<AclRuleSpec>, std::less<>> g_acl_files;

// Logins of one host with its one-time password take turns, so the password serves once.
std::mutex g_host_locks_mutex;
std::map<std::string, std::shared_ptr<std::mutex>> g_host_locks;

std::shared_ptr<std::mutex> host_lock(const std::string& id) {
  std::lock_guard lock(g_host_locks_mutex);
  auto& m = g_host_locks[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::string text_of(const Value& v) { return v.is_text() ? std::string(v.as_text()) : ""; }

std::string acl_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<AclRuleSpec> acl_from_value(const Value& value) {
  std::vector<AclRuleSpec> rules;
  if (!value.is_list()) return rules;
  for (const auto& rule : value.as_list()) {
    if (!rule.is_list() || rule.as_list().size() != 2 || !rule.as_list()[1].is_list())
      throw BackendConfigurationError("Bad acl rule: " + rule.display());
    AclRuleSpec spec{vemocommon::types::forceUnicode(rule.as_list()[0]), {}};
    for (const auto& e : rule.as_list()[1].as_list()) {
      const Map m = vemocommon::types::forceDict(e);
      AclEntrySpec entry;
      const auto list_of = [&](const char* key) {
        const Value* v = m.find(key);
        return v ? vemocommon::types::forceUnicodeList(*v) : std::vector<std::string>{};
      };
      if (const Value* t = m.find("type")) entry.type = vemocommon::types::forceUnicode(*t);
      entry.ids = list_of("ids");
      entry.allowAttributes = list_of("allowAttributes");
      entry.denyAttributes = list_of("denyAttributes");
      spec.second.push_back(std::move(entry));
    }
    rules.push_back(std::move(spec));
  }
  return rules;
}

bool json_text(const Node& n, bool lists) {
  if (!n.is_value() || !n.value().is_text()) return false;
  const std::string_view t = n.value().as_text();
  return !t.empty() && (t[0] == '{' || (lists && t[0] == '['));
}

// One element of an argument as the object the method will store: a map or its JSON text is
// built into the method's class (or the subclass its "type" names), as the layers below would
// build it. A key the object does not keep would be dropped below, after the owner was judged
// on it, so it is refused here.
Node as_object_of(const vemocommon::objects::ClassInfo& cls, const Node& item) {
  if (json_text(item, false))
    return as_object_of(cls, vemocommon::objects::from_json(item.value().as_text(), {}, true));
  if (item.is_object() || !dict_like(item)) return item;
  const Map hash = dict_of(item);
  ObjectPtr object = force_object(Node(Value(hash)), cls.name);
  const Map kept = object->to_hash();
  for (const auto& [key, value] : hash)
    if (key.view() != "type" && key.view() != "ident" && !kept.find(key.view()))
      throw BackendPermissionDeniedError("Access to attribute '" + key.str() + "' denied");
  return Node(std::move(object));
}

Node as_objects_of(const vemocommon::objects::ClassInfo& cls, const Node& value) {
  if (json_text(value, true))
    return as_objects_of(cls, vemocommon::objects::from_json(value.value().as_text(), {}, true));
  if (!is_list_node(value)) return as_object_of(cls, value);
  Node::NodeList items = node_list(value);
  // Lists of names (attributes, ids) pass as they came.
  if (std::none_of(items.begin(), items.end(),
                   [](const Node& n) { return dict_like(n) || json_text(n, false); }))
    return value;
  for (Node& item : items) item = as_object_of(cls, item);
  return Node::list(std::move(items));
}

// Whether an argument of a family's method names the owner of the family's records (or, in
// every family, the host a rename or a certificate reaches): the owner attribute of its class,
// its list form, and the two names of a rename.
bool names_owner(const ObjectType& family, std::string_view name) {
  const auto named = [&](std::string_view owner) {
    return name == owner ||
           (name.size() == owner.size() + 1 && name.starts_with(owner) && name.back() == 's');
  };
  for (std::string_view host : {"hostId", "oldId", "newId"})
    if (named(host)) return true;
  const std::string_view owner = RecordView::ownerAttribute(family);
  return !owner.empty() && named(owner);
}

// The calls of each layer under way on this thread, innermost last: a call that a method makes
// through the stack on its caller's behalf comes back to the layer while the first is running.
struct Active {
  const BackendAccessControl* layer;
  const std::string* method;
};
thread_local std::vector<Active> t_active;

std::string outer_call(const BackendAccessControl* layer) {
  for (auto it = t_active.rbegin(); it != t_active.rend(); ++it)
    if (it->layer == layer) return *it->method;
  return {};
}

struct ActiveCall {
  ActiveCall(const BackendAccessControl* layer, const std::string& method) {
    t_active.push_back({layer, &method});
  }
  ~ActiveCall() { t_active.pop_back(); }
  ActiveCall(const ActiveCall&) = delete;
  ActiveCall& operator=(const ActiveCall&) = delete;
};

// What a method does, as far as a partial grant can judge it.
enum class Reach {
  // Reads records: judged on what its filter selects by and on every record it returns.
  Reads,
  // Sets attributes of records that are stored.
  Updates,
  // Creates, replaces, removes or renames whole records.
  Makes,
  // Reaches hosts other than through their records (their log files, the credentials encrypted
  // for them, the host-control calls, their DHCP and boot settings).
  Hosts,
  // Nothing that a record's owner or attributes could judge: raw queries, changes of the
  // password store, the store's options and set-up, the depot's files, and every method this
  // layer does not know.
  Unjudged,
};

// What an argument is, as far as a partial grant can judge it. A payload never says whom it
// concerns: an argument is judged only as what the method takes it for, and one that is none of
// these (a map where a value is due, a record inside a map) is refused.
enum class Arg {
  // Host ids: the caller alone.
  Hosts,
  // Records of the method's family, or their maps: each judged by the view.
  Records,
  // A value that the method uses for the caller alone (a text, a number, a list of them).
  Plain,
  // The attribute names a read returns.
  Attributes,
  // A read's selection (its keyword arguments): by what the view shows.
  Filter,
  // The form in which idents come back.
  ReturnType,
  // Data that the method would take as the caller made it: only nothing passes.
  Absent,
  // The caller's host: passes as stored, when what is given is what is stored.
  StoredHost,
  // A user of the password file: the depot user alone, whose credentials a host is given.
  DepotUser,
};

// The one place that says what a method does and what each of its arguments is.
struct MethodRule {
  Reach reach = Reach::Unjudged;
  const ObjectType* family = nullptr;
  // By parameter name; a parameter not named here cannot be judged.
  std::vector<std::pair<std::string, Arg>> args;
  // For an answer of maps of no family: the key that names whose each one is.
  std::string answerOwner;
  // Whether the call may change anything (records, files, hosts): only a call that cannot passes
  // a partial grant where the layer stands over a single backend without the server's checks.
  bool writes = true;
  // Why an argument that must be absent is, and what passes instead.
  std::string absentWhy;

  const Arg* argOf(std::string_view name) const {
    for (const auto& [n, a] : args)
      if (n == name) return &a;
    return nullptr;
  }
};

MethodRule rule_of(const std::string& method, const MethodSignature& signature) {
  MethodRule rule;
  const auto every = [&](Arg arg) {
    for (const std::string& name : signature.names()) rule.args.emplace_back(name, arg);
  };
  struct Named {
    std::string_view method;
    Reach reach;
    std::initializer_list<std::pair<std::string_view, Arg>> args;
    std::string_view answerOwner = {};
    // A call that reaches hosts only to read (their logs, the credentials sealed for them).
    bool onlyReads = false;
    std::string_view absentWhy = {};
  };
  static const Named NAMED[] = {
      {"configState_getClientToDepotserver",
       Reach::Reads,
       {{"depotIds", Arg::Plain},
        {"clientIds", Arg::Plain},
        {"masterOnly", Arg::Plain},
        {"productIds", Arg::Plain}},
       "clientId"},
      {"productOnClient_generateSequence", Reach::Reads, {{"productOnClients", Arg::Records}}},
      {"productOnClient_addDependencies", Reach::Reads, {{"productOnClients", Arg::Records}}},
      {"auditHardware_getConfig", Reach::Reads, {{"language", Arg::Plain}}},
      {"backend_info", Reach::Reads, {}},
      {"backend_getInterface", Reach::Reads, {}},
      {"backend_getOptions", Reach::Reads, {}},
      {"backend_exit", Reach::Reads, {}},
      {"getVemoCACert", Reach::Reads, {}},
      // Picks a licence for the client and stores the assignment.
      {"licenseOnClient_getOrCreateObject",
       Reach::Makes,
       {{"clientId", Arg::Hosts},
        {"licensePoolId", Arg::Plain},
        {"productId", Arg::Plain},
        {"windowsSoftwareId", Arg::Plain}}},
      {"user_getCredentials",
       Reach::Hosts,
       {{"username", Arg::DepotUser}, {"hostId", Arg::Hosts}},
       {},
       true},
      {"log_write",
       Reach::Hosts,
       {{"logType", Arg::Plain},
        {"data", Arg::Plain},
        {"objectId", Arg::Hosts},
        {"append", Arg::Plain}}},
      {"log_read",
       Reach::Hosts,
       {{"logType", Arg::Plain}, {"objectId", Arg::Hosts}, {"maxSize", Arg::Plain}},
       {},
       true},
      {"host_getTLSCertificate", Reach::Hosts, {{"hostId", Arg::Hosts}}, {}, true},
      // The boot data of a client is collected from the store by the backend itself; data that
      // the caller made would become its boot configuration, with any host's hardware address.
      {"vemopxeconfd_updatePXEBootConfiguration",
       Reach::Hosts,
       {{"clientId", Arg::Hosts}, {"data", Arg::Absent}},
       {},
       false,
       "boot data is collected from the store; call without data"},
      // A DHCP entry holds the addresses of the host it is written from: the stored ones.
      {"dhcpd_updateHost", Reach::Hosts, {{"host", Arg::StoredHost}}},
      {"dhcpd_deleteHost", Reach::Hosts, {{"host", Arg::StoredHost}}},
  };
  for (const Named& named : NAMED)
    if (named.method == method) {
      rule.reach = named.reach;
      rule.family = findObjectType(method.substr(0, method.find('_')));
      for (const auto& [name, arg] : named.args) rule.args.emplace_back(name, arg);
      rule.answerOwner = named.answerOwner;
      rule.writes = named.reach != Reach::Reads && !named.onlyReads;
      rule.absentWhy = named.absentWhy;
      return rule;
    }
  // The safe twins differ only in refusing an empty host list; every other argument is what
  // the call does on those hosts.
  if (method.starts_with("hostControl_") || method.starts_with("hostControlSafe_")) {
    rule.reach = Reach::Hosts;
    for (const std::string& name : signature.names())
      rule.args.emplace_back(name, name == "hostIds" ? Arg::Hosts : Arg::Plain);
    return rule;
  }
  const ObjectType* family = findObjectType(std::string_view(method).substr(0, method.find('_')));
  if (!family) return rule;
  rule.family = family;
  const std::string_view rest =
      std::string_view(method).substr(std::string_view(family->prefix).size());
  if (rest == "_getObjects" || rest == "_getHashes") {
    rule.reach = Reach::Reads;
    rule.writes = false;
    for (const std::string& name : signature.names())
      rule.args.emplace_back(name, name == "attributes" ? Arg::Attributes : Arg::Plain);
  } else if (rest == "_getIdents") {
    rule.reach = Reach::Reads;
    rule.writes = false;
    for (const std::string& name : signature.names())
      rule.args.emplace_back(name, name == "returnType" ? Arg::ReturnType : Arg::Plain);
  } else if (rest == "_updateObject" || rest == "_updateObjects") {
    rule.reach = Reach::Updates;
    every(Arg::Records);
  } else if (rest == "_insertObject" || rest == "_createObjects" || rest == "_deleteObjects") {
    rule.reach = Reach::Makes;
    every(Arg::Records);
  } else if (rest.starts_with("_create") || rest == "_delete" || rest == "_setObsolete" ||
             rest.starts_with("_rename")) {
    // Records named by their keys: whose they are is what the owner's key says.
    rule.reach = Reach::Makes;
    for (const std::string& name : signature.names())
      rule.args.emplace_back(name, names_owner(*family, name) ? Arg::Hosts : Arg::Plain);
  }
  return rule;
}

// Whether a value holds nothing that could be a record: no map, no data object, at any depth.
bool plain(const Value& v) {
  if (v.is_map()) return false;
  if (v.is_list())
    return std::all_of(v.as_list().begin(), v.as_list().end(),
                       [](const Value& i) { return plain(i); });
  return true;
}

bool plain(const Node& n) {
  if (n.is_object() || n.is_map()) return false;
  if (n.is_list())
    return std::all_of(n.items().begin(), n.items().end(), [](const Node& i) { return plain(i); });
  return plain(n.value());
}

bool empty_value(const Node& n) {
  if (n.is_list()) return n.items().empty();
  if (n.is_map()) return n.entries().empty();
  if (!n.is_value()) return false;
  const Value& v = n.value();
  return v.is_null() || (v.is_text() && v.as_text().empty()) ||
         (v.is_list() && v.as_list().empty()) || (v.is_map() && v.as_map().empty());
}

// `why`: the reason and what passes instead, for the caller to mend its call.
[[noreturn]] void refuse_argument(const std::string& name, const std::string& why = {}) {
  throw BackendPermissionDeniedError("Access to argument '" + name + "' denied" +
                                     (why.empty() ? "" : ": " + why));
}

[[noreturn]] void refuse_attribute(const std::string& name, const std::string& why) {
  throw BackendPermissionDeniedError("Access to attribute '" + name + "' denied: " + why);
}

// The writes of host addresses under partial grants, one at a time in the process, and how long
// one waits for its turn.
std::timed_mutex& address_writes() {
  static std::timed_mutex m;
  return m;
}
constexpr int ADDRESS_WAIT_SECONDS = 30;

// The user whose credentials a host may read for itself: the depot user the main configuration
// names, in lower case as the method takes names.
std::string depot_user() {
  std::string name;
  try {
    const Value v = vemocommon::config::VemoConfig::instance()->get("depot_user", "username");
    if (v.is_text()) name = std::string(v.as_text());
  } catch (const std::exception& e) {
    acl_log().debug("Depot user not read from the main configuration: %s", e.what());
  }
  if (name.empty()) name = VEMO::Config::constants().DEFAULT_DEPOT_USER;
  return acl_lower(name);
}

// A login that failed tells its caller nothing of why: an unknown host, a host without a key and
// a wrong key read alike, and so do an unknown user and a wrong password. The reason goes to the
// log only.
[[noreturn]] void refuse_login(const std::string& shown, const std::string& reason) {
  acl_log().warning("%s: %s", shown, reason);
  throw BackendAuthenticationError(shown);
}

}  // namespace

bool constantTimeEquals(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::vector<AclRuleSpec> loadAclFile(const std::string& path) {
  {
    std::lock_guard lock(g_acl_mutex);
    if (auto it = g_acl_files.find(path); it != g_acl_files.end()) return it->second;
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw vemocommon::BackendIOError("Acl file '" + path + "' not found");
  VEMO::Util::File::Vemo::BackendACLFile file{Value(path)};
  std::vector<AclRuleSpec> rules;
  for (const auto& [pattern, entries] : file.parse()) {
    AclRuleSpec spec{pattern, {}};
    for (const auto& e : entries)
      spec.second.push_back({e.type, e.ids, e.allowAttributes, e.denyAttributes});
    rules.push_back(std::move(spec));
  }
  std::lock_guard lock(g_acl_mutex);
  return g_acl_files.emplace(path, std::move(rules)).first->second;
}

void resetAclFileCache() {
  std::lock_guard lock(g_acl_mutex);
  g_acl_files.clear();
}

const MethodTable& BackendAccessControl::methodTable() {
  static const MethodTable table = [] {
    MethodTable t(Backend::methodTable());
    t.set(MethodDescription::declare(
              "authenticate",
              {{"username"}, {"password"}, {"forceGroups", Value()}, {"auth_type", Value()}}),
          [](Backend& b, const BoundCall& c) {
            const std::string username = vemocommon::types::forceUnicode(plain_value(c[0]));
            // Groups decide what the rules grant: a caller may not name its own. Only the
            // constructor (the manager's configuration) forces them.
            if (!plain_value(c[2]).is_null())
              acl_log().warning("Groups forced by the caller ignored for user '%s'", username);
            std::optional<std::string> type;
            if (!plain_value(c[3]).is_null())
              type = vemocommon::types::forceUnicode(plain_value(c[3]));
            static_cast<BackendAccessControl&>(b).authenticate(
                username, vemocommon::types::forceUnicode(plain_value(c[1])), std::nullopt, type);
            return Node();
          });
    t.add<&BackendAccessControl::accessControl_authenticated>("accessControl_authenticated")
        .add<&BackendAccessControl::accessControl_userIsAdmin>("accessControl_userIsAdmin")
        .add<&BackendAccessControl::accessControl_userIsReadOnlyUser>(
            "accessControl_userIsReadOnlyUser")
        .add<&BackendAccessControl::accessControl_getUserGroups>("accessControl_getUserGroups");
    return t;
  }();
  return table;
}

BackendAccessControl::BackendAccessControl(const AccessControlArgs& args)
    : Backend(args.backend), backend_(args.wrapped), context_backend_(args.wrapped) {
  store_ = args.user_store ? args.user_store : std::make_shared<UserStore>();
  store_function_ = args.user_store_function;
  if (!backend_) throw BackendAuthenticationError("No backend specified");
  if (dynamic_cast<BackendAccessControl*>(backend_))
    throw BackendConfigurationError("Cannot use BackendAccessControl instance as backend");
  // `accessControlContext`, else `context`: the backend that knows the hosts and credentials
  // when the wrapped one does not (a bare backend over an API layer, a request's own stack).
  if (args.accessControlContext)
    context_backend_ = *args.accessControlContext;
  else if (args.backend.context)
    context_backend_ = args.backend.context;
  std::optional<std::string> pam_service, username, password;
  std::optional<std::vector<std::string>> force_groups;
  std::optional<Value> acl;
  for (const auto& [key, value] : lowerOptions()) {
    const std::string k = key.str();
    if (k == "acl") {
      acl = value;
    } else if (k == "aclfile" && value.truthy()) {
      acl_file_ = vemocommon::types::forceFilename(value);
    } else if (k == "pamservice" && !value.is_null()) {
      pam_service = vemocommon::types::forceUnicode(value);
    } else if (k == "username" && !value.is_null()) {
      username = vemocommon::types::forceUnicode(value);
    } else if (k == "password" && !value.is_null()) {
      password = vemocommon::types::forceUnicode(value);
      vemocommon::logging::secret_filter().add_secrets({*password});
    } else if (k == "forcegroups" && value.truthy()) {
      force_groups = vemocommon::types::forceUnicodeList(value);
    }
  }
  module_ = args.auth_module ? args.auth_module : std::make_shared<PAMAuthentication>(pam_service);

  // A single backend (the one-backend route of a request) has none of the server's checks of a
  // write: what a partial grant lets through would reach it unchecked. The API layer has them, so
  // has a dispatcher that stands for it (over a remote service) and the remote service itself,
  // which judges the caller on its own.
  for (Backend* layer = backend_; layer && !overServerChecks_; layer = layer->wrappedBackend()) {
    const auto* dispatcher = dynamic_cast<const BackendDispatcher*>(layer);
    overServerChecks_ = dynamic_cast<const ExtendedConfigDataBackend*>(layer) ||
                        dynamic_cast<const JSONRPCBackend*>(layer) ||
                        (dispatcher && dispatcher->is_extended_config_data_backend());
  }

  // The checked forwarders: every public method of the wrapped backend.
  for (const Method* method : backend_->methods()) {
    const std::string& name = method->name();
    if (name.starts_with("_") || method->description().no_export) continue;
    if (name == "authenticate" || name.starts_with("accessControl_")) continue;
    instanceMethods().set(method->description(), [name](Backend& self, const BoundCall& call) {
      return static_cast<BackendAccessControl&>(self).checkedCall(name, call);
    });
  }

  if (acl) acl_ = acl_from_value(*acl);
  if (acl_file_) {
    try {
      acl_ = loadAclFile(*acl_file_);
    } catch (const std::exception& e) {
      acl_log().error("Failed to load acl file '%s': %s", *acl_file_, e.what());
      throw BackendConfigurationError("Failed to load acl file '" + *acl_file_ + "': " + e.what());
    }
  }
  if (acl_.empty()) {
    const std::string admin =
        module_ ? module_->get_admin_groupname() : VEMO::Config::constants().VEMO_ADMIN_GROUP;
    acl_.push_back({".*", {AclEntrySpec{"sys_group", {admin}, {}, {}}}});
  }
  for (const auto& rule : acl_) patterns_.push_back(std::make_shared<Compiled>(rule.first));
  if (username && !username->empty() && password && !password->empty())
    authenticate(*username, *password, force_groups);
}

BackendAccessControl::~BackendAccessControl() = default;

UserStore& BackendAccessControl::user_store() const {
  return store_function_ ? store_function_() : *store_;
}

void BackendAccessControl::set_user_store(std::shared_ptr<UserStore> store) {
  store_ = std::move(store);
  store_function_ = nullptr;
}

List BackendAccessControl::accessControl_getUserGroups() {
  List groups;
  for (const auto& g : user_store().userGroups) groups.push_back(Value(g));
  return groups;
}

void BackendAccessControl::authenticate(const std::string& username, const std::string& password,
                                        const std::optional<std::vector<std::string>>& forceGroups,
                                        const std::optional<std::string>& auth_type) {
  if (!password.empty()) vemocommon::logging::secret_filter().add_secrets({password});
  static const vemocommon::types::Regex host_name(R"(^[^.]+\.[^.]+\.\S+$)");
  static const vemocommon::types::Regex hardware_address(R"(^[a-fA-F0-9]{2}(:[a-fA-F0-9]{2}){5}$)");
  std::string type = auth_type ? *auth_type
                     : (host_name.search(username) || hardware_address.search(username))
                         ? "vemo-hostkey"
                         : "auth-module";
  UserStore& store = user_store();
  // However this ends, the remote backends below call as the caller it leaves, or as nobody.
  const LoginHandover handover(backend_, [&store]() -> std::pair<std::string, std::string> {
    if (!store.authenticated) return {};
    return {store.username.value_or(""), store.password.value_or("")};
  });
  // A login grants nothing before it has succeeded whole: the store is emptied first and takes
  // the new name, host and groups only at the end, so a wrong key, a wrong password or a failing
  // group look-up leaves nothing for the rules to match.
  store = UserStore{};
  auth_type_ = type;
  if (username.empty()) throw BackendAuthenticationError("No username specified");
  if (password.empty()) throw BackendAuthenticationError("No password specified");
  UserStore fresh;
  fresh.username = username;
  fresh.password = password;
  try {
    if (type == "vemo-hostkey") {
      authenticateHost(fresh, username, password);
    } else if (type == "vemo-passwd") {
      if (!context_backend_)
        throw vemocommon::BackendUnaccomplishableError(
            "No context backend to read the credentials of user '" + username + "'");
      const std::string failed = "Authentication failed for user " + username;
      Value pw;
      try {
        const Node creds = context_backend_->call("user_getCredentials", {Node(Value(username))});
        pw = plain_value(creds).as_map().at("password");
      } catch (const vemocommon::Error& e) {
        refuse_login(failed, e.what());
      }
      if (!constantTimeEquals(text_of(pw), password)) refuse_login(failed, "wrong password");
    } else if (type == "auth-module") {
      authenticateUser(fresh, username, password, forceGroups);
    } else {
      throw BackendAuthenticationError("Invalid auth type " + type);
    }
  } catch (const vemocommon::Error& e) {
    throw BackendAuthenticationError(std::string(e.what()) + " (auth_type=" + type + ")");
  }
  fresh.authenticated = true;
  store = std::move(fresh);
}

void BackendAccessControl::authenticateUser(
    UserStore& store, const std::string& username, const std::string& password,
    const std::optional<std::vector<std::string>>& forceGroups) {
  auto module = module_ ? module_->get_instance() : nullptr;
  if (!module) throw BackendAuthenticationError("Authentication module unavailable");
  std::optional<GroupNames> forced;
  GroupNames read_only;
  try {
    module->authenticate(username, password);
    if (forceGroups) {
      forced = GroupNames(forceGroups->begin(), forceGroups->end());
      store.userGroups = *forced;
      std::string joined;
      for (const auto& g : *forceGroups) joined += (joined.empty() ? "" : ", ") + g;
      acl_log().info("Forced groups for user %s: %s", username, joined);
    } else {
      store.userGroups = module->get_groupnames(username);
    }
    store.isAdmin = module->user_is_admin(username);
    store.isReadOnly = module->user_is_read_only(username, forced);
    read_only = module->get_read_only_groupnames();
  } catch (const std::exception& e) {
    refuse_login("Authentication failed for user '" + username + "'", vemocommon::error_text(e));
  }
  std::string groups;
  for (const auto& g : store.userGroups) groups += (groups.empty() ? "" : ",") + g;
  List ro;
  for (const auto& g : read_only) ro.push_back(Value(g));
  acl_log().info(
      "Authentication successful for user '%s', groups '%s', admin group is '%s', admin: "
      "%s, readonly groups %s, readonly: %s",
      username, groups, module->get_admin_groupname(), store.isAdmin, Value(ro), store.isReadOnly);
}

void BackendAccessControl::authenticateHost(UserStore& store, const std::string& username,
                                            const std::string& password) {
  std::string name = vemocommon::types::forceStringLower(Value(username));
  static const vemocommon::types::Regex hardware_address(R"(^[a-f0-9]{2}(:[a-f0-9]{2}){5}$)");
  Map filter;
  if (hardware_address.search(name)) {
    filter.set("hardwareAddress", Value(name));
  } else {
    while (!name.empty() && name.back() == '.') name.pop_back();
    filter.set("id", Value(name));
  }
  if (!context_backend_ || !context_backend_->findMethod("host_getObjects"))
    throw vemocommon::BackendUnaccomplishableError(
        "Passed backend has no method 'host_getObjects', cannot authenticate host '" + username +
        "'");
  // Named as the caller named the host, so that the text is the same whether the host exists.
  const std::string failed = "Authentication of host '" + name + "' failed";
  const auto find = [&] { return context_backend_->getObjectsOf("host", {}, filter); };
  auto hosts = find();
  if (hosts.empty())
    refuse_login(failed, "Host '" + username + "' not found in backend " + context_backend_->str());
  ObjectPtr host = hosts.front();
  const std::string id = text_of(host->get("id"));
  const std::string key = text_of(host->get("vemoHostKey"));
  if (key.empty()) refuse_login(failed, "VemoHostKey not found for host '" + id + "'");
  vemocommon::logging::secret_filter().add_secrets({key});
  if (constantTimeEquals(password, key)) {
    acl_log().info("Host '%s' authenticated by host key", id);
  } else {
    // Checked and cleared under the host's lock on a fresh read: of two logins with the same
    // one-time password exactly one wins.
    auto lock_of_host = host_lock(id);
    std::lock_guard lock(*lock_of_host);
    hosts = find();
    if (!hosts.empty()) host = hosts.front();
    const std::string otp =
        host->has("oneTimePassword") ? text_of(host->get("oneTimePassword")) : "";
    if (otp.empty() || !constantTimeEquals(password, otp))
      refuse_login(failed,
                   "neither the host key nor a one-time password of host '" + id + "' matches");
    acl_log().info("Host '%s' authenticated by onetime password", id);
    host->set("oneTimePassword", Value(""));
    context_backend_->call("host_updateObject", {Node(host)});
  }
  store.host = host;
  store.username = id;
  store.isAdmin = host->is_instance_of(vemocommon::objects::VemoDepotserver::info());
  store.isReadOnly = false;
}

BackendAccessControl::Grant BackendAccessControl::grantOf(
    const std::string& method, const UserStore& store,
    std::vector<const AclEntrySpec*>& collected) const {
  std::optional<std::size_t> rule;
  for (std::size_t i = 0; i < acl_.size(); ++i)
    if (patterns_[i]->regex.search(method)) {
      rule = i;
      break;
    }
  Grant grant = Grant::None;
  if (!rule) return grant;
  for (const auto& entry : acl_[*rule].second) {
    Grant g = Grant::None;
    std::vector<std::string> ids;
    for (const auto& id : entry.ids) ids.push_back(acl_lower(id));
    const auto in_ids = [&](const std::string& v) {
      return std::find(ids.begin(), ids.end(), v) != ids.end();
    };
    if (entry.type == "all") {
      g = Grant::Full;
    } else if (entry.type == "vemo_depotserver" || entry.type == "vemo_client") {
      const auto& cls = entry.type == "vemo_client" ? vemocommon::objects::VemoClient::info()
                                                    : vemocommon::objects::VemoDepotserver::info();
      if (store.host && store.host->is_instance_of(cls) &&
          (ids.empty() || in_ids(text_of(store.host->get("id")))))
        g = Grant::Full;
    } else if (entry.type == "sys_group") {
      for (const auto& group : store.userGroups)
        if (in_ids(group)) g = Grant::Full;
    } else if (entry.type == "sys_user") {
      if (store.username && in_ids(*store.username)) g = Grant::Full;
    } else if (entry.type == "self") {
      g = Grant::Partial;
    } else {
      acl_log().error("Unhandled acl entry type: %s", entry.type);
      continue;
    }
    if (g == Grant::None) continue;
    // Nothing but what everyone may do serves a caller whose login has not succeeded.
    if (!store.authenticated && entry.type != "all") continue;
    if (!entry.allowAttributes.empty() || !entry.denyAttributes.empty()) g = Grant::Partial;
    collected.push_back(&entry);
    grant = g;
    if (g == Grant::Full) break;
  }
  return grant;
}

// One call under a partial grant: its arguments judged as the method's rule says they are, then
// the call, then its answer judged. Every refusal comes before the call.
class BackendAccessControl::Judgement {
 public:
  Judgement(BackendAccessControl& layer, const std::string& method, const BoundCall& call,
            RecordView view)
      : layer_(layer),
        method_(method),
        call_(call),
        view_(std::move(view)),
        judges_(view_),
        rule_(rule_of(method, call.signature())) {}

  Node run() {
    try {
      judgeReach();
      for (const auto& [name, value] : call_.by_name()) judgeArgument(name, value);
      judgeWhole();
    } catch (const vemocommon::BackendTemporaryError&) {
      throw;
    } catch (const vemocommon::Error& e) {
      throw layer_.refusal(method_, e.what());
    }
    if (updates_) return layer_.updateGranted(method_, *rule_.family, *updates_, judges_);
    Node result;
    {
      ActiveCall active(&layer_, method_);
      result = layer_.backend_->call(method_, {}, kwargs_);
    }
    try {
      return judgeAnswer(result);
    } catch (const BackendPermissionDeniedError& e) {
      throw layer_.refusal(method_, e.what());
    }
  }

 private:
  std::string prefix() const { return rule_.family->prefix; }

  // Which entries judge the call's records, and whether every host it names must be the caller:
  // a call that makes or removes whole records is judged by the caller's own records whole, one
  // that reaches hosts other than through their records by `self` alone.
  void judgeReach() {
    if (rule_.reach == Reach::Unjudged) throw BackendPermissionDeniedError("Access denied");
    // What a grant lets through is what the server's checks then judge further (a client's depot
    // is a depot, a product state names a product it may have, a host's addresses are read from
    // where hosts are stored): over a single backend, without them, only what cannot write
    // passes.
    if (rule_.writes && !layer_.overServerChecks_)
      throw BackendPermissionDeniedError(
          "writes under a partial grant go only through the full stack; this route reaches the "
          "backend without the server's checks");
    if (call_.by_name().empty()) throw BackendPermissionDeniedError("No allowed param supplied");
    // Surplus positionals are no argument of the method that anything could judge.
    if (call_.varargs_count() > 0) throw BackendPermissionDeniedError("Access denied");
    bindsHosts_ = std::all_of(view_.entries().begin(), view_.entries().end(),
                              [](const AclEntrySpec* e) { return e->type == "self"; });
    if (rule_.reach == Reach::Hosts) {
      judges_ = view_.selfOnly();
      bindsHosts_ = true;
    } else if (rule_.reach == Reach::Makes) {
      judges_ = view_.wholeOwnOnly();
      bindsHosts_ = true;
    } else if (rule_.reach == Reach::Updates) {
      judgeUpdate();
    }
    if (judges_.empty()) throw BackendPermissionDeniedError("Access denied");
  }

  // An update of the caller's own records under `self` without attributes writes them whole;
  // any other is written record by record as what the view lets the caller set of each.
  void judgeUpdate() {
    std::vector<ObjectPtr> objects;
    for (const auto& [name, value] : call_.by_name())
      for (const Node& item : node_list(as_objects_of(rule_.family->cls(), value))) {
        if (!item.is_object()) throw BackendPermissionDeniedError("Access denied");
        objects.push_back(item.object());
      }
    const bool own_whole =
        view_.grantsOwnWhole() && std::all_of(objects.begin(), objects.end(), [&](const auto& o) {
          return view_.isCaller(RecordView::ownerOf(o->to_hash(), rule_.family));
        });
    if (own_whole) {
      judges_ = view_.wholeOwnOnly();
      bindsHosts_ = true;
      return;
    }
    updates_ = view_.updatesOf(objects, layer_.storedRecordsOf(*rule_.family, objects));
  }

  void judgeArgument(const std::string& name, const Node& value) {
    const Arg* arg = rule_.argOf(name);
    // A read's selection is the keyword collector; any other argument the rule does not name is
    // refused.
    const bool selection = !arg && rule_.reach == Reach::Reads && rule_.family &&
                           call_.signature().index_of(name) == MethodSignature::npos;
    if (!arg && !selection) refuse_argument(name);
    const Arg kind = arg ? *arg : Arg::Filter;
    if (updates_) return;
    switch (kind) {
      case Arg::Hosts:
        if (!view_.namesOnlyCaller(value)) refuse_argument(name);
        pass(name, value);
        return;
      case Arg::Plain:
      case Arg::Attributes:
        if (!plain(value)) refuse_argument(name);
        pass(name, value);
        return;
      case Arg::DepotUser:
        judgeDepotUser(name, value);
        pass(name, value);
        return;
      case Arg::Filter:
        if (!plain(value)) refuse_argument(name);
        // Under `self` alone a selection by owner names the caller.
        if (bindsHosts_ && names_owner(*rule_.family, name) && !view_.namesOnlyCaller(value))
          refuse_argument(name);
        filter_.emplace_back(name, value);
        pass(name, value);
        return;
      case Arg::ReturnType:
        judgeReturnType(name, value);
        return;
      case Arg::Absent:
        if (!empty_value(value)) refuse_argument(name, rule_.absentWhy);
        pass(name, Node());
        return;
      case Arg::StoredHost: {
        const ObjectPtr stored = storedCaller(name, value);
        if (method_.starts_with("dhcpd_")) judgeEntryName(name, text_of(stored->get("id")));
        pass(name, Node(stored));
        return;
      }
      case Arg::Records: {
        const Node objects = as_objects_of(rule_.family->cls(), value);
        const Node::NodeList items = node_list(objects);
        // Records only: an id where a record is due names one that nothing here judges.
        if (!std::all_of(items.begin(), items.end(), dict_like)) refuse_argument(name);
        pass(name,
             judges_.filterArgument(objects, rule_.family,
                                    rule_.reach == Reach::Makes || rule_.reach == Reach::Updates));
        return;
      }
    }
  }

  // The credentials a host is given are the depot user's; any other user's password is no
  // record of the host's.
  void judgeDepotUser(const std::string& argument, const Node& value) {
    const std::string depot = depot_user();
    const std::string why = "only the depot user '" + depot + "' may be asked for";
    if (!plain(value)) refuse_argument(argument, why);
    const Value v = plain_value(value);
    const std::string name = v.is_null() ? acl_lower(VEMO::Config::constants().DEFAULT_DEPOT_USER)
                                         : acl_lower(vemocommon::types::forceUnicode(v));
    if (name != depot) refuse_argument(argument, why);
  }

  // The idents are read as maps, whose owners and attributes can be told, and given back in the
  // form asked.
  void judgeReturnType(const std::string& name, const Node& value) {
    if (!plain(value)) refuse_argument(name);
    try {
      const Value form = plain_value(value);
      identForm_ = form.is_null() ? "unicode" : vemocommon::types::forceUnicodeLower(form);
    } catch (const vemocommon::Error&) {
      // Passed on as it came: the method raises its own error for it.
      pass(name, value);
      return;
    }
    idents_ = true;
    pass(name, Node(Value("dict")));
  }

  // The caller's host as stored, when the argument names it and sets nothing to another value
  // than the stored one.
  ObjectPtr storedCaller(const std::string& name, const Node& value) {
    const Node given = as_object_of(vemocommon::objects::Host::info(), value);
    if (!given.is_object()) refuse_argument(name, "a host is due, the caller's own");
    const ObjectPtr& host = given.object();
    if (!view_.isCaller(text_of(host->get("id"))))
      refuse_argument(name, "only the caller's own host passes");
    const ObjectType* hosts = findObjectType("host");
    ObjectPtr stored;
    for (const auto& record : layer_.storedRecordsOf(*hosts, {host}))
      if (view_.isCaller(text_of(record->get("id")))) stored = record;
    if (!stored) refuse_argument(name, "the caller's host is not stored");
    if (!stored->is_instance_of(host->cls()))
      refuse_argument(name, "the caller's host is stored as " + stored->cls().name + ", not as " +
                                host->cls().name);
    for (const auto& [key, v] : host->to_hash())
      if (key.view() != "type" && key.view() != "ident" && !v.is_null() &&
          (!stored->has(key.view()) || stored->get(key.view()) != v))
        refuse_argument(name, "attribute '" + key.str() + "' differs from the stored host");
    return stored;
  }

  // A DHCP entry is named by the first label of its host's id: an entry of the caller's that
  // another stored host's id names too is that host's entry as well, which the write would
  // replace or remove.
  void judgeEntryName(const std::string& argument, const std::string& id) {
    const std::string label = acl_lower(id.substr(0, id.find('.')));
    for (const auto& other :
         layer_.recordsBackend()->getObjectsOf("host", {"id"}, Map{{"id", Value(label + ".*")}})) {
      const std::string other_id = acl_lower(text_of(other->get("id")));
      if (other_id != acl_lower(id) && other_id.substr(0, other_id.find('.')) == label)
        refuse_argument(argument,
                        "another host's id gives the same DHCP entry name '" + label + "'");
    }
  }

  void pass(const std::string& name, Node value) { kwargs_.emplace_back(name, std::move(value)); }

  // A host's addresses are what the boot and DHCP backends write its entries from, and what
  // host control reaches it by: a write under a partial grant sets none that another host holds,
  // nor one for two hosts, and changes none that is stored. Such writes take turns in the process
  // from the check to the call's end, so that two callers never both find an address free.
  void judgeAddresses() {
    if (!rule_.family || prefix() != "host") return;
    const std::string_view rest = std::string_view(method_).substr(prefix().size());
    // A write of whole hosts stores no address it leaves out; an update leaves what it does not
    // set (null) as it is.
    const bool replaces =
        rule_.reach == Reach::Makes && (rest == "_insertObject" || rest.starts_with("_create"));
    const bool sets = rule_.reach == Reach::Updates || replaces;
    // Each address the call sets, with the host it sets it for.
    std::vector<std::tuple<std::string, std::string, std::string>> set;
    // Each address the call takes away, with its host.
    std::vector<std::pair<std::string, std::string>> cleared;
    const auto add = [&](const std::string& id, const char* attribute, const Value& v) {
      if (v.is_null() || (v.is_text() && v.as_text().empty())) {
        if (sets && (replaces || !v.is_null())) cleared.emplace_back(acl_lower(id), attribute);
        return;
      }
      const std::string address = std::string_view(attribute) == "hardwareAddress"
                                      ? vemocommon::types::forceHardwareAddress(v)
                                      : vemocommon::types::forceIPAddress(v);
      set.emplace_back(acl_lower(id), attribute, address);
    };
    const auto add_object = [&](const ObjectPtr& o) {
      for (const char* attribute : {"hardwareAddress", "ipAddress"})
        add(text_of(o->get("id")), attribute, o->has(attribute) ? o->get(attribute) : Value());
    };
    if (updates_) {
      for (const auto& o : *updates_) add_object(o);
    } else {
      std::string id;
      for (const auto& [k, v] : kwargs_) {
        for (const Node& item : node_list(v))
          if (item.is_object()) add_object(item.object());
        if (k == "id" && !is_list_node(v)) id = text_of(plain_value(v));
      }
      // A host made by its keys.
      if (replaces && rest != "_insertObject" && rest != "_createObjects")
        for (const char* attribute : {"hardwareAddress", "ipAddress"}) {
          const auto given = std::find_if(kwargs_.begin(), kwargs_.end(),
                                          [&](const auto& kv) { return kv.first == attribute; });
          add(id, attribute,
              given == kwargs_.end() || given->second.is_object() ? Value()
                                                                  : plain_value(given->second));
        }
    }
    if (set.empty() && cleared.empty()) return;
    for (std::size_t i = 0; i < set.size(); ++i)
      for (std::size_t j = i + 1; j < set.size(); ++j)
        if (std::get<1>(set[i]) == std::get<1>(set[j]) &&
            std::get<2>(set[i]) == std::get<2>(set[j]) &&
            std::get<0>(set[i]) != std::get<0>(set[j]))
          refuse_attribute(std::get<1>(set[i]),
                           std::get<2>(set[i]) + " is given to two hosts in one call");
    addressTurn_ = std::unique_lock(address_writes(), std::defer_lock);
    if (!addressTurn_.try_lock_for(std::chrono::seconds(ADDRESS_WAIT_SECONDS)))
      throw vemocommon::BackendTemporaryError("Timed out after " +
                                              std::to_string(ADDRESS_WAIT_SECONDS) +
                                              " s waiting for another write of host addresses");
    // Other processes on the same database take the same turn there, from the read below to the
    // call's end.
    storeTurn_.start("host-addresses");
    for (const char* attribute : {"hardwareAddress", "ipAddress"}) {
      List wanted;
      for (const auto& [id, a, address] : set)
        if (a == attribute) wanted.push_back(Value(address));
      if (wanted.empty()) continue;
      // The holder is not named: who holds an address is no answer to the caller.
      for (const auto& other : layer_.recordsBackend()->getExactObjectsOf(
               "host", {"id", attribute}, Map{{attribute, Value(std::move(wanted))}}))
        for (const auto& [id, a, address] : set)
          if (a == attribute && other->get(attribute) == Value(address) &&
              acl_lower(text_of(other->get("id"))) != id)
            refuse_attribute(attribute, address + " is held by another host");
    }
    if (sets) judgeStoredAddresses(set, cleared);
  }

  // Which machine a host's entries and host control reach is the administrator's to change: a
  // write under a partial grant sets an address only where none is stored for the host, and
  // repeats (in any form the object model takes for the same address) or leaves alone one that is.
  void judgeStoredAddresses(
      const std::vector<std::tuple<std::string, std::string, std::string>>& set,
      const std::vector<std::pair<std::string, std::string>>& cleared) {
    List ids;
    for (const auto& [id, attribute, address] : set) ids.push_back(Value(id));
    for (const auto& [id, attribute] : cleared) ids.push_back(Value(id));
    std::map<std::string, ObjectPtr> stored;
    for (const auto& host : layer_.recordsBackend()->getExactObjectsOf(
             "host", {"id", "hardwareAddress", "ipAddress"}, Map{{"id", Value(std::move(ids))}}))
      stored.emplace(acl_lower(text_of(host->get("id"))), host);
    // A caller that removed its own record keeps the addresses it logged in with: coming back
    // with others would change them all the same.
    const UserStore& user = layer_.user_store();
    if (user.host) stored.emplace(acl_lower(text_of(user.host->get("id"))), user.host);
    const auto held = [&](const std::string& id, const std::string& attribute) -> std::string {
      const auto it = stored.find(id);
      if (it == stored.end() || !it->second->has(attribute)) return {};
      const Value& v = it->second->get(attribute);
      if (v.is_null() || (v.is_text() && v.as_text().empty())) return {};
      try {
        return attribute == "hardwareAddress" ? vemocommon::types::forceHardwareAddress(v)
                                              : vemocommon::types::forceIPAddress(v);
      } catch (const vemocommon::Error&) {
        return v.display();
      }
    };
    const std::string why = "a stored address is changed only by an administrator";
    for (const auto& [id, attribute, address] : set)
      if (const std::string was = held(id, attribute); !was.empty() && was != address)
        refuse_attribute(attribute, why);
    for (const auto& [id, attribute] : cleared)
      if (!held(id, attribute).empty()) refuse_attribute(attribute, why);
  }

  // What only the whole call tells: a selection by attributes the view hides, a make by keys
  // that name no owner, a host stored as another class or with another's addresses.
  void judgeWhole() {
    if (rule_.reach == Reach::Reads) judges_.checkFilter(filter_, rule_.family);
    if (rule_.reach == Reach::Updates || rule_.reach == Reach::Makes) judgeAddresses();
    if (updates_ || !rule_.family) return;
    const std::string p = prefix();
    const std::string_view rest = std::string_view(method_).substr(p.size());
    const bool by_keys =
        rule_.reach == Reach::Makes &&
        (rest == "_delete" || (rest.starts_with("_create") && rest != "_createObjects"));
    // Keys that name no owner (records without one, or a key under another name) reach the
    // records of anyone: refused as their objects would be.
    if (by_keys) {
      const std::string_view owner = RecordView::ownerAttribute(*rule_.family);
      if (owner.empty() || !rule_.argOf(owner)) throw BackendPermissionDeniedError("Access denied");
      // A membership is a host's own only in a host group.
      if (p == "objectToGroup" && !RecordView::selectsHostGroups(call_.by_name()))
        throw BackendPermissionDeniedError("Access denied");
    }
    if (p != "host") return;
    std::vector<std::pair<std::string, const vemocommon::objects::ClassInfo*>> written;
    for (const auto& [k, v] : kwargs_)
      for (const Node& item : node_list(v))
        if (item.is_object())
          written.emplace_back(text_of(item.object()->get("id")), &item.object()->cls());
    if (by_keys && rest.starts_with("_create")) {
      const auto* cls =
          vemocommon::objects::find_object_type(rest.substr(std::string_view("_create").size()));
      for (const auto& [k, v] : kwargs_)
        if (k == "id") written.emplace_back(text_of(plain_value(v)), cls);
    }
    if (!written.empty()) layer_.checkHostClasses(written, layer_.user_store());
  }

  Node judgeAnswer(const Node& result) const {
    if (idents_) return judges_.idents(result, *rule_.family, identForm_);
    // What a family's reads return are its records; what other methods answer are maps of
    // their own, judged by the owner the rule names for them, else the caller's.
    const bool records = rule_.family && rule_.answerOwner.empty() &&
                         (rule_.reach != Reach::Reads || method_.ends_with("_getObjects") ||
                          method_.ends_with("_getHashes"));
    return judges_.filterResult(result, records ? rule_.family : nullptr,
                                rule_.reach == Reach::Hosts ? view_.caller() : std::string(),
                                rule_.answerOwner);
  }

  BackendAccessControl& layer_;
  const std::string& method_;
  const BoundCall& call_;
  const RecordView view_;
  RecordView judges_;
  const MethodRule rule_;
  bool bindsHosts_ = false;
  bool idents_ = false;
  std::string identForm_ = "unicode";
  std::vector<std::pair<std::string, Node>> filter_;
  // An update under a grant of attributes: the objects it writes, each a stored record.
  std::optional<std::vector<ObjectPtr>> updates_;
  // Every argument by name, defaults included, as the call passes on.
  CallKwargs kwargs_;
  // Held by a write of host addresses until the call has ended.
  std::unique_lock<std::timed_mutex> addressTurn_;
  // Ends first: the writes are kept before the process's turn goes to the next writer.
  StoreTurn storeTurn_;
};

BackendPermissionDeniedError BackendAccessControl::refusal(const std::string& method,
                                                           const std::string& reason) const {
  std::string text = "Access to method '" + method + "' denied for user '" +
                     user_store().username.value_or("") + "'";
  if (!reason.empty()) text += ": " + reason;
  return BackendPermissionDeniedError(text);
}

Node BackendAccessControl::checkedCall(const std::string& method, const BoundCall& call) {
  // What a store does through the stack on behalf of a call that this layer let through (the
  // cascade of a delete, the catalogue entry of an inventory's device, the host whose key
  // encrypts the credentials) is part of that call, which was judged whole before it ran: judged
  // again on its own, it would be refused after the call's first writes.
  if (!outer_call(this).empty()) {
    ActiveCall active(this, method);
    return backend_->call(method, call.args(), call.kwargs());
  }
  const UserStore& store = user_store();
  std::vector<const AclEntrySpec*> collected;
  const Grant grant = grantOf(method, store, collected);
  if (grant == Grant::None) throw refusal(method, "");
  if (grant == Grant::Full) {
    ActiveCall active(this, method);
    return backend_->call(method, call.args(), call.kwargs());
  }
  // A partial grant: the collected entries are a view of each record the call reaches.
  const PartialGrantScope partial;
  return Judgement(*this, method, call, RecordView(collected, store.username.value_or(""))).run();
}

void BackendAccessControl::checkHostClasses(
    const std::vector<std::pair<std::string, const vemocommon::objects::ClassInfo*>>& written,
    const UserStore& store) {
  const std::string caller = acl_lower(store.username.value_or(""));
  List ids;
  for (const auto& [id, cls] : written) ids.push_back(Value(id));
  Backend* lookup = context_backend_ && context_backend_->findMethod("host_getObjects")
                        ? context_backend_
                        : backend_;
  const auto stored = lookup->getExactObjectsOf("host", {}, Map{{"id", Value(std::move(ids))}});
  for (const auto& [id, cls] : written) {
    const std::string name = acl_lower(id);
    const vemocommon::objects::ClassInfo* kept = nullptr;
    for (const auto& host : stored)
      if (acl_lower(text_of(host->get("id"))) == name) kept = &host->cls();
    // A caller whose record is gone is still the host it logged in as.
    if (!kept && !caller.empty() && name == caller && store.host &&
        acl_lower(text_of(store.host->get("id"))) == caller)
      kept = &store.host->cls();
    // A stored host keeps its class, and the caller is stored as nothing it is not stored as.
    const bool changes = kept ? !cls || cls->name != kept->name : name == caller;
    if (changes) throw BackendPermissionDeniedError("Access to attribute 'type' denied");
  }
}

Backend* BackendAccessControl::recordsBackend() const {
  // Below the API layer, which generates records that are not stored and turns an update of a
  // record it does not find into an insert.
  for (Backend* layer = backend_; layer; layer = layer->wrappedBackend())
    if (dynamic_cast<ExtendedConfigDataBackend*>(layer)) return layer->wrappedBackend();
  return backend_;
}

std::vector<ObjectPtr> BackendAccessControl::storedRecordsOf(
    const ObjectType& family, const std::vector<ObjectPtr>& objects) {
  if (objects.empty()) return {};
  // One read for the whole call: each ident attribute (of every object's class: hardware
  // classes differ in theirs) narrowed to the values the objects hold (a null among them, or an
  // object without it, narrows nothing: an ident shows a null as empty text, which a filter
  // would take literally); the records are then matched exactly on their ident.
  std::vector<std::string> attributes;
  for (const auto& object : objects)
    for (const auto& key : object->getIdentAttributes())
      if (std::find(attributes.begin(), attributes.end(), key) == attributes.end())
        attributes.push_back(key);
  Map filter;
  for (const std::string& key : attributes) {
    List values;
    bool any = false;
    for (const auto& object : objects) {
      const Value* held = object->has(key) ? &object->get(key) : nullptr;
      if (!held || held->is_null()) any = true;
      if (held && !held->is_null()) values.push_back(*held);
    }
    if (!any) filter.set(key, Value(std::move(values)));
  }
  return recordsBackend()->getExactObjectsOf(family.prefix, {}, filter);
}

Node BackendAccessControl::updateGranted(const std::string& method, const ObjectType& family,
                                         const std::vector<ObjectPtr>& updates,
                                         const RecordView& view) {
  Backend* records = recordsBackend();
  const std::string prefix = family.prefix;
  // A client's depot is checked as the API layer checks it, before anything is written.
  if (prefix == "configState")
    for (Backend* layer = backend_; layer; layer = layer->wrappedBackend())
      if (auto* api = dynamic_cast<ExtendedConfigDataBackend*>(layer)) {
        for (const auto& state : updates) api->_configState_checkValid(Node(state));
        break;
      }
  // Each record is written by the store's own update, which finds the record in the same step
  // as it changes it, never inserts one and leaves what the object holds as null: a record that
  // another caller removed meanwhile stays removed, and what the grant does not reach keeps
  // whatever another caller set meanwhile. The records are one call's writes: a store that
  // can keeps all of them or none.
  CallWrites::run(prefix, updates, {.storedRecordsOnly = true, .kind = CallWrites::Kind::Updates},
                  [&] {
                    for (const auto& object : updates) {
                      // Every write of a product state stamps its time, as the API layer's own
                      // update does.
                      if (prefix == "productOnClient")
                        object->set("modificationTime", Value(vemocommon::utils::timestamp()));
                      ActiveCall active(this, method);
                      records->call(prefix + "_updateObject", {Node(object)});
                    }
                  });
  if (!method.ends_with("Objects")) return Node();
  const Value options = plain_value(backend_->call("backend_getOptions", {}));
  const Value* back =
      options.is_map() ? options.as_map().find("returnObjectsOnUpdateAndCreate") : nullptr;
  if (!back || !back->truthy()) return Node(Value(List{}));
  // The records as stored now, as the caller may see them.
  std::set<std::string> written;
  for (const auto& object : updates) written.insert(object->ident_text());
  std::vector<Node> stored;
  for (const auto& record : storedRecordsOf(family, updates))
    if (written.contains(record->ident_text())) stored.push_back(Node(record));
  return view.filterResult(Node::list(std::move(stored)), &family, {});
}

}  // namespace VEMO::Backend
