#include "vemocommon/package/archive_internal.hpp"

#include <archive.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive.hpp"

namespace vemocommon::package::archive_support {

logging::VEMOLogger& archive_log() { return logging::get_logger("vemocommon.package"); }

int open_read(const path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) OSError::raise_from_errno(errno, file.string());
  return fd;
}

bool among_last_two(const std::vector<std::string>& sfx, const std::string& wanted) {
  const std::size_t n = sfx.size();
  for (std::size_t i = n > 2 ? n - 2 : 0; i < n; ++i)
    if (sfx[i] == wanted) return true;
  return false;
}

std::string last_suffix(const path& file) {
  const auto sfx = detail::suffixes(file);
  return sfx.empty() ? std::string() : sfx.back();
}

std::unique_ptr<ArchiveProgress> progress_for(
    int64_t total, const std::shared_ptr<ArchiveProgressListener>& listener) {
  if (!listener) return nullptr;
  auto progress = std::make_unique<ArchiveProgress>(total);
  progress->register_progress_listener(listener);
  return progress;
}

Utf8Locale::Utf8Locale() {
  static locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8) previous_ = ::uselocale(utf8);
}

Utf8Locale::~Utf8Locale() {
  if (previous_) ::uselocale(previous_);
}

[[noreturn]] void archive_failure(::archive* a, const std::string& what) {
  const char* message = archive_error_string(a);
  throw RuntimeError(what + ": " + (message ? message : "unknown error"));
}

}  // namespace vemocommon::package::archive_support
