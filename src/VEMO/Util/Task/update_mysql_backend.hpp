// The schema migrations of the MySQL backend: an existing database is brought up to the current
// schema version, every migration set recorded in VEMO_SCHEMA so that an interrupted one runs
// again, then the missing tables are created. The legacy set (recorded as version 0) turns the
// old 3.3, 3.4 and 4.0 layouts into the current one and normalises licence ids and column widths.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VEMO/Util/Task/update_backend.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Backend {
class MySQL;
class Session;
}  // namespace VEMO::Backend

namespace VEMO::Util::Task {

// A migration with a start time and no end time.
VEMO_DECLARE_ERROR(DatabaseMigrationUnfinishedError, BackendUpdateError);

void updateMySQLBackend(const std::string& backendConfigFile = "/etc/vemo/backends/mysql.conf",
                        const vemocommon::Map& additionalBackendConfiguration = {});

using VEMO::Backend::MySQL;
using VEMO::Backend::Session;

std::optional<int64_t> readSchemaVersion(MySQL& database, Session& session);
// Records the start of `version`, runs `migration`, and records its end only when it returned.
void updateSchemaVersion(MySQL& database, Session& session, int64_t version,
                         const std::function<void()>& migration);
// Runs `steps` with the session's foreign key checks off; they are on again afterwards in every
// case.
void disableForeignKeyChecks(MySQL& database, Session& session, const std::function<void()>& steps);

struct TableColumn {
  std::string name;  // Field
  std::string type;  // Type, as the server reports it
};
std::vector<TableColumn> getTableColumns(MySQL& database, Session& session,
                                         const std::string& tableName);

void _processVemo40migrations(MySQL& mysql, Session& session);
void _process_vemo42_migrations(MySQL& database, Session& session);
void _fixLengthOfLicenseKeys(MySQL& database, Session& session);

}  // namespace VEMO::Util::Task
