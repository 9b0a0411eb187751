// Reading archives in process: tar streams through libarchive, each member judged by the member
// guard before it is written below the destination. Logs under "vemocommon.package".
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

// Outside extractions wait this long for the tools once their input is closed.
inline constexpr double EXTRACT_TIMEOUT = 7200.0;

// How an archive is extracted, in process or through the outside tools.
struct ExtractOptions {
  std::optional<std::string> file_pattern = std::nullopt;
  std::shared_ptr<ArchiveProgressListener> progress_listener = nullptr;
  // How long the outside tools may take once their input is closed.
  double timeout = EXTRACT_TIMEOUT;
  // Members keep setuid, setgid and sticky (as the depot does when it runs as root); by default
  // they lose them.
  bool keep_modes = false;
};

void extract_archive_internal(const path& archive, const path& destination,
                              const ExtractOptions& options = {});

class Bzip2StreamReader;

struct TarReadOptions {
  // > 0: a bzip2 archive is decoded by this many threads, in pieces where its streams start (see
  // bzip2_streams.hpp).
  unsigned bzip2_threads = 0;
  // Sees the plain tar stream as it is decoded (with bzip2_threads only), so that a caller can
  // keep it and read it again without decoding again.
  std::function<void(const char* data, std::size_t size)> decoded_sink;
  // An open descriptor of the archive, taken over; the path then only names it in messages.
  int fd = -1;
};

// An open tar archive read as a stream (compression detected from the content), with the
// compressed bytes counted for progress.
class TarReader {
 public:
  explicit TarReader(const path& archive, ArchiveProgress* progress = nullptr,
                     const TarReadOptions& options = {});
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;
  ::archive* handle() const { return archive_; }
  const std::filesystem::path& file() const { return file_; }
  // Decodes the rest of a bzip2 archive into the decoded sink (what follows the end of the tar,
  // which libarchive need not read); false when there is no such sink.
  bool drain_decoded();

 private:
  std::filesystem::path file_;
  ::archive* archive_ = nullptr;
  std::unique_ptr<ProgressFileWrapper> input_;
  std::vector<char> buffer_;
  std::unique_ptr<Bzip2StreamReader> bzip2_;
  std::function<void(const char*, std::size_t)> decoded_sink_;
  static long read_callback(::archive*, void* self, const void** buffer);
};

// One member of a tar stream as recorded.
struct TarMemberInfo {
  enum class Type { File, Directory, Symlink, Hardlink, Other };
  std::string name;
  Type type = Type::Other;
  unsigned mode = 0;  // permission bits
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;
  std::string gname;
  int64_t mtime = 0;
  int64_t size = 0;
  std::string link;  // the target of a link
};

// The members of a tar archive one after another (compression detected from the content); a
// member's content is read, if at all, before the next member is asked for.
class TarMemberReader {
 public:
  explicit TarMemberReader(const path& archive, const TarReadOptions& options = {});
  // False at the end; RuntimeError for a damaged stream.
  bool next(TarMemberInfo& member);
  // Content of the current member; 0 at its end. RuntimeError for a damaged stream.
  std::size_t read(char* buffer, std::size_t size);
  bool drain_decoded() { return reader_.drain_decoded(); }

 private:
  TarReader reader_;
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

}  // namespace vemocommon::package
