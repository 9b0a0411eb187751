// The process's standard error (file descriptor 2) into a file for the life of the object, for
// what the code under test reports there directly rather than through a logger.
#pragma once

#include <filesystem>
#include <string>

namespace support {

class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path path);
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written to standard error so far.
  std::string text() const;

 private:
  std::filesystem::path path_;
  int saved_;
};

}  // namespace support
