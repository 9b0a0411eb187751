// vemo-probe backend: the file-to-MySQL migration from the shell.
//   backend migrate-file-to-mysql --etc DIR [--no-backup] [--backup FILE] [--no-restart]
//       [--check-seconds S]
// --etc stands in for /etc/vemo; with it the backup gets no registered rights (the tree is not the
// server's). systemctl and killall are whatever PATH finds first: tests put stubs there. Prints
// true when the data moved, false when the file backend was not in use.
#include <iostream>

#include "VEMO/Util/Task/backend_migration.hpp"
#include "probe_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

probe_backend::OpRegistrar probe_migration_op{
    "migrate-file-to-mysql", [](const probe::Args& args) {
      VEMO::Util::Task::MigrationOptions options;
      bool backup = true, restart = true, etc = false;
      for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
          if (i + 1 >= args.size()) throw vemocommon::ValueError("Missing value of " + a);
          return args[++i];
        };
        if (a == "--etc") {
          options.confDir = value();
          etc = true;
        } else if (a == "--no-backup") {
          backup = false;
        } else if (a == "--backup") {
          options.backupFile = value();
        } else if (a == "--no-restart") {
          restart = false;
        } else if (a == "--check-seconds") {
          options.stopCheckSeconds = std::stod(value());
        } else {
          throw vemocommon::ValueError("Unknown argument: " + a);
        }
      }
      if (etc) options.setRights = false;
      const bool moved = VEMO::Util::Task::migrate_file_to_mysql(backup, restart, options);
      std::cout << (moved ? "true" : "false") << "\n";
    }};

}  // namespace
