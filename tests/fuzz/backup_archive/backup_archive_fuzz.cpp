// libFuzzer target of server backup archives: arbitrary bytes opened as a backup archive,
// verified, and restored as configuration and file backend into a scratch server. Beyond what
// the sanitizers find, it stops on a broken promise: a bad archive is the archive's own error,
// and whatever a restore writes stays below the configuration directory and the backend's tree,
// with no staging or temporary file left beside them.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "VEMO/Util/File/Vemo/backup_archive.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using vemo_fuzz::require;
namespace fs = std::filesystem;

namespace {

void backup_fuzz_write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A server of its own below the scratch directory: etc with one dispatched file backend whose
// tree is data.
fs::path backup_fuzz_server(const fs::path& root) {
  const fs::path box = root / "box";
  fs::remove_all(box);
  fs::create_directories(box / "etc" / "backends");
  fs::create_directories(box / "etc" / "backendManager");
  fs::create_directories(box / "data");
  backup_fuzz_write(box / "etc" / "backends" / "file.conf",
                    "module = 'File'\nconfig = {\"baseDir\": \"" + (box / "data").string() +
                        "\", \"hostKeyFile\": \"" + (box / "keys" / "pckeys").string() + "\"}\n");
  backup_fuzz_write(box / "etc" / "backendManager" / "dispatch.conf", ".* : file\n");
  return box;
}

}  // namespace

VEMO_FUZZ_TARGET(backup_archive) {
  static vemo_fuzz::ScratchDir scratch;
  const fs::path box = backup_fuzz_server(scratch.path());
  const fs::path archive = scratch.path() / "archive.tar";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  VEMO::Util::File::Vemo::BackupArchiveArgs args;
  args.name = archive.string();
  args.mode = "r";
  args.confDir = (box / "etc").string();
  args.tempdir = scratch.path().string();
  try {
    VEMO::Util::File::Vemo::VemoBackupArchive backup(args);
    try {
      backup.verify();
    } catch (const vemocommon::VemoBackupFileError&) {
      // a damaged archive still restores nothing that fails its checksum
    }
    try {
      backup.restoreConfiguration();
    } catch (const vemocommon::VemoBackupFileError&) {
    }
    try {
      backup.restoreFileBackend();
    } catch (const vemocommon::VemoBackupFileError&) {
    }
  } catch (const vemocommon::VemoBackupFileError&) {
    // refused at opening: no control members, or no tar stream at all
  }
  // Beside the archive only the server; in the server only its three places.
  for (const auto& entry : fs::directory_iterator(scratch.path()))
    require(entry.path() == archive || entry.path() == box);
  const std::set<std::string> places = {"etc", "data", "keys"};
  for (const auto& entry : fs::directory_iterator(box))
    require(places.count(entry.path().filename().string()) > 0);
  for (const auto& entry : fs::recursive_directory_iterator(box)) {
    struct stat st {};
    require(::lstat(entry.path().c_str(), &st) == 0);
    require(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
    require((st.st_mode & 06000) == 0 || S_ISDIR(st.st_mode));
    require(entry.path().filename().string().find(".restore-") == std::string::npos);
  }
  return 0;
}
