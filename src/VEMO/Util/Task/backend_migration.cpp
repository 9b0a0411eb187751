#include "VEMO/Util/Task/backend_migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/BackendManager/dispatcher.hpp"
#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/Backend/Replicator/replicator.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/Util/Task/backup.hpp"
#include "VEMO/Util/Task/update_mysql_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/server/rights.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::Util::Task {

namespace {

auto& migration_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string dispatch_read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) vemocommon::OSError::raise_from_errno(errno ? errno : ENOENT, path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The new form of one rule line; none when the line goes.
std::optional<std::string> dispatch_patched_rule(const std::string& line) {
  const std::string stripped = vemocommon::utils::trim(line);
  if (stripped.empty() || stripped.front() == '#') return line;
  const auto colon = line.find(':');
  if (colon == std::string::npos)
    throw vemocommon::ValueError("Bad dispatch rule, no ':' in '" + stripped + "'");
  const std::string pattern = vemocommon::utils::trim(line.substr(0, colon));
  if (pattern == ".*") return ".* : mysql";
  std::vector<std::string> names;
  for (const auto& part : vemocommon::utils::split(line.substr(colon + 1), ',')) {
    std::string name = vemocommon::utils::trim(part);
    if (name == "file") name = "mysql";
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
  }
  const auto mysql = std::find(names.begin(), names.end(), "mysql");
  if (mysql != names.end()) {
    if (names.size() == 1) return std::nullopt;
    std::rotate(names.begin(), mysql, mysql + 1);
  }
  return pattern + " : " + vemocommon::utils::join(names, ", ");
}

}  // namespace

void patch_dispatch_conf(const std::string& path) {
  migration_log().notice("Patch dispatch.conf to use MySQL backend");
  const std::string text = dispatch_read_whole(path);
  std::vector<std::string> lines = vemocommon::utils::split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the last line feed
  std::string out;
  for (const auto& line : lines)
    if (const auto patched = dispatch_patched_rule(line)) out += *patched + "\n";

  // Replaced whole: a reader of the rules never sees half a file.
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  const std::string temp = path + ".patch-" + std::to_string(::getpid());
  {
    vemocommon::utils::UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, temp);
    ::fchmod(fd.get(), mode);
    // As root the file keeps its owner; otherwise it cannot change and stays the caller's.
    if (::geteuid() == 0 && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0)
      migration_log().warning("Failed to keep the owner of %s", path);
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      const ssize_t w = ::write(fd.get(), p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        vemocommon::OSError::raise_from_errno(err, temp);
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    vemocommon::OSError::raise_from_errno(err, path);
  }
  // The rules are kept per file for the process: a manager built after this must see the new ones.
  VEMO::Backend::resetDispatchRulesCache();
}

namespace {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

// The command succeeded (exit status 0); a failure is logged at debug level.
bool migration_run(const std::vector<std::string>& argv, std::string* error = nullptr) {
  try {
    std::vector<std::string> cmd = argv;
    cmd.front() = VEMO::System::Posix::which(cmd.front());
    VEMO::System::Posix::ExecuteOptions opts;
    opts.shell = false;
    VEMO::System::Posix::execute(cmd, opts);
    return true;
  } catch (const std::exception& e) {
    migration_log().debug("%s", e.what());
    if (error) *error = e.what();
    return false;
  }
}

bool migration_is_active(const std::string& service) {
  return migration_run({"systemctl", "is-active", "--quiet", service});
}

std::string migration_quoted(const std::string& s) { return "'" + s + "'"; }

void migration_start(const std::vector<std::string>& running) {
  for (const auto& service : running) {
    migration_log().notice("Starting service %s", migration_quoted(service));
    std::string err;
    if (!migration_run({"systemctl", "start", service}, &err))
      migration_log().warning("Failed to start service %s: %s", migration_quoted(service), err);
  }
}

std::vector<std::string> migration_stop(const MigrationOptions& options) {
  std::vector<std::string> running;
  for (const auto& service : options.services) {
    const bool active = migration_is_active(service);
    migration_log().info("Service %s is %s", migration_quoted(service),
                         active ? "running" : "not running");
    if (!active) continue;
    running.push_back(service);
    migration_log().notice("Stopping service %s", migration_quoted(service));
    std::string err;
    if (!migration_run({"systemctl", "stop", service}, &err)) {
      migration_log().warning("Failed to stop service %s: %s", migration_quoted(service), err);
      continue;
    }
    bool stopped = false;
    for (int check = 0; check < 10; ++check) {
      migration_log().debug("Checking if service %s is running", migration_quoted(service));
      if (!migration_is_active(service)) {
        migration_log().info("Service %s stopped", migration_quoted(service));
        stopped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(options.stopCheckSeconds));
    }
    if (!stopped) {
      migration_log().debug("Killing service %s", migration_quoted(service));
      migration_run({"killall", "-9", service});
    }
  }
  return running;
}

VEMO::Backend::ConfigDataBackend& migration_storage(VEMO::Backend::Backend& backend,
                                                    const std::string& name) {
  auto* storage = dynamic_cast<VEMO::Backend::ConfigDataBackend*>(&backend);
  if (!storage)
    throw vemocommon::BackendConfigurationError("Backend '" + name + "' is not a storage backend");
  return *storage;
}

}  // namespace

std::string migrationBackupFile(long long now) {
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char digits[32];
  std::strftime(digits, sizeof digits, "%Y%m%d%H%M%S", &local);
  return std::string("/var/lib/vemo/config/file-to-mysql-backup-") + digits + ".tar.bz2";
}

bool migrate_file_to_mysql(bool create_backup, bool restart_services,
                           const MigrationOptions& options) {
  namespace vb = VEMO::Backend;
  const std::string dispatchConf = options.confDir + "/backendManager/dispatch.conf";
  vb::ManagerArgs args;
  args.options = Map{{"dispatchConfigFile", Value(dispatchConf)},
                     {"backendConfigDir", Value(options.confDir + "/backends")},
                     {"extensionConfigDir", Value(options.confDir + "/backendManager/extend.d")},
                     {"depotBackend", Value(false)},
                     {"dispatchIgnoreModules",
                      Value(List{Value("VemoPXEConfd"), Value("DHCPD"), Value("HostControl")})},
                     {"unique_hardware_addresses", Value(false)}};
  vb::BackendManager manager(args);
  auto* dispatcher = dynamic_cast<vb::BackendDispatcher*>(manager._get_backend_dispatcher());
  if (!dispatcher || dispatcher->_backends().empty())
    throw vemocommon::BackendConfigurationError("Failed to get backends from dispatcher");
  if (!dispatcher->_backends().count("file")) {
    migration_log().info("File backend not active, nothing to do");
    return false;
  }

  if (create_backup) {
    const std::string file = options.backupFile.value_or(migrationBackupFile(std::time(nullptr)));
    BackupTaskOptions backupOptions;
    backupOptions.confDir = options.confDir;
    VemoBackup backup(backupOptions);
    BackupCreateArgs create;
    create.destination = file;
    backup.create(create);
    if (options.setRights) vemocommon::server::set_rights(file);
  }

  std::vector<std::string> running;
  if (restart_services) running = migration_stop(options);

  updateMySQLBackend(options.confDir + "/backends/mysql.conf");

  auto file = manager._loadBackend("file");
  migration_storage(*file, "file").backend_createBase();
  auto mysql = manager._loadBackend("mysql");
  mysql->backend_setOptions(Value(Map{{"unique_hardware_addresses", Value(false)}}));
  migration_storage(*mysql, "mysql").backend_createBase();

  vb::BackendReplicator replicator(*file, *mysql, nullptr, nullptr, true);
  vb::ReplicateArgs replicate;
  replicate.audit = false;
  const auto result = replicator.replicate(replicate);
  file->backend_exit();
  mysql->backend_exit();
  if (result.failed() > 0) {
    // Switching now would send the rules to a copy with objects missing: the file backend stays.
    std::string counts;
    for (const auto& [cls, count] : result.failures)
      counts += (counts.empty() ? "" : ", ") + cls + ": " + std::to_string(count);
    migration_start(running);
    throw vemocommon::BackendError("Migration stopped, MySQL refused " +
                                   std::to_string(result.failed()) + " objects (" + counts +
                                   "); the dispatch rules still use the file backend");
  }

  patch_dispatch_conf(dispatchConf);
  migration_start(running);
  return true;
}

}  // namespace VEMO::Util::Task
