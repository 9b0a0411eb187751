#include <set>

#include "VEMO/Backend/SQLite/sqlite.hpp"
#include "vemocommon/logging/logging.hpp"

namespace VEMO::Backend {

using vemocommon::Map;

namespace {
auto& sqlitebackend_log() { return vemocommon::logging::get_logger("vemo.general"); }
}  // namespace

SQLiteBackend::SQLiteBackend(const BackendArgs& args) : SQLBackend(args) {
  setSQL(std::make_unique<SQLite>(args.options));
  sqlitebackend_log().debug("SQLiteBackend created: %s", str());
}

void SQLiteBackend::backend_createBase() {
  try {
    createBase();
  } catch (const DatabaseError& e) {
    // Only a file the engine cannot read as a database is set aside; a lock, a permission or a
    // full disk is the caller's to see, with the file left as it is.
    if (!e.defective()) throw;
    sqlitebackend_log().error("SQLite database %s is defective: %s, recreating", sqlite().str(),
                              std::string(e.message()));
    sqlite().delete_db();
    sqlite().init_connection();
    createBase();
  }
}

void SQLiteBackend::_createAuditHardwareTables(Session& session) {
  SQL& db = sql();
  const TableMap tables = db.getTables(&session);
  std::vector<std::string> statements;
  for (const auto& cls : hardwareConfig()) {
    std::vector<std::string> creates;
    for (const char* kind : {"DEVICE", "CONFIG"}) {
      const bool device = std::string_view(kind) == "DEVICE";
      const std::string table = std::string("HARDWARE_") + kind + "_" + cls.name;
      const auto it = tables.find(table);
      std::vector<const HardwareValue*> values;
      for (const auto& v : cls.values)
        if (v.scope == (device ? "g" : "i")) values.push_back(&v);
      if (it != tables.end()) {
        const std::set<std::string> have(it->second.begin(), it->second.end());
        for (const auto* v : values)
          if (!have.contains(v->name))
            statements.push_back("ALTER TABLE `" + table + "` ADD `" + v->name + "` " + v->type +
                                 " NULL;");
        continue;
      }
      std::string ddl = "CREATE TABLE `" + table + "` (";
      ddl += device ? "`hardware_id` INTEGER NOT NULL, "
                    : "`config_id` INTEGER NOT NULL, `hostId` varchar(255) NOT NULL, "
                      "`hardware_id` INTEGER NOT NULL, `firstseen` TIMESTAMP NOT NULL DEFAULT "
                      "'1970-01-01 00:00:01', `lastseen` TIMESTAMP NOT NULL DEFAULT '1970-01-01 "
                      "00:00:01', `state` TINYINT NOT NULL, ";
      for (const auto* v : values) ddl += "`" + v->name + "` " + v->type + " NULL, ";
      ddl += device ? "PRIMARY KEY (`hardware_id`))" : "PRIMARY KEY (`config_id`))";
      ddl += ";";
      creates.push_back(ddl);
    }
    statements.insert(statements.end(), creates.begin(), creates.end());
  }
  for (const auto& statement : statements) {
    sqlitebackend_log().trace("Processing statement %s", statement);
    db.execute(session, statement);
    sqlitebackend_log().trace("Done with statement.");
  }
}

SQLiteObjectBackendModificationTracker::SQLiteObjectBackendModificationTracker(const Map& options)
    : SQLBackendObjectModificationTracker(options) {
  sql_ = std::make_unique<SQLite>(options);
  _createTables();
}

}  // namespace VEMO::Backend
