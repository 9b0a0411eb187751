// Restoring from a backup archive: members written below their base directory as the kernel
// resolves it, each file checked against its checksum before it takes its place, for the
// configuration and the file and DHCP backends.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "VEMO/Util/File/Vemo/backup_archive.hpp"
#include "VEMO/Util/File/Vemo/backup_archive_internal.hpp"
#include "vemocommon/package/member_guard.hpp"
#include "vemocommon/utils/open_beneath.hpp"

namespace VEMO::Util::File::Vemo {

using namespace backup_detail;
using vemocommon::package::MemberGuard;

namespace {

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

}  // namespace

namespace backup_detail {

void bk_restore_single_file(TarMemberReader& reader, const TarMemberInfo& m, const fs::path& dest,
                            const std::map<std::string, std::string>& sums, bool private_file) {
  const fs::path parent = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
  fs::create_directories(parent);
  UniqueFd dir(::open(parent.c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC));
  if (dir.get() < 0) vemocommon::OSError::raise_from_errno(errno, parent.string());
  BackupConfinedWriter::write_file(dir.get(), dest.filename().string(), reader, m, dest.string(),
                                   bk_checksum_of(sums, m.name), private_file);
}

}  // namespace backup_detail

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

}  // namespace VEMO::Util::File::Vemo
