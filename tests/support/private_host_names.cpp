#include "support/private_host_names.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace support {

PrivateHostNames::PrivateHostNames(const std::filesystem::path& hosts,
                                   const std::string& hostname) {
  mnt_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  uts_ = ::open("/proc/thread-self/ns/uts", O_RDONLY | O_CLOEXEC);
  cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mnt_ < 0 || uts_ < 0 || cwd_ < 0) {
    fail("open");
  } else if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) {
    fail("unshare");
  } else {
    entered_ = true;
    // without it the bind mount below would spread to the host through shared mounts
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      fail("private mounts");
    else if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      fail("bind over /etc/hosts");
    else if (::sethostname(hostname.data(), hostname.size()) != 0)
      fail("sethostname");
  }
}

PrivateHostNames::~PrivateHostNames() {
  // Entering a mount namespace moves the thread to its root; the directory it was in comes back.
  if (entered_ && ::setns(mnt_, CLONE_NEWNS) == 0) (void)::fchdir(cwd_);
  if (entered_) (void)::setns(uts_, CLONE_NEWUTS);
  for (int fd : {mnt_, uts_, cwd_})
    if (fd >= 0) ::close(fd);
}

void PrivateHostNames::fail(const char* what) {
  error_ = std::string(what) + ": " + std::strerror(errno);
}

}  // namespace support
