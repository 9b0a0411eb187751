#include "VEMO/Backend/Manager/authentication.hpp"

#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/unicode_case.hpp"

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
  VEMO::Util::File::Vemo::VemoConfFile conf{vemocommon::Value(main_config_file_)};
  const vemocommon::Value groups = conf.getVemoGroups("readonly");
  GroupNames names;
  if (groups.is_list()) {
    for (const auto& g : groups.as_list()) names.insert(std::string(g.as_text()));
  } else if (groups.is_text()) {
    names.insert(std::string(groups.as_text()));
  }
  return names;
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
