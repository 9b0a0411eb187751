// The start-up of the logging package and the capture of run-time warnings into the log.
//
// Start-up runs once, at the first use of the package from any thread: levels and tables, the
// context and the context-name table, the root logger, the warning capture, the process-wide
// observable handler, secret filter and context filter, then the default configuration: a
// standard-error handler "vemo_stderr_handler" on the root logger at WARNING with the coloured
// format (colours dropped when standard error is no terminal). Every handler is flushed and
// closed at orderly exit.
#pragma once

#include <string>
#include <string_view>
#include <vector>
#include "vemocommon/utils/source_location.hpp"

#include "vemocommon/logging/levels.hpp"

namespace vemocommon::logging {

// Runs the start-up unless it ran already; cheap after the first call.
void ensure_started();

// Installs the warning capture: from now on show_warning logs through the root logger, with the
// stack lines at `traceback_log_level`.
void init_warnings_capture(int traceback_log_level = INFO);

// Shows a run-time warning (a deprecated interface announcing itself, say). With the capture
// installed: WARNING "Warning '<message>' in file '<filename>', line <lineno>", then each stack
// entry (outermost first, each ending with a line feed) split at every line feed, each piece an
// own record at the capture's level (the empty piece after the last line feed included). Without
// it: "<filename>:<lineno>: <message>" on standard error.
void show_warning(std::string_view message, std::string_view filename, int lineno,
                  const std::vector<std::string>& stack = {},
                  const vemocommon::utils::source_location& where =
                      vemocommon::utils::source_location::current());

}  // namespace vemocommon::logging
