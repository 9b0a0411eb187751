// The log record: what a logging call hands to filters, handlers and formatters. Besides the
// usual fields it carries vemolevel (the user level), the context (filled by the context filter)
// and the context string (filled by the masking formatter).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include "vemocommon/utils/source_location.hpp"

#include "vemocommon/types/value.hpp"

namespace vemocommon::logging {

// Where a logging call was made. C++ callers take it from the call site
// (utils/source_location.hpp); callers that are not C++ (the Python bridge of the plugin host) name
// it themselves. The function may be a bare name or a full C++ signature (the record keeps the bare
// name either way).
struct CallSite {
  std::string_view file;
  unsigned line = 0;
  std::string_view function;
  static CallSite from(const vemocommon::utils::source_location& where) {
    return {where.file_name() ? where.file_name() : "", where.line(),
            where.function_name() ? where.function_name() : ""};
  }
};

struct LogRecord {
  std::string name;             // logger name ("root" for the root logger)
  int levelno = 0;              // internal level
  std::string levelname;        // "WARNING", or "Level 45" outside the table
  std::string msg;              // message template
  List args;                    // template arguments; empty: the template is the message
  double created = 0;           // seconds since the epoch, with fraction (wall clock)
  int msecs = 0;                // millisecond part of created
  double relative_created = 0;  // milliseconds since the logging package was loaded
  std::string pathname;         // source file of the call
  std::string filename;         // its base name
  std::string module;           // base name without extension
  int lineno = 0;
  std::string funcName;
  long process = 0;
  long thread = 0;              // kernel thread id
  std::exception_ptr exc_info;  // the error logged with the record, if any
  std::string exc_text;         // its rendered text ("" when none)
  int vemolevel = 0;
  Map context;
  std::string contextstring;
  // Filled by formatting.
  std::string message;
  std::string asctime;
  // Fields set by handlers for their formats (log_color/reset of the console handler).
  Map extra;

  // The template with its arguments applied printf-style; the template itself without args.
  std::string get_message() const;

  // A record as a logging call makes it: level fields, time from the system clock, call site
  // from `where`, process and thread ids.
  static LogRecord make(std::string_view logger_name, int level, std::string_view msg, List args,
                        const CallSite& where, std::exception_ptr exc = nullptr);
  static LogRecord make(std::string_view logger_name, int level, std::string_view msg, List args,
                        const vemocommon::utils::source_location& where,
                        std::exception_ptr exc = nullptr) {
    return make(logger_name, level, msg, std::move(args), CallSite::from(where), std::move(exc));
  }
};

// "<ErrorClass>: <what>" for an error (the traceback text of a record; C++ has no stack to show).
std::string format_exception(const std::exception_ptr& exc);

}  // namespace vemocommon::logging
