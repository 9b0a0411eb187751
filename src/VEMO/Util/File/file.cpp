#include "VEMO/Util/File/file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/file_lock.hpp"
#include "vemocommon/system/info_system.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::File {

using vemocommon::OSError;
using vemocommon::Value;
using vemocommon::ValueError;
namespace codecs = vemocommon::codecs;

namespace {

auto& file_log() { return vemocommon::logging::get_logger("vemo.general"); }

codecs::NativeCodec codec_of(const std::string& encoding) {
  std::string name = vemocommon::utils::lower_ascii(encoding);
  for (auto& c : name)
    if (c == '-' || c == ' ') c = '_';
  const auto codec = codecs::native_codec(name);
  if (!codec) throw vemocommon::LookupError("unknown encoding: " + encoding);
  return *codec;
}

struct OpenFlags {
  int flags = 0;
  bool readable = false;
};

OpenFlags open_flags(const std::string& mode) {
  OpenFlags out;
  const bool plus = mode.find('+') != std::string::npos;
  switch (mode.empty() ? '?' : mode[0]) {
    case 'r':
      out.flags = plus ? O_RDWR : O_RDONLY;
      out.readable = true;
      break;
    case 'w':
      out.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      out.readable = plus;
      break;
    case 'a':
      out.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      out.readable = plus;
      break;
    case 'x':
      out.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL;
      out.readable = plus;
      break;
    default:
      throw ValueError("invalid mode: '" + mode + "'");
  }
  for (const char c : mode)
    if (std::string_view("rwaxbt+").find(c) == std::string_view::npos)
      throw ValueError("invalid mode: '" + mode + "'");
  out.flags |= O_CLOEXEC;
  return out;
}

// The length of an unfinished multi-byte sequence at the end of `s`, or 0.
std::size_t utf8_unfinished_tail(std::string_view s) {
  std::size_t k = 0;
  while (k < 3 && k < s.size() && (static_cast<unsigned char>(s[s.size() - 1 - k]) & 0xC0) == 0x80)
    ++k;
  if (k == s.size()) return 0;
  const auto lead = static_cast<unsigned char>(s[s.size() - 1 - k]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  if (k + 1 >= need) return 0;  // complete, or no lead byte at all
  if (k >= 1) {
    const auto second = static_cast<unsigned char>(s[s.size() - k]);
    if (second < lo || second > hi) return 0;
  }
  return k + 1;
}

}  // namespace

// ---- FileStream

FileStream::FileStream(int fd, std::string mode, std::optional<std::string> encoding,
                       std::string errors)
    : fd_(fd), mode_(std::move(mode)), encoding_(std::move(encoding)), errors_(std::move(errors)) {}

FileStream::~FileStream() { close(); }

void FileStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string FileStream::decode(std::string bytes) const {
  if (!encoding_) return bytes;
  const auto codec = codec_of(*encoding_);
  if (codec == codecs::NativeCodec::utf_8 && errors_ == "replace")
    return codecs::decode_utf8_replacing(bytes);
  std::string storage;
  const auto text = codecs::decode_native(codec, std::string_view(bytes), storage);
  return std::string(text);
}

std::string FileStream::read(int64_t size) {
  if (closed()) throw ValueError("I/O operation on closed file.");
  std::string out;
  // A regular file is read straight into room for what is left of it (one byte more, to see
  // its end), not through a buffer into a string that doubles and copies on the way.
  bool sized = false;
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) {
      auto left = static_cast<std::size_t>(st.st_size - at);
      if (size >= 0) left = std::min(left, static_cast<std::size_t>(size));
      out.reserve(left + 1);
      sized = true;
    }
  }
  char buffer[65536];
  while (size < 0 || static_cast<int64_t>(out.size()) < size) {
    std::size_t want = size < 0 ? sizeof buffer
                                : std::min<std::size_t>(
                                      sizeof buffer, static_cast<std::size_t>(size) - out.size());
    const std::size_t room = out.capacity() - out.size();
    const bool in_place = sized && (size < 0 ? room > 1 : room >= want);
    if (in_place) want = size < 0 ? room : want;
    const std::size_t had = out.size();
    if (in_place) out.resize(had + want);
    const ssize_t n = ::read(fd_, in_place ? out.data() + had : buffer, want);
    if (in_place) out.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno);
    }
    if (n == 0) break;
    if (!in_place) out.append(buffer, static_cast<std::size_t>(n));
  }
  return decode(std::move(out));
}

std::string FileStream::readline() {
  if (closed()) throw ValueError("I/O operation on closed file.");
  std::string out;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd_, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno);
    }
    if (n == 0) break;
    out += c;
    if (c == '\n') break;
  }
  return decode(std::move(out));
}

int64_t FileStream::seek(int64_t offset, int whence) {
  const off_t at = ::lseek(fd_, offset, whence);
  if (at < 0) OSError::raise_from_errno(errno);
  return at;
}

int64_t FileStream::tell() const {
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) OSError::raise_from_errno(errno);
  return at;
}

void FileStream::truncate(std::optional<int64_t> size) {
  if (::ftruncate(fd_, size ? *size : tell()) != 0) OSError::raise_from_errno(errno);
}

void FileStream::write(std::string_view data) {
  if (closed()) throw ValueError("I/O operation on closed file.");
  std::string encoded;
  if (encoding_) {
    const auto codec = codec_of(*encoding_);
    if (codec != codecs::NativeCodec::utf_8) {
      codecs::encode_native(codec, data, encoded, tell() == 0);
      data = encoded;
    }
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- File

File::File(const Value& filename) : filename_(vemocommon::types::forceFilename(filename)) {}

File::~File() = default;

void File::setFilename(const Value& filename) {
  filename_ = vemocommon::types::forceFilename(filename);
}

bool File::exists() const {
  struct stat st;
  return ::lstat(filename_.c_str(), &st) == 0;
}

void File::delete_() {
  if (::unlink(filename_.c_str()) != 0 && errno != ENOENT)
    OSError::raise_from_errno(errno, filename_);
}

void File::chown(const Value& user, const Value& group) {
  if (std::string_view(vemocommon::system::SYSTEM) == "windows") {
    file_log().warning("Not implemented on windows");
    return;
  }
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (user.is_int()) {
    if (user.as_int() >= 0) uid = static_cast<uid_t>(user.as_int());
  } else if (!user.is_null()) {
    const std::string name(user.as_text());
    const struct passwd* pw = ::getpwnam(name.c_str());
    if (!pw) throw ValueError("Unknown user '" + name + "'");
    uid = pw->pw_uid;
  }
  if (group.is_int()) {
    if (group.as_int() >= 0) gid = static_cast<gid_t>(group.as_int());
  } else if (!group.is_null()) {
    const std::string name(group.as_text());
    const struct group* gr = ::getgrnam(name.c_str());
    if (!gr) throw ValueError("Unknown group '" + name + "'");
    gid = gr->gr_gid;
  }
  if (::chown(filename_.c_str(), uid, gid) != 0) OSError::raise_from_errno(errno, filename_);
}

void File::chmod(const Value& mode) {
  const auto bits = vemocommon::types::forceOct(mode);
  if (::chmod(filename_.c_str(), static_cast<mode_t>(bits)) != 0)
    OSError::raise_from_errno(errno, filename_);
}

void File::makeEmpty() {
  open("w");
  close();
}

void File::create(const Value& user, const Value& group, const Value& mode) {
  if (!exists()) makeEmpty();
  if (!user.is_null() || !group.is_null()) chown(user, group);
  if (!mode.is_null()) chmod(mode);
}

FileStream& File::open(const std::string& mode) {
  const auto flags = open_flags(mode);
  const int fd = ::open(filename_.c_str(), flags.flags, 0666);
  if (fd < 0) OSError::raise_from_errno(errno, filename_);
  stream_ = std::make_unique<FileStream>(fd, mode, std::nullopt, "strict");
  return *stream_;
}

void File::close() { stream_.reset(); }

// ---- LockableFile

LockableFile::LockableFile(const Value& filename, int64_t lockFailTimeout)
    : File(filename), lockFailTimeout_(lockFailTimeout) {}

LockableFile::~LockableFile() {
  // A writer that leaves through an error did not finish: the old file stays.
  if (std::uncaught_exceptions() > uncaught_) {
    abandon();
    return;
  }
  try {
    close();
  } catch (...) {
    abandon();
  }
}

namespace {

// Whether the name still leads to the file the descriptor holds: a rewrite renames a new file
// over the old one while others wait for the old one's lock.
bool names_file(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// As many links as the kernel follows in one path.
constexpr int MAX_LINK_HOPS = 40;

// Where a file for `name` is made: the name itself, or the end of the links it leads through.
std::string link_end(const std::string& name) {
  std::filesystem::path at(name);
  for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at.string();
    std::error_code ec;
    const std::filesystem::path to = std::filesystem::read_symlink(at, ec);
    if (ec) OSError::raise_from_errno(ec.value(), name);
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  OSError::raise_from_errno(ELOOP, name);
}

// The whole file behind a descriptor, from its start.
std::string read_from_start(int fd, const std::string& name) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno, name);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The changes of this thread that were read from a missing file.
thread_local std::vector<OnlyIfMissing*> only_if_missing;

}  // namespace

void raiseLockError(const std::string& path, int64_t timeoutMillis) {
  throw OSError("Failed to lock file '" + path + "' after " + std::to_string(timeoutMillis) +
                " millis");
}

// ---- OnlyIfMissing

OnlyIfMissing::OnlyIfMissing(std::string path) : path_(std::move(path)) {
  only_if_missing.push_back(this);
}

OnlyIfMissing::~OnlyIfMissing() {
  only_if_missing.erase(std::find(only_if_missing.begin(), only_if_missing.end(), this));
}

// ---- LockableFile

FileStream& LockableFile::open(const std::string& requested,
                               const std::optional<std::string>& encoding,
                               const std::string& errors, mode_t create_mode) {
  return openLocked(requested, encoding, errors, create_mode, nullptr, Taken::replace);
}

std::string LockableFile::openForChange(const std::optional<std::string>& encoding,
                                        const std::string& errors, mode_t create_mode) {
  std::string before;
  openLocked(encoding ? "w" : "wb", encoding, errors, create_mode, &before, Taken::fail);
  return before;
}

void LockableFile::makeEmpty() {
  // A file that another writer made meanwhile is left as it is: it was all that was wanted.
  try {
    vemocommon::utils::NewFile made(link_end(filename_), {.wait_millis = lockFailTimeout_});
    made.commit();
  } catch (const vemocommon::TimeoutError&) {
    raiseLockError(filename_, lockFailTimeout_);
  }
}

FileStream& LockableFile::openLocked(const std::string& requested,
                                     const std::optional<std::string>& encoding,
                                     const std::string& errors, mode_t create_mode,
                                     std::string* before, Taken taken) {
  if (encoding) codec_of(*encoding);  // an unknown encoding fails before anything is touched
  close();
  auto flags = open_flags(requested);
  const bool rewrite = requested[0] == 'w';
  // A rewrite opens the old file as it is (never emptied unlocked, nor at all unless it has to
  // be written in place): the lock is held on it until the new file has taken its name.
  if (rewrite) flags.flags = (flags.flags & ~(O_TRUNC | O_ACCMODE | O_CREAT)) | O_RDWR;
  const bool exclusive = !(requested == "r" || requested == "rb");
  const auto& clock = vemocommon::utils::clock();
  const auto start = clock.monotonic();
  auto waited = [&] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - start).count());
  };
  // Every pass takes a lock within what is left of the time-out, so the loop ends with it.
  auto left = [&] {
    const int64_t rest = lockFailTimeout_ - waited();
    file_log().debug("Trying to lock file '%s' (%s/%s)", filename_, lockFailTimeout_ - rest,
                     lockFailTimeout_);
    return rest;
  };
  // A change read from the file while it was missing: it is written only where the file is
  // still missing, for the change did not hold the lock of a file that another writer made.
  OnlyIfMissing* scoped = nullptr;
  if (rewrite)
    for (OnlyIfMissing* scope : only_if_missing)
      if (scope->path_ == filename_) scoped = scope;
  int fd = -1;
  std::string target;  // where a missing file is made
  for (;;) {
    fd = ::open(filename_.c_str(), flags.flags, create_mode);
    if (fd >= 0 && scoped) {
      ::close(fd);
      scoped->lost_ = true;
      OSError::raise_from_errno(EEXIST, filename_);
    }
    if (fd < 0 && rewrite && errno == ENOENT) {
      // A new file: written unnamed beside its place and given the name at close, never empty
      // under it. Only where the filesystem has no unnamed files may it wait for another maker.
      target = link_end(filename_);
      const int64_t rest = left();
      try {
        if (rest <= 0 || lockFailTimeout_ <= 0) throw vemocommon::TimeoutError("");
        vemocommon::utils::NewFileOptions options;
        options.mode = create_mode;
        options.wait_millis = std::max<int64_t>(rest - 100, 0);
        made_ = std::make_unique<vemocommon::utils::NewFile>(target, options);
      } catch (const vemocommon::TimeoutError&) {
        raiseLockError(filename_, lockFailTimeout_);
      }
      taken_ = scoped ? Taken::fail : taken;
      createMode_ = create_mode;
      missing_ = scoped;
      break;
    }
    if (fd < 0) OSError::raise_from_errno(errno, filename_);
    const int64_t rest = left();
    try {
      if (rest <= 0 || lockFailTimeout_ <= 0) throw vemocommon::TimeoutError("");
      vemocommon::system::LockOptions options;
      options.exclusive = exclusive;
      options.timeout = static_cast<double>(std::max<int64_t>(rest - 100, 0)) / 1000.0;
      lock_ = std::make_unique<vemocommon::system::FileLock>(fd, options);
    } catch (const vemocommon::TimeoutError&) {
      ::close(fd);
      raiseLockError(filename_, lockFailTimeout_);
    }
    if (names_file(fd, filename_)) break;
    // The name went to a new file while this one waited: that one is the file now.
    lock_.reset();
    ::close(fd);
    fd = -1;
  }
  file_log().debug("File '%s' locked after %d millis", filename_, waited());
  uncaught_ = std::uncaught_exceptions();
  if (!rewrite) {
    stream_ = std::make_unique<FileStream>(fd, requested, encoding, errors);
    return *stream_;
  }
  lockFd_ = fd;
  try {
    if (made_) {
      if (before) before->clear();
    } else {
      struct stat old {};
      if (::fstat(fd, &old) != 0) OSError::raise_from_errno(errno, filename_);
      if (before) *before = read_from_start(fd, filename_);
      // The file the name leads to is replaced, so a link stays a link.
      target = filename_;
      struct stat link {};
      if (::lstat(filename_.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        target = std::filesystem::canonical(filename_).string();
      // A second name that a maker killed between naming the file and dropping its temporary's
      // name left goes: this writer holds the exclusive lock that every maker holds until it
      // is done. Other names (hard links someone made) stay, and keep the old text: the file
      // is replaced all the same, for a file written in place is empty or half written to
      // whoever reads it meanwhile, and for good when the writer dies.
      if (S_ISREG(old.st_mode) && old.st_nlink > 1 &&
          vemocommon::utils::NewFile::drop_left_name(target, fd) && ::fstat(fd, &old) != 0)
        OSError::raise_from_errno(errno, filename_);
      if (S_ISREG(old.st_mode) && old.st_nlink > 1)
        file_log().info("File '%s' has %d other names, which keep its old content", filename_,
                        static_cast<int64_t>(old.st_nlink) - 1);
      if (S_ISREG(old.st_mode)) {
        try {
          vemocommon::utils::ReplaceFileOptions options;
          options.locked = true;
          options.exact_owner = true;
          replacement_ = std::make_unique<vemocommon::utils::FileReplacement>(target, old, options);
        } catch (const OSError& e) {
          if (e.error_number() != EACCES && e.error_number() != EPERM) throw;
        }
      }
    }
    if (made_ || replacement_) {
      const int copy = ::fcntl(made_ ? made_->fd() : replacement_->fd(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) OSError::raise_from_errno(errno, filename_);
      stream_ = std::make_unique<FileStream>(copy, requested, encoding, errors);
    } else {
      // In place, as nothing else can be done: the folder or the owner does not allow a new
      // file, or it is no regular file.
      file_log().debug("Rewriting file '%s' in place", filename_);
      if (::ftruncate(fd, 0) != 0) OSError::raise_from_errno(errno, filename_);
      stream_ = std::make_unique<FileStream>(::fcntl(fd, F_DUPFD_CLOEXEC, 0), requested, encoding,
                                             errors);
      if (stream_->closed()) OSError::raise_from_errno(errno, filename_);
    }
  } catch (...) {
    abandon();
    throw;
  }
  return *stream_;
}

void LockableFile::close() {
  if (made_) {
    // The stream's descriptor is a second one of the new file.
    stream_.reset();
    bool placed = false;
    try {
      placed = made_->commit();
    } catch (...) {
      abandon();
      throw;
    }
    if (!placed) return settleTaken();
    made_.reset();
  }
  if (replacement_) {
    // The stream's descriptor is a second one of the replacement.
    stream_.reset();
    try {
      replacement_->commit();
    } catch (...) {
      abandon();
      throw;
    }
    replacement_.reset();
  }
  lock_.reset();
  stream_.reset();
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

void LockableFile::settleTaken() {
  const Taken taken = taken_;
  OnlyIfMissing* const missing = missing_;
  // What this writer wrote goes in place of the other's file only as a rewrite would.
  const std::string written =
      taken == Taken::replace ? read_from_start(made_->fd(), filename_) : std::string();
  abandon();
  if (taken == Taken::fail) {
    if (missing) missing->lost_ = true;
    OSError::raise_from_errno(EEXIST, filename_);
  }
  openLocked("wb", std::nullopt, "strict", createMode_, nullptr, Taken::replace);
  stream_->write(written);
  close();
}

void LockableFile::abandon() noexcept {
  // A file this open was to make is not made: it never had a name.
  made_.reset();
  missing_ = nullptr;
  replacement_.reset();
  stream_.reset();
  try {
    lock_.reset();
  } catch (...) {
  }
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

// ---- TextFile

TextFile::TextFile(const Value& filename, int64_t lockFailTimeout)
    : LockableFile(filename, lockFailTimeout) {}

std::string decodeTextFile(std::string_view bytes) {
  const std::string_view utf8 = bytes.substr(0, bytes.size() - utf8_unfinished_tail(bytes));
  std::string storage;
  if (codecs::check_utf8(utf8, 0, utf8.size())) return std::string(utf8);
  if (codecs::has_utf16_bom(bytes)) {
    std::string_view units = bytes.substr(0, bytes.size() & ~std::size_t{1});
    if (units.size() >= 4) {
      const bool big = static_cast<unsigned char>(bytes[0]) == 0xFE;
      const auto a = static_cast<unsigned char>(units[units.size() - 2]);
      const auto b = static_cast<unsigned char>(units[units.size() - 1]);
      const unsigned last = big ? (a << 8 | b) : (b << 8 | a);
      if (last >= 0xD800 && last <= 0xDBFF) units.remove_suffix(2);  // a pair cut in half
    }
    try {
      return codecs::utf16_decode_bom(units);
    } catch (const vemocommon::ValueError&) {
    }
  }
  return std::string(codecs::decode_native(codecs::NativeCodec::latin_1, bytes, storage));
}

std::string decodeTextFile(std::string&& bytes) {
  if (utf8_unfinished_tail(bytes) == 0 && codecs::check_utf8(bytes, 0, bytes.size()))
    return std::move(bytes);
  return decodeTextFile(std::string_view(bytes));
}

std::vector<std::string> splitTextLines(std::string_view text) {
  const auto views = vemocommon::types::split_unicode_lines(text, true);
  return std::vector<std::string>(views.begin(), views.end());
}

const std::vector<std::string>& TextFile::readlines() {
  lines_ = splitTextLines(readText());
  unsplit_.clear();
  linesPending_ = false;
  return lines_;
}

const std::string& TextFile::readText() {
  lines_.clear();
  unsplit_.clear();
  linesPending_ = false;
  if (stream_) return unsplit_;
  LockableFile::open("rb", std::nullopt);
  std::string bytes;
  try {
    bytes = stream_->read();
  } catch (...) {
    close();
    throw;
  }
  close();
  unsplit_ = decodeTextFile(std::move(bytes));
  linesPending_ = true;
  return unsplit_;
}

void TextFile::settleLines() const {
  if (!linesPending_) return;
  lines_ = splitTextLines(unsplit_);
  unsplit_ = std::string();
  linesPending_ = false;
}

const std::vector<std::string>& TextFile::getLines() const {
  settleLines();
  return lines_;
}

void TextFile::write(const std::string& text) {
  if (!stream_) throw OSError("File not opened");
  stream_->write(text);
}

void TextFile::writelines(const std::vector<std::string>& lines) {
  writelines(std::vector<std::string>(lines));
}

void TextFile::writelines(std::vector<std::string>&& lines) {
  if (!stream_) throw OSError("File not opened");
  settleLines();
  if (!lines.empty()) lines_ = std::move(lines);
  std::size_t size = 0;
  for (const auto& line : lines_) size += line.size() + lineSeparator_.size();
  std::string out;
  out.reserve(size);
  for (auto& line : lines_) {
    line += lineSeparator_;
    out += line;
  }
  stream_->write(out);
}

// ---- ConfigFile

std::optional<std::size_t> findCommentCut(std::string_view line, std::string_view commentChar) {
  if (commentChar.empty()) return std::nullopt;
  std::size_t quotes = 0, doubles = 0, begin = 0;
  for (;;) {
    const std::size_t at = line.find(commentChar, begin);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view piece = line.substr(begin, at - begin);
    for (const char c : piece) {
      if (c == '\'') ++quotes;
      if (c == '"') ++doubles;
    }
    const bool escaped = !piece.empty() && piece.back() == '\\';
    if (!escaped && quotes % 2 == 0 && doubles % 2 == 0) return at;
    begin = at + commentChar.size();
  }
}

ConfigFile::ConfigFile(const Value& filename, int64_t lockFailTimeout,
                       std::vector<std::string> commentChars, bool lstrip)
    : TextFile(filename, lockFailTimeout),
      commentChars_(std::move(commentChars)),
      lstrip_(lstrip) {}

std::vector<std::string> ConfigFile::parse(const std::vector<std::string>& lines) {
  parsed_ = false;
  if (!lines.empty())
    lines_ = lines;
  else
    readlines();
  std::vector<std::string> out;
  for (const auto& raw : lines_) {
    std::string line = vemocommon::types::unicode_strip_sides(raw, lstrip_, true);
    const std::string bare = vemocommon::types::unicode_strip(line);
    if (bare.empty()) continue;
    bool comment = false;
    for (const auto& cc : commentChars_)
      if (!cc.empty() && bare.compare(0, cc.size(), cc) == 0) comment = true;
    if (comment) continue;
    for (const auto& cc : commentChars_)
      if (const auto cut = findCommentCut(line, cc)) line.resize(*cut);
    if (line.empty()) continue;
    out.push_back(std::move(line));
  }
  parsed_ = true;
  return out;
}

}  // namespace VEMO::Util::File
