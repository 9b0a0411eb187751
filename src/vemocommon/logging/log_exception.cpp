#include "vemocommon/logging/log_exception.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/secret.hpp"

namespace vemocommon::logging {

namespace {
// The file that a permission error names, when it names one.
std::optional<std::string> permission_error_file(const std::exception_ptr& exc) {
  try {
    std::rethrow_exception(exc);
  } catch (const std::filesystem::filesystem_error& e) {
    if (e.code() == std::errc::permission_denied && !e.path1().empty()) return e.path1();
  } catch (const PermissionError& e) {
    // "[Errno 13] Permission denied: 'path'"
    std::string_view w = e.what();
    auto start = w.find(": '");
    if (start != std::string_view::npos && w.ends_with("'"))
      return std::string(w.substr(start + 3, w.size() - start - 4));
  } catch (...) {
  }
  return std::nullopt;
}

std::string record_fields(const LogRecord& r) {
  Map m;
  m.set("name", r.name);
  m.set("levelno", r.levelno);
  m.set("levelname", r.levelname);
  m.set("msg", r.msg);
  m.set("args", Value(r.args));
  m.set("created", r.created);
  m.set("msecs", r.msecs);
  m.set("pathname", r.pathname);
  m.set("filename", r.filename);
  m.set("lineno", r.lineno);
  m.set("funcName", r.funcName);
  m.set("process", static_cast<int64_t>(r.process));
  m.set("thread", static_cast<int64_t>(r.thread));
  m.set("exc_text", r.exc_text.empty() ? Value() : Value(r.exc_text));
  m.set("vemolevel", r.vemolevel);
  m.set("context", Value(r.context));
  m.set("contextstring", r.contextstring);
  m.set("message", r.message);
  return Value(std::move(m)).display();
}

void append_temp_file(const std::string& text) {
  int fd = ::open(log_exception_file_path().c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  // Somebody else's file (planted in a shared directory) is left alone, and so is a second
  // name of another file: a hard link planted there leads to a file we own but did not make.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_nlink == 1) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}
}  // namespace

std::string log_exception_file_path() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return (dir / ("log_exception_" + std::to_string(::getpid()) + ".txt")).string();
}

std::string log_exception_text(const std::exception_ptr& exc, const LogRecord* record) {
  std::string text = "Logging error:\n";
  if (auto file = permission_error_file(exc)) {
    struct stat st {};
    if (::stat(file->c_str(), &st) == 0) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "0o%o", static_cast<unsigned>(st.st_mode));
      text += std::string("File permissions: ") + mode + ", owner: " + std::to_string(st.st_uid) +
              ", group: " + std::to_string(st.st_gid) + "\n";
      text += "Process uid: " + std::to_string(::geteuid()) +
              ", gid: " + std::to_string(::getegid()) + "\n";
    }
  }
  text += "Traceback (most recent call last):\n";
  text += format_exception(exc) + "\n";
  if (record) text += "record: " + record_fields(*record) + "\n";
  return text;
}

void handle_log_exception(const std::exception_ptr& exc, const LogRecord* record,
                          LogExceptionOptions options) {
  try {
    std::string text = log_exception_text(exc, record);
    secret_filter().mask(text);
    if (options.to_stderr) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    }
    if (options.temp_file) append_temp_file(text);
    if (options.log) get_logger().error(text);
  } catch (...) {
  }
}

}  // namespace vemocommon::logging
