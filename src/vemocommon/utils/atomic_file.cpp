#include "vemocommon/utils/atomic_file.hpp"

#include <blake3.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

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

// What a writer without a lock on the file puts after its temporary's name: the six X are made
// random (make_own_temporary), of these letters.
constexpr std::string_view RANDOM_SUFFIX = ".XXXXXX";
constexpr char RANDOM_LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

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

// How many folder entries the looks for what killed writers left have read (for tests of what
// a make costs).
std::atomic<uint64_t> entries_read{0};

// The names in `folder` that `wanted` picks.
std::vector<std::string> folder_names(int folder,
                                      const std::function<bool(std::string_view)>& wanted) {
  std::vector<std::string> names;
  // A description of its own: reading the folder moves no offset the caller's shares.
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return names;
  DIR* entries = ::fdopendir(listed);
  if (!entries) {
    ::close(listed);
    return names;
  }
  uint64_t read = 0;
  while (const struct dirent* entry = ::readdir(entries)) {
    ++read;
    const std::string_view name(entry->d_name);
    if (wanted(name)) names.emplace_back(name);
  }
  ::closedir(entries);
  entries_read.fetch_add(read, std::memory_order_relaxed);
  return names;
}

// Whether `name` is `base` with random characters for its last six.
bool has_own_name(std::string_view name, std::string_view base) {
  return base.size() >= 6 && name.size() == base.size() &&
         name.substr(0, base.size() - 6) == base.substr(0, base.size() - 6) &&
         name.find_first_not_of(RANDOM_LETTERS, base.size() - 6) == std::string_view::npos;
}

// What a maker of a new file puts after the file's name (or its digest) for a temporary of its
// own.
constexpr std::string_view OWN_NEW_SUFFIX = ".new.XXXXXX";

// Whether `name` is a new file's temporary of a maker's own, whichever file it was for.
bool is_own_new_temporary(std::string_view name) {
  constexpr std::string_view infix = OWN_NEW_SUFFIX.substr(0, OWN_NEW_SUFFIX.size() - 6);
  return name.size() > 1 + OWN_NEW_SUFFIX.size() && name[0] == '.' &&
         name.substr(name.size() - OWN_NEW_SUFFIX.size(), infix.size()) == infix &&
         name.find_first_not_of(RANDOM_LETTERS, name.size() - 6) == std::string_view::npos;
}

// Takes away the temporary `name` in `folder` if a writer killed while on it left it: our own
// regular file whose lock nobody holds. A writer holds an exclusive flock on its temporary from
// the instant after it made it until its name is gone, so one that is being written is never
// taken; one made an instant ago and not yet locked may be, and its writer, finding under its
// lock that the name no longer leads to its file, makes another (make_own_temporary). The name
// is checked once the lock is ours: a name that another writer's file took meanwhile is never
// taken away for the file that was there before. A maker killed between naming its file and
// dropping its temporary's name left that name on the file, unlocked as well: it goes the same
// way, and the file keeps its own name.
void remove_if_left(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 && names_file_at(folder, name, fd))
    ::unlinkat(folder, name.c_str(), 0);
  ::close(fd);
}

// Temporaries under names of their own (`base`, whose last six characters stand for random
// ones) that writers killed while on them left in `folder`. Nobody else knows these names, so
// the folder is looked through; with `every_new_file`, for those of every new file's makers too.
void remove_stale_temporaries(int folder, const std::string& base, bool every_new_file = false) {
  const auto names = folder_names(folder, [&](std::string_view name) {
    return has_own_name(name, base) || (every_new_file && is_own_new_temporary(name));
  });
  for (const auto& name : names) remove_if_left(folder, name);
}

// The folders this process has looked through for what killed makers of new files left, by
// their device, inode and time of birth (an inode of a folder since removed may come back as
// another folder's).
struct FolderKey {
  uint32_t major, minor;
  uint64_t inode;
  int64_t born_seconds;
  uint32_t born_nanos;
  auto operator<=>(const FolderKey&) const = default;
};

// Whether this process has yet to look through `folder` for the temporaries of new files that
// killed makers left; from then on it has. Looking through a folder costs as much as the folder
// is large, so a maker does so once per folder, and again only where it comes upon a sign of a
// killed maker (an unlocked temporary at the name it makes, a file with more names than one).
bool first_look_at(int folder) {
  struct statx st {};
  if (::statx(folder, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO | STATX_BTIME, &st) != 0)
    return true;
  const bool born = (st.stx_mask & STATX_BTIME) != 0;
  const FolderKey key{st.stx_dev_major, st.stx_dev_minor, st.stx_ino,
                      born ? st.stx_btime.tv_sec : 0, born ? st.stx_btime.tv_nsec : 0};
  static std::mutex lock;
  static std::set<FolderKey> looked;
  std::lock_guard guard(lock);
  return looked.insert(key).second;
}

// The temporary's names that makers killed between naming the file open as `fd` (whose
// exclusive flock the caller holds) and dropping those names left on it in `folder`: the shared
// one, and where the file still has more names, those of makers' own. Whether there were any.
// OSError's errno (or 0) in `error` when one is there and cannot be taken away.
bool drop_left_names(int folder, const std::string& name, int fd, int& error) {
  error = 0;
  bool dropped = false;
  const auto drop = [&](const std::string& left) {
    if (::unlinkat(folder, left.c_str(), 0) == 0) {
      dropped = true;
    } else if (errno != ENOENT) {
      error = errno;
    }
  };
  const std::string shared = temporary_name(name, ".new");
  if (names_file_at(folder, shared, fd)) drop(shared);
  struct stat st {};
  if (error == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 1) {
    const std::string own = temporary_name(name, OWN_NEW_SUFFIX);
    for (const auto& left :
         folder_names(folder, [&](std::string_view n) { return has_own_name(n, own); }))
      if (names_file_at(folder, left, fd)) drop(left);
  }
  if (dropped) sync_folder(folder);
  return dropped;
}

// The same for the file at `name` in `folder` whose lock the caller does not hold: only where
// the file has more names than one and nobody holds its lock (a maker at work on it holds it
// until its temporary's name is gone). For writers that meet the file without locking it.
void drop_left_names_unlocked(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink > 1 &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0)
    drop_left_names(folder, name, fd, error);
  ::close(fd);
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

NewFileNaming& new_file_naming() {
  static NewFileNaming naming = NewFileNaming::rename;
  return naming;
}

void new_file_step(std::string_view step) {
  if (const auto& steps = new_file_steps()) steps(step);
}

// A temporary that a maker of this account may have left: a regular file of our own. Anything
// else at a temporary's name (another account's file, a link, a folder) is no maker's of ours,
// and it is never taken away nor waited for.
bool could_be_our_temporary(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// What a maker got of a temporary that it found at the name.
enum class TemporaryHold {
  none,
  // Its exclusive flock: whoever made it is done with it, or this maker made it.
  exclusive,
  // A shared flock, so that no maker holds it (a maker holds its temporary exclusively), and the
  // claim below, so that no other maker is taking its name away at the same time.
  drop,
};

// Among makers that hold a temporary shared only (because another process, a reader say, holds
// it shared too), the one that may take its name away: an open-file-description record lock,
// which flock never meets on a local filesystem, on a byte far past any data. Where the two kinds
// of lock are one (NFS emulates flock with record locks) the shared flocks of the others keep
// the claim from being had, and the maker goes its own way instead.
bool claim_temporary(int fd) {
  struct flock record {};
  record.l_type = F_WRLCK;
  record.l_whence = SEEK_SET;
  record.l_start = off_t(1) << 62;
  record.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &record) == 0;
}

TemporaryHold hold_temporary(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return TemporaryHold::exclusive;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return TemporaryHold::none;
  if (claim_temporary(fd)) return TemporaryHold::drop;
  // Another maker is taking the name away; a shared lock kept meanwhile would only hold up a
  // maker that is about to lock the file it has just made.
  ::flock(fd, LOCK_UN);
  return TemporaryHold::none;
}

// A temporary under a name that is this maker's alone: `base` with its last six characters made
// random, made anew; its descriptor (locked exclusively) and its name, or -1 with errno set. The
// name need not be secret, only hard to take before this maker does (O_EXCL decides who made it).
int make_own_temporary(int folder, const std::string& base, std::string& made) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 32; ++attempt) {
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
      bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             (static_cast<uint64_t>(::getpid()) << 40) ^ (counter++ * 0x9e3779b97f4a7c15ull);
    std::string name = base;
    for (size_t i = name.size() - 6; i < name.size(); ++i, bits /= 62)
      name[i] = RANDOM_LETTERS[bits % 62];
    const int fd =
        ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    new_file_step("created");
    // Until the lock is taken, a sweep of another writer may take the file for one that a killed
    // writer left (remove_stale_temporaries); should it (or anybody) have come upon it, the file
    // is left to them and another name is made.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && names_file_at(folder, name, fd)) {
      made = std::move(name);
      return fd;
    }
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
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
  const int folder = open_folder(p.parent_path().string());
  if (folder < 0) OSError::raise_from_errno(errno, path_);
  if (options_.locked) {
    // What killed makers of new files left here goes as where a new file is made.
    if (first_look_at(folder)) remove_stale_temporaries(folder, {}, true);
    ::close(folder);
    temporary_ = (p.parent_path() / temporary_name(p.filename().string(), ".tmp")).string();
    if (::unlink(temporary_.c_str()) != 0 && errno != ENOENT)
      OSError::raise_from_errno(errno, path_);
    fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    // Locked from the instant after it is made (which tells the sweeps of other writers that it
    // is alive) until its name is gone; dropped by this process only.
    const std::string base = temporary_name(p.filename().string(), RANDOM_SUFFIX);
    remove_stale_temporaries(folder, base, first_look_at(folder));
    // A second name that a maker killed between naming the file and dropping its temporary's
    // name left would keep the old file once this one takes the name: it goes now.
    if (old && S_ISREG(old->st_mode) && old->st_nlink > 1)
      drop_left_names_unlocked(folder, p.filename().string());
    std::string made;
    fd_ = make_own_temporary(folder, base, made);
    const int err = errno;
    ::close(folder);
    errno = err;
    temporary_ = (p.parent_path() / made).string();
  }
  if (fd_ < 0) OSError::raise_from_errno(errno, path_);
  auto fail = [&](int err) {
    abandon();
    OSError::raise_from_errno(err, path_);
  };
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
  // The lock on the temporary lives as long as any descriptor of it: a second one keeps it over
  // the rename, so that a writer without the lock never takes the temporary for a dead writer's
  // in between, while the close of the first still reports what the filesystem could not write.
  const int held = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  int err = held < 0 ? errno : 0;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    if (held >= 0) ::close(held);
    ::unlink(temporary_.c_str());
    OSError::raise_from_errno(err, path_);
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary_.c_str());
    ::close(held);
    OSError::raise_from_errno(err, path_);
  }
  ::close(held);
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
  // What makers killed on names of their own left: nobody else knows those names. Once per
  // folder here, again wherever this maker comes upon a sign of a killed maker.
  const bool looked = first_look_at(folder_);
  if (looked) remove_stale_temporaries(folder_, {}, true);
  if (options.unnamed && can_name_unnamed_files() && !new_file_steps()) {
    fd_ = ::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, options.mode);
    if (fd_ >= 0) return;
    // Old kernels answer EISDIR, filesystems without unnamed files EOPNOTSUPP.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail(errno);
  }
  // One temporary per name, held under its exclusive lock by the one maker that writes it, from
  // the moment it found the name leading to it until the file has its name or is dropped. One
  // that is found unlocked was left by a maker that died (or was made an instant ago by one that
  // will find, once it holds the lock, that its name is gone, and start anew); it goes, and a
  // new one takes its place. It is this maker's alone until it takes the name, so that only
  // this account can hold a lock on it meanwhile.
  mode_ = options.mode & 07777 & ~current_umask();
  const std::string shared = temporary_name(name_, ".new");
  const std::string own = temporary_name(name_, OWN_NEW_SUFFIX);
  // A temporary at the shared name that a killed maker left.
  bool killed_maker = false;
  const auto& clock = utils::clock();
  const auto deadline = clock.deadline_after(std::chrono::milliseconds(options.wait_millis));
  // Every pass follows a move of another maker (or of whoever else uses the name); a name that
  // keeps changing under this maker is no better than one that is held.
  for (int pass = 0; pass < 64; ++pass) {
    bool fresh = true;
    int fd =
        ::openat(folder_, shared.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      fresh = false;
      struct stat st {};
      if (::fstatat(folder_, shared.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        fail(errno);
      }
      if (!could_be_our_temporary(st)) break;
      fd = ::openat(folder_, shared.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;
      if (fd < 0 && (errno == EACCES || errno == EPERM || errno == ELOOP)) break;
      if (fd >= 0 && (::fstat(fd, &st) != 0 || !could_be_our_temporary(st))) {
        ::close(fd);
        break;
      }
    }
    if (fd < 0) fail(errno);
    if (fresh) new_file_step("created");
    TemporaryHold hold = TemporaryHold::none;
    clock.retry_until(
        [&] {
          hold = hold_temporary(fd);
          return hold != TemporaryHold::none;
        },
        deadline);
    if (hold == TemporaryHold::none) {
      // A maker still at work, or whoever else holds the lock. Only this account could have
      // opened a temporary that is its owner's alone, so a lock on it is a maker's: that one is
      // waited for. One that others may open may be held by anybody for as long as they like
      // (a maker killed between giving it the file's mode and its name left it so), and it may
      // as well be a live maker's that is about to name it: it is left be.
      struct stat st {};
      const bool private_to_us = ::fstat(fd, &st) == 0 && (st.st_mode & 077) == 0;
      ::close(fd);
      if (private_to_us) {
        abandon();
        throw TimeoutError("Another maker of '" + path_ + "' is still at work");
      }
      break;
    }
    // Checked under the lock: no other maker takes the name away while this one holds it.
    const bool named = names_file_at(folder_, shared, fd);
    if (named && fresh && hold == TemporaryHold::exclusive) {
      temporary_ = shared;
      fd_ = fd;
      // Where one maker was killed, others may have been, on names of their own.
      if (killed_maker && !looked) remove_stale_temporaries(folder_, own, true);
      new_file_step("opened");
      return;
    }
    // Left by a dead maker (or made by this one but held shared by someone): it goes. Not named
    // any more: made or given up by another maker while this one waited.
    if (named) {
      ::unlinkat(folder_, shared.c_str(), 0);
      killed_maker = killed_maker || !fresh;
    }
    ::close(fd);
  }
  // Makers of the name that went this way before and were killed on it left what only a look
  // through the folder finds.
  if (!looked) remove_stale_temporaries(folder_, own, killed_maker);
  fd_ = make_own_temporary(folder_, own, temporary_);
  if (fd_ < 0) fail(errno);
  new_file_step("opened");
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
  // The file that took the name meanwhile keeps no name that a maker killed while placing it
  // left.
  auto taken = [&] {
    drop_left_names_unlocked(folder_, name_);
    return false;
  };
  if (::fsync(fd_) != 0) fail(errno);
  new_file_step("synced");
  if (temporary_.empty()) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
    if (::linkat(AT_FDCWD, link, folder_, name_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) return taken();
      fail(errno);
    }
  } else {
    // The file is its maker's alone until the instant before it takes the name.
    if (::fchmod(fd_, mode_) != 0) fail(errno);
    new_file_step("moded");
    // Only the holder of a temporary's lock takes its name away, and this maker has held its own
    // since it found the name leading to it; should it lead elsewhere all the same, what is
    // there is somebody else's, and it is neither named nor removed.
    if (!names_file_at(folder_, temporary_, fd_)) fail(ENOENT);
    bool renamed = false;
    if (new_file_naming() == NewFileNaming::rename) {
      renamed =
          ::renameat2(folder_, temporary_.c_str(), folder_, name_.c_str(), RENAME_NOREPLACE) == 0;
      if (!renamed && errno == EEXIST) return taken();
      // Filesystems that cannot rename without replacing can still link without replacing.
      if (!renamed && errno != EINVAL && errno != ENOSYS) fail(errno);
    }
    if (renamed) {
      new_file_step("renamed");
    } else {
      // The file itself, through its descriptor, wherever /proc lets us: then nothing that
      // happens to the temporary's name can put another file under the name.
      int linked = -1;
      if (can_name_unnamed_files()) {
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
        linked = ::linkat(AT_FDCWD, link, folder_, name_.c_str(), AT_SYMLINK_FOLLOW);
      } else {
        linked = ::linkat(folder_, temporary_.c_str(), folder_, name_.c_str(), 0);
      }
      if (linked != 0) {
        if (errno == EEXIST) return taken();
        fail(errno);
      }
      // Killed here, the maker leaves the file with the temporary's name too; the next writer
      // of the file takes it away (drop_left_name), holding the lock that this maker holds.
      new_file_step("linked");
      if (names_file_at(folder_, temporary_, fd_)) ::unlinkat(folder_, temporary_.c_str(), 0);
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
    if (!temporary_.empty() && names_file_at(folder_, temporary_, fd_))
      ::unlinkat(folder_, temporary_.c_str(), 0);
    ::close(fd_);
    fd_ = -1;
  }
  temporary_.clear();
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
}

bool NewFile::drop_left_name(const std::string& path, int fd) {
  const fs::path p(path);
  const int folder = open_folder(p.parent_path().string());
  if (folder < 0) OSError::raise_from_errno(errno, path);
  int error = 0;
  const bool dropped = drop_left_names(folder, p.filename().string(), fd, error);
  ::close(folder);
  if (error != 0) OSError::raise_from_errno(error, path);
  return dropped;
}

uint64_t new_file_entries_read() { return entries_read.load(std::memory_order_relaxed); }

void set_new_file_steps_for_tests(std::function<void(std::string_view step)> step,
                                  NewFileNaming naming) {
  new_file_naming() = step ? naming : NewFileNaming::rename;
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
