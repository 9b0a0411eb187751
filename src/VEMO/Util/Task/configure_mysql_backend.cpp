#include "VEMO/Util/Task/configure_mysql_backend.hpp"

#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/Backend/MySQL/mysql.hpp"
#include "vemocommon/logging/logging.hpp"

namespace VEMO::Util::Task {

using VEMO::Backend::DatabaseError;
using VEMO::Backend::MySQLConnection;
using VEMO::Backend::MySQLEndpoint;
using vemocommon::error_text;
using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& configure_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string option_text(const Map& config, const char* key, const char* fallback) {
  const Value* v = config.find(key);
  return v && !v->is_null() ? v->text() : fallback;
}

// The options as the MySQL helper reads them, with its defaults.
struct ConnectionOptions {
  std::string address, username, password, database;
  explicit ConnectionOptions(const Map& config)
      : address(option_text(config, "address", "localhost")),
        username(option_text(config, "username", "vemo")),
        password(option_text(config, "password", "wemk")),
        database(option_text(config, "database", "vemo")) {}
};

MySQLEndpoint endpoint_at(const std::string& address) {
  MySQLEndpoint e;
  if (!address.empty() && address.front() == '/')
    e.socket = address;
  else
    e.host = address == "::1" ? "[::1]" : address;
  e.charset = "utf8mb4";
  e.sessionSettings = false;
  return e;
}

std::string quoted_name(const std::string& name) {
  std::string out = "`";
  for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

void run(MySQLConnection& conn, const std::string& statement) {
  auto s = conn.prepare(statement);
  while (s->step()) {
  }
}

}  // namespace

std::vector<std::string> mysqlUserHosts(const std::string& address, const Map& systemConfig) {
  const std::string hostname = option_text(systemConfig, "hostname", "");
  const std::string fqdn = option_text(systemConfig, "fqdn", "");
  // A socket path reaches a server on this machine as well.
  const bool local = address == "localhost" || address == "127.0.0.1" ||
                     (!hostname.empty() && address == hostname) ||
                     (!fqdn.empty() && address == fqdn) ||
                     (!address.empty() && address.front() == '/');
  if (local) {
    std::vector<std::string> hosts{"localhost"};
    if (address != "localhost" && address != "127.0.0.1" && address.front() != '/')
      hosts.push_back(address);
    return hosts;
  }
  return {option_text(systemConfig, "ipAddress", ""), fqdn, hostname};
}

void initializeDatabase(const std::string& dbAdminUser, const std::string& dbAdminPass,
                        const Map& config, const Map& systemConfig,
                        const NotificationFunction& notificationFunction) {
  const auto notify = [&](const std::string& text) {
    if (notificationFunction)
      notificationFunction(text);
    else
      configure_log().notice("%s", text);
  };
  const ConnectionOptions options(config);
  vemocommon::logging::secret_filter().add_secrets({dbAdminPass, options.password});
  notify("Connecting to host '" + options.address + "' as user '" + dbAdminUser + "'");
  std::unique_ptr<MySQLConnection> admin;
  {
    MySQLEndpoint e = endpoint_at(options.address);
    e.user = dbAdminUser;
    e.password = dbAdminPass;
    try {
      try {
        admin = VEMO::Backend::openMySQL(e);
      } catch (const DatabaseError& first) {
        if (options.address != "127.0.0.1") throw;
        configure_log().info("Failed to connect with tcp/ip (%s), retrying with socket",
                             error_text(first));
        e.host = "localhost";
        admin = VEMO::Backend::openMySQL(e);
      }
    } catch (const DatabaseError& failed) {
      throw DatabaseConnectionFailedException(error_text(failed));
    }
  }
  notify("Successfully connected to host '" + options.address + "' as user '" + dbAdminUser + "'");
  notify("Creating database '" + options.database + "'");
  try {
    run(*admin, "CREATE DATABASE " + quoted_name(options.database) +
                    " DEFAULT CHARACTER SET utf8 COLLATE utf8_bin");
  } catch (const DatabaseError& e) {
    if (e.code() == ACCESS_DENIED_ERROR_CODE)
      throw DatabaseConnectionFailedException(error_text(e));
    if (e.code() != DATABASE_EXISTS_ERROR_CODE) throw;
  }
  notify("Database '" + options.database + "' created");
  for (const auto& host : mysqlUserHosts(options.address, systemConfig)) {
    notify("Creating user '" + options.username + "' and granting all rights on '" +
           options.database + "'");
    // Account statements take no placeholders: names and password are quoted by the server
    // connection's own escaping.
    const std::string account = admin->quoted(options.username) + "@" + admin->quoted(host);
    run(*admin, "CREATE USER IF NOT EXISTS " + account);
    const std::string password = admin->quoted(options.password);
    const std::pair<const char*, std::string> forms[] = {
        {"the native password plugin",
         "ALTER USER " + account + " IDENTIFIED WITH mysql_native_password BY " + password},
        {"the server's default plugin", "ALTER USER " + account + " IDENTIFIED BY " + password},
        {"SET PASSWORD", "SET PASSWORD FOR " + account + " = PASSWORD(" + password + ")"},
    };
    for (std::size_t i = 0; i < std::size(forms); ++i) {
      try {
        run(*admin, forms[i].second);
        break;
      } catch (const DatabaseError& e) {
        if (i + 1 == std::size(forms)) throw;
        // The server's text may quote the statement, password and all: the code only.
        configure_log().debug("Setting the password with %s failed: error %d", forms[i].first,
                              e.code());
      }
    }
    run(*admin, "GRANT ALL PRIVILEGES ON " + quoted_name(options.database) + ".* TO " + account);
    run(*admin, "FLUSH PRIVILEGES");
    notify("User '" + options.username + "' created and privileges set");
  }
  admin.reset();
  notify("Testing connection to database '" + options.database + "' as user '" + options.username +
         "'");
  {
    MySQLEndpoint e = endpoint_at(options.address);
    e.user = options.username;
    e.password = options.password;
    e.database = options.database;
    try {
      VEMO::Backend::openMySQL(e);
    } catch (const DatabaseError& failed) {
      throw DatabaseConnectionFailedException(error_text(failed));
    }
  }
  notify("Successfully connected to host '" + options.address + "' as user '" + options.username +
         "'");
}

void configureMySQLBackend(const std::string& dbAdminUser, const std::string& dbAdminPass,
                           const ConfigureMySQLOptions& o) {
  Map config = o.config ? *o.config : VEMO::Backend::getBackendConfiguration(o.backendConfigFile);
  if (o.additionalBackendConfig)
    for (const auto& [key, value] : *o.additionalBackendConfig) config.set(key, value);
  const NotificationFunction notify =
      o.notificationFunction ? o.notificationFunction
                             : [](const std::string& text) { configure_log().notice("%s", text); };
  const ErrorFunction error =
      o.errorFunction ? o.errorFunction
                      : [](const std::string& format, const std::vector<std::string>& args) {
                          vemocommon::List values;
                          for (const auto& a : args) values.push_back(Value(a));
                          configure_log().error("%s", vemocommon::percent_format(format, values));
                        };
  const Map system =
      o.systemConfiguration ? *o.systemConfiguration : VEMO::Backend::_getSysConfig();
  const ConnectionOptions options(config);
  try {
    initializeDatabase(dbAdminUser, dbAdminPass, config, system, notify);
  } catch (const DatabaseConnectionFailedException& e) {
    error("Failed to connect to host '%s' as user '%s': %s",
          {options.address, dbAdminUser, error_text(e)});
    throw;
  } catch (const std::exception& e) {
    error("%s", {error_text(e)});
    throw;
  }
  VEMO::Backend::updateConfigFile(o.backendConfigFile, config, notify);
  notify("Initializing mysql backend");
  try {
    VEMO::Backend::BackendArgs args;
    args.options = config;
    VEMO::Backend::MySQLBackend backend(args);
    backend.backend_createBase();
    backend.backend_exit();
  } catch (const DatabaseError& e) {
    if (e.code() == INVALID_DEFAULT_VALUE)
      error("%s", {"It seems you have the MySQL strict mode enabled. Please read the vemo "
                   "handbook.\n" +
                   error_text(e)});
    throw;
  }
  notify("Finished initializing mysql backend.");
}

}  // namespace VEMO::Util::Task
