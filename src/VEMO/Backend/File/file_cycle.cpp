#include "VEMO/Backend/File/file_cycle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "VEMO/Util/File/file.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"

namespace VEMO::Backend {

// The cycles of this process take turns per file; threads wait for their turn on a mutex,
// woken as soon as it is free (other processes are kept out by the lock on the file).
struct CycleTurn {
  std::timed_mutex mutex;
  int users = 0;
};

namespace {

std::mutex cycle_turns_guard;
// Nodes stay where they are while the map changes; a file's entry goes with its last user.
std::unordered_map<std::string, CycleTurn>& cycle_turns() {
  static auto* map = new std::unordered_map<std::string, CycleTurn>;
  return *map;
}

// What the turn of `path` is known by: its folder (device and inode) and its name there. Every
// spelling of the path ("a/./f", "a/../a/f", a linked folder) comes to the same, whether the
// file is there or still missing; the file's own inode would not do, as every write puts a new
// file in the old one's place. A folder that cannot be reached leaves the path's text (such a
// cycle finds no file, and its write fails).
std::string turn_key(const std::string& path) {
  const std::filesystem::path p(path);
  const std::filesystem::path folder = p.parent_path().empty() ? "." : p.parent_path();
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "path " + path;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + p.filename().string();
}

}  // namespace

FileCycle::FileCycle(const std::string& path, int64_t timeoutMillis)
    : path_(path), turnKey_(turn_key(path)) {
  const auto& clock = vemocommon::utils::clock();
  const auto deadline = clock.deadline_after(std::chrono::milliseconds(timeoutMillis));
  CycleTurn* turn = nullptr;
  {
    const std::lock_guard guard(cycle_turns_guard);
    turn = &cycle_turns()[turnKey_];
    ++turn->users;
  }
  if (!turn->mutex.try_lock_for(deadline - clock.monotonic())) {
    const std::lock_guard guard(cycle_turns_guard);
    if (--turn->users == 0) cycle_turns().erase(turnKey_);
    VEMO::Util::File::raiseLockError(path_, timeoutMillis);
  }
  turn_ = turn;
  try {
    for (;;) {
      fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd_ < 0) {
        if (errno == ENOENT) missing_ = std::make_unique<VEMO::Util::File::OnlyIfMissing>(path_);
        return;
      }
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      int err = 0;
      const bool locked = clock.retry_until(
          [&] {
            if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return true;
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) err = errno;
            return err != 0;
          },
          deadline);
      if (err != 0 || !locked) {
        ::close(fd_);
        fd_ = -1;
        if (err != 0) vemocommon::OSError::raise_from_errno(err, path_);
        VEMO::Util::File::raiseLockError(path_, timeoutMillis);
      }
      // A cycle that ended while this one waited put a new file in the old one's place: the
      // lock counts only on the file the name leads to now.
      struct stat held {};
      struct stat named {};
      if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return;
      ::close(fd_);
      fd_ = -1;
    }
  } catch (...) {
    leaveTurn();
    throw;
  }
}

FileCycle::~FileCycle() {
  missing_.reset();
  if (fd_ >= 0) ::close(fd_);  // closing the description drops its lock
  leaveTurn();
}

void FileCycle::leaveTurn() noexcept {
  if (!turn_) return;
  turn_->mutex.unlock();
  const std::lock_guard guard(cycle_turns_guard);
  if (--turn_->users == 0) cycle_turns().erase(turnKey_);
  turn_ = nullptr;
}

void FileCycle::run(const std::string& path, const std::function<void()>& change,
                    int64_t timeoutMillis) {
  for (;;) {
    FileCycle cycle(path, timeoutMillis);
    try {
      change();
      return;
    } catch (const vemocommon::FileExistsError&) {
      if (!cycle.missing_ || !cycle.missing_->lost()) throw;
    }
  }
}

}  // namespace VEMO::Backend
