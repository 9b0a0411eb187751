#include "support/private_host_names.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace support {

PrivateHostNames::PrivateHostNames(const std::filesystem::path& hosts, const std::string& hostname)
    : error_(mounts_.error()) {
  if (!error_.empty()) return;
  uts_ = ::open("/proc/thread-self/ns/uts", O_RDONLY | O_CLOEXEC);
  if (uts_ < 0) {
    fail("open");
  } else if (::unshare(CLONE_NEWUTS) != 0) {
    fail("unshare");
  } else {
    entered_ = true;
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      fail("bind over /etc/hosts");
    else if (::sethostname(hostname.data(), hostname.size()) != 0)
      fail("sethostname");
  }
}

PrivateHostNames::~PrivateHostNames() {
  // The mount namespace (and the working directory) come back with `mounts_`, after this.
  if (entered_) (void)::setns(uts_, CLONE_NEWUTS);
  if (uts_ >= 0) ::close(uts_);
}

void PrivateHostNames::fail(const char* what) {
  error_ = std::string(what) + ": " + std::strerror(errno);
}

}  // namespace support
