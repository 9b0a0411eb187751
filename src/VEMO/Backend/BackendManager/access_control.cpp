#include "VEMO/Backend/BackendManager/access_control.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

#include "VEMO/Backend/BackendManager/record_view.hpp"
#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/config.hpp"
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

// The names under which a method that is no family's takes the hosts it reaches.
constexpr std::string_view HOST_ARGUMENTS[] = {"objectId", "hostId", "clientId", "depotId",
                                               "serverId"};

// Arguments that say whose records a call reads, changes or reaches: under a grant bound to
// the caller's own records they may name the caller alone. For a method of a storage family
// that is the owner attribute of its class (and its list form); for any other method every
// argument named like an owner (the host id lists of hostControl_ among them). The host a
// method reaches other than through its records' owner (the two names of a rename, the host
// whose certificate is read) counts in every method.
bool names_owner(const ObjectType* family, std::string_view name) {
  const auto named = [&](std::string_view owner) {
    return name == owner ||
           (name.size() == owner.size() + 1 && name.starts_with(owner) && name.back() == 's');
  };
  for (std::string_view host : {"hostId", "oldId", "newId"})
    if (named(host)) return true;
  if (!family) return std::any_of(std::begin(HOST_ARGUMENTS), std::end(HOST_ARGUMENTS), named);
  const std::string_view owner = RecordView::ownerAttribute(*family);
  return !owner.empty() && named(owner);
}

void require_caller(const std::string& name, const Node& value, const RecordView& view) {
  if (!view.namesOnlyCaller(value))
    throw BackendPermissionDeniedError("Access to argument '" + name + "' denied");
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

Reach reach_of(std::string_view method, const ObjectType* family) {
  if (family) {
    const std::string_view rest = method.substr(std::string_view(family->prefix).size());
    if (rest == "_getObjects" || rest == "_getHashes" || rest == "_getIdents") return Reach::Reads;
    if (rest == "_updateObject" || rest == "_updateObjects") return Reach::Updates;
    if (rest == "_insertObject" || rest.starts_with("_create") || rest == "_delete" ||
        rest == "_deleteObjects" || rest == "_setObsolete" || rest.starts_with("_rename"))
      return Reach::Makes;
  }
  static constexpr std::pair<std::string_view, Reach> NAMED[] = {
      {"configState_getClientToDepotserver", Reach::Reads},
      {"productOnClient_generateSequence", Reach::Reads},
      {"productOnClient_addDependencies", Reach::Reads},
      {"auditHardware_getConfig", Reach::Reads},
      {"backend_info", Reach::Reads},
      {"backend_getInterface", Reach::Reads},
      {"backend_getOptions", Reach::Reads},
      {"backend_exit", Reach::Reads},
      {"getVemoCACert", Reach::Reads},
      // Picks a licence for the client and stores the assignment.
      {"licenseOnClient_getOrCreateObject", Reach::Makes},
      {"user_getCredentials", Reach::Hosts},
      {"log_write", Reach::Hosts},
      {"log_read", Reach::Hosts},
      {"host_getTLSCertificate", Reach::Hosts},
      {"vemopxeconfd_updatePXEBootConfiguration", Reach::Hosts},
      {"dhcpd_updateHost", Reach::Hosts},
      {"dhcpd_deleteHost", Reach::Hosts},
  };
  for (const auto& [name, reach] : NAMED)
    if (name == method) return reach;
  // The safe twins differ only in refusing an empty host list.
  if (method.starts_with("hostControl_") || method.starts_with("hostControlSafe_"))
    return Reach::Hosts;
  return Reach::Unjudged;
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

Node BackendAccessControl::checkedCall(const std::string& method, const BoundCall& call) {
  // What a store does through the stack on behalf of a call that this layer let through (the
  // cascade of a delete, the catalogue entry of an inventory's device, the host whose key
  // encrypts the credentials) is part of that call, which was judged whole before it ran: judged
  // again on its own, it would be refused after the call's first writes.
  if (!outer_call(this).empty()) {
    ActiveCall active(this, method);
    return backend_->call(method, call.args(), call.kwargs());
  }
  UserStore& store = user_store();
  const std::string user = store.username.value_or("");
  std::optional<std::size_t> rule;
  for (std::size_t i = 0; i < acl_.size(); ++i)
    if (patterns_[i]->regex.search(method)) {
      rule = i;
      break;
    }
  Grant grant = Grant::None;
  std::vector<const AclEntrySpec*> collected;
  if (rule) {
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
        const auto& cls = entry.type == "vemo_client"
                              ? vemocommon::objects::VemoClient::info()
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
  }
  const auto refused = [&](const std::string& reason) {
    std::string text = "Access to method '" + method + "' denied for user '" + user + "'";
    if (!reason.empty()) text += ": " + reason;
    return BackendPermissionDeniedError(text);
  };
  if (grant == Grant::Full) {
    ActiveCall active(this, method);
    return backend_->call(method, call.args(), call.kwargs());
  }
  if (grant == Grant::None) throw refused("");

  // A partial grant: the collected entries are a view of each record the call reaches.
  const ObjectType* family = findObjectType(std::string_view(method).substr(0, method.find('_')));
  const Reach reach = reach_of(method, family);
  const RecordView view(collected, user);
  // The entries that judge the call's records: for a call that makes or removes whole records
  // only the caller's own records whole; for one that reaches hosts other than through their
  // records, `self` alone.
  RecordView judges = view;
  // Whether every host argument must name the caller alone.
  bool binds_hosts = std::all_of(collected.begin(), collected.end(),
                                 [](const AclEntrySpec* e) { return e->type == "self"; });
  const std::string prefix = family ? family->prefix : "";
  const bool key_delete = family && method == prefix + "_delete";
  const bool typed_create =
      family && method.starts_with(prefix + "_create") && method != prefix + "_createObjects";
  const bool idents = family && method == prefix + "_getIdents";
  std::string ident_form = "unicode";
  // An update under a grant of attributes: the objects it writes, each a stored record.
  std::optional<std::vector<ObjectPtr>> updates;
  // The hosts a call writes, each with the class it would store.
  std::vector<std::pair<std::string, const vemocommon::objects::ClassInfo*>> hosts_written;
  // Every argument by name, defaults included, as the call passes on.
  CallKwargs kwargs;
  try {
    if (reach == Reach::Unjudged) throw BackendPermissionDeniedError("Access denied");
    const CallKwargs given = call.by_name();
    if (given.empty()) throw BackendPermissionDeniedError("No allowed param supplied");
    if (reach == Reach::Hosts) {
      judges = view.selfOnly();
      binds_hosts = true;
    } else if (reach == Reach::Makes) {
      judges = view.wholeOwnOnly();
      binds_hosts = true;
    } else if (reach == Reach::Updates) {
      std::vector<ObjectPtr> objects;
      for (const auto& [k, v] : given)
        for (const Node& item : node_list(as_objects_of(family->cls(), v)))
          if (item.is_object()) objects.push_back(item.object());
      const bool own_whole =
          view.grantsOwnWhole() && std::all_of(objects.begin(), objects.end(), [&](const auto& o) {
            return view.isCaller(RecordView::ownerOf(o->to_hash(), family));
          });
      if (own_whole) {
        judges = view.wholeOwnOnly();
        binds_hosts = true;
      } else {
        updates = view.updatesOf(objects, storedRecordsOf(*family, objects));
      }
    }
    if (judges.empty()) throw BackendPermissionDeniedError("Access denied");
    // The credentials a host is given are the depot user's; any other user's password is no
    // record of the host's.
    if (method == "user_getCredentials")
      for (const auto& [k, v] : given)
        if (k == "username" && vemocommon::types::forceUnicode(plain_value(v)) !=
                                   VEMO::Config::constants().DEFAULT_DEPOT_USER)
          throw BackendPermissionDeniedError("Access to argument 'username' denied");
    // Keys that name no owner (records without one, or a key under another name) reach the
    // records of anyone: refused as their objects would be.
    if (reach == Reach::Makes && (key_delete || typed_create)) {
      const std::string_view owner = RecordView::ownerAttribute(*family);
      if (owner.empty() || std::none_of(given.begin(), given.end(),
                                        [&](const auto& arg) { return arg.first == owner; }))
        throw BackendPermissionDeniedError("Access denied");
      // A membership is a host's own only in a host group.
      if (prefix == "objectToGroup" && !RecordView::selectsHostGroups(given))
        throw BackendPermissionDeniedError("Access denied");
    }
    if (reach == Reach::Reads) {
      std::vector<std::pair<std::string, Node>> filter;
      call.for_each_extra_kwarg(
          [&](const std::string& key, const Node& value) { filter.emplace_back(key, value); });
      judges.checkFilter(filter, family);
    }
    // Whether a host the call reaches was judged: by a host argument or by an object's owner.
    bool judged = false;
    for (const auto& [k, v] : given) {
      if (binds_hosts && names_owner(family, k)) {
        require_caller(k, v, view);
        judged = true;
      }
      if (updates) continue;
      if (idents && k == "returnType") {
        // The idents are read as maps, whose owners and attributes can be told, and given back
        // in the form asked.
        try {
          const Value form = plain_value(v);
          ident_form = form.is_null() ? "unicode" : vemocommon::types::forceUnicodeLower(form);
        } catch (const vemocommon::Error&) {
          // Passed on as it came: the method raises its own error for it.
          kwargs.emplace_back(k, v);
          continue;
        }
        kwargs.emplace_back(k, Node(Value("dict")));
        continue;
      }
      const Node value = family ? as_objects_of(family->cls(), v) : v;
      const Node::NodeList items = node_list(value);
      if (std::any_of(items.begin(), items.end(), dict_like)) judged = true;
      kwargs.emplace_back(k, judges.filterArgument(
                                 value, family, reach == Reach::Makes || reach == Reach::Updates));
    }
    if (reach == Reach::Hosts && !judged) throw BackendPermissionDeniedError("Access denied");
    if (prefix == "host" && !updates) {
      for (const auto& [k, v] : kwargs)
        for (const Node& item : node_list(v))
          if (item.is_object())
            hosts_written.emplace_back(text_of(item.object()->get("id")), &item.object()->cls());
      if (typed_create) {
        const auto* cls = vemocommon::objects::find_object_type(
            std::string_view(method).substr(prefix.size() + std::string_view("_create").size()));
        for (const auto& [k, v] : kwargs)
          if (k == "id") hosts_written.emplace_back(text_of(plain_value(v)), cls);
      }
    }
    if (!hosts_written.empty()) checkHostClasses(hosts_written, store);
  } catch (const vemocommon::Error& e) {
    throw refused(e.what());
  }
  if (updates) return updateGranted(method, *family, *updates, judges);
  Node result;
  {
    ActiveCall active(this, method);
    result = backend_->call(method, {}, kwargs);
  }
  try {
    if (idents) return judges.idents(result, *family, ident_form);
    // What a family's reads return are its records; what other methods of its prefix answer
    // (the client-to-depot map) are maps of their own, judged by the owner they name.
    const bool records = family && (method == prefix + "_getObjects" ||
                                    method == prefix + "_getHashes" || reach != Reach::Reads);
    return judges.filterResult(result, records ? family : nullptr,
                               reach == Reach::Hosts ? user : std::string());
  } catch (const BackendPermissionDeniedError& e) {
    throw refused(e.what());
  }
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
  // whatever another caller set meanwhile.
  for (const auto& object : updates) {
    // Every write of a product state stamps its time, as the API layer's own update does.
    if (prefix == "productOnClient")
      object->set("modificationTime", Value(vemocommon::utils::timestamp()));
    ActiveCall active(this, method);
    records->call(prefix + "_updateObject", {Node(object)});
  }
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
