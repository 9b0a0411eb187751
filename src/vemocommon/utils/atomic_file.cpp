#include "vemocommon/utils/atomic_file.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemocommon::utils {

namespace fs = std::filesystem;

namespace {

// The name of a temporary of the file `name` in its folder: "." + name + suffix where that
// fits into a folder entry, else a name of fixed length made from a digest of `name` (so that
// a file whose name fits always has a temporary whose name fits too). The digest is the whole
// BLAKE3 of the name: two long names in one folder must never share a temporary (a writer
// would take over, or rename away, the other's), and a short digest lets anyone who picks
// names, a client's id say, pick two that do. It is the same for the same name in every
// version of the program, so one that a killed writer left is taken over by the next.
std::string temporary_name(const std::string& name, std::string_view suffix) {
  if (1 + name.size() + suffix.size() <= NAME_MAX) return "." + name + std::string(suffix);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, name.data(), name.size());
  unsigned char digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = ".";
  for (const unsigned char byte : digest) {
    out += HEX[byte >> 4];
    out += HEX[byte & 15];
  }
  return out + std::string(suffix);
}

// What a writer without a lock on the file puts after its temporary's name: mkostemp makes the
// six X random.
constexpr std::string_view RANDOM_SUFFIX = ".XXXXXX";

// Temporary files of `path` that a writer left behind when it was killed: our own regular files
// named as replace_file names them, whose lock nobody holds. A writer locks its temporary file
// from creation to rename, so a file that is still being written is never taken. Only writers
// that hold no lock on the file name their temporaries at random, so only they look through the
// folder; a rewrite under the file's lock and a maker of a new file use names that the next
// writer of the same file takes over (or none at all).
void remove_stale_temporaries(const fs::path& path) {
  std::string prefix = temporary_name(path.filename().string(), RANDOM_SUFFIX);
  prefix.resize(prefix.size() - 6);
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                               prefix.size()) != std::string::npos)
      continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(entry.path().c_str());
    ::close(fd);
  }
}

// Writes all of `text` to `fd`; the errno of a failed write, or 0.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Makes a name's change in a folder last across a crash (a failure changes nothing: the name
// is in place already).
void sync_folder(int folder) {
  if (folder >= 0) ::fsync(folder);
}

int open_folder(const std::string& folder) {
  return ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Whether `name` in `folder` is the file open as `fd`.
bool names_file_at(int folder, const std::string& name, int fd) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 &&
         ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A file is linked from its descriptor through /proc (linkat with AT_EMPTY_PATH would need a
// capability that a service's container often lacks); without /proc no file is made unnamed.
bool can_name_unnamed_files() {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  return proc;
}

// The process's file-creation mask, read without setting it (umask() can only be read by
// setting it, and a file that another thread makes in that moment would miss the mask). Where
// it cannot be read, a mask that keeps the file its owner's: a mode that is too narrow is
// mended with a chmod, one that is too wide may have been seen.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    try {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    } catch (const std::exception&) {
      break;
    }
  }
  return 077;
}

std::function<void(std::string_view)>& new_file_steps() {
  static std::function<void(std::string_view)> steps;
  return steps;
}

void new_file_step(std::string_view step) {
  if (const auto& steps = new_file_steps()) steps(step);
}

}  // namespace

FileReplacement::FileReplacement(std::string path, const ReplaceFileOptions& options)
    : path_(std::move(path)), options_(options) {
  struct stat old {};
  start(::stat(path_.c_str(), &old) == 0 ? &old : nullptr);
}

FileReplacement::FileReplacement(std::string path, const struct stat& old,
                                 const ReplaceFileOptions& options)
    : path_(std::move(path)), options_(options) {
  start(&old);
}

FileReplacement::~FileReplacement() { abandon(); }

void FileReplacement::start(const struct stat* old) {
  const fs::path p(path_);
  if (options_.locked) {
    temporary_ = (p.parent_path() / temporary_name(p.filename().string(), ".tmp")).string();
    if (::unlink(temporary_.c_str()) != 0 && errno != ENOENT)
      OSError::raise_from_errno(errno, path_);
    fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    remove_stale_temporaries(p);
    temporary_ = (p.parent_path() / temporary_name(p.filename().string(), RANDOM_SUFFIX)).string();
    fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
  }
  if (fd_ < 0) OSError::raise_from_errno(errno, path_);
  auto fail = [&](int err) {
    abandon();
    OSError::raise_from_errno(err, path_);
  };
  // Tells remove_stale_temporaries of other writers that this file is alive.
  if (!options_.locked && ::flock(fd_, LOCK_EX) != 0) fail(errno);
  if (old) {
    // An owner we may not give away stays ours unless the caller wants it exactly; the mode is
    // kept either way.
    if (::fchown(fd_, old->st_uid, old->st_gid) != 0) {
      if (options_.exact_owner) fail(errno);
      (void)::fchown(fd_, static_cast<uid_t>(-1), old->st_gid);
    }
    const mode_t old_mode = old->st_mode & 07777;
    mode_ = options_.existing_mode ? options_.existing_mode(old_mode, old->st_gid) : old_mode;
  } else {
    mode_ = options_.new_mode;
  }
  // The file stays 0600 (as open and mkostemp made it) until commit.
}

void FileReplacement::write(std::string_view text) {
  if (const int err = write_all(fd_, text)) {
    abandon();
    OSError::raise_from_errno(err, path_);
  }
}

void FileReplacement::abandon() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temporary_.c_str());
}

void FileReplacement::commit() {
  if (fd_ < 0) throw OSError("Replacement of '" + path_ + "' is no longer open");
  if (::fchmod(fd_, mode_) != 0 || (options_.sync && ::fsync(fd_) != 0)) {
    const int err = errno;
    abandon();
    OSError::raise_from_errno(err, path_);
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temporary_.c_str());
    OSError::raise_from_errno(err, path_);
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary_.c_str());
    OSError::raise_from_errno(err, path_);
  }
  if (!options_.sync) return;
  const int folder = open_folder(fs::path(path_).parent_path().string());
  sync_folder(folder);
  if (folder >= 0) ::close(folder);
}

// ---- NewFile

NewFile::NewFile(std::string path, const NewFileOptions& options) : path_(std::move(path)) {
  start(options);
}

NewFile::~NewFile() { abandon(); }

void NewFile::start(const NewFileOptions& options) {
  const fs::path p(path_);
  name_ = p.filename().string();
  folder_ = open_folder(p.parent_path().string());
  if (folder_ < 0) OSError::raise_from_errno(errno, path_);
  auto fail = [&](int err) {
    abandon();
    OSError::raise_from_errno(err, path_);
  };
  if (options.unnamed && can_name_unnamed_files() && !new_file_steps()) {
    fd_ = ::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, options.mode);
    if (fd_ >= 0) return;
    // Old kernels answer EISDIR, filesystems without unnamed files EOPNOTSUPP.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail(errno);
  }
  // One temporary per name, held under its lock by the one maker that writes it. One that is
  // found unlocked was left by a maker that died; it goes, and a new one takes its place. It is
  // this maker's alone until it takes the name: a temporary that others could open, they could
  // hold a lock on, and no maker of the name would get past it.
  mode_ = options.mode & 07777 & ~current_umask();
  temporary_ = temporary_name(name_, ".new");
  const auto& clock = utils::clock();
  const auto deadline = clock.deadline_after(std::chrono::milliseconds(options.wait_millis));
  for (;;) {
    bool fresh = true;
    int fd = ::openat(folder_, temporary_.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      fresh = false;
      fd = ::openat(folder_, temporary_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;
    }
    if (fd < 0) fail(errno);
    if (!clock.retry_until([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, deadline)) {
      // A maker keeps its temporary to itself until an instant before it takes the name, so a
      // temporary that others may open was left by a maker killed in that instant, and whoever
      // holds its lock still is no maker: it goes, and this maker starts anew.
      struct stat st {};
      if (!fresh && ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 &&
          names_file_at(folder_, temporary_, fd)) {
        ::unlinkat(folder_, temporary_.c_str(), 0);
        ::close(fd);
        continue;
      }
      ::close(fd);
      abandon();
      throw TimeoutError("Another maker of '" + path_ + "' is still at work");
    }
    if (names_file_at(folder_, temporary_, fd)) {
      if (fresh) {
        fd_ = fd;
        new_file_step("opened");
        return;
      }
      ::unlinkat(folder_, temporary_.c_str(), 0);
    }
    // Made or given up by another maker while this one waited, or left by a dead one.
    ::close(fd);
  }
}

void NewFile::write(std::string_view text) {
  if (const int err = write_all(fd_, text)) {
    abandon();
    OSError::raise_from_errno(err, path_);
  }
}

bool NewFile::commit() {
  if (fd_ < 0) throw OSError("New file '" + path_ + "' is no longer open");
  auto fail = [&](int err) {
    abandon();
    OSError::raise_from_errno(err, path_);
  };
  if (::fsync(fd_) != 0) fail(errno);
  new_file_step("synced");
  if (temporary_.empty()) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
    if (::linkat(AT_FDCWD, link, folder_, name_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) return false;
      fail(errno);
    }
  } else {
    // The file is its maker's alone until the instant before it takes the name.
    if (::fchmod(fd_, mode_) != 0) fail(errno);
    new_file_step("moded");
    bool renamed = false;
    if (!new_file_steps()) {
      renamed =
          ::renameat2(folder_, temporary_.c_str(), folder_, name_.c_str(), RENAME_NOREPLACE) == 0;
      if (!renamed && errno == EEXIST) return false;
      // Filesystems that cannot rename without replacing can still link without replacing.
      if (!renamed && errno != EINVAL && errno != ENOSYS) fail(errno);
    }
    if (!renamed) {
      if (::linkat(folder_, temporary_.c_str(), folder_, name_.c_str(), 0) != 0) {
        if (errno == EEXIST) return false;
        fail(errno);
      }
      // Killed here, the maker leaves the file with the temporary's name too; the next writer
      // of the file takes it away (drop_left_name), holding the lock that this maker holds.
      new_file_step("linked");
      ::unlinkat(folder_, temporary_.c_str(), 0);
      new_file_step("unlinked");
    }
    // The mode, changed after the data was synced, is to last as the name does.
    ::fsync(fd_);
  }
  // The temporary's name (if any) is gone: nothing is left to remove.
  temporary_.clear();
  sync_folder(folder_);
  new_file_step("placed");
  // The name is in place whatever close says: the data was synced before.
  ::close(fd_);
  fd_ = -1;
  ::close(folder_);
  folder_ = -1;
  return true;
}

void NewFile::abandon() noexcept {
  if (fd_ >= 0) {
    if (!temporary_.empty()) ::unlinkat(folder_, temporary_.c_str(), 0);
    ::close(fd_);
    fd_ = -1;
  }
  temporary_.clear();
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
}

bool NewFile::drop_left_name(const std::string& path, int fd) {
  const fs::path p(path);
  const std::string left = temporary_name(p.filename().string(), ".new");
  const int folder = open_folder(p.parent_path().string());
  if (folder < 0) OSError::raise_from_errno(errno, path);
  bool dropped = false;
  if (names_file_at(folder, left, fd)) {
    if (::unlinkat(folder, left.c_str(), 0) != 0 && errno != ENOENT) {
      const int err = errno;
      ::close(folder);
      OSError::raise_from_errno(err, path);
    }
    dropped = true;
    sync_folder(folder);
  }
  ::close(folder);
  return dropped;
}

void set_new_file_steps_for_tests(std::function<void(std::string_view step)> step) {
  new_file_steps() = std::move(step);
}

void replace_file(const std::string& path, const std::string& text,
                  const ReplaceFileOptions& options) {
  replace_file(
      path, [&text](const ReplaceFileSink& sink) { sink(text); }, options);
}

void replace_file(const std::string& path,
                  const std::function<void(const ReplaceFileSink&)>& produce,
                  const ReplaceFileOptions& options) {
  FileReplacement replacement(path, options);
  const ReplaceFileSink sink = [&](std::string_view text) { replacement.write(text); };
  produce(sink);
  replacement.commit();
}

}  // namespace vemocommon::utils
