// A clock for tests whose time moves only when one chosen thread is about to wait: the clock then
// jumps to the end of that wait at once. Time so passes exactly as that thread's own waits ask,
// whether the machine is idle or every core is busy, and a test can judge how much of it a piece
// of work waited instead of how long the scheduler took to run it. Waits of every other thread
// see a clock that stands still until the chosen thread moves it.
//
// A timed wait of the clock seam (utils::Clock::wait_for) and an event-loop timer both ask the
// clock how long they may block; that question is the moment of the jump. For a loop, the jump
// comes when a timer is armed or the loop goes back to waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "vemocommon/utils/clock.hpp"

namespace support {

class JumpingClock : public vemocommon::utils::ManualClock {
 public:
  // Only waits of `thread` move the clock (none until one is chosen).
  void jump_on(std::thread::id thread) { jumper_.store(thread); }
  // Called on the chosen thread just before each jump, with the time the clock stands at.
  void before_jump(std::function<void(MonoTime)> observe) {
    std::lock_guard lock(observe_mutex_);
    observe_ = std::move(observe);
  }

  std::chrono::nanoseconds real_wait_limit(std::chrono::nanoseconds d) const override {
    if (std::this_thread::get_id() != jumper_.load()) return ManualClock::real_wait_limit(d);
    {
      std::lock_guard lock(observe_mutex_);
      if (observe_) observe_(monotonic());
    }
    advance(d);
    return std::chrono::nanoseconds::zero();
  }

 private:
  std::atomic<std::thread::id> jumper_{};
  mutable std::mutex observe_mutex_;
  std::function<void(MonoTime)> observe_;
};

}  // namespace support
