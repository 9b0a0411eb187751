#include "VEMO/Backend/BackendManager/backend_manager.hpp"

#include <filesystem>

#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Backend/Depotserver/depotserver.hpp"
#include "VEMO/Backend/HostControl/host_control.hpp"
#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/Backend/Manager/extender.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"

namespace VEMO::Backend {

using vemocommon::BackendConfigurationError;
using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& manager_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string manager_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

BackendArgs base_args(const ManagerArgs& args) {
  BackendArgs b;
  for (const auto& [key, value] :
       BackendManager::mergeOptions(args.options, args.backend != nullptr))
    if (manager_lower(key.str()) != "backend") b.options.set(key.str(), value);
  b.context = args.context;
  b.log_root = args.log_root;
  return b;
}

}  // namespace

const Map& BackendManager::default_config() {
  static const Map defaults{{"dispatchConfigFile", Value("/etc/vemo/backendManager/dispatch.conf")},
                            {"backendConfigDir", Value("/etc/vemo/backends")},
                            {"extensionConfigDir", Value("/etc/vemo/backendManager/extend.d")},
                            {"depotBackend", Value(false)},
                            {"hostControlBackend", Value(true)},
                            {"hostControlSafeBackend", Value(true)}};
  return defaults;
}

Map BackendManager::mergeOptions(const Map& given, bool backendObjectGiven) {
  if (given.empty() && !backendObjectGiven) return default_config();
  if (backendObjectGiven || given.find("backend")) return given;
  Map merged = default_config();
  for (const auto& [key, value] : given) {
    bool replaced = false;
    for (const auto& [dkey, dvalue] : default_config()) {
      if (manager_lower(dkey.str()) == manager_lower(key.str())) {
        merged.set(dkey.str(), value);
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.set(key.str(), value);
  }
  return merged;
}

BackendManager::BackendManager(const ManagerArgs& args)
    : ExtendedBackend(nullptr, true, base_args(args)),
      modules_(args.modules),
      log_root_(args.log_root) {
  vemocommon::objects::copy_from_hash = true;
  const Map options = mergeOptions(args.options, args.backend != nullptr);
  std::optional<Value> backend_name;
  bool dispatch = false, depot = false, host_control = false, host_control_safe = false;
  bool extend = args.extensionClass != nullptr, extender = false;
  bool access_control = args.forceAccessControl;
  for (const auto& [key, value] : options) {
    const std::string k = manager_lower(key.str());
    if (k == "backend") {
      backend_name = value;
    } else if (k == "backendconfigdir" && value.truthy()) {
      config_dir_ = vemocommon::types::forceFilename(value);
    } else if (k == "dispatchconfig" || k == "dispatchconfigfile") {
      if (value.truthy()) dispatch = true;
    } else if (k == "depotbackend") {
      depot = vemocommon::types::forceBool(value);
    } else if (k == "hostcontrolbackend") {
      host_control = vemocommon::types::forceBool(value);
    } else if (k == "hostcontrolsafebackend") {
      host_control_safe = vemocommon::types::forceBool(value);
    } else if (k == "extensionconfigdir" || k == "extensionclass") {
      if (value.truthy()) extend = extender = true;
    } else if (k == "extend") {
      extend = vemocommon::types::forceBool(value);
    } else if (k == "acl" || k == "aclfile") {
      if (value.truthy()) access_control = true;
    }
  }
  Map layer_options;
  for (const auto& [key, value] : options)
    if (manager_lower(key.str()) != "backend") layer_options.set(key.str(), value);

  Backend* top = args.backend;
  if (!top && backend_name && backend_name->is_text()) {
    const std::string name(backend_name->as_text());
    manager_log().info("* BackendManager is loading backend '%s'", name);
    // Only the login of the manager's options: a remote backend calls its service as the caller,
    // as it does below a dispatcher.
    Map login;
    for (const auto& [key, value] : options) {
      const std::string k = manager_lower(key.str());
      if (k == "username" || k == "password") login.set(key.str(), value);
    }
    top = push(_loadBackend(name, login));
  }
  if (!dispatch && !top)
    throw BackendConfigurationError("Neither backend nor dispatch config given");
  BackendDispatcher* dispatcher = nullptr;
  if (dispatch) {
    manager_log().info("* BackendManager is creating BackendDispatcher");
    DispatcherArgs d;
    d.backend.options = layer_options;
    d.backend.context = &context();
    d.backend.log_root = log_root_;
    d.modules = modules_;
    auto layer = std::make_unique<BackendDispatcher>(d);
    dispatcher = layer.get();
    top = push(std::move(layer));
  }
  if (extend || depot) {
    if (dispatcher && dispatcher->is_extended_config_data_backend())
      manager_log().info(
          "* BackendManager is using BackendDispatcher as ExtendedConfigDataBackend");
    else {
      manager_log().info("* BackendManager is creating %s", "ExtendedConfigDataBackend");
      BackendArgs b;
      b.options = layer_options;
      b.log_root = log_root_;
      top = push(std::make_unique<ExtendedConfigDataBackend>(top, true, b));
    }
  }
  if (depot) {
    manager_log().info("* BackendManager is creating %s", "DepotserverBackend");
    BackendArgs b;
    b.options = layer_options;
    b.log_root = log_root_;
    top = push(std::make_unique<DepotserverBackend>(top, b));
  }
  if (host_control) top = push(hostControlLayer(false, top, layer_options));
  if (host_control_safe) top = push(hostControlLayer(true, top, layer_options));
  if (access_control) {
    AccessControlArgs a;
    a.backend.options = layer_options;
    a.wrapped = top;
    a.accessControlContext = args.accessControlContext;
    // The manager's own `context` reaches this layer as it reaches every other one.
    a.backend.context = args.context;
    a.auth_module = args.auth_module;
    a.user_store = args.user_store;
    a.user_store_function = args.user_store_function;
    std::unique_ptr<BackendAccessControl> layer;
    if (args.accessControlClass) {
      manager_log().info("* BackendManager is creating %s", "the given access-control class");
      layer = args.accessControlClass(a);
      if (!layer) throw vemocommon::TypeError("accessControlClass made no access-control layer");
    } else {
      manager_log().info("* BackendManager is creating %s", "BackendAccessControl");
      layer = std::make_unique<BackendAccessControl>(a);
    }
    backendAccessControl = layer.get();
    top = push(std::move(layer));
  }
  if (extender || args.extensionClass) {
    manager_log().info("* BackendManager is creating BackendExtender");
    ExtenderArgs x;
    x.backend.options = layer_options;
    x.backend.log_root = log_root_;
    x.extensionClass = args.extensionClass;
    top = push(std::make_unique<BackendExtender>(top, x));
  }
  _backend = top;
  _createInstanceMethods();
  // The top layer's answer as it is: an extension may answer backend_info with any value, which
  // the forwarding layer's own form (a map) would refuse.
  instanceMethods().set(Backend::methodTable().find("backend_info")->description(),
                        [](Backend& self, const BoundCall&) {
                          auto& manager = static_cast<BackendManager&>(self);
                          return manager._backend ? manager._backend->call("backend_info")
                                                  : Node(Value(manager.Backend::backend_info()));
                        });
}

BackendManager::~BackendManager() {
  // The top first: a layer never outlives what it stands on.
  while (!layers_.empty()) layers_.pop_back();
}

std::unique_ptr<Backend> BackendManager::hostControlLayer(bool safe, Backend* below,
                                                          const Map& options) {
  const char* layer = safe ? "HostControlSafeBackend" : "HostControlBackend";
  BackendArgs b;
  b.options = options;
  b.log_root = log_root_;
  try {
    // The file's options win over the manager's.
    const BackendConfigFile conf = loadHostControlConfig();
    for (const auto& [key, value] : conf.config) b.options.set(key.str(), value);
  } catch (const std::exception& e) {
    manager_log().error("Failed to load configuration for %s: %s", layer,
                        vemocommon::error_text(e));
  }
  manager_log().info("* BackendManager is creating %s", layer);
  if (safe) return std::make_unique<HostControlSafeBackend>(below, b);
  return std::make_unique<HostControlBackend>(below, b);
}

BackendConfigFile BackendManager::loadHostControlConfig() const {
  if (!config_dir_) throw BackendConfigurationError("Backend config dir not given");
  std::error_code ec;
  if (!std::filesystem::is_directory(*config_dir_, ec))
    throw BackendConfigurationError("Backend config dir '" + *config_dir_ + "' not found");
  BackendConfigFile conf = loadBackendConfig(*config_dir_ + "/hostcontrol.conf");
  if (conf.configNotMap)
    throw BackendConfigurationError(
        "Bad type for 'config' var in backend config file for 'hostcontrol': has to be dict");
  return conf;
}

Backend* BackendManager::push(std::unique_ptr<Backend> layer) {
  layers_.push_back(std::move(layer));
  return layers_.back().get();
}

std::vector<std::string> BackendManager::layerNames() const {
  std::vector<std::string> names;
  for (const auto& l : layers_) names.push_back(l->className());
  return names;
}

std::unique_ptr<Backend> BackendManager::_loadBackend(const std::string& name) {
  return _loadBackend(name, {});
}

std::unique_ptr<Backend> BackendManager::_loadBackend(const std::string& name, const Map& login) {
  if (!config_dir_) throw BackendConfigurationError("Backend config dir not given");
  std::error_code ec;
  if (!std::filesystem::is_directory(*config_dir_, ec))
    throw BackendConfigurationError("Backend config dir '" + *config_dir_ + "' not found");
  static const vemocommon::types::Regex valid(R"(^[a-zA-Z0-9-_]+$)");
  if (!valid.search(name)) throw vemocommon::ValueError("Bad backend config name '" + name + "'");
  const std::string lower = manager_lower(name);
  BackendConfigFile conf = loadBackendConfig(*config_dir_ + "/" + lower + ".conf");
  if (conf.module.empty())
    throw BackendConfigurationError("No module defined in backend config file for '" + name + "'");
  if (conf.configNotMap)
    throw BackendConfigurationError("Bad type for 'config' var in backend config file for '" +
                                    name + "': has to be dict");
  BackendArgs b;
  b.options = conf.config;
  for (const auto& [key, value] : login)
    if (!keepsOwnLogin(conf.module, key.view())) b.options.set(key.str(), value);
  b.options.set("name", Value(lower));
  b.log_root = log_root_;
  return createBackendOfModule(conf.module, b, modules_);
}

Backend* BackendManager::get_jsonrpc_backend() {
  auto* dispatcher = dynamic_cast<BackendDispatcher*>(_get_backend_dispatcher());
  return dispatcher ? dispatcher->backend("jsonrpc") : nullptr;
}

std::unique_ptr<BackendManager> backendManagerFactory(
    const std::string& user, const std::string& password, const std::string& dispatchConfigFile,
    const std::string& backendConfigDir, const std::string& extensionConfigDir,
    const std::string& aclFile, const std::string& depotId,
    const std::vector<std::string>& postpath, Backend* context, ManagerArgs further) {
  Map options;
  const Map extra = further.options;
  further.accessControlContext = context;
  further.forceAccessControl = true;
  if (postpath.size() == 2 && postpath[0] == "backend") {
    options.set("backend", Value(postpath[1]));
    options.set("backendConfigDir", Value(backendConfigDir));
    options.set("aclFile", Value(aclFile));
  } else {
    std::string extension_dir = extensionConfigDir;
    if (postpath.size() == 2 && postpath[0] == "extend") {
      static const vemocommon::types::Regex valid(R"(^[a-zA-Z0-9_-]+$)");
      if (!valid.search(postpath[1]))
        throw vemocommon::ValueError("Extension config path '" + postpath[1] + "' refused");
      extension_dir = extensionConfigDir + "/" + postpath[1];
    }
    options.set("dispatchConfigFile", Value(dispatchConfigFile));
    options.set("backendConfigDir", Value(backendConfigDir));
    options.set("extensionConfigDir", Value(extension_dir));
    options.set("aclFile", Value(aclFile));
    options.set("depotBackend", Value(!depotId.empty()));
    options.set("hostControlBackend", Value(true));
    options.set("hostControlSafeBackend", Value(true));
  }
  options.set("username", Value(user));
  options.set("password", Value(password));
  for (const auto& [k, v] : extra) options.set(k.str(), v);
  further.options = options;
  return std::make_unique<BackendManager>(further);
}

}  // namespace VEMO::Backend
