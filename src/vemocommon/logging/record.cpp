#include "vemocommon/logging/record.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemocommon::logging {

namespace {
const double kStartTime = utils::wall_seconds();

// "int ns::Class::run(int) const" -> "ns::Class::run": the name without return type and
// parameters, as a log line wants it.
std::string bare_function_name(std::string_view full) {
  auto close = full.rfind(')');
  if (close == std::string_view::npos) return std::string(full);
  int depth = 0;
  std::size_t open = std::string_view::npos;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (full[i] == ')') ++depth;
    if (full[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) return std::string(full);
  std::size_t start = 0;
  int angle = 0;
  for (std::size_t i = open; i-- > 0;) {
    char c = full[i];
    if (c == '>') ++angle;
    if (c == '<') --angle;
    if (c == ' ' && angle == 0) {
      start = i + 1;
      break;
    }
  }
  return std::string(full.substr(start, open - start));
}

long current_thread_id() {
  thread_local const long tid = static_cast<long>(::syscall(SYS_gettid));
  return tid;
}
}  // namespace

std::string LogRecord::get_message() const {
  if (args.empty()) return msg;
  return percent_format(msg, args);
}

LogRecord LogRecord::make(std::string_view logger_name, int level, std::string_view msg, List args,
                          const CallSite& where, std::exception_ptr exc) {
  LogRecord r;
  r.name = logger_name;
  r.levelno = level;
  r.levelname = level_name(level);
  r.vemolevel = to_vemo_level(level);
  r.msg = msg;
  r.args = std::move(args);
  r.created = utils::wall_seconds();
  double whole = 0;
  r.msecs = static_cast<int>(std::modf(r.created, &whole) * 1000.0);
  if (r.msecs > 999) r.msecs = 999;
  r.relative_created = (r.created - kStartTime) * 1000.0;
  r.pathname = where.file;
  auto slash = r.pathname.find_last_of('/');
  r.filename = slash == std::string::npos ? r.pathname : r.pathname.substr(slash + 1);
  auto dot = r.filename.rfind('.');
  r.module = dot == std::string::npos ? r.filename : r.filename.substr(0, dot);
  r.lineno = static_cast<int>(where.line);
  r.funcName = bare_function_name(where.function);
  r.process = static_cast<long>(::getpid());
  r.thread = current_thread_id();
  if (exc) {
    r.exc_info = exc;
    r.exc_text = format_exception(exc);
  }
  return r;
}

std::string format_exception(const std::exception_ptr& exc) {
  if (!exc) return "";
  try {
    std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    return error_class_name(e) + ": " + error_text(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace vemocommon::logging
