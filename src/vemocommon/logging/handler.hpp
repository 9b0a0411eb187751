// Handlers receive the records that pass their logger chain and write them somewhere.
//
// Writing a handler: derive from Handler and implement emit(record). handle() has already
// checked the handler's level and filters and holds the handler's lock, so emit runs for one
// record at a time. Call format(record) for the finished line (the handler's formatter, or the
// message alone when none is set). Report failures with handle_error(record) from a catch block
// instead of letting them escape, so logging goes on. A handler that hands records to another
// thread (a queue) copies the record in emit: the record belongs to the logging call. Override
// flush() and close() when the handler holds resources; close() must be safe to call twice and
// must call Handler::close() so the exit-time shutdown forgets the handler. Override type_name()
// with the class's own name: configuration matches handler kinds by exact type.
//
//   class MyHandler : public vemocommon::logging::Handler {
//    public:
//     void emit(LogRecord& record) override {
//       try { queue_.push(format(record)); } catch (...) { handle_error(record); }
//     }
//     std::string type_name() const override { return "MyHandler"; }
//   };
//
// Handlers live in shared_ptr: loggers and the exit-time shutdown share them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vemocommon/logging/formatter.hpp"
#include "vemocommon/logging/record.hpp"

namespace vemocommon::logging {

class Filter {
 public:
  virtual ~Filter() = default;
  // True when the record may pass; a filter may add fields to the record.
  virtual bool filter(LogRecord& record) = 0;
  virtual std::string describe() const { return "<Filter>"; }
};

// A list of filters that is replaced as a whole, so a thread that logs always sees a complete
// list while another thread adds or removes one.
class Filterer {
 public:
  using Filters = std::vector<std::shared_ptr<Filter>>;
  virtual ~Filterer() = default;
  void add_filter(std::shared_ptr<Filter> f);
  void remove_filter(const std::shared_ptr<Filter>& f);
  bool has_filter(const Filter* f) const;
  std::shared_ptr<const Filters> filters() const;
  // True when every filter lets the record pass.
  bool filter(LogRecord& record) const;

 private:
  mutable std::mutex filters_lock_;
  std::shared_ptr<const Filters> filters_ = std::make_shared<const Filters>();
};

class Handler : public Filterer, public std::enable_shared_from_this<Handler> {
 public:
  explicit Handler(int level = 0);
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  int level() const { return level_.load(std::memory_order_relaxed); }
  // Internal level, 0 passes everything. Negative: KeyError.
  void set_level(int level);
  // A level name in upper case ("DEBUG").
  void set_level(std::string_view level_name);
  std::shared_ptr<const Formatter> formatter() const;
  void set_formatter(std::shared_ptr<const Formatter> formatter);

  // Level check, filters, then emit under the handler's lock. Returns whether the filters
  // let the record through.
  bool handle(LogRecord& record);
  virtual void emit(LogRecord& record) = 0;
  virtual void flush() {}
  // Releases the handler's resources; the handler stays usable as an object.
  virtual void close();
  bool closed() const { return closed_.load(); }
  // Closes the handler for good, once `successor` has taken its place on the loggers: records
  // that still reach this one (a logging thread may hold the loggers' list from before the
  // swap) go to the successor. A record this handler was emitting is finished first, so close
  // still writes it.
  void hand_over(std::shared_ptr<Handler> successor);

  // The line for a record: the formatter's, or the message alone without one.
  std::string format(LogRecord& record) const;
  // The report of a failing handler: "--- Logging error ---", the error, the record's message
  // template and arguments, on standard error. Call from inside a catch block.
  virtual void handle_error(const LogRecord& record) const;

  // The class name used when configuration matches handler kinds ("StreamHandler", ...).
  virtual std::string type_name() const = 0;
  // The framework's text form: "<StreamHandler <stderr> (WARNING)>".
  virtual std::string describe() const;

  // Registers the handler for the exit-time shutdown (done by the loggers when added).
  static void track(const std::shared_ptr<Handler>& handler);

  friend void shutdown();

 protected:
  // One record at a time; reentrant so that a handler whose emit logs (an observer, an error
  // report) does not deadlock itself.
  std::recursive_mutex lock_;

 private:
  std::string name_;
  std::atomic<int> level_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<Handler> successor_;  // guarded by lock_
  mutable std::mutex formatter_lock_;
  std::shared_ptr<const Formatter> formatter_;
};

// Flushes and closes every handler still open, newest first. Runs at orderly exit; safe to
// call again.
void shutdown();

// Whether handle_error prints its report (on by default).
void set_raise_exceptions(bool on);

}  // namespace vemocommon::logging
