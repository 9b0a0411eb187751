// The layer that knows who is calling: it authenticates a user (system user, password store) or
// a managed host (host key, one-time password), keeps the result in a user store, and checks
// every call of the wrapped backend against the first matching rule of the access-control list.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VEMO/Backend/BackendManager/acl_entry.hpp"
#include "VEMO/Backend/Base/backend.hpp"
#include "VEMO/Backend/Manager/authentication.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::objects {
struct ClassInfo;
}

namespace VEMO::Backend {

struct ObjectType;
class RecordView;

struct UserStore {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::set<std::string> userGroups;
  ObjectPtr host;
  bool authenticated = false;
  bool isAdmin = false;
  bool isReadOnly = false;
};

struct AccessControlArgs {
  // The layer's options: acl, aclFile, pamservice, username, password, forcegroups, ...
  BackendArgs backend;
  Backend* wrapped = nullptr;
  // The context that looks up hosts and credentials; unset: the wrapped backend.
  std::optional<Backend*> accessControlContext;
  // One store, or a function giving the store of the current request.
  std::shared_ptr<UserStore> user_store;
  std::function<UserStore&()> user_store_function;
  std::shared_ptr<AuthenticationModule> auth_module;
};

class BackendAccessControl : public Backend {
 public:
  explicit BackendAccessControl(const AccessControlArgs& args);
  ~BackendAccessControl() override;

  const MethodTable& classMethods() const override { return methodTable(); }
  static const MethodTable& methodTable();
  std::string className() const override { return "BackendAccessControl"; }
  Backend* wrappedBackend() const override { return backend_; }

  UserStore& user_store() const;
  void set_user_store(std::shared_ptr<UserStore> store);

  void authenticate(const std::string& username, const std::string& password,
                    const std::optional<std::vector<std::string>>& forceGroups = std::nullopt,
                    const std::optional<std::string>& auth_type = std::nullopt);
  bool accessControl_authenticated() { return user_store().authenticated; }
  bool accessControl_userIsAdmin() { return user_store().isAdmin; }
  bool accessControl_userIsReadOnlyUser() { return user_store().isReadOnly; }
  vemocommon::List accessControl_getUserGroups();
  const std::string& auth_type() const { return auth_type_; }
  const std::vector<AclRuleSpec>& acl() const { return acl_; }

  // The checked call of a wrapped method.
  Node checkedCall(const std::string& method, const BoundCall& call);

 private:
  enum class Grant { None, Partial, Full };
  class Judgement;
  friend class Judgement;
  // The grant of the first rule whose pattern the method's name holds, with the entries that
  // gave it.
  Grant grantOf(const std::string& method, const UserStore& store,
                std::vector<const AclEntrySpec*>& collected) const;
  vemocommon::BackendPermissionDeniedError refusal(const std::string& method,
                                                   const std::string& reason) const;
  // Each fills a fresh store that becomes the caller's only when the whole login succeeded.
  void authenticateHost(UserStore& store, const std::string& username, const std::string& password);
  void authenticateUser(UserStore& store, const std::string& username, const std::string& password,
                        const std::optional<std::vector<std::string>>& forceGroups);
  // Refuses a write under a partial grant that would store a host as another class than the one
  // it is stored as, or the caller as anything it is not stored as.
  void checkHostClasses(
      const std::vector<std::pair<std::string, const vemocommon::objects::ClassInfo*>>& written,
      const UserStore& store);
  // The backend that holds the records as stored: below the layers that generate records.
  Backend* recordsBackend() const;
  // The stored records that the objects name (and maybe some more), in one read.
  std::vector<ObjectPtr> storedRecordsOf(const ObjectType& family,
                                         const std::vector<ObjectPtr>& objects);
  // Writes an update under a grant of attributes, record by record through the store's update.
  Node updateGranted(const std::string& method, const ObjectType& family,
                     const std::vector<ObjectPtr>& updates, const RecordView& view);

  Backend* backend_;
  Backend* context_backend_;
  std::shared_ptr<UserStore> store_;
  std::function<UserStore&()> store_function_;
  std::shared_ptr<AuthenticationModule> module_;
  std::vector<AclRuleSpec> acl_;
  struct Compiled;
  std::vector<std::shared_ptr<Compiled>> patterns_;
  std::optional<std::string> acl_file_;
  std::string auth_type_;
  // Whether the layer stands over the server's own checks of what is written (the API layer, or
  // a remote service that judges the caller itself), rather than straight over one backend.
  bool overServerChecks_ = false;
};

// The rules of an ACL file, read once per path and process.
std::vector<AclRuleSpec> loadAclFile(const std::string& path);
void resetAclFileCache();

// Equality that takes the same time whatever the first differing byte.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace VEMO::Backend
