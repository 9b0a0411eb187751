#include "VEMO/Backend/File/file_cycle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "VEMO/Util/File/file.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace VEMO::Backend {

namespace {
// Striped by path: cycles never nest, so two paths sharing a stripe only wait for each other.
std::mutex& stripe(const std::string& path) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(path) % locks.size()];
}
}  // namespace

FileCycle::FileCycle(const std::string& path) : guard_(stripe(path)) {
  for (;;) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) {
      if (errno != ENOENT) return;
      // A file still to be made: its makers exclude each other on its folder, and this cycle's
      // own write makes it under the lock held here.
      folder_ = std::make_unique<VEMO::Util::File::FolderLock>(
          std::filesystem::path(path).parent_path().string());
      struct stat st {};
      if (!folder_->held() || (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)) return;
      folder_.reset();
      continue;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (::fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      vemocommon::OSError::raise_from_errno(err, path);
    }
    // A cycle that ended while this one waited put a new file in the old one's place: the
    // lock counts only on the file the name leads to now.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd_, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return;
    ::close(fd_);
    fd_ = -1;
  }
}

FileCycle::~FileCycle() {
  if (fd_ >= 0) ::close(fd_);  // closing the description drops its lock
}

}  // namespace VEMO::Backend
