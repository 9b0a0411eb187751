// The stop request of a sampling thread (the network counters of every layer): stop() wakes a
// thread that sleeps between samples at once, so a discarded counter never holds its owner for
// the rest of a sampling period. Sleeps go through the clock seam, so tests move time by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vemocommon/utils/clock.hpp"

namespace VEMO::System {

class StopSignal {
 public:
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_.store(true);
    }
    wake_.notify_all();
  }
  bool stopped() const { return stopped_.load(); }
  // Sleeps for `period` unless stop() comes first (or came before); true when stopped.
  bool sleep(std::chrono::nanoseconds period) {
    std::unique_lock lock(mutex_);
    return vemocommon::utils::clock().sleep_unless(wake_, lock, period,
                                                   [this] { return stopped_.load(); });
  }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace VEMO::System
