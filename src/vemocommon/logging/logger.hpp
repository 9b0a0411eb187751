// Loggers: named, in a dotted hierarchy under the root logger. A logger at level 0 takes the
// level of its nearest ancestor that has one; a record passes the filters of the logger where
// the call was made and then goes to the handlers of that logger and of every ancestor (until
// one does not propagate).
//
// Logging: `get_logger("vemoagent.webserver").info("Listening on %s:%d", host, port);`
// The level is checked before anything is built, so a disabled call formats nothing and
// allocates nothing. Arguments are anything a Value can be made from; an `ExcInfo{}` among them
// attaches the error being handled. The call site (file, line, function) is taken where the call
// is written, through the message argument's default source_location.
//
// Writing a handler: see handler.hpp. Attach it with `get_logger().add_handler(h)` (root) or to
// any logger; give it a formatter with set_formatter, usually a ContextSecretFormatter around a
// Formatter so that secrets are masked.
#pragma once

#include <atomic>
#include <concepts>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include "vemocommon/utils/source_location.hpp"

#include "vemocommon/logging/handler.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/record.hpp"

namespace vemocommon::logging {

// The message template of a logging call together with the position of the call.
struct LogMessage {
  std::string_view text;
  vemocommon::utils::source_location where;

  template <typename T>
  requires std::is_convertible_v<const T&, std::string_view> LogMessage(
      const T& t,  // NOLINT: implicit on purpose, the call site is taken here
      vemocommon::utils::source_location where = vemocommon::utils::source_location::current())
      : text(t), where(where) {}
};

// Marks the error to attach to a record (the current one by default).
struct ExcInfo {
  std::exception_ptr error = std::current_exception();
};

namespace detail {
inline void collect(List&, std::exception_ptr& exc, const ExcInfo& e) { exc = e.error; }
inline void collect(List&, std::exception_ptr& exc, ExcInfo&& e) { exc = std::move(e.error); }
template <typename T>
inline void collect(List& list, std::exception_ptr&, T&& value) {
  list.emplace_back(std::forward<T>(value));
}
template <typename T>
inline constexpr bool is_exc_info_v = std::is_same_v<std::remove_cvref_t<T>, ExcInfo>;
}  // namespace detail

// Process-wide: every logger drops records at or below `level` (internal levels; 0 lets all
// through), whatever the loggers' own levels, for a console program that owns the screen.
void disable(int level);
namespace detail {
extern std::atomic<int> disabled_level;
}

class VEMOLogger : public Filterer {
 public:
  using Handlers = std::vector<std::shared_ptr<Handler>>;

  const std::string& name() const { return name_; }
  bool is_root() const { return parent_.load() == nullptr; }
  // The logger's own level (internal), 0 = inherit.
  int level() const { return level_.load(std::memory_order_relaxed); }
  // Internal level as the framework takes it; negative: KeyError.
  void set_level(int level);
  // A level name in upper case ("DEBUG").
  void set_level(std::string_view level_name);
  // The first level other than 0 on the way to the root; 0 when none has one.
  int effective_level() const;
  bool is_enabled_for(int level) const {
    return level > detail::disabled_level.load(std::memory_order_relaxed) &&
           level >= effective_level();
  }
  VEMOLogger* parent() const { return parent_.load(std::memory_order_acquire); }
  bool propagate() const { return propagate_.load(); }
  void set_propagate(bool on) { propagate_.store(on); }

  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  // Removes `old` and appends `replacement` (either may be null) in one step: a logging thread
  // sees the list before or after it, never one that lacks both.
  void replace_handler(const std::shared_ptr<Handler>& old, std::shared_ptr<Handler> replacement);
  std::shared_ptr<const Handlers> handlers() const;
  bool has_handlers() const;

  // The context name registered for this logger's name ("" when none); shared by every logger
  // object of the name, the last assignment wins.
  std::string context_name() const;
  void set_context_name(std::string_view context_name) const;

  template <typename... A>
  void secret(LogMessage msg, A&&... args) {
    log_at(SECRET, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  void confidential(LogMessage msg, A&&... args) {
    log_at(SECRET, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  void trace(LogMessage msg, A&&... args) {
    log_at(TRACE, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  void debug2(LogMessage msg, A&&... args) {
    log_at(TRACE, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  void debug(LogMessage msg, A&&... args) {
    log_at(DEBUG, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  void info(LogMessage msg, A&&... args) {
    log_at(INFO, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  void notice(LogMessage msg, A&&... args) {
    log_at(NOTICE, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  void warning(LogMessage msg, A&&... args) {
    log_at(WARNING, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  void warn(LogMessage msg, A&&... args) {
    log_at(WARNING, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  void error(LogMessage msg, A&&... args) {
    log_at(ERROR, msg, std::forward<A>(args)...);
  }
  // ERROR with the error currently being handled attached.
  template <typename... A>
  void exception(LogMessage msg, A&&... args) {
    if (!is_enabled_for(ERROR)) return;
    log_at(ERROR, msg, std::forward<A>(args)..., ExcInfo{});
  }
  template <typename... A>
  void critical(LogMessage msg, A&&... args) {
    log_at(CRITICAL, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  void essential(LogMessage msg, A&&... args) {
    log_at(ESSENTIAL, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  void comment(LogMessage msg, A&&... args) {
    log_at(ESSENTIAL, msg, std::forward<A>(args)...);
  }
  template <typename... A>
  void devel(LogMessage msg, A&&... args) {
    log_at(ESSENTIAL, msg, std::forward<A>(args)...);
  }
  // Any internal level (the user-level rule does not apply here, as in the framework).
  template <typename... A>
  void log(int level, LogMessage msg, A&&... args) {
    log_at(level, msg, std::forward<A>(args)...);
  }

  // For callers whose arguments are already a list (the script face, the probe): the same level
  // check first, then the record.
  void log_list(int level, LogMessage msg, List args, std::exception_ptr exc = nullptr) {
    if (!is_enabled_for(level)) return;
    make_record_and_handle(level, msg.text, std::move(args), msg.where, std::move(exc));
  }
  // For callers that are not C++ (the Python bridge): the call site as they name it.
  void log_list(int level, const CallSite& site, std::string_view msg, List args,
                std::exception_ptr exc = nullptr) {
    if (!is_enabled_for(level)) return;
    make_record_and_handle(level, msg, std::move(args), site, std::move(exc));
  }
  // The same with the caller's own rendering of its error (a Python traceback) as the
  // record's error text.
  void log_list(int level, const CallSite& site, std::string_view msg, List args,
                std::string exc_text);

  // Builds the record and hands it on; the level check is the caller's. A call site without a
  // file cannot be determined: ValueError "Failed to find caller".
  void make_record_and_handle(int level, std::string_view msg, List args, const CallSite& where,
                              std::exception_ptr exc);
  void make_record_and_handle(int level, std::string_view msg, List args,
                              const vemocommon::utils::source_location& where,
                              std::exception_ptr exc) {
    make_record_and_handle(level, msg, std::move(args), CallSite::from(where), std::move(exc));
  }
  // This logger's filters, then the handlers of the chain.
  void handle(LogRecord& record);
  void call_handlers(LogRecord& record);

  // "<VEMOLogger name (LEVEL)>" ("<RootLogger root (WARNING)>" for the root).
  std::string describe() const;

 private:
  friend class Manager;
  VEMOLogger(std::string name, VEMOLogger* parent, int level);

  template <typename... A>
  void log_at(int level, const LogMessage& msg, A&&... args) {
    if (!is_enabled_for(level)) return;
    List list;
    list.reserve(sizeof...(A));
    std::exception_ptr exc;
    (detail::collect(list, exc, std::forward<A>(args)), ...);
    make_record_and_handle(level, msg.text, std::move(list), msg.where, std::move(exc));
  }

  std::string name_;
  std::atomic<VEMOLogger*> parent_;
  std::atomic<int> level_;
  std::atomic<bool> propagate_{true};
  mutable std::mutex handlers_lock_;
  std::shared_ptr<const Handlers> handlers_;
};

using Logger = VEMOLogger;

// The logger of that name, created on first request with the context filter attached; the root
// logger for an empty name and for "root". Loggers live for the whole process. The first call sets
// up the logging package.
VEMOLogger& get_logger(std::string_view name = {});
// The root logger (`logger` of the package).
VEMOLogger& logger();

// The root logger followed by every logger in the order they were created.
std::vector<VEMOLogger*> get_all_loggers();

// Context names per logger name.
std::string get_context_name(std::string_view logger_name);
void set_context_name(std::string_view logger_name, std::string_view context_name);
// Forgets every context name.
void clear_context_names();

}  // namespace vemocommon::logging
