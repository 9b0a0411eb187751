#include "vemoscript/file/safe_write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/atomic_file.hpp"

namespace vemoscript::file {

using namespace vemocommon;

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

}  // namespace

void write_file_safely(const std::string& path, const std::string& data) {
  write_file_safely(path, [&data](const utils::ReplaceFileSink& sink) { sink(data); });
}

void write_file_safely(const std::string& path,
                       const std::function<void(const utils::ReplaceFileSink&)>& produce) {
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  if (!existed && errno != ENOENT) OSError::raise_from_errno(errno, path);
  if (existed && !S_ISREG(old.st_mode)) OSError::raise_from_errno(EISDIR, path);
  // Writing needs the right to write the file itself, as writing in place would.
  if (existed && ::access(path.c_str(), W_OK) != 0) OSError::raise_from_errno(errno, path);

  // A new file gets the mode a plain write would have given it.
  utils::ReplaceFileOptions options;
  options.new_mode = 0666 & ~safe_write_umask();
  utils::replace_file(path, produce, options);
}

}  // namespace vemoscript::file
