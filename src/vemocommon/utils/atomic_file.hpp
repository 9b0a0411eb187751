// Replacing a whole file without a moment in which readers see it half written: the text goes
// into a temporary file beside it, which is synced and renamed over the old one. Configuration
// files that hold passwords and host keys are written this way, so a crash or a full disk never
// leaves a truncated file behind, and the old file's owner and mode carry over. A file that does
// not exist yet is made the same way (NewFile), without replacing one that another writer made
// in the meantime.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vemocommon::utils {

struct ReplaceFileOptions {
  // The mode of a file that did not exist before.
  mode_t new_mode = 0600;
  // Given the old file's mode and group, the mode the new file gets (default: the old mode).
  std::function<mode_t(mode_t old_mode, gid_t old_group)> existing_mode{};
  // Off: no flush to the disk before the rename. For large files whose readers check them
  // anyway (a depot's patched files against their MD5), where a flush of a gigabyte would cost
  // more than the writing.
  bool sync = true;
  // For a writer that holds a lock keeping every other writer of the file out: the temporary
  // file is ".<name>.tmp" (a name of fixed length made from the file's where that would be too
  // long), and one that a killed writer left is simply taken over, without a look through the
  // folder for others.
  bool locked = false;
  // The old owner and group exactly, or PermissionError before anything is written (default:
  // an owner this process may not give away stays its own).
  bool exact_owner = false;
};

// A replacement under way: a temporary file beside `path`, already with the old file's owner,
// that commit() gives the old file's mode, syncs and renames over `path` (then syncs the folder).
// Until then it is its writer's alone (0600), so nobody else can open it, let alone keep a lock
// on it. Dropped without commit(), it is removed and `path` stays as it was. OSError naming the
// path on any failure. Without `locked`, the temporary has a name of its own (six random
// characters after the file's), held under its writer's exclusive flock from the instant after
// it is made until its name is gone; each such writer first removes the temporaries of the file
// whose lock nobody holds (left by writers that were killed). One removed in the instant before
// its writer locked it is noticed under the lock, and the writer makes another.
class FileReplacement {
 public:
  explicit FileReplacement(std::string path, const ReplaceFileOptions& options = {});
  // The same with the old file's status already taken (as fstat of a descriptor the caller
  // holds gives it).
  FileReplacement(std::string path, const struct stat& old, const ReplaceFileOptions& options);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // The temporary file, open for reading and writing.
  int fd() const { return fd_; }
  void write(std::string_view text);
  void commit();
  // Removes the temporary file; `path` stays as it was.
  void abandon() noexcept;

 private:
  void start(const struct stat* old);
  std::string path_;
  std::string temporary_;
  ReplaceFileOptions options_;
  // What commit() gives the file.
  mode_t mode_ = 0600;
  int fd_ = -1;
};

struct NewFileOptions {
  // The permission bits asked for; the umask (or the folder's default ACL) takes its share, as
  // from any file that open() creates. Where the filesystem has no unnamed files the file is
  // written under a temporary name that is its maker's alone (0600), and it gets the mode less
  // the umask just before it takes its name.
  mode_t mode = 0666;
  // How long a maker waits for another maker of the same name that is still at work on a
  // temporary that nobody else could have opened; only where the folder's filesystem has no
  // unnamed files does one wait at all.
  int64_t wait_millis = 2000;
  // Off: the way of filesystems without unnamed files (O_TMPFILE), taken anyway.
  bool unnamed = true;
};

// A file under a name that nothing has yet, which appears there only whole: it is written
// unnamed in the folder (or, where the filesystem has no unnamed files, under a temporary name
// that only one maker of the name uses at a time) and given the name by commit(), which never
// replaces a file that took the name meanwhile. No lock is taken on the folder; a maker that is
// killed leaves nothing behind (or, without unnamed files, its temporary, which the next maker
// of the name takes over). Where the filesystem can
// neither make unnamed files nor rename without replacing, the temporary is linked to the name
// and then unlinked: a maker killed in between leaves the file with a second name, which
// drop_left_name() takes away.
//
// A maker holds an exclusive flock on its temporary from the moment it finds the name leading
// to it until the file has its name or is dropped, and only a maker that holds a temporary's
// lock itself (or, where others hold it shared only, has made sure no maker holds it) takes a
// temporary's name away: so no maker ever drops or names another's. Where the temporary's name
// leads to something no maker of this account left (another account's file, a link), or to one
// that others may open and whose lock is held beyond the wait, the maker writes under a name of
// its own (the temporary's with six random characters after it) and leaves that other file be.
// Such a name is known to its maker alone, so what a maker killed on it leaves (its temporary,
// or, killed between linking and unlinking, the file's second name) is found by looking through
// the folder, which costs as much as the folder is large: each process does so once per folder
// (for the first file it makes or replaces there), and again where a maker comes upon a sign of a
// killed maker (an unlocked temporary at the shared name) or goes a way of its own itself. It
// removes those whose lock nobody holds and whose name still leads to the file it locked, never
// one of another account. A file found with more names than one, by whoever makes or replaces
// it, loses the second names that makers killed while placing it left, once nobody holds its
// lock.
class NewFile {
 public:
  // FileNotFoundError naming `path` at once when its folder is missing, another OSError naming
  // it on any other failure, TimeoutError when another maker of the name kept its temporary
  // (one that only this account could have opened) for all of `wait_millis`.
  explicit NewFile(std::string path, const NewFileOptions& options = {});
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // The file, open for reading and writing.
  int fd() const { return fd_; }
  void write(std::string_view text);
  // Syncs the file, gives it its name and syncs the folder; true then, and the file is closed.
  // False when the name was taken meanwhile: nothing was made, and the file stays open (what
  // was written can be read back through fd()) until abandon().
  bool commit();
  // Drops the file; nothing appears under the name.
  void abandon() noexcept;

  // Takes away the temporary's names (the shared one and those of makers' own) that makers of
  // `path` killed between naming its file and dropping those names left on the file, open here
  // as `fd`; whether there were any. Only for a caller that holds an exclusive flock on `fd`: a
  // maker holds one on its file until it is done, so a temporary's name that leads to the file is
  // then left over for certain. OSError naming the path when a name is there and cannot be taken
  // away.
  static bool drop_left_name(const std::string& path, int fd);

 private:
  void start(const NewFileOptions& options);
  std::string path_;
  std::string name_;
  // The temporary's name in the folder, or empty for an unnamed file.
  std::string temporary_;
  // What a named temporary gets as it takes the name.
  mode_t mode_ = 0600;
  int folder_ = -1;
  int fd_ = -1;
};

// How a named temporary takes the file's name where there are no unnamed files.
enum class NewFileNaming {
  // Linked to the name, then unlinked (filesystems that cannot rename without replacing).
  link,
  // Renamed without replacing, or linked where the filesystem cannot do that.
  rename,
};

// For tests of what a maker killed or held at any of its steps leaves: while `step` is set, every
// NewFile of the process takes the way of filesystems without unnamed files, names its file as
// `naming` says, and calls `step` with the name of each step it has just done: "created" (a
// temporary made and not yet locked; again for each one it makes anew), "opened", "synced",
// "moded", then "renamed" or "linked" and "unlinked", then "placed". A FileReplacement without
// `locked` calls it with "created" too. Set it only while no NewFile is at work.
void set_new_file_steps_for_tests(std::function<void(std::string_view step)> step,
                                  NewFileNaming naming = NewFileNaming::link);

// For tests of what making a file costs: how many folder entries this process has read so far
// looking for what killed makers and writers left.
uint64_t new_file_entries_read();

// Writes `text` as the new content of `path`. The owner and group of an existing file are kept
// where this process may give them away. OSError naming the path when anything fails; the old
// file is then untouched and no temporary file stays behind.
void replace_file(const std::string& path, const std::string& text,
                  const ReplaceFileOptions& options = {});

// The same for content made piece by piece: `produce` hands every piece to the sink it is given,
// so a large file is never held in memory whole. An error of `produce` leaves the old file as
// it was and goes to the caller as it is.
using ReplaceFileSink = std::function<void(std::string_view)>;
void replace_file(const std::string& path,
                  const std::function<void(const ReplaceFileSink&)>& produce,
                  const ReplaceFileOptions& options = {});

}  // namespace vemocommon::utils
