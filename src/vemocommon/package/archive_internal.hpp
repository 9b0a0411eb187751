// What the archive files share: their logger, opening an archive for reading, the suffix rules,
// progress, the UTF-8 locale libarchive works in and its failures as exceptions. Only the
// archive files include this.
#pragma once

#include <locale.h>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vemocommon/logging/logger.hpp"
#include "vemocommon/package/archive_progress.hpp"

struct archive;

namespace vemocommon::package::archive_support {

using std::filesystem::path;

logging::VEMOLogger& archive_log();

inline constexpr std::size_t READ_BUFFER = 1 << 20;

int open_read(const path& file);

bool among_last_two(const std::vector<std::string>& sfx, const std::string& wanted);
std::string last_suffix(const path& file);

std::unique_ptr<ArchiveProgress> progress_for(
    int64_t total, const std::shared_ptr<ArchiveProgressListener>& listener);

// File names on this system are UTF-8 bytes; libarchive converts names through the locale's
// character set, which in the "C" locale refuses every byte above 127. The calling thread uses
// a UTF-8 locale while libarchive works (the process's locale is left alone).
class Utf8Locale {
 public:
  Utf8Locale();
  ~Utf8Locale();
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

// Throws RuntimeError: `what`, then libarchive's own report of the failure.
[[noreturn]] void archive_failure(::archive* a, const std::string& what);

}  // namespace vemocommon::package::archive_support
