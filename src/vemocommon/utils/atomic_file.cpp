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

void replace_file(const std::string& path, const std::string& text,
                  const ReplaceFileOptions& options) {
  replace_file(
      path, [&text](const ReplaceFileSink& sink) { sink(text); }, options);
}

void replace_file(const std::string& path,
                  const std::function<void(const ReplaceFileSink&)>& produce,
                  const ReplaceFileOptions& options) {
  struct stat old {};
  const bool exists = ::stat(path.c_str(), &old) == 0;
  fs::path p(path);
  remove_stale_temporaries(p);
  std::string tmpl = (p.parent_path() / ("." + p.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) OSError::raise_from_errno(errno, path);
  bool cleaned = false;
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    cleaned = true;
    OSError::raise_from_errno(err, path);
  };
  // Tells remove_stale_temporaries of other writers that this file is alive.
  if (::flock(fd, LOCK_EX) != 0) fail(errno);
  const ReplaceFileSink sink = [&](std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno);
      }
      done += static_cast<size_t>(n);
    }
  };
  try {
    produce(sink);
  } catch (...) {
    if (!cleaned) {
      ::close(fd);
      ::unlink(tmpl.c_str());
    }
    throw;
  }
  if (exists) {
    // An owner we may not give away stays ours; the mode is kept either way.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0)
      (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    const mode_t old_mode = old.st_mode & 07777;
    const mode_t mode =
        options.existing_mode ? options.existing_mode(old_mode, old.st_gid) : old_mode;
    if (::fchmod(fd, mode) != 0) fail(errno);
  } else if (::fchmod(fd, options.new_mode) != 0) {
    fail(errno);
  }
  if (options.sync && ::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    OSError::raise_from_errno(errno, path);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    OSError::raise_from_errno(err, path);
  }
  if (!options.sync) return;
  int dfd = ::open(p.parent_path().empty() ? "." : p.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace vemocommon::utils
