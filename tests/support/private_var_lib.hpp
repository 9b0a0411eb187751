// Some product code cannot be given a base for its work directories (a package read while a
// repository is scanned makes them below the product's default under /var/lib). A test that
// drives it first lays an empty file system over /var/lib, seen only by the calling thread and
// the children it starts, so the test machine's /var/lib is never written. The thread returns
// to the process's file system view (and its working directory) when the object goes.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace support {

class PrivateVarLib {
 public:
  PrivateVarLib() {
    home_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_ < 0 || cwd_ < 0) {
      fail("open");
    } else if (::unshare(CLONE_NEWNS) != 0) {
      fail("unshare");
    } else {
      entered_ = true;
      // Without this, the mount below would spread to the host through shared mounts.
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("private mounts");
      else if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0)
        fail("tmpfs on /var/lib");
    }
  }
  ~PrivateVarLib() {
    // Entering a mount namespace moves the thread to its root; the directory it was in comes back.
    if (entered_ && ::setns(home_, CLONE_NEWNS) == 0) (void)::fchdir(cwd_);
    if (home_ >= 0) ::close(home_);
    if (cwd_ >= 0) ::close(cwd_);
  }
  PrivateVarLib(const PrivateVarLib&) = delete;
  PrivateVarLib& operator=(const PrivateVarLib&) = delete;

  // Empty once /var/lib is private; else what failed.
  const std::string& error() const { return error_; }

 private:
  void fail(const char* what) { error_ = std::string(what) + ": " + std::strerror(errno); }

  int home_ = -1, cwd_ = -1;
  bool entered_ = false;
  std::string error_;
};

}  // namespace support
