// Calls a function up to 1 + retries times, pausing between attempts; only the error kinds
// listed are worth another attempt (none listed: every error).
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemocommon::system {

// An error kind: its name and the test whether an error is of that kind (subclasses included).
struct ErrorKind {
  std::string name;
  std::function<bool(const std::exception&)> matches;
};
template <typename E>
ErrorKind error_kind(std::string name) {
  return {std::move(name),
          [](const std::exception& e) { return dynamic_cast<const E*>(&e) != nullptr; }};
}

struct RetryOptions {
  int retries = 3;
  double wait = 0;
  std::vector<ErrorKind> exceptions;  // empty: every error
  std::vector<std::exception_ptr>* caught_exceptions = nullptr;
};

namespace detail {
inline std::string error_kind_name(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->class_name();
  return typeid(e).name();
}
std::string kinds_display(const std::vector<ErrorKind>& kinds);
}  // namespace detail

template <typename F>
auto retry(const RetryOptions& options, F&& fn) -> decltype(fn()) {
  const int attempts = 1 + std::max(0, options.retries);
  for (int attempt = 1;; ++attempt) {
    try {
      return fn();
    } catch (const std::exception& e) {
      const std::string kind = detail::error_kind_name(e);
      logging::get_logger("vemocommon.general")
          .warning("Attempt %d of %d failed with [%s] %s", attempt, attempts, kind, error_text(e));
      if (attempt >= attempts) {
        logging::get_logger("vemocommon.general")
            .debug("No retry because the maximum number of %d attempts has been reached", attempts);
        throw;
      }
      if (!options.exceptions.empty()) {
        bool listed = false;
        for (const auto& k : options.exceptions) listed = listed || k.matches(e);
        if (!listed) {
          logging::get_logger("vemocommon.general")
              // "excetion" (sic): the text log readers already search for.
              .debug("No retry because excetion type %s is not in %s", kind,
                     detail::kinds_display(options.exceptions));
          throw;
        }
      }
      if (options.caught_exceptions) options.caught_exceptions->push_back(std::current_exception());
      if (options.wait > 0)
        utils::clock().sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(options.wait)));
    }
  }
}

}  // namespace vemocommon::system
