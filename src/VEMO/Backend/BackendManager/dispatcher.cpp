#include "VEMO/Backend/BackendManager/dispatcher.hpp"

#include <cctype>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>

#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Backend/DHCPD/dhcpd_backend.hpp"
#include "VEMO/Backend/File/file_backend.hpp"
#include "VEMO/Backend/HostControl/host_control.hpp"
#include "VEMO/Backend/JSONRPC/jsonrpc_backend.hpp"
#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/Backend/MySQL/mysql.hpp"
#include "VEMO/Backend/SQLite/sqlite.hpp"
#include "VEMO/Backend/VemoPXEConfd/pxeconfd_backend.hpp"
#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"

namespace VEMO::Backend {

using vemocommon::BackendConfigurationError;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& dispatch_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::mutex g_rules_mutex;
std::map<std::string, DispatchRules, std::less<>> g_rules;

// Modules whose backends join the registry as they are built.
DispatchRules dispatch_rules_of(const Value& value) {
  DispatchRules rules;
  if (!value.is_list()) return rules;
  for (const auto& rule : value.as_list()) {
    if (!rule.is_list() || rule.as_list().size() != 2)
      throw BackendConfigurationError("Bad dispatcher config: " + rule.display());
    rules.emplace_back(vemocommon::types::forceUnicode(rule.as_list()[0]),
                       vemocommon::types::forceUnicodeList(rule.as_list()[1]));
  }
  return rules;
}

bool dispatch_is_list(const Node& n) {
  return n.is_list() || (n.is_value() && n.value().is_list());
}
bool dispatch_is_map(const Node& n) { return n.is_map() || (n.is_value() && n.value().is_map()); }
bool dispatch_is_null(const Node& n) { return n.is_value() && n.value().is_null(); }

Node::NodeMap dispatch_entries(const Node& n) {
  if (n.is_map()) return n.entries();
  Node::NodeMap out;
  for (const auto& [k, v] : n.value().as_map()) out.emplace_back(k.str(), Node(v));
  return out;
}

}  // namespace

// Only a database login stays the one of its own file: handed down, a client's host id and key
// would become a database account that no server knows, or an administrator's system password a
// database password.
bool keepsOwnLogin(std::string_view module, std::string_view option) {
  if (module != "MySQL") return false;
  std::string lower(option);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "username" || lower == "password";
}

LoginHandover::~LoginHandover() {
  std::string username, password;
  try {
    std::tie(username, password) = login_();
  } catch (const std::exception& e) {
    dispatch_log().error("Login not read for the remote backends: %s", vemocommon::error_text(e));
  }
  const auto hand = [&](Backend* backend) {
    if (auto* remote = dynamic_cast<JSONRPCBackend*>(backend)) remote->setLogin(username, password);
  };
  try {
    for (Backend* b = top_; b; b = b->wrappedBackend()) {
      hand(b);
      if (auto* dispatcher = dynamic_cast<BackendDispatcher*>(b))
        for (const auto& [name, backend] : dispatcher->_backends()) hand(backend.get());
    }
  } catch (const std::exception& e) {
    // Run while a login unwinds: logged, never thrown.
    dispatch_log().error("Login not handed to the remote backends: %s", vemocommon::error_text(e));
  }
}

const BackendModules& backendModules() {
  static const BackendModules modules = [] {
    BackendModules m;
    m.emplace("File", [](const BackendArgs& args) -> std::unique_ptr<Backend> {
      return std::make_unique<FileBackend>(args);
    });
    m.emplace("SQLite", [](const BackendArgs& args) -> std::unique_ptr<Backend> {
      return std::make_unique<SQLiteBackend>(args);
    });
    m.emplace("MySQL", [](const BackendArgs& a) -> std::unique_ptr<Backend> {
      return std::make_unique<MySQLBackend>(a);
    });
    m.emplace("JSONRPC", [](const BackendArgs& a) -> std::unique_ptr<Backend> {
      return std::make_unique<JSONRPCBackend>(a);
    });
    m.emplace("HostControl",
              [](const BackendArgs& a) { return HostControlBackend::fromModule(a, false); });
    m.emplace("HostControlSafe",
              [](const BackendArgs& a) { return HostControlBackend::fromModule(a, true); });
    m.emplace("DHCPD", [](const BackendArgs& args) -> std::unique_ptr<Backend> {
      return std::make_unique<DHCPDBackend>(args);
    });
    m.emplace("VemoPXEConfd", [](const BackendArgs& args) -> std::unique_ptr<Backend> {
      return std::make_unique<VemoPXEConfdBackend>(args);
    });
    return m;
  }();
  return modules;
}

std::unique_ptr<Backend> createBackendOfModule(const std::string& module, const BackendArgs& args,
                                               const BackendModules* modules) {
  if (modules) {
    if (auto it = modules->find(module); it != modules->end()) return it->second(args);
  }
  const BackendModules& registry = backendModules();
  auto it = registry.find(module);
  if (it == registry.end())
    throw BackendConfigurationError("Unknown backend module '" + module + "'");
  return it->second(args);
}

DispatchRules loadDispatchRules(const std::string& path) {
  {
    std::lock_guard lock(g_rules_mutex);
    if (auto it = g_rules.find(path); it != g_rules.end()) return it->second;
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw BackendConfigurationError("Dispatch config file '" + path + "' not found");
  VEMO::Util::File::Vemo::BackendDispatchConfigFile file{Value(path)};
  DispatchRules rules = file.parse();
  std::lock_guard lock(g_rules_mutex);
  return g_rules.emplace(path, std::move(rules)).first->second;
}

void resetDispatchRulesCache() {
  std::lock_guard lock(g_rules_mutex);
  g_rules.clear();
}

Node mergeDispatchResults(Node merged, Node result) {
  if (dispatch_is_list(merged) && dispatch_is_list(result)) {
    Node::NodeList items = node_list(merged);
    for (auto& item : node_list(result)) items.push_back(std::move(item));
    return Node::list(std::move(items));
  }
  if (dispatch_is_map(merged) && dispatch_is_map(result)) {
    Node::NodeMap entries = dispatch_entries(merged);
    for (auto& entry : dispatch_entries(result)) {
      const auto& key = entry.first;
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const auto& e) { return e.first == key; });
      if (it != entries.end())
        it->second = std::move(entry.second);
      else
        entries.emplace_back(key, std::move(entry.second));
    }
    return Node::map(std::move(entries));
  }
  if (dispatch_is_null(result)) return merged;
  return result;
}

const MethodTable& BackendDispatcher::methodTable() {
  static const MethodTable table = [] {
    MethodTable t(Backend::methodTable());
    t.add<&BackendDispatcher::dispatcher_getConfig>("dispatcher_getConfig")
        .add<&BackendDispatcher::dispatcher_getBackendNames>("dispatcher_getBackendNames");
    return t;
  }();
  return table;
}

BackendDispatcher::BackendDispatcher(const DispatcherArgs& args) : Backend(args.backend) {
  context_given_ = args.backend.context != nullptr;
  std::optional<Value> given_rules;
  for (const auto& [key, value] : lowerOptions()) {
    const std::string k = key.str();
    if (k == "dispatchconfig" && value.truthy()) {
      given_rules = value;
    } else if (k == "dispatchconfigfile" && value.truthy()) {
      rules_file_ = vemocommon::types::forceFilename(value);
    } else if (k == "dispatchignoremodules" && value.truthy()) {
      ignore_modules_ = vemocommon::types::forceUnicodeList(value);
    } else if (k == "backendconfigdir" && value.truthy()) {
      config_dir_ = vemocommon::types::forceFilename(value);
    }
  }
  if (rules_file_) {
    dispatch_log().info("Loading dispatch config file '%s'", *rules_file_);
    try {
      rules_ = loadDispatchRules(*rules_file_);
    } catch (const std::exception& e) {
      throw BackendConfigurationError("Failed to load dispatch config file '" + *rules_file_ +
                                      "': " + e.what());
    }
  } else if (given_rules) {
    rules_ = dispatch_rules_of(*given_rules);
  }
  if (rules_.empty()) throw BackendConfigurationError("Dispatcher not configured");
  loadBackends(args.backend, args.modules);
  buildTable();
  for (auto& [name, backend] : backends_) backend->_init_backend(this);
}

BackendDispatcher::~BackendDispatcher() = default;

void BackendDispatcher::loadBackends(const BackendArgs& args, const BackendModules* modules) {
  if (!config_dir_) throw BackendConfigurationError("Backend config dir not given");
  std::error_code ec;
  if (!std::filesystem::is_directory(*config_dir_, ec))
    throw BackendConfigurationError("Backend config dir '" + *config_dir_ + "' not found");
  std::vector<std::string> names;
  for (const auto& [pattern, targets] : rules_) {
    for (const auto& name : targets) {
      if (name.empty()) {
        std::string list;
        for (const auto& t : targets) list += (list.empty() ? "'" : ", '") + t + "'";
        throw BackendConfigurationError("Bad dispatcher config: " + pattern +
                                        " has empty target backend: [" + list + "]");
      }
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  for (const auto& name : names) {
    // The name is a file name below the configuration directory: nothing that could lead out.
    if (name.find('/') != std::string::npos || name == "." || name == "..")
      throw BackendConfigurationError("Bad backend name '" + name + "' in dispatch config");
    const std::string file = *config_dir_ + "/" + name + ".conf";
    dispatch_log().info("Loading backend config '%s'", file);
    BackendConfigFile conf = loadBackendConfig(file);
    if (conf.module.empty())
      throw BackendConfigurationError("No module defined in backend config file '" + file + "'");
    if (std::find(ignore_modules_.begin(), ignore_modules_.end(), conf.module) !=
        ignore_modules_.end()) {
      dispatch_log().notice("Ignoring module '%s', backend '%s'", conf.module, name);
      continue;
    }
    if (conf.configNotMap)
      throw BackendConfigurationError("Bad type for config var in backend config file '" + file +
                                      "', has to be dict");
    // A host-control layer stands on the whole stack; built here it would stand on the
    // dispatcher's context and answer for hosts the rules never routed to it.
    if (conf.module == "HostControl" || conf.module == "HostControlSafe")
      throw BackendConfigurationError("Backend config file '" + file + "' of module '" +
                                      conf.module + "' cannot be a dispatch target");
    BackendArgs backend_args;
    backend_args.options = conf.config;
    // The dispatcher's options win over the file's, save a database's own account.
    for (const auto& [key, value] : args.options)
      if (!keepsOwnLogin(conf.module, key.view())) backend_args.options.set(key.str(), value);
    backend_args.context = &context();
    backend_args.log_root = args.log_root;
    backends_.emplace(name, createBackendOfModule(conf.module, backend_args, modules));
    if (conf.module == "JSONRPC") extended_ = true;
  }
  List loaded;
  for (const auto& [name, backend] : backends_) loaded.push_back(Value(name));
  dispatch_log().info("Dispatcher backends: %s", Value(loaded));
}

void BackendDispatcher::buildTable() {
  std::set<std::string> offered;
  for (const Method* m : methods()) offered.insert(m->name());
  std::vector<std::unique_ptr<vemocommon::types::Regex>> patterns;
  for (const auto& [pattern, targets] : rules_)
    patterns.push_back(std::make_unique<vemocommon::types::Regex>(pattern));

  // A remote backend counts by the API layer's methods, not by what the service publishes: a
  // method only the far side has is no method of this stack.
  std::vector<std::vector<const Method*>> classes;
  classes.push_back(ConfigDataBackend::methodTable().sorted());
  bool remote = false;
  for (const auto& [name, backend] : backends_) {
    if (dynamic_cast<const JSONRPCBackend*>(backend.get()))
      remote = true;
    else
      classes.push_back(backend->methods());
  }
  if (remote) classes.push_back(ExtendedConfigDataBackend::methodTable().sorted());
  for (const auto& methods : classes) {
    for (const Method* method : methods) {
      const std::string& name = method->name();
      if (name.starts_with("_") || method->description().no_export || offered.contains(name))
        continue;
      std::vector<std::string> targets;
      const std::string prefix = name.substr(0, name.find('_'));
      if (backends_.contains(prefix)) {
        targets.push_back(prefix);
      } else {
        for (std::size_t i = 0; i < rules_.size(); ++i) {
          if (!patterns[i]->search(name)) continue;
          for (const auto& target : rules_[i].second) {
            auto it = backends_.find(target);
            if (it == backends_.end()) continue;
            if (!it->second->findMethod(name)) {
              dispatch_log().info("Ignoring backend %s: method %s not found", target, name);
              continue;
            }
            targets.push_back(target);
          }
          break;
        }
      }
      if (targets.empty()) continue;
      offered.insert(name);
      table_[name] = targets;
      std::vector<Backend*> backends;
      for (const auto& t : targets) backends.push_back(backends_.at(t).get());
      instanceMethods().set(method->description(),
                            [backends, name](Backend&, const BoundCall& call) {
                              Node merged;
                              for (Backend* b : backends)
                                merged = mergeDispatchResults(
                                    std::move(merged), b->call(name, call.args(), call.kwargs()));
                              return merged;
                            });
    }
  }
}

std::vector<std::string> BackendDispatcher::targets(const std::string& method) const {
  auto it = table_.find(method);
  return it == table_.end() ? std::vector<std::string>{} : it->second;
}

Backend* BackendDispatcher::backend(const std::string& name) const {
  auto it = backends_.find(name);
  return it == backends_.end() ? nullptr : it->second.get();
}

void BackendDispatcher::backend_setOptions(const Value& options) {
  Backend::backend_setOptions(options);
  for (auto& [name, backend] : backends_) backend->backend_setOptions(options);
}

Map BackendDispatcher::backend_getOptions() {
  Map options = Backend::backend_getOptions();
  for (auto& [name, backend] : backends_)
    for (const auto& [key, value] : backend->backend_getOptions()) options.set(key.str(), value);
  return options;
}

void BackendDispatcher::backend_exit() {
  for (auto& [name, backend] : backends_) backend->backend_exit();
}

List BackendDispatcher::dispatcher_getConfig() {
  List rules;
  for (const auto& [pattern, targets] : rules_)
    rules.push_back(Value(List{Value(pattern), Value(List(targets.begin(), targets.end()))}));
  return rules;
}

List BackendDispatcher::dispatcher_getBackendNames() {
  List names;
  for (const auto& [name, backend] : backends_) names.push_back(Value(name));
  return names;
}

std::string BackendDispatcher::str() const {
  std::string parts;
  const auto add = [&](const std::string& p) { parts += (parts.empty() ? "" : ", ") + p; };
  if (!ignore_modules_.empty()) {
    List l(ignore_modules_.begin(), ignore_modules_.end());
    add("dispatchIgnoreModules='" + Value(l).display() + "'");
  }
  if (rules_file_)
    add("dispatchConfigFile='" + *rules_file_ + "'");
  else
    add("dispatchConfig='" +
        Value(const_cast<BackendDispatcher*>(this)->dispatcher_getConfig()).display() + "'");
  if (context_given_) add("context='" + context().str() + "'");
  return "<BackendDispatcher(" + parts + ")>";
}

}  // namespace VEMO::Backend
