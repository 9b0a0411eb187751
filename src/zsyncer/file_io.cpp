#include "zsyncer/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vemocommon/exceptions/exceptions.hpp"

namespace zsyncer {

using vemocommon::OSError;

int open_for_reading(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) OSError::raise_from_errno(errno, file.string());
  return fd;
}

int64_t file_size_of(int fd, const std::filesystem::path& file) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) OSError::raise_from_errno(errno, file.string());
  return int64_t(st.st_size);
}

std::size_t read_fully(int fd, unsigned char* buffer, std::size_t length,
                       const std::filesystem::path& file, std::optional<int64_t> offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        offset ? ::pread(fd, buffer + done, length - done, off_t(*offset + int64_t(done)))
               : ::read(fd, buffer + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno, file.string());
    }
    if (n == 0) break;
    done += std::size_t(n);
  }
  return done;
}

}  // namespace zsyncer
