// The flag the messagebus's threads wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vemocommon::client {

// A one-shot flag that threads wait on (the messagebus's state and its JSON-RPC waiters).
class MessagebusEvent {
 public:
  void set() {
    std::lock_guard guard(lock_);
    set_ = true;
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard guard(lock_);
    set_ = false;
  }
  bool is_set() const {
    std::lock_guard guard(lock_);
    return set_;
  }
  bool wait(std::optional<double> timeout) {
    std::unique_lock guard(lock_);
    if (!timeout) {
      cv_.wait(guard, [this] { return set_; });
      return true;
    }
    return cv_.wait_for(guard, std::chrono::duration<double>(*timeout), [this] { return set_; });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace vemocommon::client
