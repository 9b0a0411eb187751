#include "vemoscript/temp_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/random.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemoscript {

using namespace vemocommon;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view TEMP_NAME_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789";

std::string temp_random_chars() {
  std::string out;
  // Rejection keeps the 36 characters equally likely.
  while (out.size() < 8) {
    for (unsigned char byte : utils::random_bytes(16)) {
      if (byte >= 252) continue;
      out += TEMP_NAME_CHARS[byte % TEMP_NAME_CHARS.size()];
      if (out.size() == 8) break;
    }
  }
  return out;
}

void temp_write_all(int fd, const std::string& content, const std::string& path) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno, path);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string system_temp_dir() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const auto value = utils::get_env(name);
    std::error_code ec;
    if (value && !value->empty() && fs::is_directory(*value, ec)) return *value;
  }
  return "/tmp";
}

std::string temp_dir_path() {
  return (fs::path(system_temp_dir()) / (TEMP_DIR_PREFIX + temp_random_chars())).string();
}

std::string temp_file_path(const std::string& extension) {
  return (fs::path(system_temp_dir()) / (TEMP_FILE_PREFIX + temp_random_chars() + "." + extension))
      .string();
}

void create_temp_dir_once(const std::string& path) {
  const fs::path p(path);
  std::error_code ec;
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) OSError::raise_from_errno(ec.value(), p.parent_path().string());
  }
  if (::mkdir(path.c_str(), 0700) != 0) OSError::raise_from_errno(errno, path);
}

void create_temp_file_once(const std::string& path, const std::string& content, bool& created) {
  const int flags = created ? (O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)
                            : (O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
  utils::UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (fd.get() < 0) OSError::raise_from_errno(errno, path);
  created = true;
  temp_write_all(fd.get(), content, path);
  if (::close(fd.release()) != 0) OSError::raise_from_errno(errno, path);
}

void remove_temp_dir_once(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) OSError::raise_from_errno(ec.value(), path);
}

void remove_temp_file_once(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) OSError::raise_from_errno(errno, path);
}

TempDir::TempDir(RetryConfig retry_config)
    : retry_config_(std::move(retry_config)), path_(temp_dir_path()) {}

const std::string& TempDir::create() {
  run_with_retry(retry_config_, [&] { create_temp_dir_once(path_); });
  return path_;
}

void TempDir::remove() {
  run_with_retry(retry_config_, [&] { remove_temp_dir_once(path_); });
}

TempFile::TempFile(std::optional<std::string> content, const std::string& extension,
                   RetryConfig retry_config)
    : retry_config_(std::move(retry_config)),
      path_(temp_file_path(extension)),
      content_(std::move(content)) {}

const std::string& TempFile::create() {
  static const std::string empty;
  run_with_retry(retry_config_,
                 [&] { create_temp_file_once(path_, content_ ? *content_ : empty, created_); });
  return path_;
}

void TempFile::remove() {
  run_with_retry(retry_config_, [&] { remove_temp_file_once(path_); });
}

std::string create_temp_dir(const RetryConfig& retry_config) {
  return TempDir(retry_config).create();
}

std::string create_temp_file(const std::optional<std::string>& content,
                             const std::string& extension, const RetryConfig& retry_config) {
  return TempFile(content, extension, retry_config).create();
}

}  // namespace vemoscript
