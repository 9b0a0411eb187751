// The first-time set-up of a server's management data, whatever the storage backend: the
// password file, the storage base of every backend, this host's config server record (created,
// or turned from its depot server record) or at least its depot server record, its current
// network address, the default configs, and the depot and workbench directories. A second run
// changes nothing but the config server's addresses.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Task {

// Where the task writes, so that a test or a staging root never touches /etc and /var.
struct InitializeBackendPaths {
  std::string passwdFile = "/etc/vemo/passwd";
  // Holds depot/, workbench/ and repository/; also the prefix of the record's local URLs.
  std::string varLibVemo = "/var/lib/vemo";
  // The network configuration of an address (keys ipAddress, hardwareAddress, netmask,
  // broadcast, subnet); none: the system's.
  std::function<vemocommon::Map(const std::optional<std::string>&)> networkConfiguration;
};

// `backendManagerConfig` extends and overrides the task's manager options (depotBackend false).
void initializeBackends(const std::optional<std::string>& ipAddress = std::nullopt,
                        const vemocommon::Map& backendManagerConfig = {},
                        const InitializeBackendPaths& paths = {});

}  // namespace VEMO::Util::Task
