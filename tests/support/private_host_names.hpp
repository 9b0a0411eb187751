// A host name and an /etc/hosts of the test's own, seen only by the calling thread (private
// mount and host-name namespaces), so that the resolver's answers are the test's and the
// machine's files and name stay as they are. The thread returns to the process's views (and its
// working directory) when the object goes. The file given stays bound over /etc/hosts: write it
// in place to change the resolver's answers.
#pragma once

#include <filesystem>
#include <string>

#include "support/private_mounts.hpp"

namespace support {

class PrivateHostNames {
 public:
  PrivateHostNames(const std::filesystem::path& hosts, const std::string& hostname);
  ~PrivateHostNames();
  PrivateHostNames(const PrivateHostNames&) = delete;
  PrivateHostNames& operator=(const PrivateHostNames&) = delete;

  // Empty once the names are private; else what failed.
  const std::string& error() const { return error_; }

 private:
  void fail(const char* what);

  // The mount namespace of the bind over /etc/hosts: first in, last out.
  PrivateMounts mounts_{};
  int uts_ = -1;
  bool entered_ = false;
  std::string error_;
};

}  // namespace support
