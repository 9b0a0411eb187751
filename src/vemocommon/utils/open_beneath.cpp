#include "vemocommon/utils/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vemocommon::utils {

UniqueFd open_beneath(int dir_fd, const std::string& relative, const BeneathOptions& options) {
  open_how how{};
  how.flags = static_cast<unsigned>(options.flags | O_CLOEXEC);
  if (options.flags & O_CREAT) how.mode = options.mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (options.no_symlinks) how.resolve |= RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  // EAGAIN: the kernel could not prove the walk safe against a concurrent rename; it asks to retry.
  if (fd < 0 && errno == EAGAIN)
    fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
  return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

}  // namespace vemocommon::utils
