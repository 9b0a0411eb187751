// The legacy constants of the management library: group names, the server service's user, the
// default depot user and the old global configuration file. Fixed once per process.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vemocommon::config {
class VemoConfig;
}

namespace VEMO::Config {

// The main configuration file as this library reads it: through VemoConfig, never upgraded or
// written here (the library only reads), a file still in the older key = value form read in
// memory by VemoConfFile. A missing file gives the defaults.
std::unique_ptr<vemocommon::config::VemoConfig> mainConfig(
    const std::string& path = "/etc/vemo/vemo.conf");

struct LegacyConstants {
  std::string VEMO_ADMIN_GROUP;
  std::string FILE_ADMIN_GROUP;
  std::string VEMOCONFD_USER;
  std::string DEFAULT_DEPOT_USER;
  std::string DEFAULT_DEPOT_USER_HOME;
  std::string VEMO_GLOBAL_CONF;
};

// The constants of this process, computed on first use from /etc/vemo/vemo.conf; reading errors
// never escape: without a readable file the groups fall back to their defaults.
const LegacyConstants& constants();

// The same computation over another main configuration file and group database (for tests).
LegacyConstants computeConstants(const std::string& vemoConf,
                                 const std::function<bool(const std::string&)>& groupExists,
                                 const std::function<std::string()>& vemoconfdUser);

}  // namespace VEMO::Config
