#include "tftpsrv/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/utils/open_beneath.hpp"
#include "vemocommon/utils/random.hpp"

namespace tftpsrv {

namespace fs = std::filesystem;
using vemocommon::OSError;
using vemocommon::utils::BeneathOptions;
using vemocommon::utils::open_beneath;
using vemocommon::utils::UniqueFd;

NameRules NameRules::host() { return NameRules{vemocommon::system::is_windows()}; }

namespace {

bool is_reserved_device(std::string_view component) {
  // "CON.txt" names the device as well: only the part before the first dot counts
  std::string stem(component.substr(0, component.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

std::string random_suffix() {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : vemocommon::utils::random_bytes(4)) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

[[noreturn]] void refuse(std::string_view fname) {
  throw vemocommon::FileNotFoundError(ENOENT, "No such file or directory", fname);
}

class FdFile : public ByteFile {
 public:
  FdFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~FdFile() override { FdFile::close(); }
  // Small chunks are cut from a larger read, so that a transfer with small blocks makes one
  // system call per READ_AHEAD bytes instead of one per block.
  std::string read(std::size_t size) override {
    std::string out;
    out.reserve(size);
    read_append(out, size);
    return out;
  }
  void read_append(std::string& out, std::size_t size) override {
    const std::size_t start = out.size();
    if (ahead_pos_ == ahead_len_ && size >= READ_AHEAD) {
      out.resize(start + size);
      out.resize(start + read_full(out.data() + start, size));
      return;
    }
    while (out.size() - start < size) {
      if (ahead_pos_ == ahead_len_) {
        // not zeroed first: the read fills what is used of it
        if (!ahead_) ahead_ = std::make_unique_for_overwrite<char[]>(READ_AHEAD);
        ahead_len_ = read_full(ahead_.get(), READ_AHEAD);
        ahead_pos_ = 0;
        if (ahead_len_ == 0) break;
      }
      const std::size_t take = std::min(size - (out.size() - start), ahead_len_ - ahead_pos_);
      out.append(ahead_.get() + ahead_pos_, take);
      ahead_pos_ += take;
    }
  }
  std::size_t write(std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        OSError::raise_from_errno(errno, path_.string());
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool closed() const override { return fd_ < 0; }
  int fd() const { return fd_; }

 protected:
  static constexpr std::size_t READ_AHEAD = 64 * 1024;

  // Up to `size` bytes into `to`; fewer only at the end of the file.
  std::size_t read_full(char* to, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd_, to + got, size - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        OSError::raise_from_errno(errno, path_.string());
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  std::unique_ptr<char[]> ahead_;
  std::size_t ahead_len_ = 0;
  std::size_t ahead_pos_ = 0;
  int fd_;
  fs::path path_;
};

}  // namespace

namespace {

struct Confined {
  fs::path absolute;     // the served directory's path joined with the name
  std::string relative;  // the same below the served directory, as the kernel resolves it
};

// The name normalised as text ("." dropped, ".." removing the component before it) and kept only
// when it stays strictly below the root; the kernel then resolves what the text cannot show.
Confined confine(std::string_view fname, const fs::path& root_in, NameRules rules) {
  const fs::path root = (root_in.empty() ? fs::current_path() : root_in).lexically_normal();
  std::string_view rest = fname;
  while (!rest.empty() && (rest.front() == '.' || rest.front() == '/')) rest.remove_prefix(1);

  std::vector<std::string> parts;
  for (const auto& p : root) {
    const std::string s = p.string();
    if (s != "/" && !s.empty()) parts.push_back(s);
  }
  const std::vector<std::string> root_parts = parts;
  std::size_t start = 0;
  auto is_sep = [&](char c) { return c == '/' || (rules.windows && c == '\\'); };
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    const std::string_view comp = rest.substr(start, end - start);
    if (comp == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!comp.empty() && comp != ".") {
      parts.emplace_back(comp);
    }
    start = end + 1;
  }
  // inside means strictly below the root; the root itself is no file to serve
  const bool inside = parts.size() > root_parts.size() &&
                      std::equal(root_parts.begin(), root_parts.end(), parts.begin());
  if (!inside) refuse(fname);
  if (rules.windows && is_reserved_device(parts.back())) refuse(fname);
  Confined out{"/", {}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out.absolute /= parts[i];
    if (i < root_parts.size()) continue;
    if (!out.relative.empty()) out.relative += '/';
    out.relative += parts[i];
  }
  return out;
}

bool is_file_system_root(int dir_fd) {
  struct stat dir {
  }, top{};
  return ::fstat(dir_fd, &dir) == 0 && ::stat("/", &top) == 0 && dir.st_dev == top.st_dev &&
         dir.st_ino == top.st_ino;
}

// An open below the served directory that failed: a way out is answered as a missing file, and a
// kernel that cannot resolve beneath is refused, never served by a weaker check.
[[noreturn]] void raise_open_failure(int err, const fs::path& shown) {
  if (err == EXDEV || err == ELOOP) err = ENOENT;
  if (err == ENOSYS) err = EACCES;
  OSError::raise_from_errno(err, shown.string());
}

// A regular file below `dir` opened for reading. Its kind is checked on a path descriptor first,
// so that a FIFO or a device is refused without opening it (which could block the loop or wake
// a driver); the second open must find the same file.
UniqueFd open_regular(int dir, const std::string& relative, const fs::path& shown) {
  UniqueFd probe = open_beneath(dir, relative, BeneathOptions{.flags = O_PATH});
  if (probe.get() < 0) raise_open_failure(errno, shown);
  struct stat kind {};
  if (::fstat(probe.get(), &kind) != 0) OSError::raise_from_errno(errno, shown.string());
  if (S_ISDIR(kind.st_mode)) OSError::raise_from_errno(EISDIR, shown.string());
  if (!S_ISREG(kind.st_mode)) OSError::raise_from_errno(EACCES, shown.string());
  UniqueFd fd = open_beneath(dir, relative, BeneathOptions{.flags = O_RDONLY | O_NONBLOCK});
  if (fd.get() < 0) raise_open_failure(errno, shown);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) OSError::raise_from_errno(errno, shown.string());
  if (opened.st_dev != kind.st_dev || opened.st_ino != kind.st_ino)
    OSError::raise_from_errno(EACCES, shown.string());
  return fd;
}

}  // namespace

fs::path sanitize_fname(std::string_view fname, const fs::path& root, NameRules rules) {
  return confine(fname, root, rules).absolute;
}

fs::path served_root(const fs::path& root) {
  const fs::path dir = root.empty() ? fs::current_path() : fs::absolute(root);
  UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) OSError::raise_from_errno(errno, dir.string());
  if (is_file_system_root(fd.get()))
    throw vemocommon::ValueError("Refusing to serve the file system root \"" + dir.string() +
                                 "\": name a directory below it to serve");
  return dir;
}

UniqueFd open_served_dir(const fs::path& root) {
  UniqueFd fd(::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) OSError::raise_from_errno(errno, root.string());
  if (is_file_system_root(fd.get())) OSError::raise_from_errno(EACCES, "/");
  return fd;
}

FileReader::FileReader(std::string_view fname, std::size_t chunk_size, std::string_view mode,
                       const fs::path& root)
    : chunk_size_(chunk_size) {
  const UniqueFd dir = open_served_dir(root);
  const Confined confined = confine(fname, root, NameRules::host());
  fname_ = confined.absolute;
  UniqueFd fd = open_regular(dir.get(), confined.relative, fname_);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) OSError::raise_from_errno(errno, fname_.string());
  size_ = st.st_size;
  auto file = std::make_unique<FdFile>(fd.release(), fname_);
  if (mode == "netascii")
    file_ = std::make_unique<Netascii>(std::move(file), NameRules::host().windows);
  else
    file_ = std::move(file);
}

FileReader::~FileReader() = default;

std::string FileReader::read_chunk(std::optional<std::size_t> size_in) {
  std::string data;
  read_chunk_into(data, size_in);
  return data;
}

std::size_t FileReader::read_chunk_into(std::string& out, std::optional<std::size_t> size_in) {
  if (finished_) return 0;
  const std::size_t size = size_in.value_or(chunk_size_);
  const std::size_t start = out.size();
  file_->read_append(out, size);
  const std::size_t got = out.size() - start;
  if (got == 0 || (size > 0 && got < size)) {
    file_->close();
    finished_ = true;
  }
  return got;
}

int64_t FileReader::file_size() const { return size_; }

// The raw file of a writer: an unnamed file in the target directory (or, where the file system
// has none, a hidden temporary name beside the target), linked to the target at the end. The
// directory is held by a descriptor from the start, so the link lands where the name was checked.
class FileWriter::Staged : public FdFile {
 public:
  Staged(UniqueFd parent, std::string leaf, const fs::path& target)
      : FdFile(-1, target), parent_(std::move(parent)), leaf_(std::move(leaf)) {
    fd_ = ::openat(parent_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // the system's default permissions, as an unnamed file would get them
      for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
        temp_ = "." + leaf_ + ".tftpsrv-" + random_suffix();
        fd_ = ::openat(parent_.get(), temp_.c_str(),
                       O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) break;
      }
      if (fd_ < 0) temp_.clear();
    }
    if (fd_ < 0) OSError::raise_from_errno(errno, target.string());
  }
  ~Staged() override {
    close();
    if (!temp_.empty()) ::unlinkat(parent_.get(), temp_.c_str(), 0);
  }
  // Gives the file its name; FileExistsError when the name was taken meanwhile.
  void publish() {
    int rc;
    if (temp_.empty()) {
      const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
      rc = ::linkat(AT_FDCWD, proc.c_str(), parent_.get(), leaf_.c_str(), AT_SYMLINK_FOLLOW);
    } else {
      rc = ::linkat(parent_.get(), temp_.c_str(), parent_.get(), leaf_.c_str(), 0);
    }
    if (rc != 0) OSError::raise_from_errno(errno, path_.string());
    if (!temp_.empty()) {
      ::unlinkat(parent_.get(), temp_.c_str(), 0);
      temp_.clear();
    }
  }

 private:
  UniqueFd parent_;
  std::string leaf_;
  std::string temp_;
};

// A name being written by a writer of this process, held from the writer's request to its end.
class FileWriter::Claim {
 public:
  // FileExistsError when another writer holds the name.
  Claim(const struct stat& dir, std::string leaf, const fs::path& shown)
      : key_(dir.st_dev, dir.st_ino, std::move(leaf)) {
    std::lock_guard guard(lock());
    if (!held().insert(key_).second) OSError::raise_from_errno(EEXIST, shown.string());
  }
  ~Claim() {
    std::lock_guard guard(lock());
    held().erase(key_);
  }

 private:
  using Key = std::tuple<dev_t, ino_t, std::string>;
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::set<Key>& held() {
    static std::set<Key> names;
    return names;
  }
  Key key_;
};

FileWriter::FileWriter(std::string_view fname, std::size_t chunk_size, std::string_view mode,
                       const fs::path& root)
    : chunk_size_(chunk_size), netascii_(mode == "netascii") {
  const UniqueFd dir = open_served_dir(root);
  const Confined confined = confine(fname, root, NameRules::host());
  fname_ = confined.absolute;
  const auto slash = confined.relative.rfind('/');
  const std::string leaf =
      slash == std::string::npos ? confined.relative : confined.relative.substr(slash + 1);
  // no symbolic link on the way, not even one that stays inside: an upload lands exactly where
  // it was named
  const std::string parent_path =
      slash == std::string::npos ? std::string(".") : confined.relative.substr(0, slash);
  UniqueFd parent =
      open_beneath(dir.get(), parent_path,
                   BeneathOptions{.flags = O_PATH | O_DIRECTORY, .mode = 0, .no_symlinks = true});
  if (parent.get() < 0) raise_open_failure(errno, fname_);
  // an existing name is refused at once, before anything is received
  struct stat st {};
  if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    OSError::raise_from_errno(EEXIST, fname_.string());
  if (::fstat(parent.get(), &st) != 0) OSError::raise_from_errno(errno, fname_.string());
  claim_ = std::make_unique<Claim>(st, leaf, fname_);
  auto staged = std::make_unique<Staged>(std::move(parent), leaf, fname_);
  staged_ = staged.get();
  if (netascii_)
    file_ = std::make_unique<Netascii>(std::move(staged), NameRules::host().windows);
  else
    file_ = std::move(staged);
}

FileWriter::~FileWriter() = default;

std::optional<std::size_t> FileWriter::write_chunk(std::string_view data) {
  const std::size_t written = file_->write(data);
  if (data.empty() || data.size() < chunk_size_) {
    staged_->publish();
    file_->close();
    completed_ = true;
  }
  if (netascii_) return std::nullopt;
  return written;
}

void FileWriter::flush() { file_->flush(); }

}  // namespace tftpsrv
