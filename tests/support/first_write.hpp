// Writers stopped by the kernel: `work` runs in a forked child whose file-size limit is set (and
// which writes no core file), so the first write that would take a file past the limit ends it
// with SIGXFSZ. A limit of 0 bytes stops it at its first write to a file. Whatever the child must
// open first runs in `prepare`, before the limit. Also a child whose work an alarm ends should it
// never return, and children that stop holding what they hold (a hung writer) until the test
// kills them. Header-only.
#pragma once

#include <signal.h>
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

// How `work` ended in a child process that an alarm ends after `seconds` (a minute) should it
// never return (a loop or a wait without end): its exit code (99 when it threw), or 100 plus the
// signal that ended it.
inline int bounded_child(const std::function<int()>& work, unsigned seconds = 60) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(seconds);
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

// A child process stopped with whatever it holds (its locks, its open files), as a writer that
// hangs or that someone stopped; killed and reaped when this goes. `pid` is -1 when the child
// ended instead of stopping.
class StoppedChild {
 public:
  explicit StoppedChild(pid_t pid) : pid_(pid) {
    int status = 0;
    if (pid_ > 0 && (::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status))) pid_ = -1;
  }
  ~StoppedChild() { kill(); }
  StoppedChild(const StoppedChild&) = delete;
  StoppedChild& operator=(const StoppedChild&) = delete;
  pid_t pid() const { return pid_; }
  // Kills it now (SIGKILL, which a stopped process meets too) and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// A child that runs `hold` (which takes a lock, say) and then stops.
inline pid_t stop_after(const std::function<void()>& hold) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      hold();
    } catch (...) {
      ::_exit(3);
    }
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  return child;
}

// A child that runs `work` and stops at its first write to a file, in the middle of it, with
// everything it holds then; `prepare` runs before (unlimited).
inline pid_t stop_at_first_write(const std::function<void()>& work,
                                 const std::function<void()>& prepare = {}) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      if (prepare) prepare();
      struct sigaction stop {};
      stop.sa_handler = [](int) { ::raise(SIGSTOP); };
      ::sigaction(SIGXFSZ, &stop, nullptr);
      const struct rlimit none { 0, 0 };
      ::setrlimit(RLIMIT_FSIZE, &none);
      work();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  return child;
}

}  // namespace support
