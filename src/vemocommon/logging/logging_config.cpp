#include "vemocommon/logging/logging_config.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "vemocommon/logging/console.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/file_handler.hpp"
#include "vemocommon/logging/log_exception.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/logging/setup.hpp"
#include "vemocommon/logging/sqlite_handler.hpp"
#include "vemocommon/types/regex.hpp"

namespace vemocommon::logging {

namespace {

struct LoggingState {
  std::optional<int> stderr_level;
  std::optional<std::string> stderr_format;
  std::shared_ptr<LogStream> stderr_file;
  std::optional<int> file_level;
  std::optional<std::string> file_format;
  std::optional<int> db_level;
};

// Configuration runs on one thread at a time (start-up, reloads); the lock only keeps a stray
// second caller from interleaving.
std::recursive_mutex& config_lock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}
LoggingState& state() {
  static auto* s = new LoggingState;
  return *s;
}

struct DbFactory {
  DatabaseHandlerFactory factory;
  std::set<std::type_index> types{typeid(SQLiteHandler)};
};
DbFactory& db_factory() {
  static auto* f = new DbFactory;
  return *f;
}

std::shared_ptr<Handler> default_db_handler(const std::string& path, int64_t max_records) {
  return std::make_shared<SQLiteHandler>(path, max_records);
}

bool type_in(const Handler& h, const HandlerTypes& types) {
  std::type_index t(typeid(h));
  return std::find(types.begin(), types.end(), t) != types.end();
}

using ColorMap = std::map<std::string, std::string, std::less<>>;

// The line format of a handler: a console styles levels itself, other handlers colour only when
// the format asks for it, and every line is masked.
std::shared_ptr<const Formatter> make_formatter(bool console, std::string_view fmt,
                                                std::string_view datefmt, const ColorMap& colors) {
  std::shared_ptr<const Formatter> inner;
  if (!console && fmt.find("(log_color)") != std::string_view::npos)
    inner = std::make_shared<ColoredFormatter>(fmt, std::string(datefmt), colors);
  else
    inner = std::make_shared<Formatter>(fmt, std::string(datefmt));
  return std::make_shared<ContextSecretFormatter>(inner);
}

void set_levels(const HandlerTypes& types, int level) {
  for (const auto& h : get_all_handlers(types)) h->set_level(level);
}

std::string strip_colors(std::string fmt) {
  for (std::string_view cut : {"%(log_color)s", "%(reset)s"})
    for (auto pos = fmt.find(cut); pos != std::string::npos; pos = fmt.find(cut))
      fmt.erase(pos, cut.size());
  return fmt;
}

// Puts `replacement` on the root logger in place of the handlers of that name, on whichever
// logger they are. The agent logs from many threads while it reloads its configuration: the
// root's old handler and the new one change places in one step, and what still reaches the old
// one then is handed over, so no record falls between the two.
void replace_named_handler(const std::string& name, const std::shared_ptr<Handler>& replacement) {
  auto& root = get_logger();
  std::shared_ptr<Handler> predecessor;
  const auto on_root = root.handlers();
  for (const auto& h : *on_root)
    if (h && h->name() == name) {
      predecessor = h;
      break;
    }
  for (auto* l : get_all_loggers()) {
    // A snapshot: removing swaps the logger's list.
    const auto handlers = l->handlers();
    for (const auto& h : *handlers) {
      if (!h || h->name() != name || h == predecessor) continue;
      h->close();
      l->remove_handler(h);
    }
    // The same handler may hang on another logger as well.
    if (l != &root && predecessor) l->remove_handler(predecessor);
  }
  root.replace_handler(predecessor, replacement);
  if (predecessor) predecessor->hand_over(replacement);
}

void recompute_root_level() {
  int lowest = 0;
  for (auto* l : get_all_loggers()) {
    auto handlers = l->handlers();
    for (const auto& h : *handlers) {
      int lv = h->level();
      if (lv != 0 && (lowest == 0 || lv < lowest)) lowest = lv;
    }
  }
  get_logger().set_level(lowest == 0 ? NONE : lowest);
}

}  // namespace

void apply_startup_configuration() {
  LoggingConfig c;
  c.stderr_level = WARNING;
  logging_config(c);
}

DatabaseHandlerFactory set_database_handler_factory(DatabaseHandlerFactory factory) {
  std::lock_guard lock(config_lock());
  auto previous = std::move(db_factory().factory);
  db_factory().factory = std::move(factory);
  return previous;
}

void logging_config(const LoggingConfig& config) {
  ensure_started();
  std::lock_guard lock(config_lock());
  auto& st = state();

  // Loggers made since the last call get the context filter too.
  add_context_filter_to_loggers();

  // Formats: a call without one keeps what the previous call set, so a level change alone does
  // not reset a format the user chose.
  std::string stderr_format = config.stderr_format ? *config.stderr_format
                              : st.stderr_format && !st.stderr_format->empty()
                                  ? *st.stderr_format
                                  : std::string(DEFAULT_COLORED_FORMAT);
  st.stderr_format = stderr_format;
  std::string file_format = config.file_format ? *config.file_format
                            : st.file_format && !st.file_format->empty()
                                ? *st.file_format
                                : std::string(DEFAULT_FORMAT);
  st.file_format = file_format;

  // Levels as given (user levels below 10 become internal ones); an absent level changes
  // nothing, and is remembered for the next call when present.
  std::optional<int> stderr_level, file_level, db_level;
  if (config.stderr_level) stderr_level = st.stderr_level = to_internal_level(*config.stderr_level);
  if (config.file_level) file_level = st.file_level = to_internal_level(*config.file_level);
  if (config.db_level) db_level = st.db_level = to_internal_level(*config.db_level);

  // The standard-error stream: the one given, else the one of the previous call. A new stream
  // needs a new handler below.
  auto stream = config.stderr_file ? config.stderr_file
                : st.stderr_file   ? st.stderr_file
                                   : LogStream::standard_error();
  bool stream_changed = stream != st.stderr_file;
  st.stderr_file = stream;
  auto console = std::dynamic_pointer_cast<Console>(stream);

  // Colour codes only reach a terminal or a console; a pipe or file gets the plain format.
  std::string applied_stderr_format = stderr_format;
  if (stderr_format.find("(log_color)") != std::string::npos && !console &&
      stream->is_terminal() == false)
    applied_stderr_format = strip_colors(stderr_format);

  // The standard-error handler, replaced only when its stream changed; a console gets the
  // console handler so that level styles become console markup.
  const HandlerTypes stream_types{typeid(StreamHandler)};
  const HandlerTypes stderr_types{typeid(StreamHandler), typeid(RichConsoleHandler)};
  if (stderr_level) {
    if (stream_changed) {
      if (config.remove_handlers)
        remove_all_handlers(stream_types);
      else
        remove_all_handlers(std::nullopt, std::string(STDERR_HANDLER_NAME));
      std::shared_ptr<Handler> h;
      if (console)
        h = std::make_shared<RichConsoleHandler>(console, *stderr_level);
      else
        h = std::make_shared<StreamHandler>(stream, *stderr_level);
      h->set_name(std::string(STDERR_HANDLER_NAME));
      // Other threads log while this runs: whatever reaches the handler once it hangs on the
      // logger gets the whole line, never a bare message.
      h->set_formatter(
          make_formatter(console != nullptr, applied_stderr_format, DATETIME_FORMAT, log_colors()));
      get_logger().add_handler(h);
    }
    set_levels(stderr_types, *stderr_level);
  }

  // A named log file always gets a fresh handler (rotating when a size limit is set).
  const HandlerTypes file_types{typeid(FileHandler), typeid(RotatingFileHandler)};
  if (config.log_file && !config.log_file->empty()) {
    if (config.remove_handlers) remove_all_handlers(file_types);
    std::shared_ptr<Handler> h;
    if (config.file_rotate_max_bytes > 0)
      h = std::make_shared<RotatingFileHandler>(*config.log_file, config.file_rotate_max_bytes,
                                                config.file_rotate_backup_count,
                                                file_level.value_or(0));
    else
      h = std::make_shared<FileHandler>(*config.log_file, file_level.value_or(0));
    h->set_name(std::string(FILE_HANDLER_NAME));
    h->set_formatter(make_formatter(false, file_format, DATETIME_FORMAT, log_colors()));
    replace_named_handler(std::string(FILE_HANDLER_NAME), h);
  }

  // The file level also reaches file handlers that were added by hand.
  if (file_level) set_levels(file_types, *file_level);

  // A log database always gets a fresh handler; the factory lets the agent supply its own kind,
  // whose type then counts as a database handler for the levels below.
  auto& dbf = db_factory();
  if (config.log_db) {
    auto h = dbf.factory ? dbf.factory(*config.log_db, config.db_max_records)
                         : default_db_handler(*config.log_db, config.db_max_records);
    dbf.types.insert(typeid(*h));
    h->set_name(std::string(DB_HANDLER_NAME));
    if (db_level) h->set_level(*db_level);
    replace_named_handler(std::string(DB_HANDLER_NAME), h);
  }

  if (db_level) set_levels(HandlerTypes(dbf.types.begin(), dbf.types.end()), *db_level);

  // The root logger lets through what the most detailed handler of any logger wants.
  recompute_root_level();

  // Per-logger levels by pattern over the names of the loggers that exist now.
  for (const auto& [pattern, level] : config.logger_levels) {
    if (!level) continue;
    const types::Regex re(pattern);
    int internal = to_internal_level(*level);
    for (auto* l : get_all_loggers()) {
      if (l->is_root()) continue;
      if (re.matches(l->name())) l->set_level(internal);
    }
  }

  set_format(file_format, applied_stderr_format);
}

void init_logging(std::optional<int> stderr_level, std::optional<std::string> stderr_format,
                  std::optional<std::string> log_file, std::optional<int> file_level,
                  std::optional<std::string> file_format) {
  LoggingConfig c;
  c.stderr_level = stderr_level;
  c.stderr_format = std::move(stderr_format);
  c.log_file = std::move(log_file);
  c.file_level = file_level;
  c.file_format = std::move(file_format);
  c.remove_handlers = true;
  logging_config(c);
}

struct use_logging_config::State {
  LoggingState copy;
};

use_logging_config::use_logging_config(const ScopedLoggingConfig& config)
    : saved_(std::make_unique<State>()) {
  ensure_started();
  saved_->copy = state();
  LoggingConfig c;
  c.stderr_level = config.stderr_level;
  c.stderr_format = config.stderr_format;
  c.log_file = config.log_file;
  c.file_level = config.file_level;
  c.file_format = config.file_format;
  c.stderr_file = config.stderr_file;
  logging_config(c);
}

use_logging_config::~use_logging_config() {
  try {
    const auto& now = state();
    const auto& was = saved_->copy;
    LoggingConfig restore;
    bool any = false;
    if (was.stderr_level && was.stderr_level != now.stderr_level) {
      restore.stderr_level = was.stderr_level;
      any = true;
    }
    if (was.stderr_format && was.stderr_format != now.stderr_format) {
      restore.stderr_format = was.stderr_format;
      any = true;
    }
    if (was.stderr_file && was.stderr_file != now.stderr_file) {
      restore.stderr_file = was.stderr_file;
      // A stream gets its handler only together with a level: without one, a scope that gave
      // a stream at the level that was already set would leave the handler writing to the
      // scope's stream (which the caller may have destroyed) while the state names the old one.
      if (!restore.stderr_level && now.stderr_level) restore.stderr_level = now.stderr_level;
      any = true;
    }
    if (was.file_level && was.file_level != now.file_level) {
      restore.file_level = was.file_level;
      any = true;
    }
    if (was.file_format && was.file_format != now.file_format) {
      restore.file_format = was.file_format;
      any = true;
    }
    if (was.db_level && was.db_level != now.db_level) {
      restore.db_level = was.db_level;
      any = true;
    }
    if (any) logging_config(restore);
  } catch (...) {
    // A destructor must not throw; the scope's own error (if any) is what the caller sees.
    handle_log_exception(std::current_exception());
  }
}

void set_format(std::string_view file_format, std::string_view stderr_format,
                std::string_view datefmt,
                std::optional<std::map<std::string, std::string, std::less<>>> log_colors) {
  const auto colors = log_colors ? *log_colors : logging::log_colors();
  const std::type_index kinds[] = {typeid(StreamHandler), typeid(FileHandler),
                                   typeid(RotatingFileHandler), typeid(RichConsoleHandler)};
  for (const auto& kind : kinds) {
    bool is_console = kind == typeid(RichConsoleHandler);
    bool is_stderr = kind == typeid(StreamHandler) || is_console;
    auto formatter =
        make_formatter(is_console, is_stderr ? stderr_format : file_format, datefmt, colors);
    for (const auto& h : get_all_handlers(HandlerTypes{kind})) h->set_formatter(formatter);
  }
}

void reset_logging() {
  ensure_started();
  std::lock_guard lock(config_lock());
  remove_all_handlers();
  get_logger().set_level(WARNING);
  state() = LoggingState{};
  clear_context_names();
  context_filter()->set_filter(Value());
  apply_startup_configuration();
}

std::vector<std::shared_ptr<Handler>> get_all_handlers(
    const std::optional<HandlerTypes>& handler_type,
    const std::optional<std::string>& handler_name) {
  std::vector<std::shared_ptr<Handler>> out;
  for (auto* l : get_all_loggers()) {
    auto handlers = l->handlers();
    for (const auto& h : *handlers) {
      if (!h) continue;
      if (handler_type && !type_in(*h, *handler_type)) continue;
      if (handler_name && h->name() != *handler_name) continue;
      out.push_back(h);
    }
  }
  return out;
}

std::vector<std::shared_ptr<Handler>> remove_all_handlers(
    const std::optional<HandlerTypes>& handler_type,
    const std::optional<std::string>& handler_name) {
  std::vector<std::shared_ptr<Handler>> removed;
  for (auto* l : get_all_loggers()) {
    // A snapshot: removing swaps the logger's list.
    auto handlers = l->handlers();
    for (const auto& h : *handlers) {
      if (handler_type && (!h || !type_in(*h, *handler_type))) continue;
      if (handler_name && (!h || h->name() != *handler_name)) continue;
      if (h) h->close();
      l->remove_handler(h);
      removed.push_back(h);
    }
  }
  return removed;
}

std::map<std::string, int> get_logger_levels(bool vemo_level) {
  std::map<std::string, int> out;
  for (auto* l : get_all_loggers()) {
    int lv = l->level();
    out[l->name()] = vemo_level ? to_vemo_level(lv) : lv;
  }
  return out;
}

std::string logger_info() {
  std::string text;
  for (auto* l : get_all_loggers()) {
    text += "- Logger: " + l->describe() + "\n";
    auto filters = l->filters();
    for (const auto& f : *filters) text += "  - Filter: " + f->describe() + " \n";
    auto handlers = l->handlers();
    for (const auto& h : *handlers) {
      std::string d = h->describe();
      if (!h->name().empty()) {
        auto blank = d.find(' ');
        std::string quoted = "\"" + h->name() + "\"";
        if (blank == std::string::npos)
          d.insert(d.size() - 1, " " + quoted);
        else
          d.insert(blank, " " + quoted);
      }
      text += "  - Handler: " + d + " \n";
      auto f = h->formatter();
      text += "    - Formatter: " + (f ? f->describe() : std::string("None")) + "\n";
    }
  }
  return text;
}

void print_logger_info() {
  std::string text = logger_info();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vemocommon::logging
