#include "VEMO/Util/File/Vemo/backup_archive.hpp"

#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "VEMO/System/Posix/distribution.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/Util/File/Vemo/mysql_defaults_file.hpp"
#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/version.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/package/archive_reader.hpp"
#include "vemocommon/package/archive_writer.hpp"
#include "vemocommon/package/bzip2_streams.hpp"
#include "vemocommon/package/member_guard.hpp"
#include "vemocommon/package/tar_stream_follower.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/backend_config.hpp"
#include "vemocommon/utils/hashing.hpp"
#include "vemocommon/utils/open_beneath.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::Util::File::Vemo {

namespace fs = std::filesystem;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::VemoBackupBackendNotFound;
using vemocommon::VemoBackupFileError;
using vemocommon::VemoBackupFileNotFound;
using vemocommon::package::MemberGuard;
using vemocommon::package::TarMemberInfo;
using vemocommon::package::TarMemberReader;
using vemocommon::utils::UniqueFd;

namespace {

auto& backup_log() { return vemocommon::logging::get_logger("vemo.general"); }

// Control members are small texts; anything larger is not an archive of ours.
constexpr std::size_t MAX_CONTROL_SIZE = 64u << 20;
constexpr std::size_t BUFFER_SIZE = 1u << 20;

class BackupSha1 {
 public:
  BackupSha1() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1)
      throw vemocommon::RuntimeError("SHA-1 digest failed");
  }
  void update(const char* data, std::size_t n) {
    if (n && EVP_DigestUpdate(ctx_.get(), data, n) != 1)
      throw vemocommon::RuntimeError("SHA-1 digest failed");
  }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1)
      throw vemocommon::RuntimeError("SHA-1 digest failed");
    return vemocommon::utils::hex_text(out, len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string bk_sha1_of_path(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, file.string());
  BackupSha1 sha;
  std::vector<char> buf(BUFFER_SIZE);
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) vemocommon::OSError::raise_from_errno(errno, file.string());
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
  }
  return sha.hex();
}

// bzip2 archives are written and read by every CPU we may use, up to eight (each one holds some
// ten MiB of blocks in flight), through our own decoder even on one CPU: it hands the decoded
// tar on (see keepDecompressed).
constexpr unsigned MAX_BZIP2_THREADS = 8;
unsigned bk_bzip2_threads() {
  return std::min(vemocommon::system::usable_cpus(), MAX_BZIP2_THREADS);
}

// A file nobody else can open, gone with its last descriptor on every way out: unnamed where the
// file system allows it, else unlinked as soon as it is made. Invalid when neither works.
UniqueFd bk_private_temp(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.get() >= 0) return fd;
  std::string name = (fs::path(dir) / ".vemo-backup-XXXXXX").string();
  fd = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() >= 0)
    ::unlink(name.c_str());
  else
    backup_log().debug("No temporary file in %s: %s", dir, std::strerror(errno));
  return fd;
}

// The decoded copy gives way before it takes the temporary file system's last space: what an
// archive decodes to is the archive's to say, and the restores can decode again.
constexpr uint64_t COPY_SPACE_STEP = 64u << 20;
constexpr uint64_t COPY_SPACE_KEPT = 1u << 30;

bool bk_room_for_copy(int fd, uint64_t more) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return false;
  const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  return free_bytes > more + std::max(COPY_SPACE_KEPT, total / 20);
}

bool bk_write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t w = ::write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    data += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string bk_trim(const std::string& s) { return vemocommon::utils::trim(s); }

std::string bk_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Option names of the data backends are compared lower-cased and without "_".
std::string bk_option_key(const std::string& s) {
  std::string out;
  for (char c : bk_lower(s))
    if (c != '_') out += c;
  return out;
}

const Value* bk_find_option(const Map& config, const std::string& name) {
  if (const Value* v = config.find(name)) return v;
  const std::string key = bk_option_key(name);
  for (const auto& [k, v] : config)
    if (bk_option_key(k.str()) == key) return &v;
  return nullptr;
}

std::string bk_required_option(const BackupBackend& backend, const std::string& option) {
  const Value* v = bk_find_option(backend.config, option);
  if (!v || v->is_null() || v->text().empty())
    throw VemoBackupFileError("Backend " + backend.name + " lacks the option '" + option + "'");
  return v->text();
}

// "Member names by whole path components": the prefix of a backend named file does not take
// the members of file2. Directory names may come with a trailing "/".
std::optional<std::string> bk_below_prefix(const std::string& member, const std::string& prefix) {
  std::string name = member;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name == prefix) return std::string();
  if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
      name[prefix.size()] == '/')
    return name.substr(prefix.size() + 1);
  return std::nullopt;
}

std::string bk_tuple_text(const std::vector<int64_t>& parts) {
  std::string out = "(";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(parts[i]);
  }
  if (parts.size() == 1) out += ",";
  return out + ")";
}

std::string bk_random_suffix() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static const char* chars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s += chars[rng() % 36];
  return s;
}

std::optional<uid_t> bk_user_id(const std::string& name) {
  if (name.empty()) return std::nullopt;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->pw_uid;
}

std::optional<gid_t> bk_group_id(const std::string& name) {
  if (name.empty()) return std::nullopt;
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->gr_gid;
}

// Owner and group by the member's names; mode as recorded (without setuid, setgid, sticky on
// files: a restored file never runs as someone else).
void bk_apply_owner_and_mode(int fd, const TarMemberInfo& m, const std::string& where,
                             bool directory) {
  std::string problem;
  const auto uid = bk_user_id(m.uname);
  const auto gid = bk_group_id(m.gname);
  if ((m.uname.size() && !uid) || (m.gname.size() && !gid))
    problem = "unknown owner '" + m.uname + "' or group '" + m.gname + "'";
  else if (::fchown(fd, uid ? *uid : static_cast<uid_t>(-1), gid ? *gid : static_cast<gid_t>(-1)) !=
           0)
    problem = std::strerror(errno);
  const unsigned mode = directory ? (m.mode & 07777) : (m.mode & 0777);
  if (::fchmod(fd, mode) != 0) problem = std::strerror(errno);
  if (!problem.empty())
    backup_log().warning("Failed to restore file permissions on %s: %s", where, problem);
}

// Writes members below one base directory, resolved by the kernel beneath it: no "..",
// absolute name or link (of the archive or already on disk) leads out.
class BackupConfinedWriter {
 public:
  BackupConfinedWriter(const fs::path& base, std::string real_base)
      : base_(base), real_base_(std::move(real_base)), guard_(true) {
    base_fd_ = UniqueFd(::open(base.c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC));
    if (base_fd_.get() < 0) vemocommon::OSError::raise_from_errno(errno, base.string());
  }

  // Relative name after the guard, or none (skipped with a warning).
  std::optional<std::string> admit(const TarMemberInfo& m, const std::string& relative,
                                   const std::string& member) {
    unsigned type = 0;
    switch (m.type) {
      case TarMemberInfo::Type::File:
        type = S_IFREG;
        break;
      case TarMemberInfo::Type::Directory:
        type = S_IFDIR;
        break;
      case TarMemberInfo::Type::Symlink:
        type = S_IFLNK;
        break;
      default:
        backup_log().warning(
            "Skipping member %s: only files, directories and symbolic links "
            "are restored",
            member);
        return std::nullopt;
    }
    std::string target = m.link;
    // An absolute link into the base itself stays inside once restored.
    if (!target.empty() && target.front() == '/' && !real_base_.empty() &&
        target.compare(0, real_base_.size() + 1, real_base_ + "/") == 0) {
      const std::string rel = MemberGuard::normalize(relative);
      const auto depth = std::count(rel.begin(), rel.end(), '/');
      std::string up;
      for (long i = 0; i < depth; ++i) up += "../";
      target = up + target.substr(real_base_.size() + 1);
    }
    auto guarded = MemberGuard::describe(relative, type, target);
    try {
      if (guarded.kind == MemberGuard::Kind::Symlink) {
        MemberGuard probe = guard_;
        probe.add_symlink(guarded);
        const std::string rel = probe.check(guarded);
        guard_ = std::move(probe);
        return rel;
      }
      return guard_.check(guarded);
    } catch (const vemocommon::RuntimeError& e) {
      backup_log().warning("Skipping member %s: it would be restored outside of %s (%s)", member,
                           real_base_, e.what());
      return std::nullopt;
    }
  }

  // The directory holding `relative`, opened beneath the base; -1 when it is missing or out.
  UniqueFd parent_of(const std::string& relative, std::string& leaf) {
    const auto slash = relative.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : relative.substr(0, slash);
    leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    return vemocommon::utils::open_beneath(base_fd_.get(), parent, {.flags = O_DIRECTORY | O_PATH});
  }

  void directory(const TarMemberInfo& m, const std::string& relative, const std::string& where) {
    if (relative.empty()) {
      UniqueFd fd(::open(base_.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
      if (fd.get() >= 0 && fresh_base_) bk_apply_owner_and_mode(fd.get(), m, where, true);
      return;
    }
    std::string leaf;
    UniqueFd parent = parent_of(relative, leaf);
    if (parent.get() < 0) return skipped(relative, where);
    if (::mkdirat(parent.get(), leaf.c_str(), 0700) == 0) {
      UniqueFd fd(
          ::openat(parent.get(), leaf.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() >= 0) bk_apply_owner_and_mode(fd.get(), m, where, true);
      return;
    }
    if (errno != EEXIST) vemocommon::OSError::raise_from_errno(errno, where);
  }

  void symlink(const TarMemberInfo& m, const std::string& relative, const std::string& where) {
    std::string leaf;
    UniqueFd parent = parent_of(relative, leaf);
    if (parent.get() < 0 || leaf.empty()) return skipped(relative, where);
    struct stat st {};
    if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) {
        backup_log().warning("Skipping member %s: a directory is in its place", where);
        return;
      }
      ::unlinkat(parent.get(), leaf.c_str(), 0);
    }
    if (::symlinkat(m.link.c_str(), parent.get(), leaf.c_str()) != 0)
      vemocommon::OSError::raise_from_errno(errno, where);
  }

  // Streams the member into a new file beside its destination, compares its checksum and only
  // then puts it in place: a destination is never half written or written with bad content.
  void file(TarMemberReader& reader, const TarMemberInfo& m, const std::string& relative,
            const std::string& where, const std::optional<std::string>& expected) {
    std::string leaf;
    UniqueFd parent = parent_of(relative, leaf);
    if (parent.get() < 0 || leaf.empty()) return skipped(relative, where);
    write_file(parent.get(), leaf, reader, m, where, expected);
  }

  bool fresh_base_ = false;

  static void write_file(int parent, const std::string& leaf, TarMemberReader& reader,
                         const TarMemberInfo& m, const std::string& where,
                         const std::optional<std::string>& expected, bool private_file = false) {
    std::string temp;
    UniqueFd out;
    for (int i = 0; i < 100 && out.get() < 0; ++i) {
      temp = "." + leaf.substr(0, 100) + ".restore-" + bk_random_suffix();
      out = UniqueFd(::openat(parent, temp.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.get() < 0 && errno != EEXIST) vemocommon::OSError::raise_from_errno(errno, where);
    }
    if (out.get() < 0) vemocommon::OSError::raise_from_errno(EEXIST, where);
    bool placed = false;
    try {
      BackupSha1 sha;
      std::vector<char> buf(BUFFER_SIZE);
      while (std::size_t n = reader.read(buf.data(), buf.size())) {
        sha.update(buf.data(), n);
        const char* p = buf.data();
        while (n > 0) {
          const ssize_t w = ::write(out.get(), p, n);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) vemocommon::OSError::raise_from_errno(errno, where);
          p += w;
          n -= static_cast<std::size_t>(w);
        }
      }
      const std::string sum = sha.hex();
      if (!expected || *expected != sum)
        throw VemoBackupFileError("Error restoring file " + m.name + ": checksum missmatch.");
      if (!private_file) bk_apply_owner_and_mode(out.get(), m, where, false);
      const struct timespec times[2] = {{m.mtime, 0}, {m.mtime, 0}};
      ::futimens(out.get(), times);
      if (::renameat(parent, temp.c_str(), parent, leaf.c_str()) != 0)
        vemocommon::OSError::raise_from_errno(errno, where);
      placed = true;
    } catch (...) {
      if (!placed) ::unlinkat(parent, temp.c_str(), 0);
      throw;
    }
  }

 private:
  void skipped(const std::string& relative, const std::string& where) {
    backup_log().warning("Skipping member %s: %s cannot be reached inside %s", where, relative,
                         real_base_);
  }

  fs::path base_;
  std::string real_base_;
  UniqueFd base_fd_;
  MemberGuard guard_;
};

}  // namespace

namespace {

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

}  // namespace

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
  std::vector<BackupReadSum> read_sums;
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
    o.bzip2_threads = bk_bzip2_threads();
    // Readers follow one another, so they can share the offset of one open file.
    if (plain.get() >= 0 && ::lseek(plain.get(), 0, SEEK_SET) == 0)
      o.fd = ::fcntl(plain.get(), F_DUPFD_CLOEXEC, 0);
    return o;
  }

  std::string backendDir() const { return confDir + "/backends"; }
  std::string dispatchConf() const { return confDir + "/backendManager/dispatch.conf"; }
};

Map VemoBackupArchive::getSysInfo() {
  VEMO::System::Posix::SysInfo info;
  Map m;
  m.set("hostname", Value(info.hostname()));
  m.set("fqdn", Value(bk_lower(info.fqdn())));
  m.set("domainname", Value(info.domainname()));
  m.set("distribution", Value(info.distribution()));
  m.set("sysVersion", Value(bk_tuple_text(info.sysVersion())));
  m.set("distributionId", Value(info.distributionId()));
  m.set("vemoVersion", Value(std::string(VEMO::VERSION)));
  return m;
}

namespace {

std::string bk_generated_name(const Map& sysinfo, const std::string& compression) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  std::string name = (sysinfo.find("hostname") ? sysinfo.find("hostname")->text() : "") + "_" +
                     (sysinfo.find("vemoVersion") ? sysinfo.find("vemoVersion")->text() : "") +
                     "_" + stamp;
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    name += frac;
  }
  name += ".tar";
  if (!compression.empty()) name += "." + compression;
  return name;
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
                        std::vector<std::pair<std::string, std::string>>* files) {
  for (const auto& line : vemocommon::utils::split(text, '\n')) {
    if (line.empty()) continue;
    const auto blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string sum = line.substr(0, blank);
    const std::string member = bk_trim(line.substr(blank + 1));
    if (files && !checksums.count(member)) files->emplace_back(member, sum);
    checksums[member] = sum;
  }
}

// Reads each member of the tar stream being written as verify reads a stored archive.
std::unique_ptr<vemocommon::package::TarStreamFollower> bk_follow_written(
    VemoBackupArchive::Impl* impl);

}  // namespace

VemoBackupArchive::VemoBackupArchive(const BackupArchiveArgs& args)
    : impl_(std::make_unique<Impl>()) {
  impl_->confDir = args.confDir;
  tempdir_ = args.tempdir ? *args.tempdir : fs::temp_directory_path().string();
  std::string open_mode = args.mode.value_or("");
  if (const auto colon = open_mode.find(':'); colon != std::string::npos) {
    impl_->compression = open_mode.substr(colon + 1);
    open_mode = open_mode.substr(0, colon);
    if (impl_->compression != "gz" && impl_->compression != "bz2")
      throw vemocommon::ValueError("Invalid compression '" + impl_->compression + "'");
  }
  if (args.mode && !open_mode.starts_with('r') && !open_mode.starts_with('w'))
    throw vemocommon::ValueError("Invalid mode '" + *args.mode + "'");

  if (!args.name) {
    sysinfo_ = args.sysinfo ? *args.sysinfo : getSysInfo();
    name_ = (fs::path(tempdir_) / bk_generated_name(sysinfo_, impl_->compression)).string();
    open_mode = "w";
  } else {
    name_ = *args.name;
    if (!args.mode) throw vemocommon::ValueError("Opening a backup archive by name needs a mode");
    std::error_code ec;
    const bool exists = fs::exists(fs::symlink_status(name_, ec));
    if (!exists && !open_mode.starts_with('w'))
      throw VemoBackupFileNotFound("Cannot read from nonexisting file.");
    if (exists && open_mode.starts_with('w'))
      throw VemoBackupFileError("Backup files are immutable.");
  }
  mode_ = open_mode;

  if (mode_.starts_with('w')) {
    if (sysinfo_.empty()) sysinfo_ = args.sysinfo ? *args.sysinfo : getSysInfo();
    const fs::path target(name_);
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::optional<std::string> compression =
        impl_->compression.empty() ? std::nullopt : std::optional(impl_->compression);
    impl_->follower = bk_follow_written(impl_.get());
    for (int i = 0; i < 100 && !impl_->tar; ++i) {
      impl_->temp_path =
          (dir / ("." + target.filename().string() + ".part-" + bk_random_suffix())).string();
      try {
        impl_->tar = std::make_unique<vemocommon::package::ProgressTarFile>(
            impl_->temp_path, compression, nullptr,
            vemocommon::package::TarFileOptions{.file_mode = 0600,
                                                .exclusive = true,
                                                .owners_from_disk = true,
                                                .bzip2_threads = bk_bzip2_threads(),
                                                .bare_directory_names = true,
                                                .tar_stream =
                                                    [f = impl_->follower.get()](
                                                        const char* data, std::size_t size) {
                                                      f->write(data, size);
                                                    },
                                                .check_written = true});
      } catch (const vemocommon::OSError& e) {
        if (e.error_number() != EEXIST) throw;
      }
    }
    if (!impl_->tar) vemocommon::OSError::raise_from_errno(EEXIST, name_);
    struct stat st {};
    if (::stat(impl_->temp_path.c_str(), &st) == 0) {
      impl_->archive_dev = st.st_dev;
      impl_->archive_ino = st.st_ino;
    }
  } else {
    bk_archive_step([&] {
      auto options = impl_->read_options();
      if (args.keepDecompressed) {
        impl_->plain = bk_private_temp(tempdir_);
        options.decoded_sink = [this](const char* data, std::size_t size) {
          Impl& i = *impl_;
          if (i.plain.get() < 0) return;
          const bool step = i.plain_size == 0 || i.plain_size / COPY_SPACE_STEP !=
                                                     (i.plain_size + size) / COPY_SPACE_STEP;
          if ((step && !bk_room_for_copy(i.plain.get(), COPY_SPACE_STEP)) ||
              !bk_write_all(i.plain.get(), data, size)) {
            backup_log().debug("Not keeping the decompressed archive in %s", tempdir_);
            i.plain = UniqueFd();
            return;
          }
          i.plain_size += size;
        };
      }
      TarMemberReader reader(name_, options);
      TarMemberInfo m;
      std::optional<std::string> sums, info;
      while (reader.next(m)) {
        std::string name = m.name;
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        impl_->members.push_back(name);
        if (m.type != TarMemberInfo::Type::File) continue;
        if (name == std::string(CONTROL_DIR) + "/checksums") sums = bk_read_member_text(reader, m);
        if (name == std::string(CONTROL_DIR) + "/sysinfo") info = bk_read_member_text(reader, m);
        // The control members come last, so the content is read here anyway: its checksums are
        // taken on the way and verify needs no pass of its own.
        if (m.name.starts_with(CONTENT_DIR)) impl_->read_sums.push_back(bk_content_sum(reader, m));
      }
      if (impl_->plain.get() >= 0) {
        // Whatever follows the end of the tar belongs to the copy too; when it does not decode,
        // the restores read the archive itself, as they would have anyway.
        try {
          if (!reader.drain_decoded()) impl_->plain = UniqueFd();
        } catch (const vemocommon::RuntimeError&) {
          impl_->plain = UniqueFd();
        }
      }
      if (!sums || !info)
        throw VemoBackupFileError("Backup Archive is not valid: " + std::string(CONTROL_DIR) +
                                  (sums ? "/sysinfo" : "/checksums") + " is missing");
      for (const auto& line : vemocommon::utils::split(*info, '\n')) {
        if (bk_trim(line).empty()) continue;
        const auto parts = vemocommon::utils::split(line, ':');
        if (parts.size() != 2)
          throw VemoBackupFileError("Backup Archive is not valid: bad sysinfo line '" + line + "'");
        sysinfo_.set(bk_trim(parts[0]), Value(bk_trim(parts[1])));
      }
      bk_parse_checksums(*sums, impl_->checksums, &files_);
      return 0;
    });
  }

  try {
    backends();
  } catch (const VemoBackupFileError&) {
    if (mode_.starts_with('w')) {
      impl_->tar.reset();
      ::unlink(impl_->temp_path.c_str());
      throw;
    }
    impl_->backends.reset();
  }
}

VemoBackupArchive::~VemoBackupArchive() {
  if (impl_ && impl_->tar) {
    impl_->tar.reset();
    ::unlink(impl_->temp_path.c_str());
  }
}

bool VemoBackupArchive::closed() const { return impl_->closed; }

const std::vector<BackupBackend>& VemoBackupArchive::backends() {
  if (impl_->backends && !impl_->backends->empty()) return *impl_->backends;
  std::set<std::string> dispatched;
  if (fs::exists(impl_->confDir) && fs::exists(impl_->dispatchConf())) {
    try {
      BackendDispatchConfigFile rules{Value(impl_->dispatchConf())};
      dispatched = rules.getUsedBackends();
    } catch (const std::exception& e) {
      backup_log().warning("Could not read dispatch configuration: %s", std::string(e.what()));
    }
  }
  const std::string dir = impl_->backendDir();
  if (!fs::is_directory(dir))
    throw VemoBackupFileError("Could not read backend configuration: Missing directory \"" + dir +
                              "\"");
  std::vector<BackupBackend> list;
  std::set<std::string> seen;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".conf")) continue;
    const std::string name = bk_lower(file.substr(0, file.find('.')));
    if (!seen.insert(name).second)
      throw VemoBackupFileError("Multiple backends with the same name are not supported.");
    try {
      std::ifstream in(entry.path(), std::ios::binary);
      if (!in) vemocommon::OSError::raise_from_errno(errno, entry.path().string());
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      auto parsed = vemocommon::utils::parse_backend_config(text);
      list.push_back(BackupBackend{name, parsed.config, parsed.module, dispatched.count(name) > 0});
    } catch (const std::exception& e) {
      backup_log().warning("Failed to read backend config \"%s\": %s", file, std::string(e.what()));
    }
  }
  impl_->backends = std::move(list);
  return *impl_->backends;
}

// ---- writing

namespace {
std::unique_ptr<vemocommon::package::TarStreamFollower> bk_follow_written(
    VemoBackupArchive::Impl* impl) {
  using vemocommon::package::TarStreamFollower;
  return std::make_unique<TarStreamFollower>(
      [impl](const TarStreamFollower::Member& member, const TarStreamFollower::Read& read) {
        if (!member.regular) return;
        struct {
          const TarStreamFollower::Read& next;
          std::size_t read(char* b, std::size_t n) { return next(b, n); }
        } reader{read};
        TarMemberInfo m;
        m.name = member.name;
        m.size = member.size;
        const std::string control = VemoBackupArchive::CONTROL_DIR;
        if (m.name == control + "/checksums")
          impl->written_sums = bk_read_member_text(reader, m);
        else if (m.name == control + "/sysinfo")
          impl->written_info = true;
        else if (m.name.starts_with(VemoBackupArchive::CONTENT_DIR))
          impl->read_sums.push_back(bk_content_sum(reader, m));
      });
}
}  // namespace

void VemoBackupArchive::storeFile(const std::string& source, const std::string& member) {
  if (!impl_->tar) throw VemoBackupFileError("Backup archive is not open for writing.");
  BackupSha1 sha;
  impl_->tar->add_one(source, member, [&](const char* d, std::size_t n) { sha.update(d, n); });
  files_.emplace_back(member, sha.hex());
}

namespace {

struct BackupTreeStore {
  VemoBackupArchive::Impl* impl;
  std::vector<std::pair<std::string, std::string>>& files;

  void store(const fs::path& source, const std::string& member) {
    struct stat lst {};
    struct stat st {};
    if (::lstat(source.c_str(), &lst) != 0 || ::stat(source.c_str(), &st) != 0) {
      backup_log().info("'%s' does not exist. Skipping.", source.string());
      return;
    }
    if (st.st_dev == impl->archive_dev && st.st_ino == impl->archive_ino) return;
    const bool link = S_ISLNK(lst.st_mode);
    if (S_ISDIR(st.st_mode)) {
      impl->tar->add_one(source, member);
      const auto key = std::make_pair(st.st_dev, st.st_ino);
      if (!impl->descending.insert(key).second) {
        backup_log().warning("'%s' leads back into a directory being stored. Skipping its entries.",
                             source.string());
        return;
      }
      try {
        for (const auto& entry : fs::directory_iterator(source))
          store(entry.path(), member + "/" + entry.path().filename().string());
      } catch (...) {
        impl->descending.erase(key);
        throw;
      }
      impl->descending.erase(key);
      return;
    }
    if (!link && !S_ISREG(st.st_mode)) {
      backup_log().warning("'%s' is no regular file, directory or link. Skipping.",
                           source.string());
      return;
    }
    if (link) {
      impl->tar->add_one(source, member);
      if (S_ISREG(st.st_mode)) files.emplace_back(member, bk_sha1_of_path(source));
      return;
    }
    BackupSha1 sha;
    impl->tar->add_one(source, member, [&](const char* d, std::size_t n) { sha.update(d, n); });
    files.emplace_back(member, sha.hex());
  }
};

}  // namespace

namespace {
void bk_storeTree(VemoBackupArchive::Impl* impl,
                  std::vector<std::pair<std::string, std::string>>& files,
                  const std::string& source, const std::string& member) {
  BackupTreeStore{impl, files}.store(source,
                                     std::string(VemoBackupArchive::CONTENT_DIR) + "/" + member);
}

bool bk_takes_part(const BackupBackend& b, bool auto_) { return !auto_ || b.dispatch; }

void bk_warn_not_in_use(const BackupBackend& b) {
  if (!b.dispatch)
    backup_log().warning("Backing up backend %s although it's currently not in use.", b.name);
}
}  // namespace

void VemoBackupArchive::backupConfiguration() {
  if (!impl_->tar) throw VemoBackupFileError("Backup archive is not open for writing.");
  bk_storeTree(impl_.get(), files_, impl_->confDir, "CONF");
}

void VemoBackupArchive::backupFileBackend(bool auto_) {
  if (!impl_->tar) throw VemoBackupFileError("Backup archive is not open for writing.");
  for (const auto& b : backends()) {
    if (bk_lower(b.module) != "file" || !bk_takes_part(b, auto_)) continue;
    bk_warn_not_in_use(b);
    const std::string baseDir = bk_required_option(b, "baseDir");
    bk_storeTree(impl_.get(), files_, baseDir, "BACKENDS/FILE/" + b.name);
    const std::string keyFile = bk_required_option(b, "hostKeyFile");
    const std::string keyDir = fs::path(keyFile).parent_path().string();
    if (keyDir.find(baseDir) == std::string::npos)
      bk_storeTree(
          impl_.get(), files_, keyFile,
          "BACKENDS/FILE_HOSTKEYS/" + b.name + "/" + fs::path(keyFile).filename().string());
  }
}

void VemoBackupArchive::backupDHCPBackend(bool auto_) {
  if (!impl_->tar) throw VemoBackupFileError("Backup archive is not open for writing.");
  for (const auto& b : backends()) {
    if (bk_lower(b.module) != "dhcpd" || !bk_takes_part(b, auto_)) continue;
    bk_warn_not_in_use(b);
    const Value* conf = bk_find_option(b.config, "dhcpdConfigFile");
    if (!conf || conf->is_null() || conf->text().empty()) continue;
    const std::string file = conf->text();
    bk_storeTree(impl_.get(), files_, file,
                 "BACKENDS/DHCP/" + b.name + "/" + fs::path(file).filename().string());
  }
}

void VemoBackupArchive::close() {
  if (impl_->closed) return;
  if (impl_->tar) {
    std::string sums;
    for (const auto& [member, sum] : files_) sums += sum + " " + member + "\n";
    std::string info;
    for (const auto& [key, value] : sysinfo_) info += key.str() + ": " + value.text() + "\n";
    vemocommon::package::TarMemberAttributes control;
    control.mode = 0644;
    impl_->tar->add_bytes(std::string(CONTROL_DIR) + "/checksums", sums, control);
    impl_->tar->add_bytes(std::string(CONTROL_DIR) + "/sysinfo", info, control);
    impl_->tar->close();
    impl_->tar.reset();
    try {
      impl_->follower->finish();
      if (impl_->written_sums) bk_parse_checksums(*impl_->written_sums, impl_->checksums, nullptr);
    } catch (const vemocommon::RuntimeError& e) {
      impl_->written_error = e.what();
    }
    impl_->follower.reset();
    // Appears under its name only when whole, and never over another file.
    if (::renameat2(AT_FDCWD, impl_->temp_path.c_str(), AT_FDCWD, name_.c_str(),
                    RENAME_NOREPLACE) != 0) {
      const int err = errno;
      ::unlink(impl_->temp_path.c_str());
      if (err == EEXIST) throw VemoBackupFileError("Backup files are immutable.");
      vemocommon::OSError::raise_from_errno(err, name_);
    }
  }
  impl_->closed = true;
}

// ---- reading

bool VemoBackupArchive::verify() {
  if (mode_.starts_with('w') && !impl_->closed)
    throw VemoBackupFileError("Backup archive is not finalized.");
  if (mode_.starts_with('w')) {
    // Written by this object: its members were read back from the tar stream as it was written,
    // and closing proved the file holds that stream.
    if (!impl_->written_error.empty())
      throw VemoBackupFileError("Backup Archive is not valid: " + impl_->written_error);
    if (!impl_->written_sums || !impl_->written_info)
      throw VemoBackupFileError("Backup Archive is not valid: " + std::string(CONTROL_DIR) +
                                (impl_->written_sums ? "/sysinfo" : "/checksums") +
                                " is missing");
  }
  for (const auto& read : impl_->read_sums) {
    auto it = impl_->checksums.find(read.member);
    if (it == impl_->checksums.end() || it->second != read.sum) {
      backup_log().trace("Read %s bytes from file %s, resulting in checksum %s", read.size,
                         read.member, read.sum);
      throw VemoBackupFileError("Backup Archive is not valid: File " + read.member +
                                " is corrupted");
    }
  }
  return true;
}

namespace {

bool bk_has_prefix(const std::vector<std::string>& members, const std::string& prefix,
                   const std::optional<std::string>& name) {
  const std::string wanted = name ? prefix + "/" + *name : prefix;
  for (const auto& m : members)
    if (m.starts_with(wanted)) return true;
  return false;
}

}  // namespace

bool VemoBackupArchive::hasConfiguration() {
  return bk_has_prefix(impl_->members, std::string(CONTENT_DIR) + "/CONF", std::nullopt);
}
bool VemoBackupArchive::hasFileBackend(const std::optional<std::string>& name) {
  return bk_has_prefix(impl_->members, std::string(CONTENT_DIR) + "/BACKENDS/FILE", name);
}
bool VemoBackupArchive::hasDHCPBackend(const std::optional<std::string>& name) {
  return bk_has_prefix(impl_->members, std::string(CONTENT_DIR) + "/BACKENDS/DHCP", name);
}
bool VemoBackupArchive::hasMySQLBackend(const std::optional<std::string>& name) {
  return bk_has_prefix(impl_->members, std::string(CONTENT_DIR) + "/BACKENDS/MYSQL", name);
}

namespace {

std::optional<std::string> bk_checksum_of(const std::map<std::string, std::string>& sums,
                                          const std::string& member) {
  auto it = sums.find(member);
  if (it == sums.end()) return std::nullopt;
  return it->second;
}

void bk_restore_tree_member(BackupConfinedWriter& writer, TarMemberReader& reader,
                            const TarMemberInfo& m, const std::string& relative,
                            const fs::path& real_base,
                            const std::map<std::string, std::string>& sums) {
  const auto rel = writer.admit(m, relative, m.name);
  if (!rel) return;
  const std::string where = rel->empty() ? real_base.string() : (real_base / *rel).string();
  switch (m.type) {
    case TarMemberInfo::Type::Directory:
      writer.directory(m, *rel, where);
      break;
    case TarMemberInfo::Type::Symlink:
      writer.symlink(m, *rel, where);
      break;
    default:
      if (rel->empty()) {
        backup_log().warning("Skipping member %s: a file cannot replace %s", m.name,
                             real_base.string());
        return;
      }
      writer.file(reader, m, *rel, where, bk_checksum_of(sums, m.name));
  }
}

// A single configured file (host key file, dhcpd.conf) from a regular file member.
void bk_restore_single_file(TarMemberReader& reader, const TarMemberInfo& m, const fs::path& dest,
                            const std::map<std::string, std::string>& sums,
                            bool private_file = false) {
  const fs::path parent = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
  fs::create_directories(parent);
  UniqueFd dir(::open(parent.c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC));
  if (dir.get() < 0) vemocommon::OSError::raise_from_errno(errno, parent.string());
  BackupConfinedWriter::write_file(dir.get(), dest.filename().string(), reader, m, dest.string(),
                                   bk_checksum_of(sums, m.name), private_file);
}

}  // namespace

void VemoBackupArchive::restoreConfiguration() {
  const std::string prefix = std::string(CONTENT_DIR) + "/CONF";
  if (!hasConfiguration()) return;
  const fs::path conf(impl_->confDir);
  const fs::path parent = conf.parent_path().empty() ? fs::path(".") : conf.parent_path();
  fs::create_directories(parent);
  // Restored beside the live configuration and swapped in only when every member came through:
  // a failure part-way leaves the old configuration as it was.
  std::string staging = (parent / ("." + conf.filename().string() + ".restore-XXXXXX")).string();
  if (!::mkdtemp(staging.data())) vemocommon::OSError::raise_from_errno(errno, staging);
  try {
    bk_archive_step([&] {
      BackupConfinedWriter writer(staging, impl_->confDir);
      writer.fresh_base_ = true;
      TarMemberReader reader(name_, impl_->read_options());
      TarMemberInfo m;
      while (reader.next(m)) {
        const auto relative = bk_below_prefix(m.name, prefix);
        if (!relative) continue;
        bk_restore_tree_member(writer, reader, m, *relative, conf, impl_->checksums);
      }
      return 0;
    });
    std::error_code ec;
    if (fs::exists(fs::symlink_status(conf, ec))) {
      if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, conf.c_str(), RENAME_EXCHANGE) != 0)
        vemocommon::OSError::raise_from_errno(errno, conf.string());
    } else if (::rename(staging.c_str(), conf.c_str()) != 0) {
      vemocommon::OSError::raise_from_errno(errno, conf.string());
    }
  } catch (...) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw;
  }
  std::error_code ec;
  fs::remove_all(staging, ec);  // now the old configuration
}

void VemoBackupArchive::restoreFileBackend(bool auto_) {
  if (!hasFileBackend()) throw VemoBackupBackendNotFound("No File Backend found in backup archive");
  for (const auto& b : backends()) {
    if (bk_lower(b.module) != "file" || !bk_takes_part(b, auto_)) continue;
    const fs::path baseDir = bk_required_option(b, "baseDir");
    const std::string keyFile = bk_required_option(b, "hostKeyFile");
    const std::string tree = std::string(CONTENT_DIR) + "/BACKENDS/FILE/" + b.name;
    const std::string keys = std::string(CONTENT_DIR) + "/BACKENDS/FILE_HOSTKEYS/" + b.name;
    fs::create_directories(baseDir);
    bk_archive_step([&] {
      BackupConfinedWriter writer(baseDir, baseDir.string());
      TarMemberReader reader(name_, impl_->read_options());
      TarMemberInfo m;
      while (reader.next(m)) {
        if (const auto relative = bk_below_prefix(m.name, tree)) {
          bk_restore_tree_member(writer, reader, m, *relative, baseDir, impl_->checksums);
        } else if (bk_below_prefix(m.name, keys)) {
          if (m.type != TarMemberInfo::Type::File)
            throw VemoBackupFileError("No directory expected.");
          bk_restore_single_file(reader, m, keyFile, impl_->checksums);
        }
      }
      return 0;
    });
  }
}

void VemoBackupArchive::restoreDHCPBackend(bool auto_) {
  if (!hasDHCPBackend())
    throw VemoBackupBackendNotFound("No DHCPD Backend found in backup archive");
  for (const auto& b : backends()) {
    if (bk_lower(b.module) != "dhcpd" || !bk_takes_part(b, auto_)) continue;
    const std::string prefix = std::string(CONTENT_DIR) + "/BACKENDS/DHCP/" + b.name;
    if (!hasDHCPBackend(b.name)) continue;
    const std::string conf = bk_required_option(b, "dhcpdConfigFile");
    bk_archive_step([&] {
      TarMemberReader reader(name_, impl_->read_options());
      TarMemberInfo m;
      while (reader.next(m)) {
        const auto relative = bk_below_prefix(m.name, prefix);
        if (!relative || m.type != TarMemberInfo::Type::File) continue;
        bk_restore_single_file(reader, m, conf, impl_->checksums);
      }
      return 0;
    });
  }
}

namespace {

// Removes a temporary file however the scope ends.
struct BackupTempFile {
  std::string path;
  ~BackupTempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::string bk_quoted_identifier(const std::string& name) {
  std::string out = "`";
  for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

std::string bk_command_text(const std::vector<std::string>& argv) {
  return vemocommon::utils::join(argv, " ");
}

// The client program's connection arguments: defaults file first, then socket or host.
std::vector<std::string> bk_client_args(const std::string& tool, const std::string& defaults,
                                        const std::string& address) {
  return {tool, "--defaults-file=" + defaults,
          (address.starts_with("/") ? "--socket=" : "--host=") + address};
}

// Runs `argv` with `input` (text, or the file at `input_file`) on standard input; standard
// error joins standard output, which comes back with the exit status.
std::pair<int, std::string> bk_run_client(const std::vector<std::string>& argv,
                                          const std::string& input,
                                          const std::string& input_file = {}) {
  vemocommon::system::PopenOptions o;
  o.args = argv;
  o.env = VEMO::System::Posix::get_subprocess_environment();
  UniqueFd in;
  if (!input_file.empty()) {
    in = UniqueFd(::open(input_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) vemocommon::OSError::raise_from_errno(errno, input_file);
    o.set_stdin(vemocommon::system::Stdio::from_fd(in.get()));
  } else {
    o.set_stdin(vemocommon::system::Stdio::pipe());
  }
  o.set_stdout(vemocommon::system::Stdio::pipe());
  o.set_stderr(vemocommon::system::Stdio::stdout_());
  vemocommon::system::Popen child(o);
  in = UniqueFd();
  if (input_file.empty()) {
    std::string_view left = input;
    while (!left.empty()) {
      const ssize_t w = ::write(child.stdin_fd(), left.data(), left.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) break;  // the client ended early: its output says why
      left.remove_prefix(static_cast<std::size_t>(w));
    }
    child.close_stdin();
  }
  std::string output;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  return {child.wait(), output};
}

}  // namespace

void VemoBackupArchive::backupMySQLBackend(bool flushLogs, bool auto_) {
  if (!impl_->tar) throw VemoBackupFileError("Backup archive is not open for writing.");
  for (const auto& b : backends()) {
    if (bk_lower(b.module) != "mysql" || !bk_takes_part(b, auto_)) continue;
    bk_warn_not_in_use(b);
    const std::string address = bk_required_option(b, "address");
    const std::string username = bk_required_option(b, "username");
    const std::string password = bk_required_option(b, "password");
    const std::string database = bk_required_option(b, "database");
    const std::string tool = VEMO::System::Posix::which("mysqldump");
    BackupTempFile defaults{createMySQLDefaultsFile("mysqldump", username, password)};
    std::vector<std::string> argv = bk_client_args(tool, defaults.path, address);
    argv.insert(argv.end(), {"--lock-tables", "--add-drop-table"});
    if (flushLogs) {
      backup_log().debug("Flushing mysql table logs.");
      argv.push_back("--flush-log");
    }
    argv.push_back(database);
    backup_log().trace("Prepared mysqldump command: '%s'", bk_command_text(argv));

    std::string dump_path = (fs::path(tempdir_) / "vemo-mysqldump-XXXXXX").string();
    UniqueFd dump(::mkstemp(dump_path.data()));  // 0600
    if (dump.get() < 0) vemocommon::OSError::raise_from_errno(errno, dump_path);
    BackupTempFile dump_file{dump_path};

    vemocommon::system::PopenOptions o;
    o.args = argv;
    o.env = VEMO::System::Posix::get_subprocess_environment();
    o.set_stdin(vemocommon::system::Stdio::null());
    o.set_stdout(vemocommon::system::Stdio::from_fd(dump.get()));
    o.set_stderr(vemocommon::system::Stdio::pipe());
    vemocommon::system::Popen child(o);
    dump = UniqueFd();
    std::string errors, pending;
    std::vector<std::string> window;
    bool aborted = false;
    char buf[8192];
    while (!aborted) {
      const ssize_t n = ::read(child.stderr_fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while (!aborted && (nl = pending.find('\n')) != std::string::npos) {
        const std::string line = bk_trim(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        if (line.empty()) continue;
        errors += line;
        window.push_back(line);
        if (window.size() > 10) window.erase(window.begin());
        if (window.size() == 10 &&
            std::all_of(window.begin(), window.end(), [&](const auto& l) { return l == line; })) {
          backup_log().debug("Aborting: Only one message in stderr: '%s'", line);
          aborted = true;
          child.kill();
        }
      }
    }
    if (!bk_trim(pending).empty()) errors += bk_trim(pending);
    const int status = child.wait();
    if (status != 0 || aborted)
      throw VemoBackupFileError("MySQL dump failed for backend " + b.name + ": " + errors);
    storeFile(dump_path, std::string(CONTENT_DIR) + "/BACKENDS/MYSQL/" + b.name + "/database.sql");
  }
}

void VemoBackupArchive::restoreMySQLBackend(bool auto_) {
  if (!hasMySQLBackend())
    throw VemoBackupBackendNotFound("No MySQL Backend found in backup archive");
  for (const auto& b : backends()) {
    if (bk_lower(b.module) != "mysql" || !bk_takes_part(b, auto_)) continue;
    const std::string member =
        std::string(CONTENT_DIR) + "/BACKENDS/MYSQL/" + b.name + "/database.sql";
    if (std::find(impl_->members.begin(), impl_->members.end(), member) == impl_->members.end())
      continue;
    const std::string address = bk_required_option(b, "address");
    const std::string username = bk_required_option(b, "username");
    const std::string password = bk_required_option(b, "password");
    const std::string database = bk_required_option(b, "database");
    const std::string tool = VEMO::System::Posix::which("mysql");

    // The dump comes out of the archive into a file of this user's only (checksum compared
    // before it is used).
    std::string dir = (fs::path(tempdir_) / "vemo-mysql-restore-XXXXXX").string();
    if (!::mkdtemp(dir.data())) vemocommon::OSError::raise_from_errno(errno, dir);
    struct RemoveDir {
      std::string path;
      ~RemoveDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    } remove_dir{dir};
    const fs::path dump = fs::path(dir) / "database.sql";
    bk_archive_step([&] {
      TarMemberReader reader(name_, impl_->read_options());
      TarMemberInfo m;
      while (reader.next(m))
        if (m.name == member && m.type == TarMemberInfo::Type::File)
          bk_restore_single_file(reader, m, dump, impl_->checksums, true);
      return 0;
    });
    if (!fs::exists(dump)) throw VemoBackupFileError("Error restoring file " + member);

    BackupTempFile defaults{createMySQLDefaultsFile("mysql", username, password)};
    std::vector<std::string> argv = bk_client_args(tool, defaults.path, address);
    backup_log().trace("Running command: '%s'", bk_command_text(argv));
    const std::string id = bk_quoted_identifier(database);
    auto [status, output] =
        bk_run_client(argv, "DROP DATABASE IF EXISTS " + id + ";\nCREATE DATABASE " + id + ";\n");
    if (status != 0) throw VemoBackupFileError("Failed to restore MySQL Backend: " + output);
    argv.push_back(database);
    backup_log().trace("Running command: '%s'", bk_command_text(argv));
    std::tie(status, output) = bk_run_client(argv, "", dump.string());
    if (status != 0) throw VemoBackupFileError("Failed to restore MySQL Backend: " + output);
  }
}

}  // namespace VEMO::Util::File::Vemo
