// Writing tar archives: choosing the files below a folder, and creating the archive in process
// (libarchive, zstd) or through GNU tar and a compressor, every member owned by nobody/nogroup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// How a ProgressTarFile writes its file and its members.
struct TarFileOptions {
  // The archive file's permission bits (before the umask) and whether it must not exist yet.
  unsigned file_mode = 0666;
  bool exclusive = false;
  // Members carry the owner and group (ids and names) of the file system instead of
  // nobody/nogroup.
  bool owners_from_disk = false;
  // bzip2 only: 0 writes one stream through libarchive; n > 0 writes independent streams of
  // whole blocks, n compressed at once (any bzip2 reader takes them, and they decode in
  // parallel again).
  unsigned bzip2_threads = 0;
  // Directory members stored without the trailing "/" libarchive gives them (the backup format's
  // member names); the archive is then compressed in process for every kind.
  bool bare_directory_names = false;
  // Sees the tar stream as it goes to compression (after the directory names are rewritten),
  // so that what the archive holds can be read while it is written.
  std::function<void(const char* data, std::size_t size)> tar_stream = nullptr;
  // What is written is proven to be the tar stream: compressed bzip2 and gzip output is decoded
  // again as it is made and compared with its input, and at close the file is read back and
  // compared with the bytes written to it. close() fails when either differs.
  bool check_written = false;
};

// A member written from memory.
struct TarMemberAttributes {
  unsigned mode = 0644;
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;
  std::string gname;
  int64_t mtime = 0;
};

// Sees a member's content as it is written (a digest computed while streaming).
using TarContentSink = std::function<void(const char* data, std::size_t size)>;

// A pax tar writer (owners nobody/nogroup 65534) whose members' content is counted for progress.
class ProgressTarFile {
 public:
  // `compression`: "gz"/"gzip", "bz2"/"bzip2", "zstd", or nullopt/empty for a plain tar.
  ProgressTarFile(const path& archive, const std::optional<std::string>& compression,
                  ArchiveProgress* progress = nullptr, const TarFileOptions& options = {});
  ~ProgressTarFile();
  ProgressTarFile(const ProgressTarFile&) = delete;
  ProgressTarFile& operator=(const ProgressTarFile&) = delete;
  // Adds `file` as `name`; a directory brings everything below it along.
  void add(const path& file, const std::string& name, bool dereference = false);
  // One member for `file` as it is (a directory without its entries, a link as a link, no
  // hard-link sharing), the name kept as given; a regular file's content is also handed to
  // `sink`, so that it is read once.
  void add_one(const path& file, const std::string& name, const TarContentSink& sink = {});
  // A regular member holding `content`.
  void add_bytes(const std::string& name, std::string_view content,
                 const TarMemberAttributes& attributes);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemocommon::package
