// Archives of product packages: telling their kind, extracting tar and cpio archives (in
// process or through outside tools) and creating tar archives, every member owned by
// nobody/nogroup. Logs under "vemocommon.package".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/package/archive_progress.hpp"

struct archive;

namespace vemocommon::package {

using std::filesystem::path;

// Outside tools; the file pattern, when given, is appended to the extracting tools.
inline const std::vector<std::string> CPIO_EXTRACT_COMMAND = {"cpio",
                                                              "--unconditional",
                                                              "--extract",
                                                              "--make-directories",
                                                              "--quiet",
                                                              "--no-preserve-owner",
                                                              "--no-absolute-filenames"};
inline const std::vector<std::string> TAR_EXTRACT_COMMAND = {
    "tar", "--wildcards", "--no-same-owner", "--extract", "--file", "-"};
inline const std::vector<std::string> TAR_CREATE_COMMAND = {
    "tar", "--owner=nobody", "--group=nogroup", "--create", "--file"};

// Outside extractions wait this long for the tools once their input is closed.
inline constexpr double EXTRACT_TIMEOUT = 7200.0;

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

// Whether gzip work goes through pigz; decided on the first call for the life of the process.
bool use_pigz();

// "zstd", "gz", "bzip2", "cpio" or "tar" from the first bytes; TypeError otherwise.
std::string get_file_type(const path& file);

std::vector<std::string> extract_command(const path& archive,
                                         const std::optional<std::string>& file_pattern = {});
std::vector<std::string> decompress_command(const path& archive);

struct CompressCommand {
  std::vector<std::string> args;
  // The archive is the tool's standard output (else the tool writes the file itself and its
  // error output is discarded).
  bool archive_is_stdout = true;
};
CompressCommand compress_command(const path& archive, const std::string& compression);

struct ExtractOptions {
  std::optional<std::string> file_pattern = std::nullopt;
  std::shared_ptr<ArchiveProgressListener> progress_listener = nullptr;
  // How long the outside tools may take once their input is closed.
  double timeout = EXTRACT_TIMEOUT;
  // Members keep setuid, setgid and sticky (as the depot does when it runs as root); by default
  // they lose them.
  bool keep_modes = false;
};

void extract_archive(const path& archive, const path& destination,
                     const ExtractOptions& options = {});
void extract_archive_external(const path& archive, const path& destination,
                              const ExtractOptions& options = {});
void extract_archive_internal(const path& archive, const path& destination,
                              const ExtractOptions& options = {});

// An open tar archive read as a stream (compression detected from the content), with the
// compressed bytes counted for progress.
class TarReader {
 public:
  explicit TarReader(const path& archive, ArchiveProgress* progress = nullptr);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;
  ::archive* handle() const { return archive_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  ::archive* archive_ = nullptr;
  std::unique_ptr<ProgressFileWrapper> input_;
  std::vector<char> buffer_;
  static long read_callback(::archive*, void* self, const void** buffer);
};

void untar(TarReader& reader, const path& destination,
           const std::optional<std::string>& file_pattern = {}, bool keep_modes = false);

class MemberGuard;
struct MemberExtraction {
  std::optional<std::string> file_pattern = std::nullopt;
  // Run as root, members keep the owners the archive names.
  bool restore_owner = true;
  // Members keep setuid, setgid and sticky; by default they lose them.
  bool keep_modes = false;
};
// Writes the members of an open archive reader (any format libarchive reads) below
// `destination`, each passed by the guard first; returns how many were written. Only regular
// files, directories and links are written, and never through a link already on disk.
std::size_t extract_members(::archive* reader, const path& destination,
                            const std::string& archive_name, MemberGuard& member_guard,
                            const MemberExtraction& options = {});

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

void create_archive(const path& archive, const std::vector<ArchiveFile>& files,
                    const CreateOptions& options = {});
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

// Pieces with their own rules, exposed for tests.
namespace detail {
// The pathlib suffixes of the file name (".site", ".tar", ".zstd").
std::vector<std::string> suffixes(const path& file);
// Whether a pigz version text (standard error then standard output) allows pigz.
bool pigz_version_usable(const std::string& version_output);
// The version in zstd's --version text ("0" when none) and whether it knows --rsyncable.
std::string zstd_version(const std::string& version_output);
bool zstd_supports_rsyncable(const std::string& version);
// Bytes tar reported in its last checkpoint line ("|n|" = n records of 20 x 512 bytes).
std::optional<int64_t> checkpoint_bytes(const std::string& stderr_so_far);
// Shell-style match from the right end of a POSIX path.
bool path_matches(const std::string& posix_path, const std::string& pattern);
// Decides use_pigz without caching (the configuration key, then the pigz probe).
bool decide_use_pigz();
}  // namespace detail

}  // namespace vemocommon::package
