#include "VEMO/config.hpp"

#include <grp.h>

#include <filesystem>

#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "vemocommon/config/vemo_config.hpp"

namespace VEMO::Config {

namespace defaults = vemocommon::config;

std::unique_ptr<defaults::VemoConfig> mainConfig(const std::string& path) {
  defaults::ConfigSources sources;
  sources.config_file = path;
  sources.older_form = Util::File::Vemo::olderFormConfigValues;
  return std::make_unique<defaults::VemoConfig>(false, std::move(sources));
}

LegacyConstants computeConstants(const std::string& vemoConf,
                                 const std::function<bool(const std::string&)>& groupExists,
                                 const std::function<std::string()>& vemoconfdUser) {
  LegacyConstants out;
  out.VEMO_ADMIN_GROUP = defaults::DEFAULT_ADMIN_GROUP;
  out.DEFAULT_DEPOT_USER = defaults::DEFAULT_DEPOT_USER;
  out.DEFAULT_DEPOT_USER_HOME = defaults::DEFAULT_DEPOT_USER_HOME;
  out.VEMO_GLOBAL_CONF = defaults::GLOBAL_CONF;
  try {
    // Without the file nothing names the groups, and older hosts' "wardmin" may still be the
    // file administrators' group.
    if (std::filesystem::exists(vemoConf)) {
      const vemocommon::Value groups = mainConfig(vemoConf)->get("groups");
      const auto named = [&](const char* key) {
        const vemocommon::Value* name = groups.as_map().find(key);
        return name && name->is_text() ? std::string(name->as_text()) : std::string();
      };
      if (!named("admingroup").empty()) out.VEMO_ADMIN_GROUP = named("admingroup");
      out.FILE_ADMIN_GROUP = named("fileadmingroup");
    }
  } catch (...) {
    out.VEMO_ADMIN_GROUP = defaults::DEFAULT_ADMIN_GROUP;
    out.FILE_ADMIN_GROUP.clear();
  }
  if (out.FILE_ADMIN_GROUP.empty()) {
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
