#include "VEMO/Backend/Manager/authentication.hpp"

#include "VEMO/config.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Backend {

using vemocommon::BackendAuthenticationError;

AuthenticationModule::~AuthenticationModule() = default;

std::unique_ptr<AuthenticationModule> AuthenticationModule::get_instance() const {
  auto module = std::make_unique<AuthenticationModule>();
  module->main_config_file_ = main_config_file_;
  return module;
}

void AuthenticationModule::authenticate(const std::string&, const std::string&) {
  throw BackendAuthenticationError("Not implemented");
}

GroupNames AuthenticationModule::get_groupnames(const std::string&) { return {}; }

std::string AuthenticationModule::get_admin_groupname() {
  return VEMO::Config::constants().VEMO_ADMIN_GROUP;
}

GroupNames AuthenticationModule::get_read_only_groupnames() {
  // Either form of the file; the older one may list several groups, joined by commas.
  const vemocommon::Value names =
      VEMO::Config::mainConfig(main_config_file_)->get("groups", "readonly");
  GroupNames groups;
  for (const auto& name : vemocommon::utils::split(names.as_text(), ',')) {
    std::string trimmed = vemocommon::utils::trim(name);
    if (!trimmed.empty()) groups.insert(std::move(trimmed));
  }
  return groups;
}

bool AuthenticationModule::user_is_admin(const std::string& username) {
  return get_groupnames(username).contains(get_admin_groupname());
}

bool AuthenticationModule::user_is_read_only(const std::string& username,
                                             const std::optional<GroupNames>& forced) {
  const GroupNames groups = forced ? *forced : get_groupnames(username);
  if (groups.empty()) return false;
  const GroupNames read_only = get_read_only_groupnames();
  for (const auto& g : groups)
    if (read_only.contains(g)) return true;
  return false;
}

}  // namespace VEMO::Backend
