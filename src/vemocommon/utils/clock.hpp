// The one source of time for the whole system: UTC wall time, the monotonic clock and waiting.
// Tests install their own clock so that minute-long intervals run without sleeping. Timed
// condition waits go through wait_for/wait_until below and event-loop timers through the timer
// of utils/asio_loop.hpp, so a manual clock moves them too: a 300 s time-out or an 8 h idle
// limit then ends as soon as a test advances the clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace vemocommon::utils {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual WallTime now() const { return std::chrono::system_clock::now(); }
  virtual MonoTime monotonic() const { return std::chrono::steady_clock::now(); }
  virtual void sleep_for(std::chrono::nanoseconds d) const;

  // Waits on `cv` (with `lock` held) until `pred` holds or this clock's monotonic time reaches
  // `deadline`; returns the last value of `pred`. Notifications wake it at once as usual.
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  MonoTime deadline, const std::function<bool()>& pred) const;
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::chrono::nanoseconds timeout, const std::function<bool()>& pred) const {
    return wait_until(cv, lock, deadline_after(timeout), pred);
  }
  // Sleeps for `d` unless `pred` holds first (checked with `lock` held, woken through `cv`);
  // returns the last value of `pred`. Unlike wait_for, a clock that tests move by hand lets the
  // whole sleep pass at once when nothing interrupts it, as its sleep_for does.
  virtual bool sleep_unless(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            std::chrono::nanoseconds d, const std::function<bool()>& pred) const {
    return wait_for(cv, lock, d, pred);
  }
  // The monotonic time `d` from now, saturated instead of overflowing ("wait forever").
  MonoTime deadline_after(std::chrono::nanoseconds d) const;
  // Tries `attempt` at once, then again after pauses that grow from a millisecond to `longest`,
  // until it succeeds or the monotonic time reaches `deadline`; whether it succeeded. For what
  // the kernel has no timed wait for (a lock that another process holds): a short first pause
  // keeps a wait on a busy lock short, the longer ones keep a wait on a stuck one cheap.
  bool retry_until(const std::function<bool()>& attempt, MonoTime deadline,
                   std::chrono::nanoseconds longest = std::chrono::milliseconds(20)) const;

  // How long a wait of `d` on this clock may block in real time before it looks at the clock
  // again. The real clock blocks for the whole of it; a clock that tests move by hand answers
  // with a short slice, so that waits notice an advance without being told.
  virtual std::chrono::nanoseconds real_wait_limit(std::chrono::nanoseconds d) const { return d; }
};

// The process-wide clock (the real one unless a test installed another).
const Clock& clock();
// Installs a clock; null restores the real one. Returns the previous one.
std::shared_ptr<const Clock> set_clock(std::shared_ptr<const Clock> c);

// A clock for tests: time stands still until advanced; sleeping advances it at once.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1704164645)));
  WallTime now() const override;
  MonoTime monotonic() const override;
  void sleep_for(std::chrono::nanoseconds d) const override;
  bool sleep_unless(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    std::chrono::nanoseconds d, const std::function<bool()>& pred) const override;
  std::chrono::nanoseconds real_wait_limit(std::chrono::nanoseconds d) const override;
  void advance(std::chrono::nanoseconds d) const;
  // Moves only the wall clock (as when the system time is set); the monotonic clock stays.
  void set_wall(WallTime t) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Installs a clock for the life of the guard.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<const Clock> c) : previous_(set_clock(std::move(c))) {}
  ~ScopedClock() { set_clock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<const Clock> previous_;
};

// Seconds since the epoch with fraction (wall clock).
double wall_seconds();
// Seconds on the monotonic clock.
double monotonic_seconds();

// A span given in seconds with fraction (timeouts and intervals read from settings and callers).
std::chrono::nanoseconds seconds_span(double s);
// Sleeps that long on the current clock.
void sleep_seconds(double s);

}  // namespace vemocommon::utils
