// Where the records of a process go: one call sets up the standard-error handler (a stream or a
// console), the log file (optionally rotating), the log database, their levels and formats, the
// root level and chosen loggers' levels. Every call changes only what it is given and remembers
// the rest, so a process can apply its configuration again after each reload.
//
// Levels follow the user-level rule (below 10 a user level, else internal).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "vemocommon/logging/handler.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/stream_handler.hpp"

namespace vemocommon::logging {

class VEMOLogger;

inline constexpr std::string_view STDERR_HANDLER_NAME = "vemo_stderr_handler";
inline constexpr std::string_view FILE_HANDLER_NAME = "vemo_file_handler";
inline constexpr std::string_view DB_HANDLER_NAME = "vemo_db_handler";

struct LoggingConfig {
  std::optional<int> stderr_level;
  std::optional<std::string> stderr_format;
  std::optional<std::string> log_file;
  std::optional<int> file_level;
  std::optional<std::string> file_format;
  int64_t file_rotate_max_bytes = 0;
  int file_rotate_backup_count = 0;
  std::optional<std::string> log_db;
  std::optional<int> db_level;
  int64_t db_max_records = 0;
  bool remove_handlers = false;
  // An output stream, or a Console (console.hpp) for the console handler.
  std::shared_ptr<LogStream> stderr_file;
  // Regular expression (matched at the start of a logger's name) -> level; null levels skipped.
  std::vector<std::pair<std::string, std::optional<int>>> logger_levels;
};

void logging_config(const LoggingConfig& config = {});

// logging_config with these and remove_handlers.
void init_logging(std::optional<int> stderr_level = std::nullopt,
                  std::optional<std::string> stderr_format = std::nullopt,
                  std::optional<std::string> log_file = std::nullopt,
                  std::optional<int> file_level = std::nullopt,
                  std::optional<std::string> file_format = std::nullopt);

struct ScopedLoggingConfig {
  std::optional<int> stderr_level;
  std::optional<std::string> stderr_format;
  std::shared_ptr<LogStream> stderr_file;
  std::optional<std::string> log_file;
  std::optional<int> file_level;
  std::optional<std::string> file_format;
};

// A configuration for a scope: on leaving, the remembered fields that changed are put back with
// another logging_config call (a field that was unset before stays as the scope left it).
class use_logging_config {
 public:
  explicit use_logging_config(const ScopedLoggingConfig& config);
  ~use_logging_config();
  use_logging_config(const use_logging_config&) = delete;
  use_logging_config& operator=(const use_logging_config&) = delete;

 private:
  struct State;
  std::unique_ptr<State> saved_;
};

// Puts fresh masking formatters on every stream, file, rotating file and console handler.
void set_format(
    std::string_view file_format = DEFAULT_FORMAT,
    std::string_view stderr_format = DEFAULT_COLORED_FORMAT,
    std::string_view datefmt = DATETIME_FORMAT,
    std::optional<std::map<std::string, std::string, std::less<>>> log_colors = std::nullopt);

// Closes and removes every handler, forgets the remembered state, the context names and the
// context filter, and returns to the start-up configuration.
void reset_logging();

// logging_config with the stderr level WARNING: the state that start-up leaves.
void apply_startup_configuration();

// Handler kinds are matched by exact type: a derived type is another kind.
using HandlerTypes = std::vector<std::type_index>;

std::vector<std::shared_ptr<Handler>> get_all_handlers(
    const std::optional<HandlerTypes>& handler_type = std::nullopt,
    const std::optional<std::string>& handler_name = std::nullopt);
// Closes and removes the matching handlers from every logger; returns them.
std::vector<std::shared_ptr<Handler>> remove_all_handlers(
    const std::optional<HandlerTypes>& handler_type = std::nullopt,
    const std::optional<std::string>& handler_name = std::nullopt);
// Logger name ("root" for the root) -> level, sorted by name; user levels for table levels
// when vemo_level.
std::map<std::string, int> get_logger_levels(bool vemo_level = true);
// Loggers, their filters, handlers and formatters, on standard error.
void print_logger_info();
// The same text.
std::string logger_info();

// Makes the log database handler; the default makes an SQLiteHandler. Errors opening the
// database raise out of logging_config.
using DatabaseHandlerFactory =
    std::function<std::shared_ptr<Handler>(const std::string& path, int64_t max_records)>;
// Installs another factory (null restores the default); returns the previous one.
DatabaseHandlerFactory set_database_handler_factory(DatabaseHandlerFactory factory);

}  // namespace vemocommon::logging
