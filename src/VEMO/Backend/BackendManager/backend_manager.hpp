// The one entry to the management data for scripts and server tasks: from keyword options it
// builds the stack of layers from the storage end outwards, owns it, and publishes the methods
// of the top layer as its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VEMO/Backend/BackendManager/access_control.hpp"
#include "VEMO/Backend/BackendManager/dispatcher.hpp"
#include "VEMO/Backend/Base/extended.hpp"

namespace VEMO::Backend {

struct ExtensionClass;

struct ManagerArgs {
  // The keyword options in the caller's order; `backend` may name a configuration file.
  vemocommon::Map options;
  // `backend` given as an object (not owned).
  Backend* backend = nullptr;
  // The context backend; none: the manager itself.
  Backend* context = nullptr;
  // `accessControlContext`: the context of the access-control layer.
  std::optional<Backend*> accessControlContext;
  std::shared_ptr<AuthenticationModule> auth_module;
  // `user_store`: one store, or a function giving the store of the current request.
  std::shared_ptr<UserStore> user_store;
  std::function<UserStore&()> user_store_function;
  // Build the access-control layer even without rules (then the default rules apply).
  bool forceAccessControl = false;
  // `accessControlClass`: makes the access-control layer; unset: BackendAccessControl itself.
  std::function<std::unique_ptr<BackendAccessControl>(const AccessControlArgs&)> accessControlClass;
  // `extensionClass`: methods for the extender, which it turns on with the API layer.
  std::shared_ptr<const ExtensionClass> extensionClass;
  // Modules looked up before the closed registry (the stores of tests).
  const BackendModules* modules = nullptr;
  std::string log_root;
};

class BackendManager : public ExtendedBackend {
 public:
  explicit BackendManager(const ManagerArgs& args = {});
  ~BackendManager() override;
  std::string className() const override { return "BackendManager"; }

  // The options after merging with the defaults (an exact `backend` drops every default).
  static vemocommon::Map mergeOptions(const vemocommon::Map& given, bool backendObjectGiven);
  static const vemocommon::Map& default_config();

  // One backend from `<name>.conf` of the configuration directory, built with the file's
  // options alone; not added to the stack.
  std::unique_ptr<Backend> _loadBackend(const std::string& name);
  // The same, with the caller's login laid over the file's as the dispatcher lays it (a
  // database keeps its own account): the storage end of a stack of one backend.
  std::unique_ptr<Backend> _loadBackend(const std::string& name, const vemocommon::Map& login);
  // The dispatcher's backend named "jsonrpc", or null.
  Backend* get_jsonrpc_backend();

  BackendAccessControl* backendAccessControl = nullptr;
  // The layers built, storage end first.
  std::vector<std::string> layerNames() const;

 private:
  Backend* push(std::unique_ptr<Backend> layer);
  // A host-control layer over `below` with the options overlaid by those of hostcontrol.conf.
  std::unique_ptr<Backend> hostControlLayer(bool safe, Backend* below,
                                            const vemocommon::Map& options);
  struct BackendConfigFile loadHostControlConfig() const;
  std::vector<std::unique_ptr<Backend>> layers_;
  std::optional<std::string> config_dir_;
  const BackendModules* modules_ = nullptr;
  std::string log_root_;
};

// A manager for one service request, chosen by the segments of the request's path. The
// access-control layer is always part of it: without an ACL file the default rules apply.
std::unique_ptr<BackendManager> backendManagerFactory(
    const std::string& user, const std::string& password, const std::string& dispatchConfigFile,
    const std::string& backendConfigDir, const std::string& extensionConfigDir,
    const std::string& aclFile, const std::string& depotId,
    const std::vector<std::string>& postpath, Backend* context, ManagerArgs further = {});

}  // namespace VEMO::Backend
