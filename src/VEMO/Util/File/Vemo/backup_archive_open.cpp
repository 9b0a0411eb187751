// Opening a backup archive: a new one under a temporary name, or a stored one read through once
// for its control members and the checksums of its content (and, when asked, a decoded copy of
// a bzip2 archive for the restores).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "VEMO/Util/File/Vemo/backup_archive.hpp"
#include "VEMO/Util/File/Vemo/backup_archive_internal.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::File::Vemo {

using namespace backup_detail;

namespace {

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
            vemocommon::package::TarFileOptions{
                .file_mode = 0600,
                .exclusive = true,
                .owners_from_disk = true,
                .bzip2_threads = bk_bzip2_threads(),
                .bare_directory_names = true,
                .tar_stream = [f = impl_->follower.get()](
                                  const char* data, std::size_t size) { f->write(data, size); },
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

}  // namespace VEMO::Util::File::Vemo
