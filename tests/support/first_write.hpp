// Writers stopped by the kernel: `work` runs in a forked child whose file-size limit is set (and
// which writes no core file), so the first write that would take a file past the limit ends it
// with SIGXFSZ. A limit of 0 bytes stops it at its first write to a file. Whatever the child must
// open first runs in `prepare`, before the limit. Also a child whose work an alarm ends should it
// never return. Header-only.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace support {

// The signal that ended the child, or -1 when it ended by itself (its work done or failed).
inline int signal_past(rlim_t limit, const std::function<void()>& work,
                       const std::function<void()>& prepare = {}) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      if (prepare) prepare();
      const struct rlimit none { 0, 0 };
      const struct rlimit cap { limit, limit };
      ::setrlimit(RLIMIT_CORE, &none);
      ::setrlimit(RLIMIT_FSIZE, &cap);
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

inline int signal_at_first_write(const std::function<void()>& work,
                                 const std::function<void()>& prepare = {}) {
  return signal_past(0, work, prepare);
}

// How `work` ended in a child process that an alarm ends after a minute should it never return
// (a loop without end): its exit code (99 when it threw), or 100 plus the signal that ended it.
inline int bounded_child(const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);
    int code = 99;
    try {
      code = work();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace support
