// The one source of time for the whole system: UTC wall time, the monotonic clock and waiting.
// Tests install their own clock so that minute-long intervals run without sleeping.
#pragma once

#include <chrono>
#include <memory>

namespace vemocommon::utils {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual WallTime now() const { return std::chrono::system_clock::now(); }
  virtual MonoTime monotonic() const { return std::chrono::steady_clock::now(); }
  virtual void sleep_for(std::chrono::nanoseconds d) const;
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

}  // namespace vemocommon::utils
