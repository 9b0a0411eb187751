#include "VEMO/Backend/Manager/authentication.hpp"
#include "VEMO/config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/unicode_case.hpp"

namespace VEMO::Backend {

using vemocommon::types::unicode_lower;

NTAccountCalls::~NTAccountCalls() = default;

NTAuthentication::NTAuthentication(std::shared_ptr<NTAccountCalls> calls,
                                   const std::optional<std::string>& admin_group_sid)
    : calls_(std::move(calls)),
      admin_group_sid_(admin_group_sid),
      admin_group_(VEMO::Config::constants().VEMO_ADMIN_GROUP) {
  if (!admin_group_sid_) return;
  try {
    admin_group_ = calls_->lookup_account_sid(*admin_group_sid_);
  } catch (const std::exception& e) {
    vemocommon::logging::get_logger("vemo.general")
        .error("Failed to lookup group with sid '%s': %s", *admin_group_sid_, e.what());
  }
}

std::unique_ptr<AuthenticationModule> NTAuthentication::get_instance() const {
  auto module = std::make_unique<NTAuthentication>(calls_, admin_group_sid_);
  module->main_config_file_ = main_config_file_;
  return module;
}

void NTAuthentication::authenticate(const std::string& username, const std::string& password) {
  try {
    // The domain is the text "None", not a null domain: the logon has always been made so.
    calls_->logon_user(username, "None", password, LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT);
  } catch (const std::exception& e) {
    throw vemocommon::BackendAuthenticationError("Win32security authentication failed for user '" +
                                                 username + "': " + e.what());
  }
}

std::string NTAuthentication::get_admin_groupname() { return unicode_lower(admin_group_); }

GroupNames NTAuthentication::get_groupnames(const std::string& username) {
  const std::string user = unicode_lower(username);
  GroupNames names;
  uint64_t resume = 0;
  do {
    for (const auto& group : calls_->net_local_group_enum(resume)) {
      uint64_t member_resume = 0;
      bool counted = false;
      do {
        for (const auto& sid : calls_->net_local_group_get_members(group, member_resume))
          if (!counted && unicode_lower(calls_->lookup_account_sid(sid)) == user) counted = true;
      } while (member_resume != 0);
      if (counted) names.insert(unicode_lower(group));
    }
  } while (resume != 0);
  return names;
}

}  // namespace VEMO::Backend
