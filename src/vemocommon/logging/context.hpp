// The logging context: a small dictionary (instance, worker, package...) that a thread or an
// asynchronous task sets for a stretch of its work and that every record logged meanwhile
// carries. Each thread starts with the empty default. A coroutine started through the event-loop
// kit (utils/asio_loop.hpp) starts with the context of the code that started it and keeps its own
// across every suspension, whichever thread resumes it. Plain threads do not inherit it: code that
// starts work elsewhere (a callback thread, a pool job) captures the context where the work is
// created and installs it where the work runs, through ContextSnapshot / bind_context.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vemocommon/logging/handler.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::logging {

class VEMOLogger;

// Restores the context that was current before the set_context call that returned it.
class ContextToken {
 public:
  ContextToken() = default;

 private:
  friend ContextToken set_context(const Value&, bool);
  friend void reset_context(const ContextToken&);
  std::shared_ptr<const Map> previous_;
  bool valid_ = false;
};

// The current context of this thread or task (the shared empty default when none was set).
const Map& current_context();
// A null context stands for an empty one; with `replace` the given map becomes the context,
// otherwise a copy of the current one updated with the given entries. Anything else than a map
// or null: ValueError "new_context must be a dictionary", the context unchanged.
ContextToken set_context(const Value& new_context, bool replace = true);
void reset_context(const ContextToken& token);

// set_context for a scope; restores the previous context when the scope ends, also by an error.
class log_context {
 public:
  explicit log_context(const Value& new_context, bool replace = true)
      : token_(set_context(new_context, replace)) {}
  ~log_context() { reset_context(token_); }
  log_context(const log_context&) = delete;
  log_context& operator=(const log_context&) = delete;

 private:
  ContextToken token_;
};

// The context of the creating code, carried to where the work runs.
class ContextSnapshot {
 public:
  // Captures the current thread's context.
  ContextSnapshot();
  const Map& context() const { return *context_; }
  // Runs fn with the captured context installed and puts back the running thread's own context
  // afterwards (also by an error).
  template <typename F>
  decltype(auto) run(F&& fn) const {
    Installed guard(context_);
    return std::forward<F>(fn)();
  }

 private:
  struct Installed {
    explicit Installed(const std::shared_ptr<const Map>& ctx);
    ~Installed();
    std::shared_ptr<const Map> previous;
  };
  std::shared_ptr<const Map> context_;
};

// Runs fn with the context of the snapshot.
template <typename F>
decltype(auto) run_with_context(const ContextSnapshot& snapshot, F&& fn) {
  return snapshot.run(std::forward<F>(fn));
}

// Wraps a callable so that it runs with the context current where it was wrapped: hand the
// result to threads, pools, timers and executors.
template <typename F>
auto bind_context(F fn) {
  return
      [snapshot = ContextSnapshot(), fn = std::move(fn)](auto&&... args) mutable -> decltype(auto) {
        return snapshot.run(
            [&]() -> decltype(auto) { return fn(std::forward<decltype(args)>(args)...); });
      };
}

// The process-wide filter that puts the context into each record and, when a filter is set,
// lets only records with matching context values pass.
class ContextFilter : public Filter {
 public:
  using Accepted = std::vector<std::pair<std::string, List>>;

  // The one instance; the first call creates it.
  static const std::shared_ptr<ContextFilter>& instance();

  const Map& get_context() const { return current_context(); }
  bool filter(LogRecord& record) override;
  // Null clears; a map gives per key a list of accepted values (a non-list value stands for a
  // list of itself). Anything else: ValueError, the old filter stays.
  void set_filter(const Value& filter_dict = Value());
  std::shared_ptr<const Accepted> get_filter() const;
  std::string describe() const override { return "<ContextFilter>"; }

 private:
  ContextFilter() = default;
  mutable std::mutex lock_;
  std::shared_ptr<const Accepted> accepted_ = std::make_shared<const Accepted>();
};

inline const std::shared_ptr<ContextFilter>& context_filter() { return ContextFilter::instance(); }

// Attaches the context filter to the logger unless it is there already.
void add_context_filter_to_logger(VEMOLogger& logger);
// ... to the root logger and every existing logger.
void add_context_filter_to_loggers();
// add_context_filter_to_loggers, then the context filter's set_filter.
void set_filter(const Value& filter_dict = Value());
// Text form "key=v1,v2;key2=v3" (or a list of "key=v1,v2" entries); null clears. Anything else:
// ValueError "filter_string must be either string or list".
void set_filter_from_string(const Value& filter_string);

}  // namespace vemocommon::logging
