#include "vemocommon/logging/setup.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/logging/observable_handler.hpp"
#include "vemocommon/logging/secret.hpp"

namespace vemocommon::logging {

namespace {
// The start-up itself uses the package; calls made from inside it must not wait for it.
thread_local bool t_starting = false;

std::atomic<bool> g_capture{false};
std::atomic<int> g_traceback_level{INFO};

void at_exit() { shutdown(); }

void start() {
  t_starting = true;
  // The level tables first: everything below looks levels up in them.
  (void)level_to_name();
  (void)name_to_level();
  (void)level_to_vemo_level();
  (void)vemo_level_to_level();
  (void)log_colors();
  // The context (empty), no context names yet, the root logger and the capture of warnings.
  (void)current_context();
  clear_context_names();
  get_logger();
  init_warnings_capture(INFO);
  // The process-wide observer, secret and context filter, made before any thread logs.
  (void)ObservableHandler::instance();
  (void)SecretFilter::instance(5);
  (void)ContextFilter::instance();
  add_context_filter_to_loggers();
  // Until a program configures logging, warnings and worse reach standard error.
  apply_startup_configuration();
  std::atexit(at_exit);
  t_starting = false;
}

}  // namespace

void ensure_started() {
  if (t_starting) return;
  static const bool started = (start(), true);
  (void)started;
}

void init_warnings_capture(int traceback_log_level) {
  g_traceback_level.store(traceback_log_level);
  g_capture.store(true);
}

void show_warning(std::string_view message, std::string_view filename, int lineno,
                  const std::vector<std::string>& stack,
                  const vemocommon::utils::source_location& where) {
  if (!g_capture.load()) {
    std::string line =
        std::string(filename) + ":" + std::to_string(lineno) + ": " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  auto& root = get_logger();
  root.warning(LogMessage("Warning '%s' in file '%s', line %s", where), std::string(message),
               std::string(filename), lineno);
  int level = g_traceback_level.load();
  for (const auto& entry : stack) {
    std::size_t start = 0;
    while (true) {
      auto nl = entry.find('\n', start);
      std::string_view piece(entry);
      piece = piece.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      root.log(level, LogMessage(piece, where));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
}

}  // namespace vemocommon::logging
