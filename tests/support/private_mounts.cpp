#include "support/private_mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace support {

PrivateMounts::PrivateMounts(std::initializer_list<const char*> folders) {
  home_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home_ < 0 || cwd_ < 0) {
    fail("open");
  } else if (::unshare(CLONE_NEWNS) != 0) {
    fail("unshare");
  } else {
    entered_ = true;
    // Without this, the mounts below would spread to the host through shared mounts.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      fail("private mounts");
      return;
    }
    for (const char* folder : folders) {
      if (::mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0) {
        fail(std::string("tmpfs on ") + folder);
        return;
      }
    }
  }
}

PrivateMounts::~PrivateMounts() {
  // Entering a mount namespace moves the thread to its root; the directory it was in comes back.
  if (entered_ && ::setns(home_, CLONE_NEWNS) == 0) (void)::fchdir(cwd_);
  if (home_ >= 0) ::close(home_);
  if (cwd_ >= 0) ::close(cwd_);
}

void PrivateMounts::fail(const std::string& what) { error_ = what + ": " + std::strerror(errno); }

}  // namespace support
