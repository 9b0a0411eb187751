#include "vemocommon/logging/file_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::logging {

FileHandler::FileHandler(std::string path, int level)
    : StreamHandler(nullptr, level), path_(std::move(path)) {
  open_file();
}

FileHandler::~FileHandler() { close_file(); }

void FileHandler::open_file() {
  // A log holds what the configuration holds (addresses, names, sometimes more): the owner's
  // alone, like the configuration file.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) OSError::raise_from_errno(errno, path_);
  file_ = ::fdopen(fd, "a");
  if (!file_) {
    int err = errno;
    ::close(fd);
    OSError::raise_from_errno(err, path_);
  }
  set_stream(LogStream::from_file(file_, path_));
}

void FileHandler::close_file() {
  set_stream(nullptr);
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void FileHandler::emit(LogRecord& record) {
  // A closed handler that gets another record opens its file again, as the framework does.
  if (!file_) {
    try {
      open_file();
    } catch (...) {
      handle_error(record);
      return;
    }
  }
  StreamHandler::emit(record);
}

void FileHandler::close() {
  {
    std::lock_guard lock(lock_);
    close_file();
  }
  StreamHandler::close();
}

RotatingFileHandler::RotatingFileHandler(std::string path, int64_t max_bytes, int backup_count,
                                         int level)
    : FileHandler(std::move(path), level), max_bytes_(max_bytes), backup_count_(backup_count) {}

void RotatingFileHandler::do_rollover() {
  close_file();
  if (backup_count_ > 0) {
    for (int i = backup_count_ - 1; i > 0; --i) {
      std::string src = path() + "." + std::to_string(i);
      std::string dst = path() + "." + std::to_string(i + 1);
      if (::access(src.c_str(), F_OK) == 0) {
        ::unlink(dst.c_str());
        ::rename(src.c_str(), dst.c_str());
      }
    }
    std::string first = path() + ".1";
    ::unlink(first.c_str());
    ::rename(path().c_str(), first.c_str());
  }
  open_file();
}

void RotatingFileHandler::emit(LogRecord& record) {
  try {
    if (!file()) open_file();
    if (max_bytes_ > 0 && backup_count_ > 0) {
      std::string line = format(record) + "\n";
      std::fflush(file());
      struct stat st {};
      int64_t size = ::fstat(::fileno(file()), &st) == 0 ? st.st_size : 0;
      if (size + static_cast<int64_t>(line.size()) >= max_bytes_ && S_ISREG(st.st_mode))
        do_rollover();
      std::fwrite(line.data(), 1, line.size(), file());
      std::fflush(file());
      return;
    }
  } catch (...) {
    handle_error(record);
    return;
  }
  FileHandler::emit(record);
}

}  // namespace vemocommon::logging
