// A writer stopped by the kernel at its first write to a file: `work` runs in a forked child
// whose file-size limit is 0 bytes (and which writes no core file), so the first write that
// would put a byte into a file ends it with SIGXFSZ. Whatever the child must open first runs
// in `prepare`, before the limit. Header-only.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace support {

// The signal that ended the child, or -1 when it ended by itself (its work done or failed).
inline int signal_at_first_write(const std::function<void()>& work,
                                 const std::function<void()>& prepare = {}) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      if (prepare) prepare();
      const struct rlimit none { 0, 0 };
      ::setrlimit(RLIMIT_CORE, &none);
      ::setrlimit(RLIMIT_FSIZE, &none);
      work();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

}  // namespace support
