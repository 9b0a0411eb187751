// Scoped advisory lock on an open file, shared between processes. POSIX uses flock (one lock per
// open file description) or lockf (fcntl record locks, one per process: a second descriptor of
// the same process never contends, and closing any descriptor of the file drops the lock);
// Windows uses LockFileEx over a range that covers any real file size.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vemocommon::system {

struct LockOptions {
  bool exclusive = false;
  double timeout = 5.0;
  // "flock" or "lockf"; anything else (nullopt included) means flock. Ignored on Windows.
  std::optional<std::string> lock_method;
};

// Takes the lock on construction (retrying every 0.1 s, first attempt before the time-out is
// looked at) or raises TimeoutError "Failed to lock file after 0.30 seconds". Leaving the scope
// normally runs `flush` and then unlocks; leaving it through an exception only unlocks.
class FileLock {
 public:
  FileLock(int fd, const LockOptions& options = {}, std::function<void()> flush = {});
  // The same, for the rules of another system ("windows" goes through the Windows API layer).
  FileLock(int fd, const LockOptions& options, std::function<void()> flush,
           const std::string& system);
  ~FileLock() noexcept(false);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  void acquire(const LockOptions& options);
  void unlock() noexcept;
  int fd_;
  bool windows_ = false;
  bool use_lockf_ = false;
  intptr_t handle_ = 0;
  std::function<void()> flush_;
  int uncaught_ = 0;
};

// lock_file(file, exclusive, timeout, lock_method) of the system facade.
inline FileLock lock_file(int fd, const LockOptions& options = {},
                          std::function<void()> flush = {}) {
  return FileLock(fd, options, std::move(flush));
}

}  // namespace vemocommon::system
