#include "VEMO/Util/Task/backup.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/BackendManager/dispatcher.hpp"
#include "VEMO/Backend/Base/method_table.hpp"
#include "VEMO/UI/ui.hpp"
#include "VEMO/Util/File/Vemo/backup_archive.hpp"
#include "VEMO/Util/Task/cleanup_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::Task {

namespace fs = std::filesystem;
using VEMO::Util::File::Vemo::BackupArchiveArgs;
using VEMO::Util::File::Vemo::VemoBackupArchive;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::VemoBackupBackendNotFound;
using vemocommon::VemoBackupFileError;

namespace {

auto& task_log() { return vemocommon::logging::get_logger("vemo.general"); }

bool task_holds(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string task_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string task_joined(const std::vector<std::string>& words, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
  return out;
}

std::string task_list_text(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const auto& w : words) quoted.push_back(Value(w).display());
  return "[" + task_joined(quoted, ", ") + "]";
}

// The archive's own verification with the task's messages; false when it failed (logged).
bool task_verified(VemoBackupArchive& archive, const std::string& path) {
  task_log().info("Verifying archive %s", path);
  try {
    archive.verify();
  } catch (const VemoBackupFileError& e) {
    task_log().error("%s", std::string(e.what()));
    return false;
  }
  task_log().notice("Archive %s is OK.", path);
  return true;
}

std::unique_ptr<VemoBackupArchive> task_open_archive(const std::string& path,
                                                     const std::string& mode,
                                                     const std::optional<std::string>& compression,
                                                     const BackupTaskOptions& options,
                                                     bool keepDecompressed = false) {
  std::string full = mode;
  std::optional<std::string> kind =
      fs::exists(path) ? detectCompression(path)
                       : (compression && *compression != "none" ? compression : std::nullopt);
  if (kind) full += ":" + *kind;
  BackupArchiveArgs args;
  args.name = path;
  args.mode = full;
  args.tempdir = options.tempdir;
  args.confDir = options.confDir;
  args.keepDecompressed = keepDecompressed;
  return std::make_unique<VemoBackupArchive>(args);
}

// Copies across file systems under a temporary name beside the target, then renames: the target
// is never half written.
void task_move_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) vemocommon::OSError::raise_from_errno(errno, to.string());
  const fs::path temp = to.parent_path() / ("." + to.filename().string() + ".part");
  fs::remove(temp);
  {
    std::ofstream touch(temp);  // created first so that its mode is set before content arrives
  }
  ::chmod(temp.c_str(), 0600);
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing);
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    fs::remove(temp);
    vemocommon::OSError::raise_from_errno(err, to.string());
  }
  fs::remove(from);
}

}  // namespace

std::optional<std::string> detectCompression(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[3] = {0, 0, 0};
  in.read(reinterpret_cast<char*>(head), 3);
  if (in.gcount() >= 2 && head[0] == 0x1f && head[1] == 0x8b) return "gz";
  if (in.gcount() == 3 && head[0] == 'B' && head[1] == 'Z' && head[2] == 'h') return "bz2";
  return std::nullopt;
}

VemoBackup::VemoBackup(BackupTaskOptions options) : options_(std::move(options)) {}

void VemoBackup::create(const BackupCreateArgs& args) {
  std::vector<std::string> backends = args.backends;
  if (task_holds(backends, "all"))
    backends = {"all"};
  else if (task_holds(backends, "auto"))
    backends = {"auto"};
  const bool auto_ = task_holds(backends, "auto");

  std::optional<std::string> compression = args.compression;
  if (compression && (*compression == "none" || compression->empty())) compression.reset();
  std::error_code ec;
  const bool destination_exists =
      args.destination && fs::exists(fs::symlink_status(*args.destination, ec));

  BackupArchiveArgs archive_args;
  archive_args.tempdir = options_.tempdir;
  archive_args.confDir = options_.confDir;
  if (args.destination && !destination_exists) {
    archive_args.name = *args.destination;
    archive_args.mode = "w" + (compression ? ":" + *compression : std::string());
  } else if (compression) {
    archive_args.mode = "w:" + *compression;
  }

  std::string archive_path;
  bool closed = false;
  try {
    VemoBackupArchive archive(archive_args);
    archive_path = archive.name();
    // Where the archive ends up: the notices name it there, since the file written first (in the
    // temporary directory when the destination exists) is gone once the task is done.
    fs::path target;
    if (!args.destination)
      target = fs::current_path() / fs::path(archive_path).filename();
    else if (fs::is_directory(*args.destination))
      target = fs::path(*args.destination) / fs::path(archive_path).filename();
    else
      target = *args.destination;
    task_log().notice("Creating backup archive %s",
                      args.destination ? target.string() : target.filename().string());
    if (args.mode == "raw") {
      for (const auto& word : backends) {
        if (word == "file" || word == "all" || word == "auto") {
          task_log().debug("Backing up file backend.");
          archive.backupFileBackend(auto_);
        }
        if (word == "mysql" || word == "all" || word == "auto") {
          task_log().debug("Backing up mysql backend.");
          archive.backupMySQLBackend(args.flushLogs, auto_);
        }
        if (word == "dhcp" || word == "all" || word == "auto") {
          task_log().debug("Backing up dhcp configuration.");
          archive.backupDHCPBackend(auto_);
        }
      }
    }
    if (!args.noConfiguration) {
      task_log().debug("Backing up vemo configuration.");
      archive.backupConfiguration();
    }
    archive.close();
    closed = true;
    // The archive just written verifies from what was read back while writing it.
    if (!task_verified(archive, target.string()))
      throw VemoBackupFileError("Backup archive " + archive_path + " did not verify");

    if (fs::absolute(target) != fs::absolute(archive_path)) task_move_file(archive_path, target);
    task_log().notice("Backup complete: archive written to %s", target.string());
  } catch (const std::exception& e) {
    if (closed && !archive_path.empty()) fs::remove(archive_path, ec);
    task_log().debug("%s", std::string(e.what()));
    throw;
  }
}

void VemoBackup::list(const std::vector<std::string>& files) {
  for (const auto& path : files) {
    auto archive = task_open_archive(path, "r", std::nullopt, options_);
    archive->verify();
    std::vector<std::string> kinds;
    if (archive->hasConfiguration()) kinds.push_back("configuration");
    if (archive->hasDHCPBackend()) kinds.push_back("dhcp");
    if (archive->hasFileBackend()) kinds.push_back("file");
    if (archive->hasMySQLBackend()) kinds.push_back("mysql");
    task_log().notice("%s contains: %s", path, task_joined(kinds, ", "));
  }
}

int VemoBackup::verify(const std::vector<std::string>& files) {
  int result = 0;
  for (const auto& path : files) {
    try {
      auto archive = task_open_archive(path, "r", std::nullopt, options_);
      if (!task_verified(*archive, path)) result = 1;
    } catch (const VemoBackupFileError& e) {
      task_log().error("%s", std::string(e.what()));
      result = 1;
    }
  }
  return result;
}

Map VemoBackup::getDifferencesInSysConfig(const Map& archiveSysInfo,
                                          const std::optional<Map>& sysInfo) {
  Map system;
  if (sysInfo) {
    system = *sysInfo;
  } else {
    task_log().debug("Reading system information...");
    system = VemoBackupArchive::getSysInfo();
  }
  Map differences;
  for (const auto& [key, value] : archiveSysInfo) {
    const Value* mine = system.find(key.str());
    if (!mine) {
      task_log().debug("Missing value for %s in system", key.str());
      differences.set(key.str(), value);
      continue;
    }
    const std::string a = vemocommon::utils::trim(mine->text());
    const std::string b = vemocommon::utils::trim(value.text());
    if (a != b) {
      task_log().debug("Found difference (System != Archive) at %s: %s vs. %s", key.str(), a, b);
      differences.set(key.str(), value);
    }
  }
  return differences;
}

bool VemoBackup::askForConfirmation(const Map& archiveSysInfo) {
  std::string first;
  try {
    if (getDifferencesInSysConfig(archiveSysInfo).empty()) return true;
    first = VEMO::UI::translate(
        "WARNING: Your system config is different from the one recorded with this backup.");
  } catch (const vemocommon::VemoError& e) {
    first = VEMO::UI::translate("WARNING: A problem occurred while reading the sysconfig: %s");
    if (const auto at = first.find("%s"); at != std::string::npos) first.replace(at, 2, e.what());
  }
  std::ostream& out = options_.output ? *options_.output : std::cout;
  std::istream& in = options_.input ? *options_.input : std::cin;
  out << first << "\n"
      << VEMO::UI::translate(
             "This means the backup was probably taken for another machine and restoring it "
             "might leave this vemo installation unusable.")
      << "\n"
      << VEMO::UI::translate("Do you wish to continue? [y/N] ");
  out.flush();
  std::string answer;
  if (!std::getline(in, answer)) {
    task_log().error("Error while reading user input: %s", std::string("end of input"));
    return false;
  }
  return answer == "y" || answer == "Y";
}

namespace {

vemocommon::Map task_manager_options(const std::string& confDir) {
  return vemocommon::Map{
      {"dispatchConfigFile", Value(confDir + "/backendManager/dispatch.conf")},
      {"backendConfigDir", Value(confDir + "/backends")},
      {"extensionConfigDir", Value(confDir + "/backendManager/extend.d")},
      {"depotBackend", Value(false)},
      {"dispatchIgnoreModules",
       Value(vemocommon::List{Value("VemoPXEConfd"), Value("DHCPD"), Value("HostControl")})}};
}

// The restored data still names the old config server: cleaned up first, then renamed.
void task_rename_config_server(const std::string& newId, const std::string& confDir) {
  namespace vb = VEMO::Backend;
  task_log().info("Cleanup backend...");
  {
    vb::ManagerArgs args;
    args.options = task_manager_options(confDir);
    vb::BackendManager manager(args);
    _cleanUpMySQLWhenDispatched(confDir + "/backendManager/dispatch.conf",
                                confDir + "/backends/mysql.conf");
    cleanupBackend(&manager);
    manager.backend_exit();
  }
  task_log().notice("Renaming config server to '%s'", newId);
  try {
    vb::ManagerArgs args;
    args.options = task_manager_options(confDir);
    vb::BackendManager manager(args);
    vb::BackendScope scope(manager);
    manager.call("backend_createBase");
    std::string configServer;
    const auto configServers =
        manager.getObjectsOf("host", {}, vemocommon::Map{{"type", Value("VemoConfigserver")}});
    if (!configServers.empty()) {
      configServer = configServers.front()->get("id").text();
    } else {
      const auto depots =
          manager.getObjectsOf("host", {}, vemocommon::Map{{"type", Value("VemoDepotserver")}});
      if (depots.size() == 1) configServer = depots.front()->get("id").text();
    }
    if (configServer.empty()) throw vemocommon::RuntimeError("No config server found in backend");
    // Already carrying the new id: there is nothing to rename, and renaming a host onto itself
    // fails as a name taken.
    if (configServer == newId) return;
    const auto taken = manager.getObjectsOf("host", {}, vemocommon::Map{{"id", Value(newId)}});
    if (!taken.empty()) manager.call("host_deleteObjects", {vb::object_list_node(taken)});
    manager.call("host_renameVemoDepotserver",
                 {vb::Node(Value(configServer)), vb::Node(Value(newId))});
  } catch (const std::exception& e) {
    throw vemocommon::RuntimeError("Failed to rename config server to '" + newId +
                                   "': " + e.what());
  }
}

}  // namespace

void VemoBackup::restore(const BackupRestoreArgs& args) {
  std::optional<std::string> newServerId;
  if (args.new_server_id) newServerId = vemocommon::types::forceHostId(Value(*args.new_server_id));
  if (args.file.empty()) throw vemocommon::ValueError("No backup archive given");
  std::vector<std::string> backends = args.backends;
  if (task_holds(backends, "all")) backends = {"all"};
  const bool auto_ = task_holds(backends, "auto");
  for (auto& b : backends) b = task_lower(b);
  task_log().debug("Backends to restore: %s", task_list_text(backends));
  if (!args.force)
    for (const auto& b : backends)
      if (!task_holds(SUPPORTED_BACKENDS, b))
        throw vemocommon::ValueError("'" + b + "' is not a valid backend.");

  const auto configured = getConfiguredBackends(options_.confDir);
  const std::string path = args.file.front();
  // Decoded once: what the verification reads is what the restore steps read again.
  auto archive = task_open_archive(path, "r", std::nullopt, options_, true);
  task_log().info("Verifying archive %s", path);
  try {
    archive->verify();
  } catch (const VemoBackupFileError& e) {
    task_log().error("%s", std::string(e.what()));
    throw;
  }
  task_log().notice("Archive %s is OK.", path);

  if (!args.force && !askForConfirmation(archive->sysinfo())) return;

  task_log().notice("Restoring data from backup archive %s.", path);
  std::vector<std::pair<std::string, std::function<void()>>> steps;
  if (args.configuration) {
    if (!archive->hasConfiguration() && !args.force)
      throw VemoBackupFileError("Backup file does not contain configuration data.");
    task_log().debug("Adding restore of vemo configuration.");
    steps.emplace_back("configuration", [&] { archive->restoreConfiguration(); });
  }
  if (args.mode == "raw") {
    for (const auto& word : backends) {
      for (const std::string kind : {"file", "mysql", "dhcp"}) {
        if (word != kind && word != "all" && word != "auto") continue;
        const bool has = kind == "file"    ? archive->hasFileBackend()
                         : kind == "mysql" ? archive->hasMySQLBackend()
                                           : archive->hasDHCPBackend();
        if (!has && !args.force) {
          if (auto_) {
            task_log().debug("No backend data for %s - skipping.", kind);
            continue;
          }
          throw VemoBackupFileError("Backup file does not contain " + kind + " backend data.");
        }
        task_log().debug("Adding restore of %s backend.", kind);
        if (kind == "file")
          steps.emplace_back(kind, [&archive, auto_] { archive->restoreFileBackend(auto_); });
        else if (kind == "dhcp")
          steps.emplace_back(kind, [&archive, auto_] { archive->restoreDHCPBackend(auto_); });
        else
          steps.emplace_back(kind, [&archive, auto_] { archive->restoreMySQLBackend(auto_); });
        if (configured && !configured->empty() && !args.configuration && word != "auto" &&
            !configured->count(word))
          task_log().warning("Backend %s is currently not in use!", word);
      }
    }
  }
  if (steps.empty())
    throw vemocommon::RuntimeError(
        "Neither possible backend given nor configuration selected for restore.");
  for (const auto& [what, step] : steps) {
    try {
      step();
    } catch (const VemoBackupBackendNotFound& e) {
      task_log().debug("Restoring with '%s' failed: %s", what, std::string(e.what()));
      if (auto_) break;
      throw;
    } catch (const std::exception& e) {
      task_log().error("Failed to restore data from archive %s: %s. Aborting.", path,
                       std::string(e.what()));
      throw;
    }
  }
  task_log().notice("Restoration complete");
  if (newServerId) task_rename_config_server(*newServerId, options_.confDir);
}

std::optional<std::set<std::string>> getConfiguredBackends(const std::string& confDir) {
  // The names only: the dispatcher reads the rules and every configuration file as ever, but
  // builds no store. A restore of files must not fail because a database it was not asked to
  // touch cannot be reached (or does not exist yet).
  static const VEMO::Backend::BackendModules inert = [] {
    VEMO::Backend::BackendModules modules;
    for (const auto& [name, factory] : VEMO::Backend::backendModules())
      modules.emplace(name, [](const VEMO::Backend::BackendArgs&) {
        return std::make_unique<VEMO::Backend::Backend>();
      });
    return modules;
  }();
  try {
    Map options;
    options.set("dispatchConfigFile", Value(confDir + "/backendManager/dispatch.conf"));
    options.set("backendConfigDir", Value(confDir + "/backends/"));
    VEMO::Backend::DispatcherArgs args;
    args.backend = VEMO::Backend::BackendArgs(options);
    args.modules = &inert;
    VEMO::Backend::BackendDispatcher dispatcher(args);
    std::set<std::string> names;
    for (const auto& name : dispatcher.dispatcher_getBackendNames())
      names.insert(task_lower(name.text()));
    dispatcher.backend_exit();
    return names;
  } catch (const vemocommon::BackendConfigurationError& e) {
    task_log().debug("Unable to read backends: %s", std::string(e.what()));
    return std::nullopt;
  }
}

}  // namespace VEMO::Util::Task
