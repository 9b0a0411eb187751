#include "vemocommon/utils/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::utils {

namespace fs = std::filesystem;

namespace {

// Temporary files of `path` that a writer left behind when it was killed: our own regular files
// named as replace_file names them, whose lock nobody holds. A writer locks its temporary file
// from creation to rename, so a file that is still being written is never taken.
void remove_stale_temporaries(const fs::path& path) {
  const std::string prefix = "." + path.filename().string() + ".";
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                               prefix.size()) != std::string::npos)
      continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(entry.path().c_str());
    ::close(fd);
  }
}

}  // namespace

FileReplacement::FileReplacement(std::string path, const ReplaceFileOptions& options)
    : path_(std::move(path)), options_(options) {
  struct stat old {};
  start(::stat(path_.c_str(), &old) == 0 ? &old : nullptr);
}

FileReplacement::FileReplacement(std::string path, const struct stat& old,
                                 const ReplaceFileOptions& options)
    : path_(std::move(path)), options_(options) {
  start(&old);
}

FileReplacement::~FileReplacement() { abandon(); }

void FileReplacement::start(const struct stat* old) {
  const fs::path p(path_);
  if (options_.locked) {
    temporary_ = (p.parent_path() / ("." + p.filename().string() + ".tmp")).string();
    if (::unlink(temporary_.c_str()) != 0 && errno != ENOENT)
      OSError::raise_from_errno(errno, path_);
    fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    remove_stale_temporaries(p);
    temporary_ = (p.parent_path() / ("." + p.filename().string() + ".XXXXXX")).string();
    fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
  }
  if (fd_ < 0) OSError::raise_from_errno(errno, path_);
  auto fail = [&](int err) {
    abandon();
    OSError::raise_from_errno(err, path_);
  };
  // Tells remove_stale_temporaries of other writers that this file is alive.
  if (!options_.locked && ::flock(fd_, LOCK_EX) != 0) fail(errno);
  if (old) {
    // An owner we may not give away stays ours unless the caller wants it exactly; the mode is
    // kept either way.
    if (::fchown(fd_, old->st_uid, old->st_gid) != 0) {
      if (options_.exact_owner) fail(errno);
      (void)::fchown(fd_, static_cast<uid_t>(-1), old->st_gid);
    }
    const mode_t old_mode = old->st_mode & 07777;
    const mode_t mode =
        options_.existing_mode ? options_.existing_mode(old_mode, old->st_gid) : old_mode;
    if (::fchmod(fd_, mode) != 0) fail(errno);
  } else if (::fchmod(fd_, options_.new_mode) != 0) {
    fail(errno);
  }
}

void FileReplacement::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      abandon();
      OSError::raise_from_errno(err, path_);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void FileReplacement::abandon() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temporary_.c_str());
}

void FileReplacement::commit() {
  if (fd_ < 0) throw OSError("Replacement of '" + path_ + "' is no longer open");
  if (options_.sync && ::fsync(fd_) != 0) {
    const int err = errno;
    abandon();
    OSError::raise_from_errno(err, path_);
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temporary_.c_str());
    OSError::raise_from_errno(err, path_);
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary_.c_str());
    OSError::raise_from_errno(err, path_);
  }
  if (!options_.sync) return;
  const fs::path p(path_);
  const int dfd = ::open(p.parent_path().empty() ? "." : p.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void replace_file(const std::string& path, const std::string& text,
                  const ReplaceFileOptions& options) {
  replace_file(
      path, [&text](const ReplaceFileSink& sink) { sink(text); }, options);
}

void replace_file(const std::string& path,
                  const std::function<void(const ReplaceFileSink&)>& produce,
                  const ReplaceFileOptions& options) {
  FileReplacement replacement(path, options);
  const ReplaceFileSink sink = [&](std::string_view text) { replacement.write(text); };
  produce(sink);
  replacement.commit();
}

}  // namespace vemocommon::utils
