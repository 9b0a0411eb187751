// The report of an error raised inside logging (a failing observer, say).
#pragma once

#include <exception>
#include <string>

#include "vemocommon/logging/record.hpp"

namespace vemocommon::logging {

struct LogExceptionOptions {
  bool to_stderr = true;
  // Appends to "log_exception_<pid>.txt" in the temporary directory. The file is opened without
  // following a link, created with mode 0600, and used only when it is a regular file of ours.
  bool temp_file = false;
  bool log = false;  // ERROR through the root logger
};

// Builds the report ("Logging error:", file rights for a permission error, the error, the
// record), masks secrets and writes it where asked. Never fails.
void handle_log_exception(const std::exception_ptr& exc, const LogRecord* record = nullptr,
                          LogExceptionOptions options = {});
// The report alone.
std::string log_exception_text(const std::exception_ptr& exc, const LogRecord* record);
// Where temp_file writes.
std::string log_exception_file_path();

}  // namespace vemocommon::logging
