// The first set-up of the MySQL backend on a server: with an administrator's credentials the
// database and the backend's accounts are created and granted, the backend's own login is
// checked, the connection options are written into the backend configuration file and the
// tables are created.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Task {

// The server was unreachable, the administrator's login or the creation of the database was
// refused, or the backend's login failed; the driver's error is its text.
class DatabaseConnectionFailedException : public vemocommon::Error {
 public:
  using Error::Error;
  const char* class_name() const noexcept override { return "DatabaseConnectionFailedException"; }
};

inline constexpr int DATABASE_EXISTS_ERROR_CODE = 1007;
inline constexpr int ACCESS_DENIED_ERROR_CODE = 1044;
inline constexpr int INVALID_DEFAULT_VALUE = 1067;

// A message for the user (default: a notice of the log).
using NotificationFunction = std::function<void(const std::string& message)>;
// A %-template and its arguments (default: an error of the log).
using ErrorFunction =
    std::function<void(const std::string& format, const std::vector<std::string>& args)>;

struct ConfigureMySQLOptions {
  // The connection options (address, username, password, database); default: those of
  // `backendConfigFile`.
  std::optional<vemocommon::Map> config = std::nullopt;
  // hostname, fqdn, ipAddress; default: the facts of this system.
  std::optional<vemocommon::Map> systemConfiguration = std::nullopt;
  // Applied over `config`.
  std::optional<vemocommon::Map> additionalBackendConfig = std::nullopt;
  std::string backendConfigFile = "/etc/vemo/backends/mysql.conf";
  NotificationFunction notificationFunction = {};
  ErrorFunction errorFunction = {};
};

void configureMySQLBackend(const std::string& dbAdminUser, const std::string& dbAdminPass,
                           const ConfigureMySQLOptions& options = {});

// The database and the accounts alone.
void initializeDatabase(const std::string& dbAdminUser, const std::string& dbAdminPass,
                        const vemocommon::Map& config, const vemocommon::Map& systemConfig,
                        const NotificationFunction& notificationFunction = {});

// The hosts at which the backend's account is made for a database at `address`.
std::vector<std::string> mysqlUserHosts(const std::string& address,
                                        const vemocommon::Map& systemConfig);

}  // namespace VEMO::Util::Task
