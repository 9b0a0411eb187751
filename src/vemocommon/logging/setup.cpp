#include "vemocommon/logging/setup.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/logging/stream_handler.hpp"

namespace vemocommon::logging {

namespace {
// The start-up itself uses the package; calls made from inside it must not wait for it.
thread_local bool t_starting = false;

std::atomic<bool> g_capture{false};
std::atomic<int> g_traceback_level{INFO};

void at_exit() { shutdown(); }

void apply_default_configuration() {
  auto stream = LogStream::standard_error();
  std::string fmt(DEFAULT_COLORED_FORMAT);
  if (stream->is_terminal() == false) {
    for (std::string_view cut : {"%(log_color)s", "%(reset)s"})
      for (auto pos = fmt.find(cut); pos != std::string::npos; pos = fmt.find(cut))
        fmt.erase(pos, cut.size());
  }
  auto handler = std::make_shared<StreamHandler>(stream, WARNING);
  handler->set_name("vemo_stderr_handler");
  std::shared_ptr<const Formatter> inner;
  if (fmt.find("(log_color)") != std::string::npos)
    inner = std::make_shared<ColoredFormatter>(fmt, std::string(DATETIME_FORMAT));
  else
    inner = std::make_shared<Formatter>(fmt, std::string(DATETIME_FORMAT));
  handler->set_formatter(std::make_shared<ContextSecretFormatter>(inner));
  get_logger().add_handler(handler);
  get_logger().set_level(WARNING);
}

void start() {
  t_starting = true;
  (void)level_to_name();
  (void)name_to_level();
  (void)level_to_vemo_level();
  (void)vemo_level_to_level();
  (void)log_colors();
  (void)current_context();
  clear_context_names();
  get_logger();
  init_warnings_capture(INFO);
  (void)SecretFilter::instance(5);
  (void)ContextFilter::instance();
  add_context_filter_to_loggers();
  apply_default_configuration();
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
                  const std::vector<std::string>& stack, const std::source_location& where) {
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
