// Server backups through the backup task (errors "!Class: text", exit 1; the task's log on
// stderr from notice level up unless --log-level says otherwise). --etc stands in for /etc/vemo.
//   backup create <archive> --etc DIR [--backends file,mysql] [--compression gz|bz2|none]
//                 [--no-configuration] [--tempdir DIR]
//   backup verify <archive>...                 exit status 0 when every archive verified, else 1
//   backup restore <archive> --etc DIR [--backends ...] [--no-configuration] [--force]
//                  [--tempdir DIR]             the operator's answer is read from stdin
//   backup list <archive>...                   the kinds of data, one archive a line on stdout
#include <iostream>

#include "VEMO/Util/File/Vemo/backup_archive.hpp"
#include "VEMO/Util/Task/backup.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/strings.hpp"

namespace {

using probe::Args;

struct BackupProbeArgs {
  std::vector<std::string> paths;
  std::string etc = "/etc/vemo";
  std::optional<std::string> tempdir;
  std::optional<std::vector<std::string>> backends;
  std::optional<std::string> compression;
  bool noConfiguration = false;
  bool force = false;
};

BackupProbeArgs backup_probe_args(const Args& args) {
  BackupProbeArgs out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw vemocommon::ValueError(a + " needs a value");
      return args[++i];
    };
    if (a == "--etc")
      out.etc = value();
    else if (a == "--tempdir")
      out.tempdir = value();
    else if (a == "--backends")
      out.backends = vemocommon::utils::split(value(), ',');
    else if (a == "--compression")
      out.compression = value();
    else if (a == "--no-configuration")
      out.noConfiguration = true;
    else if (a == "--force")
      out.force = true;
    else
      out.paths.push_back(a);
  }
  return out;
}

// Notices of the task are its report: shown unless the caller chose a level.
Args backup_log_level(const Args& given) {
  for (const auto& a : given)
    if (a == "--log-level") return given;
  Args args = given;
  args.push_back("--log-level");
  args.push_back("5");
  return args;
}

int backup_command(const Args& given) {
  if (given.empty()) {
    std::cerr << "usage: backup create|verify|restore|list ...\n";
    return 2;
  }
  int status = 0;
  const int failed = probe::guarded(backup_log_level(given), [&](const Args& args) {
    const auto parsed = backup_probe_args(args);
    VEMO::Util::Task::BackupTaskOptions options;
    options.confDir = parsed.etc;
    options.tempdir = parsed.tempdir;
    VEMO::Util::Task::VemoBackup task(options);
    const std::string& op = args.front();
    if (op == "create") {
      if (parsed.paths.size() != 1) throw vemocommon::ValueError("create takes one archive");
      VEMO::Util::Task::BackupCreateArgs create;
      create.destination = parsed.paths.front();
      if (parsed.backends) create.backends = *parsed.backends;
      if (parsed.compression) create.compression = *parsed.compression;
      create.noConfiguration = parsed.noConfiguration;
      task.create(create);
    } else if (op == "verify") {
      status = task.verify(parsed.paths);
    } else if (op == "restore") {
      VEMO::Util::Task::BackupRestoreArgs restore;
      restore.file = parsed.paths;
      if (parsed.backends) restore.backends = *parsed.backends;
      restore.configuration = !parsed.noConfiguration;
      restore.force = parsed.force;
      task.restore(restore);
    } else if (op == "list") {
      task.list(parsed.paths);
      for (const auto& path : parsed.paths) {
        VEMO::Util::File::Vemo::BackupArchiveArgs a;
        a.name = path;
        a.mode = "r";
        a.confDir = parsed.etc;
        VEMO::Util::File::Vemo::VemoBackupArchive archive(a);
        std::cout << path << ":";
        if (archive.hasConfiguration()) std::cout << " configuration";
        if (archive.hasDHCPBackend()) std::cout << " dhcp";
        if (archive.hasFileBackend()) std::cout << " file";
        if (archive.hasMySQLBackend()) std::cout << " mysql";
        std::cout << "\n";
      }
    } else {
      throw vemocommon::ValueError("Unknown backup operation '" + op + "'");
    }
  });
  return failed ? failed : status;
}

probe::Registrar backup_reg{"backup", "backup create|verify|restore|list ...: server backups",
                            backup_command};

}  // namespace
