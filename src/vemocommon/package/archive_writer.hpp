// Writing tar archives: choosing the files below a folder, and creating the archive in process
// (libarchive, zstd) or through GNU tar and a compressor, every member owned by nobody/nogroup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/package/archive_progress.hpp"

namespace vemocommon::package {

using std::filesystem::path;

// The outside tool; the archive file follows.
inline const std::vector<std::string> TAR_CREATE_COMMAND = {
    "tar", "--owner=nobody", "--group=nogroup", "--create", "--file"};

// One entry to put into an archive.
struct ArchiveFile {
  // `path` is made absolute; `archive_path` gets a leading "/" when it has none.
  ArchiveFile(const std::filesystem::path& file, int64_t size, std::string archive_path);
  std::filesystem::path path;
  int64_t size;
  std::string archive_path;
  // The member name: the archive path without its leading "/".
  std::string member_name() const { return archive_path.substr(1); }
  std::string repr() const;
};

struct ArchiveFilesOptions {
  bool follow_symlinks = false;
  // nullopt: the defaults; an empty list: no exclusion of that kind.
  std::optional<std::vector<std::string>> exclude_dirs = std::nullopt;
  std::optional<std::vector<std::string>> exclude_files = std::nullopt;
};
inline const std::vector<std::string> DEFAULT_EXCLUDE_DIRS = {"/.svn", "/.git"};
inline const std::vector<std::string> DEFAULT_EXCLUDE_FILES = {"*~", "[Tt]humbs.db",
                                                               ".[Dd][Ss]_[Ss]tore"};

// The entries below `base` in walk order (top down, each directory in the file system's order).
std::vector<ArchiveFile> get_archive_files(const path& base,
                                           const ArchiveFilesOptions& options = {});

struct CreateOptions {
  std::optional<std::string> compression = std::nullopt;
  bool dereference = false;
  std::shared_ptr<ArchiveProgressListener> progress_listener = nullptr;
};

void create_archive_external(const path& archive, const std::vector<ArchiveFile>& files,
                             const CreateOptions& options = {});
void create_archive_internal(const path& archive, const std::vector<ArchiveFile>& files,
                             const CreateOptions& options = {});

// A pax tar writer (owners nobody/nogroup 65534) whose members' content is counted for progress.
class ProgressTarFile {
 public:
  // `compression`: "gz"/"gzip", "bz2"/"bzip2", "zstd", or nullopt/empty for a plain tar.
  ProgressTarFile(const path& archive, const std::optional<std::string>& compression,
                  ArchiveProgress* progress = nullptr);
  ~ProgressTarFile();
  ProgressTarFile(const ProgressTarFile&) = delete;
  ProgressTarFile& operator=(const ProgressTarFile&) = delete;
  // Adds `file` as `name`; a directory brings everything below it along.
  void add(const path& file, const std::string& name, bool dereference = false);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemocommon::package
