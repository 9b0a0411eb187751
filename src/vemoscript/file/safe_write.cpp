#include "vemoscript/file/safe_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/random.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemoscript::file {

using namespace vemocommon;
namespace fs = std::filesystem;

namespace {

std::string safe_write_suffix() {
  static constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (unsigned char b : utils::random_bytes(8)) out += chars[b % chars.size()];
  return out;
}

// The process's file-creation mask, read without setting it (umask() would change it for a
// moment under every other thread).
mode_t safe_write_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

// Removes the temporary file unless it was renamed into place.
struct SafeWriteTemp {
  std::string path;
  bool done = false;
  ~SafeWriteTemp() {
    if (!done && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

void write_file_safely(const std::string& path, std::string_view data) {
  const fs::path target(path);
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  if (!existed && errno != ENOENT) OSError::raise_from_errno(errno, path);
  if (existed && !S_ISREG(old.st_mode)) OSError::raise_from_errno(EISDIR, path);
  // Writing needs the right to write the file itself, as writing in place would.
  if (existed && ::access(path.c_str(), W_OK) != 0) OSError::raise_from_errno(errno, path);

  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  SafeWriteTemp temp;
  utils::UniqueFd fd;
  for (int i = 0; i < 10 && fd.get() < 0; ++i) {
    temp.path = (dir / ("." + target.filename().string() + ".tmp-" + safe_write_suffix())).string();
    fd.reset(::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno != EEXIST) {
      const int err = errno;
      temp.path.clear();
      OSError::raise_from_errno(err, path);
    }
  }
  if (fd.get() < 0) OSError::raise_from_errno(EEXIST, temp.path);

  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno, path);
    }
    done += static_cast<std::size_t>(n);
  }
  if (existed) {
    // The owner may be kept only by a privileged writer; the mode always.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM)
      OSError::raise_from_errno(errno, path);
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) OSError::raise_from_errno(errno, path);
  } else {
    if (::fchmod(fd.get(), 0666 & ~safe_write_umask()) != 0) OSError::raise_from_errno(errno, path);
  }
  if (::fsync(fd.get()) != 0) OSError::raise_from_errno(errno, path);
  if (::close(fd.release()) != 0) OSError::raise_from_errno(errno, path);
  if (::rename(temp.path.c_str(), path.c_str()) != 0) OSError::raise_from_errno(errno, path);
  temp.done = true;
  utils::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
}

}  // namespace vemoscript::file
