#include "vemoscript/retry.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/random.hpp"

namespace vemoscript {

using namespace vemocommon;

namespace {

std::mutex& retry_hooks_mutex() {
  static std::mutex m;
  return m;
}

std::vector<RetryHook>& retry_hooks() {
  static std::vector<RetryHook> hooks{&logging_hook};
  return hooks;
}

bool is_os_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const OSError&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool is_not_timeout(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TimeoutError&) {
    return false;
  } catch (...) {
    return true;
  }
}

// Evenly between 0 and 1, from the one random source.
double retry_unit_random() {
  const std::string bytes = utils::random_bytes(8);
  uint64_t n = 0;
  std::memcpy(&n, bytes.data(), sizeof n);
  return static_cast<double>(n >> 11) / static_cast<double>(uint64_t{1} << 53);
}

}  // namespace

RetryConfig no_retry() {
  RetryConfig config;
  config.on = [](const std::exception_ptr&) { return false; };
  config.attempts = 0;
  return config;
}

RetryConfig get_retry_config(std::string_view type) {
  RetryConfig config;
  if (type == "file_io")
    config.on = &is_os_error;
  else if (type == "run_process")
    config.on = &is_not_timeout;
  else
    throw ValueError("Invalid retry config type: " + std::string(type));
  return config;
}

void logging_hook(const RetryDetails& details) {
  logging::get_logger().notice(
      "A retry has been scheduled: error=%s, retry_num=%d, wait_for=%0.2fs, waited_so_far=%0.2fs",
      details.error_repr, details.retry_num, details.wait_for, details.waited_so_far);
}

void set_retry_hooks(std::vector<RetryHook> hooks) {
  std::lock_guard lock(retry_hooks_mutex());
  retry_hooks() = std::move(hooks);
}

std::string error_repr(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const OSError& e) {
    if (e.error_number() != 0)
      return std::string(e.class_name()) + "(" + std::to_string(e.error_number()) + ", " +
             Value(std::string(std::strerror(e.error_number()))).display() + ")";
    return std::string(e.class_name()) + "(" + Value(std::string(e.what())).display() + ")";
  } catch (const std::exception& e) {
    return error_class_name(e) + "(" + Value(std::string(e.what())).display() + ")";
  } catch (...) {
    return "Exception()";
  }
}

RetryState::RetryState(const RetryConfig& config)
    : config_(config), start_(utils::clock().monotonic()) {}

bool RetryState::schedule_retry(const std::string& repr) {
  if (attempt_ >= config_.attempts) return false;
  const double elapsed = std::chrono::duration<double>(utils::clock().monotonic() - start_).count();
  if (elapsed >= config_.timeout) return false;
  double wait = config_.wait_initial * std::pow(config_.wait_exp_base, attempt_ - 1);
  if (config_.wait_jitter > 0) wait += retry_unit_random() * config_.wait_jitter;
  wait = std::max(0.0, std::min(wait, config_.wait_max));
  const RetryDetails details{repr, attempt_, wait, waited_};
  std::vector<RetryHook> hooks;
  {
    std::lock_guard lock(retry_hooks_mutex());
    hooks = retry_hooks();
  }
  for (const auto& hook : hooks) hook(details);
  utils::clock().sleep_for(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait)));
  waited_ += wait;
  ++attempt_;
  return true;
}

}  // namespace vemoscript
