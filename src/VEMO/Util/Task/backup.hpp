// The server task behind backing up and restoring a server: creates backup archives of the
// configuration and chosen storage backends, lists and verifies them, and restores them, asking
// the operator before restoring an archive taken on a system that differs from this one.
#pragma once

#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Task {

inline const std::vector<std::string> SUPPORTED_BACKENDS = {"auto", "all", "file", "mysql", "dhcp"};

struct BackupCreateArgs {
  std::optional<std::string> destination;
  std::string mode = "raw";
  std::vector<std::string> backends = {"auto"};
  bool noConfiguration = false;
  // "gz", "bz2", or "none"/none for a plain tar archive.
  std::optional<std::string> compression = "bz2";
  bool flushLogs = false;
};

struct BackupRestoreArgs {
  std::vector<std::string> file{};  // the first is restored
  std::string mode = "raw";
  std::vector<std::string> backends{};
  bool configuration = true;
  bool force = false;
  std::optional<std::string> new_server_id{};
};

// Where the task finds the server's files and talks to the operator; the defaults are the
// server's own.
struct BackupTaskOptions {
  std::string confDir = "/etc/vemo";
  std::optional<std::string> tempdir;
  std::istream* input = nullptr;   // none: standard input
  std::ostream* output = nullptr;  // none: standard output
};

class VemoBackup {
 public:
  explicit VemoBackup(BackupTaskOptions options = {});

  void create(const BackupCreateArgs& args = {});
  void list(const std::vector<std::string>& files);
  // 0 when every archive verified, else 1.
  int verify(const std::vector<std::string>& files);
  void restore(const BackupRestoreArgs& args);

  static vemocommon::Map getDifferencesInSysConfig(
      const vemocommon::Map& archiveSysInfo,
      const std::optional<vemocommon::Map>& sysInfo = std::nullopt);

 private:
  bool askForConfirmation(const vemocommon::Map& archiveSysInfo);
  BackupTaskOptions options_;
};

// The lower-case names of the backends the dispatch rules use, or none when they cannot be read.
std::optional<std::set<std::string>> getConfiguredBackends(
    const std::string& confDir = "/etc/vemo");

// "gz" or "bz2" by the file's content, else none.
std::optional<std::string> detectCompression(const std::string& path);

}  // namespace VEMO::Util::Task
