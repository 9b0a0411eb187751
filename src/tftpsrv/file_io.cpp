#include "tftpsrv/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/utils/random.hpp"

namespace tftpsrv {

namespace fs = std::filesystem;
using vemocommon::OSError;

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
    if (ahead_pos_ == ahead_.size() && size >= READ_AHEAD) return read_direct(size);
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
      if (ahead_pos_ == ahead_.size()) {
        ahead_ = read_direct(READ_AHEAD);
        ahead_pos_ = 0;
        if (ahead_.empty()) break;
      }
      const std::size_t take = std::min(size - out.size(), ahead_.size() - ahead_pos_);
      out.append(ahead_, ahead_pos_, take);
      ahead_pos_ += take;
    }
    return out;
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

  std::string read_direct(std::size_t size) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd_, out.data() + got, size - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        OSError::raise_from_errno(errno, path_.string());
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

  std::string ahead_;
  std::size_t ahead_pos_ = 0;
  int fd_;
  fs::path path_;
};

}  // namespace

fs::path sanitize_fname(std::string_view fname, const fs::path& root_in, NameRules rules) {
  const fs::path root = (root_in.empty() ? fs::current_path() : root_in).lexically_normal();
  std::string_view rest = fname;
  while (!rest.empty() && (rest.front() == '.' || rest.front() == '/')) rest.remove_prefix(1);

  // lexical normalisation of root/rest: "." dropped, ".." removes the component before it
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
  fs::path out = "/";
  for (const auto& p : parts) out /= p;
  return out;
}

FileReader::FileReader(std::string_view fname, std::size_t chunk_size, std::string_view mode)
    : fname_(sanitize_fname(fname)), chunk_size_(chunk_size) {
  const int fd = ::open(fname_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) OSError::raise_from_errno(errno, fname_.string());
  auto file = std::make_unique<FdFile>(fd, fname_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) OSError::raise_from_errno(errno, fname_.string());
  if (S_ISDIR(st.st_mode)) OSError::raise_from_errno(EISDIR, fname_.string());
  size_ = st.st_size;
  if (mode == "netascii")
    file_ = std::make_unique<Netascii>(std::move(file), NameRules::host().windows);
  else
    file_ = std::move(file);
}

FileReader::~FileReader() = default;

std::string FileReader::read_chunk(std::optional<std::size_t> size_in) {
  if (finished_) return {};
  const std::size_t size = size_in.value_or(chunk_size_);
  std::string data = file_->read(size);
  if (data.empty() || (size > 0 && data.size() < size)) {
    file_->close();
    finished_ = true;
  }
  return data;
}

int64_t FileReader::file_size() const { return size_; }

// The raw file of a writer: an unnamed file in the target directory (or, where the file system
// has none, a hidden temporary name beside the target), linked to the target at the end.
class FileWriter::Staged : public FdFile {
 public:
  explicit Staged(const fs::path& target) : FdFile(-1, target), target_(target) {
    const fs::path dir = target.parent_path();
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // the system's default permissions, as an unnamed file would get them
      for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
        temp_ = dir / ("." + target.filename().string() + ".tftpsrv-" + random_suffix());
        fd_ = ::open(temp_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) break;
      }
      if (fd_ < 0) temp_.clear();
    }
    if (fd_ < 0) OSError::raise_from_errno(errno, target.string());
  }
  ~Staged() override {
    close();
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  // Gives the file its name; FileExistsError when the name was taken meanwhile.
  void publish() {
    int rc;
    if (temp_.empty()) {
      const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
      rc = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW);
    } else {
      rc = ::link(temp_.c_str(), target_.c_str());
    }
    if (rc != 0) OSError::raise_from_errno(errno, target_.string());
    if (!temp_.empty()) {
      ::unlink(temp_.c_str());
      temp_.clear();
    }
  }

 private:
  fs::path target_;
  fs::path temp_;
};

FileWriter::FileWriter(std::string_view fname, std::size_t chunk_size, std::string_view mode)
    : fname_(sanitize_fname(fname)), chunk_size_(chunk_size), netascii_(mode == "netascii") {
  // an existing name is refused at once, before anything is received
  struct stat st {};
  if (::lstat(fname_.c_str(), &st) == 0) OSError::raise_from_errno(EEXIST, fname_.string());
  auto staged = std::make_unique<Staged>(fname_);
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
