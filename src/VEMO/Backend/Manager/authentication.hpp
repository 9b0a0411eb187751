// Authentication modules: they check a system user's name and password and tell the user's
// groups, whether the user administers the server and whether the user may only read. The
// access-control layer takes a fresh instance for every authentication.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VEMO::Backend {

using GroupNames = std::set<std::string>;

class AuthenticationModule {
 public:
  AuthenticationModule() = default;
  virtual ~AuthenticationModule();

  virtual std::unique_ptr<AuthenticationModule> get_instance() const;
  // BackendAuthenticationError on failure.
  virtual void authenticate(const std::string& username, const std::string& password);
  virtual GroupNames get_groupnames(const std::string& username);
  virtual std::string get_admin_groupname();
  // The groups of the key readonly in section groups of the main configuration file, read on
  // every call.
  virtual GroupNames get_read_only_groupnames();
  bool user_is_admin(const std::string& username);
  bool user_is_read_only(const std::string& username,
                         const std::optional<GroupNames>& forced_user_groupnames = std::nullopt);

  // The main configuration file the read-only groups come from (tests point it elsewhere).
  void set_main_config_file(std::string path) { main_config_file_ = std::move(path); }
  const std::string& main_config_file() const { return main_config_file_; }

 protected:
  std::string main_config_file_ = "/etc/vemo/vemo.conf";
};

// Linux-PAM; the library is bound on the first authentication.
class PAMAuthentication : public AuthenticationModule {
 public:
  explicit PAMAuthentication(const std::optional<std::string>& pam_service = std::nullopt);
  std::unique_ptr<AuthenticationModule> get_instance() const override;
  void authenticate(const std::string& username, const std::string& password) override;
  // KeyError when the user database does not know the user.
  GroupNames get_groupnames(const std::string& username) override;
  const std::string& pam_service() const { return service_; }

  // The service chosen when none is given, from what the system has.
  struct ServiceFacts {
    bool vemo_auth_file = false;
    bool sles = false, opensuse = false, centos = false, rhel = false;
  };
  static std::string choose_service(const ServiceFacts& facts);
  static ServiceFacts system_facts();

 private:
  PAMAuthentication(std::string service, int) : service_(std::move(service)) {}
  std::string service_;
};

// The Windows calls the NT module needs: network logon, SID look-ups and the local groups.
class NTAccountCalls {
 public:
  virtual ~NTAccountCalls();
  // LogonUser; throws with the system's message on failure. The logon's token is closed.
  virtual void logon_user(const std::string& user, const std::string& domain,
                          const std::string& password, uint32_t logon_type, uint32_t provider) = 0;
  // ConvertStringSidToSid then LookupAccountSid on the local machine: the account name.
  virtual std::string lookup_account_sid(const std::string& sid) = 0;
  // One page of NetLocalGroupEnum (level 0) from the resume handle; the handle is updated,
  // 0 after the last page.
  virtual std::vector<std::string> net_local_group_enum(uint64_t& resume) = 0;
  // One page of NetLocalGroupGetMembers (level 0): the members' SIDs as text.
  virtual std::vector<std::string> net_local_group_get_members(const std::string& group,
                                                               uint64_t& resume) = 0;
};

inline constexpr uint32_t LOGON32_LOGON_NETWORK = 3;
inline constexpr uint32_t LOGON32_PROVIDER_DEFAULT = 0;

class NTAuthentication : public AuthenticationModule {
 public:
  explicit NTAuthentication(std::shared_ptr<NTAccountCalls> calls,
                            const std::optional<std::string>& admin_group_sid = std::nullopt);
  std::unique_ptr<AuthenticationModule> get_instance() const override;
  void authenticate(const std::string& username, const std::string& password) override;
  std::string get_admin_groupname() override;
  GroupNames get_groupnames(const std::string& username) override;

 private:
  std::shared_ptr<NTAccountCalls> calls_;
  std::optional<std::string> admin_group_sid_;
  std::string admin_group_;
};

}  // namespace VEMO::Backend
