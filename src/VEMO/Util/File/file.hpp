// The file classes of the management library: a file bound to a path, opened on demand and
// locked while open (shared for reading, exclusive otherwise, between processes), text read
// through the UTF-8, UTF-16 (after a byte-order mark) and Latin-1 chain and written as UTF-8
// lines. Format classes derive from these and parse on first use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace vemocommon::system {
class FileLock;
}
namespace vemocommon::utils {
class FileReplacement;
class NewFile;
}  // namespace vemocommon::utils

namespace VEMO::Util::File {

// An open file: its descriptor, the mode it was opened in and, for text, the codec. Nothing is
// buffered, so what `write` returns from has reached the kernel.
class FileStream {
 public:
  FileStream(int fd, std::string mode, std::optional<std::string> encoding, std::string errors);
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  int fileno() const { return fd_; }
  const std::string& mode() const { return mode_; }
  const std::optional<std::string>& encoding() const { return encoding_; }
  bool closed() const { return fd_ < 0; }

  // Up to `size` bytes (all that is left when negative): raw without an encoding, decoded text
  // with one.
  std::string read(int64_t size = -1);
  // Up to and including the next line feed (or to the end).
  std::string readline();
  int64_t seek(int64_t offset, int whence = 0);
  int64_t tell() const;
  // Cuts the file at `size`, or at the current position.
  void truncate(std::optional<int64_t> size = std::nullopt);
  void flush() {}
  // Raw bytes without an encoding, text encoded with it.
  void write(std::string_view data);
  void close();

 private:
  std::string decode(std::string bytes) const;
  int fd_;
  std::string mode_;
  std::optional<std::string> encoding_;
  std::string errors_;
};

class File {
 public:
  explicit File(const vemocommon::Value& filename);
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& getFilename() const { return filename_; }
  void setFilename(const vemocommon::Value& filename);
  bool exists() const;
  // Removes the file when it exists.
  void delete_();
  // User and group by name or number; null or a negative number leaves that one as it is.
  void chown(const vemocommon::Value& user, const vemocommon::Value& group);
  // An integer, or octal digits as text.
  void chmod(const vemocommon::Value& mode);
  // An empty file when it is missing, then owner and mode as far as given.
  void create(const vemocommon::Value& user = {}, const vemocommon::Value& group = {},
              const vemocommon::Value& mode = {});
  virtual FileStream& open(const std::string& mode = "r");
  virtual void close();
  // The open stream, or null while the file is closed.
  FileStream* stream() const { return stream_.get(); }

 protected:
  // The empty file of create(), for a name that was missing a moment before.
  virtual void makeEmpty();
  std::string filename_;
  std::unique_ptr<FileStream> stream_;
};

class OnlyIfMissing;

class LockableFile : public File {
 public:
  explicit LockableFile(const vemocommon::Value& filename, int64_t lockFailTimeout = 2000);
  ~LockableFile() override;

  FileStream& open(const std::string& mode = "r") override { return open(mode, std::nullopt); }
  // `create_mode` is the permission of a file that this call creates (before the umask); an
  // existing file keeps its own.
  //
  // A write mode ("w", "wb", "w+") rewrites the file whole: what is written goes to a temporary
  // file beside it, and close() syncs that, renames it over the old file and syncs the folder,
  // so a writer that dies or a disk that fills leaves the old file as it was. The new file gets
  // the old one's mode, owner and group. The lock is held on the old file from before the first
  // write until after the rename; whoever waited on it (a reader or another writer, in this
  // process or another) finds the name taken over and opens the new file before going on.
  // A file with other names (hard links) is replaced all the same: its other names keep the old
  // text. A second name that a maker of the file left when it was killed (see
  // vemocommon::utils::NewFile) is taken away first. Only where the folder is not writable, the
  // old owner cannot be given to the new file or it is no regular file, it is emptied and
  // written in place under the lock.
  //
  // A missing file appears under its name only with all that was written, at close(), and no
  // lock is taken for it (see vemocommon::utils::NewFile). When another writer made it
  // meanwhile, this one's text replaces it as a rewrite would, under its lock. A name that is a
  // dangling link gets the file where the link leads; a link into a missing folder is the
  // operating system's not-found error at once.
  FileStream& open(const std::string& mode, const std::optional<std::string>& encoding,
                   const std::string& errors = "replace", mode_t create_mode = 0666);
  // A rewrite that changes what the file holds: opened as with mode "w", it hands back the
  // file's bytes (empty when it is missing), read under the lock that the rewrite holds until
  // the new file has taken the name, so no other writer comes in between. A file that was
  // missing and that another writer made before close() is left as that one wrote it: close()
  // fails with FileExistsError, and the change is to be made again on what the file holds.
  std::string openForChange(const std::optional<std::string>& encoding,
                            const std::string& errors = "replace", mode_t create_mode = 0666);
  // Puts what was written in place (a rewrite) and lets go of the lock.
  void close() override;
  // Lets go of a rewrite: the file stays as it was before open (a file that open made is
  // removed again), and the lock goes.
  void abandon() noexcept;
  int64_t getLockFailTimeout() const { return lockFailTimeout_; }

 protected:
  void makeEmpty() override;
  int64_t lockFailTimeout_;
  std::unique_ptr<vemocommon::system::FileLock> lock_;

 private:
  // What a writer that makes a missing file does when another writer made it meanwhile:
  // replaces it, or fails (its text was made from nothing and is to be made again from what
  // the file holds).
  enum class Taken { replace, fail };
  FileStream& openLocked(const std::string& mode, const std::optional<std::string>& encoding,
                         const std::string& errors, mode_t create_mode, std::string* before,
                         Taken taken);
  // After a make that found the name taken.
  void settleTaken();
  // The old file a rewrite holds the lock on while the stream writes the replacement.
  int lockFd_ = -1;
  std::unique_ptr<vemocommon::utils::FileReplacement> replacement_;
  // The file a rewrite makes, with what happens when its name is taken before close().
  std::unique_ptr<vemocommon::utils::NewFile> made_;
  Taken taken_ = Taken::replace;
  mode_t createMode_ = 0666;
  OnlyIfMissing* missing_ = nullptr;
  int uncaught_ = 0;
};

// For a change read from a file that was missing (so made from nothing, or from a file that
// another writer made without holding its lock): while it lives, the rewrites of `path` in this
// thread make the file only where it is still missing. Where it is not, they leave it as it is
// and fail with FileExistsError: the change is to be made again, under the file's lock.
class OnlyIfMissing {
 public:
  explicit OnlyIfMissing(std::string path);
  ~OnlyIfMissing();
  OnlyIfMissing(const OnlyIfMissing&) = delete;
  OnlyIfMissing& operator=(const OnlyIfMissing&) = delete;

  // Whether a writer found the file made by another and failed so.
  bool lost() const { return lost_; }

 private:
  friend class LockableFile;
  std::string path_;
  bool lost_ = false;
};

// The error of a lock of `path` not had within `timeoutMillis`, as every file lock reports it.
[[noreturn]] void raiseLockError(const std::string& path, int64_t timeoutMillis);

class TextFile : public LockableFile {
 public:
  explicit TextFile(const vemocommon::Value& filename, int64_t lockFailTimeout = 2000);

  using LockableFile::open;
  FileStream& open(const std::string& mode = "r") override {
    return LockableFile::open(mode, std::string("utf-8"));
  }
  void write(const std::string& text);
  // The whole file as lines with their ends (empty while a stream is open).
  const std::vector<std::string>& readlines();
  const std::vector<std::string>& getLines() const;
  // Replaces the line list when `lines` is not empty, appends a line feed to every line and
  // writes them to the open stream.
  void writelines(const std::vector<std::string>& lines = {});
  // The same, taking the lines over instead of copying them.
  void writelines(std::vector<std::string>&& lines);

 protected:
  // The whole file decoded as one text (empty while a stream is open), for a reader that goes
  // over it in place; the lines of getLines() are cut from it only when asked for.
  const std::string& readText();
  // Cuts the text of readText() into lines_ if that is still to do.
  void settleLines() const;

  mutable std::vector<std::string> lines_;
  mutable std::string unsplit_;
  mutable bool linesPending_ = false;
  std::string lineSeparator_ = "\n";
};

// The decoding chain of text files: strict UTF-8, UTF-16 after a byte-order mark, Latin-1. An
// incomplete sequence at the very end is dropped, as a stream decoder does.
std::string decodeTextFile(std::string_view bytes);
// The same, handing back the bytes themselves when they are UTF-8 already.
std::string decodeTextFile(std::string&& bytes);
// Lines split as str.splitlines(keepends=True) does.
std::vector<std::string> splitTextLines(std::string_view text);

// Where `commentChar` cuts `line`: the first occurrence in front of which the single and the
// double quotes both pair up and that no backslash escapes; none when no occurrence qualifies.
std::optional<std::size_t> findCommentCut(std::string_view line, std::string_view commentChar);

class ConfigFile : public TextFile {
 public:
  explicit ConfigFile(const vemocommon::Value& filename, int64_t lockFailTimeout = 2000,
                      std::vector<std::string> commentChars = {";", "#"}, bool lstrip = true);

  // The meaningful lines: comments cut, blank lines dropped, white space stripped.
  std::vector<std::string> parse(const std::vector<std::string>& lines = {});
  bool isParsed() const { return parsed_; }

 protected:
  std::vector<std::string> commentChars_;
  bool lstrip_;
  bool parsed_ = false;
};

}  // namespace VEMO::Util::File
