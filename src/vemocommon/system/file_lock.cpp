#include "vemocommon/system/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/info_system.hpp"
#include "vemocommon/system/windows_api.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemocommon::system {

namespace {
constexpr uint32_t WIN_RANGE_LOW = 0;
constexpr uint32_t WIN_RANGE_HIGH = 0x7FFF0000;
constexpr auto RETRY_INTERVAL = std::chrono::milliseconds(100);

std::string timeout_message(double timeout) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Failed to lock file after %.2f seconds", timeout);
  return buf;
}
}  // namespace

FileLock::FileLock(int fd, const LockOptions& options, std::function<void()> flush)
    : FileLock(fd, options, std::move(flush), SYSTEM) {}

FileLock::FileLock(int fd, const LockOptions& options, std::function<void()> flush,
                   const std::string& system)
    : fd_(fd), windows_(system == "windows"), flush_(std::move(flush)) {
  acquire(options);
  uncaught_ = std::uncaught_exceptions();
}

void FileLock::acquire(const LockOptions& options) {
  use_lockf_ = !windows_ && options.lock_method && *options.lock_method == "lockf";
  uint32_t win_flags = LOCKFILE_FAIL_IMMEDIATELY;
  if (options.exclusive) win_flags |= LOCKFILE_EXCLUSIVE_LOCK;
  if (windows_) handle_ = windows_api().get_osfhandle(fd_);

  auto attempt = [&]() -> bool {
    if (windows_)
      return windows_api().lock_file_ex(handle_, win_flags, 0, WIN_RANGE_LOW, WIN_RANGE_HIGH, 0);
    if (use_lockf_) {
      struct flock fl {};
      fl.l_type = options.exclusive ? F_WRLCK : F_RDLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 0;  // to the end of the file, whatever its size
      return ::fcntl(fd_, F_SETLK, &fl) == 0;
    }
    return ::flock(fd_, (options.exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
  };

  const auto& clock = utils::clock();
  const auto start = clock.monotonic();
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(options.timeout));
  while (!attempt()) {
    if (clock.monotonic() >= start + limit) throw TimeoutError(timeout_message(options.timeout));
    clock.sleep_for(RETRY_INTERVAL);
  }
}

void FileLock::unlock() noexcept {
  try {
    if (windows_) {
      windows_api().unlock_file_ex(handle_, 0, WIN_RANGE_LOW, WIN_RANGE_HIGH, 0);
    } else if (use_lockf_) {
      struct flock fl {};
      fl.l_type = F_UNLCK;
      fl.l_whence = SEEK_SET;
      ::fcntl(fd_, F_SETLK, &fl);
    } else {
      ::flock(fd_, LOCK_UN);
    }
  } catch (...) {
  }
}

FileLock::~FileLock() noexcept(false) {
  const bool normal_exit = std::uncaught_exceptions() <= uncaught_;
  if (normal_exit && flush_) {
    try {
      flush_();
    } catch (...) {
      unlock();
      throw;
    }
  }
  unlock();
}

}  // namespace vemocommon::system
