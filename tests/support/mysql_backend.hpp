// A MySQL storage backend on a fresh database of the test program's MariaDB server, with its
// base created: the storage under the table of storage tests that runs over several backends.
// Header-only.
#pragma once

#include <memory>
#include <string>

#include "VEMO/Backend/MySQL/mysql.hpp"
#include "support/mariadb.hpp"
#include "support/sqlite_backend.hpp"

namespace support {

// The options that reach the test server's database `database` as its admin.
inline vemocommon::Map mysql_options(const std::string& database) {
  const MariaDB& server = MariaDB::shared();
  return vemocommon::Map{{"address", vemocommon::Value(server.socket().string())},
                         {"username", vemocommon::Value(MariaDB::kAdminUser)},
                         {"password", vemocommon::Value(MariaDB::kAdminPassword)},
                         {"database", vemocommon::Value(database)}};
}

inline std::unique_ptr<VEMO::Backend::MySQLBackend> mysql_storage(
    std::string database = "", vemocommon::Map extra = {},
    const std::string& hwaudit = hwaudit_fixture() + "/vemohwaudit.conf") {
  if (database.empty()) database = MariaDB::shared().fresh_database("store");
  VEMO::Backend::BackendArgs args;
  args.options = mysql_options(database);
  args.options.set("depotId", vemocommon::Value("depot.example.org"));
  args.options.set("auditHardwareConfigFile", vemocommon::Value(hwaudit));
  args.options.set("auditHardwareConfigLocalesDir",
                   vemocommon::Value(hwaudit_fixture() + "/locales"));
  for (const auto& [k, v] : extra) args.options.set(k, v);
  auto backend = std::make_unique<VEMO::Backend::MySQLBackend>(args);
  backend->backend_createBase();
  return backend;
}

}  // namespace support
