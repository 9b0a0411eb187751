#include "support/stderr_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace support {

StderrCapture::StderrCapture(std::filesystem::path path) : path_(std::move(path)) {
  std::fflush(stderr);
  saved_ = ::dup(2);
  const int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  std::ifstream f(path_);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace support
