#include "VEMO/config.hpp"

#include <grp.h>

#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "vemocommon/config/vemo_config.hpp"

namespace VEMO::Config {

namespace defaults = vemocommon::config;

LegacyConstants computeConstants(const std::string& vemoConf,
                                 const std::function<bool(const std::string&)>& groupExists,
                                 const std::function<std::string()>& vemoconfdUser) {
  LegacyConstants out;
  out.VEMO_ADMIN_GROUP = defaults::DEFAULT_ADMIN_GROUP;
  out.DEFAULT_DEPOT_USER = defaults::DEFAULT_DEPOT_USER;
  out.DEFAULT_DEPOT_USER_HOME = defaults::DEFAULT_DEPOT_USER_HOME;
  out.VEMO_GLOBAL_CONF = defaults::GLOBAL_CONF;
  bool file_admin_read = false;
  try {
    out.VEMO_ADMIN_GROUP = Util::File::Vemo::VemoConfFile(vemoConf).getVemoAdminGroup();
    out.FILE_ADMIN_GROUP = Util::File::Vemo::VemoConfFile(vemoConf).getVemoFileAdminGroup();
    file_admin_read = true;
  } catch (...) {
  }
  if (!file_admin_read) {
    bool has_wardmin = false;
    try {
      has_wardmin = groupExists("wardmin");
    } catch (...) {
    }
    out.FILE_ADMIN_GROUP = has_wardmin ? "wardmin" : defaults::DEFAULT_FILEADMIN_GROUP;
  }
  try {
    out.VEMOCONFD_USER = vemoconfdUser();
  } catch (...) {
  }
  if (out.VEMOCONFD_USER.empty()) out.VEMOCONFD_USER = defaults::DEFAULT_VEMOCONFD_USER;
  return out;
}

const LegacyConstants& constants() {
  static const LegacyConstants values = computeConstants(
      defaults::VEMO_CONF,
      [](const std::string& name) { return ::getgrnam(name.c_str()) != nullptr; },
      [] {
        // A reader of its own: the process-wide instance would fix its upgrade flag here.
        return defaults::VemoConfig(false).get_vemoconfd_user();
      });
  return values;
}

}  // namespace VEMO::Config
