// Opening a path below a directory, resolved by the kernel (openat2 with RESOLVE_BENEATH): no
// "..", absolute path or symbolic link can lead out, whatever the path looks like as text. Every
// server-side open of a name that came from outside (TFTP requests, uploads, mounted
// directories) goes through here.
#pragma once

#include <sys/types.h>

#include <string>

#include "vemocommon/utils/unique_fd.hpp"

namespace vemocommon::utils {

struct BeneathOptions {
  int flags = 0;    // open(2) flags; O_CLOEXEC is always added
  mode_t mode = 0;  // for O_CREAT
  // No symbolic link on any component, not even one that stays inside (uploads: what is
  // written lands exactly where it was named).
  bool no_symlinks = false;
};

// The descriptor, or -1 with errno set: EXDEV or ELOOP for a way out (callers answer "not
// found"), ENOSYS on kernels without openat2 (before 5.6), whose callers must refuse rather than
// fall back to a lexical check.
UniqueFd open_beneath(int dir_fd, const std::string& relative, const BeneathOptions& options);

}  // namespace vemocommon::utils
