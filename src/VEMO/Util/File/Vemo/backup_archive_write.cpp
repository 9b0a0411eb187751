// Writing a backup archive: the stream read back as it is written, the configuration and file
// trees with their checksums, the files of the file and DHCP backends, and closing with the
// control members.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "VEMO/Util/File/Vemo/backup_archive.hpp"
#include "VEMO/Util/File/Vemo/backup_archive_internal.hpp"

namespace VEMO::Util::File::Vemo {

using namespace backup_detail;

namespace backup_detail {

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

}  // namespace backup_detail

namespace {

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

void bk_storeTree(VemoBackupArchive::Impl* impl,
                  std::vector<std::pair<std::string, std::string>>& files,
                  const std::string& source, const std::string& member) {
  BackupTreeStore{impl, files}.store(source,
                                     std::string(VemoBackupArchive::CONTENT_DIR) + "/" + member);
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

}  // namespace VEMO::Util::File::Vemo
