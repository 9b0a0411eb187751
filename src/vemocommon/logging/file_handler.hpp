// Log files: appended to, UTF-8, one line and a line feed per record; the rotating kind moves
// the file to ".1" (and older backups one number up) before a line would reach the maximum size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "vemocommon/logging/stream_handler.hpp"

namespace vemocommon::logging {

class FileHandler : public StreamHandler {
 public:
  // Opens the file for appending at once; OSError (FileNotFoundError, PermissionError...) when
  // it cannot be opened.
  explicit FileHandler(std::string path, int level = 0);
  ~FileHandler() override;
  void emit(LogRecord& record) override;
  void close() override;
  std::string type_name() const override { return "FileHandler"; }
  const std::string& path() const { return path_; }

 protected:
  void open_file();
  void close_file();
  std::FILE* file() const { return file_; }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

class RotatingFileHandler : public FileHandler {
 public:
  RotatingFileHandler(std::string path, int64_t max_bytes, int backup_count, int level = 0);
  void emit(LogRecord& record) override;
  std::string type_name() const override { return "RotatingFileHandler"; }
  int64_t max_bytes() const { return max_bytes_; }
  int backup_count() const { return backup_count_; }

  // Closes the file, shifts the backups, moves the file to ".1" and opens a new one.
  void do_rollover();

 private:
  int64_t max_bytes_;
  int backup_count_;
};

}  // namespace vemocommon::logging
