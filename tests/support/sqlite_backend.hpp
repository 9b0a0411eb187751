// An SQLite storage backend on a file of the caller's temporary folder, with its base created:
// the storage under a table of storage tests that runs over several backends. Header-only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "VEMO/Backend/SQLite/sqlite.hpp"

namespace support {

inline const std::string& hwaudit_fixture() {
  static const std::string path = std::string(VEMO_SOURCE_DIR) + "/tests/VEMO/data/hwaudit";
  return path;
}

inline std::unique_ptr<VEMO::Backend::SQLiteBackend> sqlite_storage(
    const std::filesystem::path& db, vemocommon::Map extra = {},
    const std::string& hwaudit = hwaudit_fixture() + "/vemohwaudit.conf") {
  VEMO::Backend::BackendArgs args;
  args.options = vemocommon::Map{
      {"depotId", vemocommon::Value("depot.example.org")},
      {"auditHardwareConfigFile", vemocommon::Value(hwaudit)},
      {"auditHardwareConfigLocalesDir", vemocommon::Value(hwaudit_fixture() + "/locales")}};
  if (!db.empty()) args.options.set("database", vemocommon::Value(db.string()));
  for (const auto& [k, v] : extra) args.options.set(k, v);
  auto backend = std::make_unique<VEMO::Backend::SQLiteBackend>(args);
  backend->backend_createBase();
  return backend;
}

}  // namespace support
