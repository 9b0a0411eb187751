#include "vemoscript/file/safe_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/atomic_file.hpp"

namespace vemoscript::file {

using namespace vemocommon;
namespace fs = std::filesystem;

namespace {

// The process's file-creation mask, read without setting it (umask() would change it for a
// moment under every other thread).
mode_t safe_write_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

// As many links as the kernel follows in one path.
constexpr int MAX_LINK_HOPS = 40;

void write_in_place(const std::string& path, const std::string& shown, std::string_view data) {
  // The name was resolved already: a link planted since then is not followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) OSError::raise_from_errno(errno, shown);
  auto fail = [&](int err) {
    ::close(fd);
    OSError::raise_from_errno(err, shown);
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) fail(errno);
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) OSError::raise_from_errno(errno, shown);
}

}  // namespace

std::string resolve_file_links(const std::string& path) {
  fs::path current(path);
  for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current.string();
      OSError::raise_from_errno(errno, path);
    }
    if (!S_ISLNK(st.st_mode)) return current.string();
    std::error_code ec;
    const fs::path target = fs::read_symlink(current, ec);
    if (ec) OSError::raise_from_errno(ec.value(), path);
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  OSError::raise_from_errno(ELOOP, path);
}

void write_file_safely(const std::string& path, const std::string& data) {
  write_file_safely(path, [&data](const utils::ReplaceFileSink& sink) { sink(data); });
}

void write_file_safely(const std::string& path,
                       const std::function<void(const utils::ReplaceFileSink&)>& produce) {
  const std::string real = resolve_file_links(path);
  struct stat old {};
  const bool existed = ::stat(real.c_str(), &old) == 0;
  if (!existed && errno != ENOENT) OSError::raise_from_errno(errno, path);
  if (existed && !S_ISREG(old.st_mode)) OSError::raise_from_errno(EISDIR, path);
  // Writing needs the right to write the file itself, as writing in place would.
  if (existed && ::access(real.c_str(), W_OK) != 0) OSError::raise_from_errno(errno, path);

  if (existed) {
    const fs::path parent = fs::path(real).parent_path();
    const bool shared = old.st_nlink > 1;
    if (shared || ::access(parent.empty() ? "." : parent.c_str(), W_OK) != 0) {
      std::string whole;
      produce([&whole](std::string_view piece) { whole.append(piece); });
      write_in_place(real, path, whole);
      return;
    }
  }
  // A new file gets the mode a plain write would have given it.
  utils::ReplaceFileOptions options;
  options.new_mode = 0666 & ~safe_write_umask();
  utils::replace_file(real, produce, options);
}

}  // namespace vemoscript::file
