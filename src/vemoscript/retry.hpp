// How often and for how long the script actions repeat a failed step: exponential backoff with
// random jitter, limited by attempts and by total time, and a process-wide list of hooks told
// about every retry. The C++ callers (temporary files, the process manager) use run_with_retry;
// the Python forms drive a RetryState from their own loop, so both wait and report alike.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/utils/clock.hpp"

namespace vemoscript {

struct RetryConfig {
  // Whether an error is worth another attempt.
  std::function<bool(const std::exception_ptr&)> on;
  int attempts = 5;
  double timeout = 45.0;
  double wait_initial = 0.1;
  double wait_max = 5.0;
  double wait_jitter = 1.0;
  double wait_exp_base = 2;
};

// Retries nothing; a step under it runs once.
RetryConfig no_retry();
// "file_io": operating-system errors; "run_process": every error but a time-out. ValueError
// "Invalid retry config type: <type>" for any other type.
RetryConfig get_retry_config(std::string_view type = "file_io");

// What a hook hears about one scheduled retry.
struct RetryDetails {
  std::string error_repr;  // the error as Python shows it: PermissionError(13, 'Permission denied')
  int retry_num = 0;       // 1 for the first retry
  double wait_for = 0;     // seconds about to be waited
  double waited_so_far = 0;
};
using RetryHook = std::function<void(const RetryDetails&)>;

// Logs the retry at notice level through the root logger.
void logging_hook(const RetryDetails& details);
// The hooks every retry in the process reports to; at first exactly logging_hook.
void set_retry_hooks(std::vector<RetryHook> hooks);

// The representation form of a C++ error: its class name and its arguments in parentheses.
std::string error_repr(const std::exception_ptr& error);

// The state of one guarded step. After each failed attempt whose error the policy accepted,
// schedule_retry decides: false when the attempts or the time are used up (the caller then
// passes the error on); otherwise it tells the hooks, sleeps through the clock seam and answers
// true for the next attempt.
class RetryState {
 public:
  explicit RetryState(const RetryConfig& config);
  bool schedule_retry(const std::string& error_repr);
  int attempt_number() const { return attempt_; }

 private:
  RetryConfig config_;
  vemocommon::utils::Clock::MonoTime start_;
  int attempt_ = 1;
  double waited_ = 0;
};

template <typename F>
auto run_with_retry(const RetryConfig& config, F&& step) -> decltype(step()) {
  RetryState state(config);
  while (true) {
    try {
      return step();
    } catch (...) {
      const auto error = std::current_exception();
      if (!config.on || !config.on(error) || !state.schedule_retry(error_repr(error))) throw;
    }
  }
}

}  // namespace vemoscript
