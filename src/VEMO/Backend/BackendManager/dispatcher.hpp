// The storage end of a full stack: one backend per name that the dispatch rules use, built from
// its configuration file, and one method per public method of those backends that sends a call
// to the rule's backends and merges their results. A backend is built with the dispatcher's
// options over its file's, the caller's login (`username`, `password`) included, save a
// database's own account (`keepsOwnLogin`).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VEMO/Backend/Base/backend.hpp"

namespace VEMO::Backend {

using DispatchRules = std::vector<std::pair<std::string, std::vector<std::string>>>;
using BackendFactory = std::function<std::unique_ptr<Backend>(const BackendArgs&)>;
using BackendModules = std::map<std::string, BackendFactory, std::less<>>;

// The closed registry of module names. A module whose backend this build does not have yet
// fails naming it; an unknown name fails naming it.
const BackendModules& backendModules();
std::unique_ptr<Backend> createBackendOfModule(const std::string& module, const BackendArgs& args,
                                               const BackendModules* modules = nullptr);

// The rules of a rules file, read once per path and process.
DispatchRules loadDispatchRules(const std::string& path);
void resetDispatchRulesCache();

struct DispatcherArgs {
  BackendArgs backend;
  // Modules looked up before the closed registry (the stores of tests).
  const BackendModules* modules = nullptr;
};

class BackendDispatcher : public Backend {
 public:
  explicit BackendDispatcher(const DispatcherArgs& args);
  ~BackendDispatcher() override;

  const MethodTable& classMethods() const override { return methodTable(); }
  static const MethodTable& methodTable();
  std::string className() const override { return "BackendDispatcher"; }
  bool isBackendDispatcher() const override { return true; }

  void backend_setOptions(const vemocommon::Value& options) override;
  vemocommon::Map backend_getOptions() override;
  void backend_exit() override;
  vemocommon::List dispatcher_getConfig();
  vemocommon::List dispatcher_getBackendNames();

  // The backend of that name, or null.
  Backend* backend(const std::string& name) const;
  const std::map<std::string, std::unique_ptr<Backend>>& _backends() const { return backends_; }
  bool is_extended_config_data_backend() const { return extended_; }
  // The targets of a dispatched method, in order; empty when it is not dispatched.
  std::vector<std::string> targets(const std::string& method) const;
  // The form of log lines: the rules' source, the modules ignored and a context of its own.
  std::string str() const override;

 private:
  void loadBackends(const BackendArgs& args, const BackendModules* modules);
  void buildTable();

  DispatchRules rules_;
  std::optional<std::string> rules_file_;
  std::vector<std::string> ignore_modules_;
  std::optional<std::string> config_dir_;
  std::map<std::string, std::unique_ptr<Backend>> backends_;
  std::map<std::string, std::vector<std::string>> table_;
  bool context_given_ = false;
  bool extended_ = false;
};

// Merges the result of one more target into what was merged so far: lists append, maps update
// (later keys win), null never replaces, any other result replaces.
Node mergeDispatchResults(Node merged, Node result);

// Whether a backend of that module keeps the option of its own file rather than the caller's:
// the login options of a database. Every other backend takes the caller's login, so that a
// remote backend calls its service as the caller and the service judges the caller.
bool keepsOwnLogin(std::string_view module, std::string_view option);

// Hands a login to the remote backends below `top` when the handover goes (at the end of an
// authentication, however it ended), on the chain of wrapped backends and among the
// dispatcher's: `login` tells then the account to call as (empty texts: none at all).
class LoginHandover {
 public:
  using Login = std::function<std::pair<std::string, std::string>()>;
  LoginHandover(Backend* top, Login login) : top_(top), login_(std::move(login)) {}
  ~LoginHandover();
  LoginHandover(const LoginHandover&) = delete;
  LoginHandover& operator=(const LoginHandover&) = delete;

 private:
  Backend* top_;
  Login login_;
};

}  // namespace VEMO::Backend
