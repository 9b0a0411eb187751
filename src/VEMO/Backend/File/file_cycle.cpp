#include "VEMO/Backend/File/file_cycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>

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
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) return;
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
}

FileCycle::~FileCycle() {
  if (fd_ >= 0) ::close(fd_);  // closing the description drops its lock
}

}  // namespace VEMO::Backend
