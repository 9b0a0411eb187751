// Prepares the ISC DHCP server of a management server for network boot: dhcpd.conf names hosts by
// their declarations, has a subnet for the server's network and gives every group of every
// subnet a boot server and a boot file; then points the DHCPD backend at the restart command.
#pragma once

#include <optional>
#include <string>

#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Task {

// The default dhcpd.conf, fixed on first use.
const std::string& DHCPD_CONF();
inline constexpr const char* DHCPD_BACKEND_CONFIG_FILE = "/etc/vemo/backends/dhcpd.conf";

// What the task takes from the machine unless a caller gives it (the probe and the tests never
// restart the machine's DHCP service nor read its network).
struct ConfigureDHCPDOptions {
  // getNetworkConfiguration() when not given.
  std::optional<vemocommon::Map> networkConfig;
  // getDHCPDRestartCommand with its default when not given.
  std::optional<std::string> restartCommand;
  std::string backendConfigFile = DHCPD_BACKEND_CONFIG_FILE;
  // VEMOCONFD_USER and VEMO_ADMIN_GROUP when not given.
  std::optional<std::string> owner;
  std::optional<std::string> group;
};

void configureDHCPD(const std::string& configFile = DHCPD_CONF(),
                    const ConfigureDHCPDOptions& options = {});

// Writes the restart command as the backend file's `reloadConfigCommand`, keeping a leading
// "sudo " of the old value.
void insertDHCPDRestartCommand(const std::string& dhcpBackendConfigFile,
                               const std::string& restartCommand);

}  // namespace VEMO::Util::Task
