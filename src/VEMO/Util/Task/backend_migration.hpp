// Moving a server's management data from the file backend into the MySQL backend: backup, services
// stopped, schema updated, the data copied, the dispatch rules switched, services started again.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace VEMO::Util::Task {

inline constexpr const char* MIGRATION_DISPATCH_CONF = "/etc/vemo/backendManager/dispatch.conf";

// Rewrites the rules so that what went to the file backend goes to MySQL: ".*" goes to mysql
// alone, "file" becomes "mysql" (first among several), and a rule left with mysql alone is
// dropped (the ".*" rule takes it). The file is read whole, then replaced under a temporary
// name; a rule without ":" fails before anything is written.
void patch_dispatch_conf(const std::string& path = MIGRATION_DISPATCH_CONF);

// Where the migration finds the server's files; the defaults are the server's own.
struct MigrationOptions {
  std::string confDir = "/etc/vemo";
  // none: /var/lib/vemo/config/file-to-mysql-backup-<local time, 14 digits>.tar.bz2
  std::optional<std::string> backupFile;
  // Give the backup file the registered owner, group and mode of its place.
  bool setRights = true;
  std::vector<std::string> services = {"vemopxeconfd", "vemoconfd"};
  double stopCheckSeconds = 2;
};

// The default backup file name for the local time `now` (seconds since the epoch).
std::string migrationBackupFile(long long now);

// True when the data was migrated, false when the rules do not use the file backend. A copy
// that counted refused writes stops before the rules are switched: the file backend stays in
// use, the services are started again, and the error names the counts.
bool migrate_file_to_mysql(bool create_backup = true, bool restart_services = true,
                           const MigrationOptions& options = {});

}  // namespace VEMO::Util::Task
