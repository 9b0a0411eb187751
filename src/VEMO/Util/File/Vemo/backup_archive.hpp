// A server backup: one tar archive (plain, gzip or bzip2) holding /etc/vemo and the data of the
// configured storage backends, with a SHA-1 checksum of every stored file and a record of the
// system it was taken on. Archives are written 0600 under a temporary name and appear under
// their own name only when complete; restores write member by member, confined to their base.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::Util::File::Vemo {

// One backend configuration file of this host.
struct BackupBackend {
  std::string name;  // lower case
  vemocommon::Map config;
  std::string module;
  bool dispatch = false;  // the dispatch rules use it
};

struct BackupArchiveArgs {
  std::optional<std::string> name;
  // "r" or "w", optionally followed by ":gz" or ":bz2".
  std::optional<std::string> mode;
  // Where temporary files and generated archive names go; none: the system's.
  std::optional<std::string> tempdir;
  // The configuration directory (its backends and dispatch rules below it).
  std::string confDir = "/etc/vemo";
  // The system information to record; none: the running system's.
  std::optional<vemocommon::Map> sysinfo;
  // Reading: the plain tar of a bzip2 archive, decoded once while the archive is checked at
  // opening, is kept in an unnamed 0600 file in `tempdir` for the restores to read instead of
  // decoding it again (they decode again when it cannot be kept, e.g. for want of space).
  bool keepDecompressed = false;
};

class VemoBackupArchive {
 public:
  static constexpr const char* CONTENT_DIR = "CONTENT";
  static constexpr const char* CONTROL_DIR = "CONTROL";
  static constexpr const char* CONF_DIR = "/etc/vemo";
  static constexpr const char* BACKEND_CONF_DIR = "/etc/vemo/backends";
  static constexpr const char* DISPATCH_CONF = "/etc/vemo/backendManager/dispatch.conf";

  explicit VemoBackupArchive(const BackupArchiveArgs& args);
  // An archive still open for writing is discarded: only a closed archive appears.
  ~VemoBackupArchive();
  VemoBackupArchive(const VemoBackupArchive&) = delete;
  VemoBackupArchive& operator=(const VemoBackupArchive&) = delete;

  static vemocommon::Map getSysInfo();

  const std::string& name() const { return name_; }
  const std::string& mode() const { return mode_; }
  const std::string& tempdir() const { return tempdir_; }
  const vemocommon::Map& sysinfo() const { return sysinfo_; }
  // Member name and checksum, in insertion order.
  const std::vector<std::pair<std::string, std::string>>& files() const { return files_; }
  // Fills the list on first use when opening could not.
  const std::vector<BackupBackend>& backends();

  bool verify();
  void close();
  bool closed() const;

  void backupConfiguration();
  bool hasConfiguration();
  void restoreConfiguration();

  void backupFileBackend(bool auto_ = false);
  void restoreFileBackend(bool auto_ = false);
  bool hasFileBackend(const std::optional<std::string>& name = std::nullopt);

  void backupDHCPBackend(bool auto_ = false);
  void restoreDHCPBackend(bool auto_ = false);
  bool hasDHCPBackend(const std::optional<std::string>& name = std::nullopt);

  // Dumps through mysqldump (client defaults file, --lock-tables --add-drop-table); a dump whose
  // standard error repeats one line ten times is given up.
  void backupMySQLBackend(bool flushLogs = false, bool auto_ = false);
  // Drops and creates each backend's database, then imports its dump through mysql.
  void restoreMySQLBackend(bool auto_ = false);
  bool hasMySQLBackend(const std::optional<std::string>& name = std::nullopt);

  // Stores a file made by a backup step (a dump) as `member`, read once.
  void storeFile(const std::string& source, const std::string& member);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string name_;
  std::string mode_;
  std::string tempdir_;
  vemocommon::Map sysinfo_;
  std::vector<std::pair<std::string, std::string>> files_;
};

}  // namespace VEMO::Util::File::Vemo
