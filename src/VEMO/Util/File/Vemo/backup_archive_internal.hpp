// What the pieces of the backup archive share (opening, writing, restoring, the MySQL dumps): the
// archive's private state and the helpers more than one of them uses; not part of the library's
// interface.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "VEMO/Util/File/Vemo/backup_archive.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/package/archive_reader.hpp"
#include "vemocommon/package/archive_writer.hpp"
#include "vemocommon/package/tar_stream_follower.hpp"
#include "vemocommon/utils/unique_fd.hpp"

// OpenSSL's digest context, whose header stays with the code that uses it.
struct evp_md_ctx_st;

namespace VEMO::Util::File::Vemo {

namespace fs = std::filesystem;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::VemoBackupBackendNotFound;
using vemocommon::VemoBackupFileError;
using vemocommon::VemoBackupFileNotFound;
using vemocommon::package::TarMemberInfo;
using vemocommon::package::TarMemberReader;
using vemocommon::utils::UniqueFd;

namespace backup_detail {

inline auto& backup_log() { return vemocommon::logging::get_logger("vemo.general"); }

// Control members are small texts; anything larger is not an archive of ours.
constexpr std::size_t MAX_CONTROL_SIZE = 64u << 20;
constexpr std::size_t BUFFER_SIZE = 1u << 20;

class BackupSha1 {
 public:
  BackupSha1();
  void update(const char* data, std::size_t n);
  std::string hex();

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx_;
};

unsigned bk_bzip2_threads();

std::string bk_trim(const std::string& s);
std::string bk_lower(std::string s);
const Value* bk_find_option(const Map& config, const std::string& name);
std::string bk_required_option(const BackupBackend& backend, const std::string& option);
std::string bk_random_suffix();

bool bk_takes_part(const BackupBackend& b, bool auto_);
void bk_warn_not_in_use(const BackupBackend& b);

struct BackupReadSum {
  std::string member;
  int64_t size = 0;
  std::string sum;
};

// `Reader`: a TarMemberReader, or the follower's reader of the member being written.
template <typename Reader>
BackupReadSum bk_content_sum(Reader& reader, const TarMemberInfo& m) {
  BackupReadSum out{m.name, 0, {}};
  BackupSha1 sha;
  std::vector<char> buf(BUFFER_SIZE);
  while (std::size_t n = reader.read(buf.data(), buf.size())) {
    sha.update(buf.data(), n);
    out.size += static_cast<int64_t>(n);
  }
  out.sum = sha.hex();
  return out;
}

template <typename Reader>
std::string bk_read_member_text(Reader& reader, const TarMemberInfo& m) {
  if (m.size < 0 || static_cast<std::size_t>(m.size) > MAX_CONTROL_SIZE)
    throw VemoBackupFileError("Backup Archive is not valid: " + m.name + " is too large");
  std::string text(static_cast<std::size_t>(m.size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const std::size_t n = reader.read(text.data() + got, text.size() - got);
    if (n == 0) break;
    got += n;
  }
  text.resize(got);
  return text;
}

// libarchive's reports of a damaged stream become the archive's own error.
template <typename F>
auto bk_archive_step(F&& f) {
  try {
    return f();
  } catch (const vemocommon::VemoError&) {
    throw;
  } catch (const vemocommon::RuntimeError& e) {
    throw VemoBackupFileError("Backup Archive is not valid: " + std::string(e.what()));
  }
}

void bk_parse_checksums(const std::string& text, std::map<std::string, std::string>& checksums,
                        std::vector<std::pair<std::string, std::string>>* files);

// Reads each member of the tar stream being written as verify reads a stored archive.
std::unique_ptr<vemocommon::package::TarStreamFollower> bk_follow_written(
    VemoBackupArchive::Impl* impl);

// A single configured file (host key file, dhcpd.conf) from a regular file member.
void bk_restore_single_file(TarMemberReader& reader, const TarMemberInfo& m, const fs::path& dest,
                            const std::map<std::string, std::string>& sums,
                            bool private_file = false);

}  // namespace backup_detail

struct VemoBackupArchive::Impl {
  std::string confDir;
  std::string compression;  // "", "gz" or "bz2"
  // Write mode.
  std::unique_ptr<vemocommon::package::ProgressTarFile> tar;
  std::string temp_path;
  dev_t archive_dev = 0;
  ino_t archive_ino = 0;
  // Read mode.
  std::vector<std::string> members;
  std::map<std::string, std::string> checksums;
  bool closed = false;
  std::optional<std::vector<BackupBackend>> backends;
  // Checksums of the content files as read at opening, in archive order.
  std::vector<backup_detail::BackupReadSum> read_sums;
  // Directories on the way down while storing a tree, to stop at a link loop.
  std::set<std::pair<dev_t, ino_t>> descending;
  // The plain tar as decoded at opening (keepDecompressed), in a file without a name.
  UniqueFd plain;
  uint64_t plain_size = 0;
  // Write mode: the members read back from the tar stream as it is written (read_sums and the
  // control members as stored), so that verify needs no second pass over the archive.
  std::unique_ptr<vemocommon::package::TarStreamFollower> follower;
  std::optional<std::string> written_sums;
  bool written_info = false;
  std::string written_error;

  // The writer hands its last bytes to the follower, which hands its findings to the members
  // above: the two go first, in this order.
  ~Impl() {
    tar.reset();
    follower.reset();
  }

  vemocommon::package::TarReadOptions read_options() {
    vemocommon::package::TarReadOptions o;
    o.bzip2_threads = backup_detail::bk_bzip2_threads();
    // Readers follow one another, so they can share the offset of one open file.
    if (plain.get() >= 0 && ::lseek(plain.get(), 0, SEEK_SET) == 0)
      o.fd = ::fcntl(plain.get(), F_DUPFD_CLOEXEC, 0);
    return o;
  }

  std::string backendDir() const { return confDir + "/backends"; }
  std::string dispatchConf() const { return confDir + "/backendManager/dispatch.conf"; }
};

}  // namespace VEMO::Util::File::Vemo
