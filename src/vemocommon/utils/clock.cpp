#include "vemocommon/utils/clock.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vemocommon::utils {

namespace {
// Nothing here is ever destroyed: detached threads (a pool worker, a sampling thread) may read
// the clock while the process runs its exit handlers, after a static would have gone.
const std::shared_ptr<const Clock>& real_clock() {
  static const auto* c = new std::shared_ptr<const Clock>(std::make_shared<const Clock>());
  return *c;
}
// Readers take a reference without a lock; installs are rare (tests) and keep the old clock
// alive through the returned pointer.
std::atomic<const Clock*> g_current{nullptr};
struct Installs {
  std::mutex mutex;
  std::shared_ptr<const Clock> installed;
  // A thread keeps the reference it took for as long as it waits on it (a detached worker, a
  // sampling thread that outlived its test), so a clock once installed stays alive until the
  // process ends: a test putting another clock in its place never leaves that reference
  // dangling.
  std::vector<std::shared_ptr<const Clock>> retired;
};
Installs& installs() {
  static auto* s = new Installs;
  return *s;
}
}  // namespace

void Clock::sleep_for(std::chrono::nanoseconds d) const { std::this_thread::sleep_for(d); }

Clock::MonoTime Clock::deadline_after(std::chrono::nanoseconds d) const {
  const MonoTime now = monotonic();
  if (d <= std::chrono::nanoseconds::zero()) return now;
  if (d >= std::chrono::duration_cast<std::chrono::nanoseconds>(MonoTime::max() - now))
    return MonoTime::max();
  return now + std::chrono::duration_cast<MonoTime::duration>(d);
}

bool Clock::retry_until(const std::function<bool()>& attempt, MonoTime deadline,
                        std::chrono::nanoseconds longest) const {
  std::chrono::nanoseconds pause = std::chrono::milliseconds(1);
  for (;;) {
    if (attempt()) return true;
    const MonoTime now = monotonic();
    if (now >= deadline) return false;
    sleep_for(std::min<std::chrono::nanoseconds>(pause, deadline - now));
    pause = std::min(pause * 2, longest);
  }
}

bool Clock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       MonoTime deadline, const std::function<bool()>& pred) const {
  for (;;) {
    if (pred()) return true;
    const MonoTime now = monotonic();
    if (now >= deadline) return pred();
    const auto left = real_wait_limit(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<MonoTime::duration>(deadline - now, std::chrono::hours(24))));
    cv.wait_for(lock, left);
  }
}

const Clock& clock() {
  const Clock* c = g_current.load(std::memory_order_acquire);
  return c ? *c : *real_clock();
}

std::shared_ptr<const Clock> set_clock(std::shared_ptr<const Clock> c) {
  Installs& s = installs();
  std::lock_guard lock(s.mutex);
  auto previous = s.installed ? s.installed : real_clock();
  if (s.installed && s.installed != real_clock()) s.retired.push_back(s.installed);
  s.installed = c ? std::move(c) : real_clock();
  g_current.store(s.installed.get(), std::memory_order_release);
  return previous;
}

struct ManualClock::State {
  mutable std::mutex mutex;
  WallTime wall;
  MonoTime mono{std::chrono::hours(1)};
};

ManualClock::ManualClock(WallTime start) : state_(std::make_shared<State>()) {
  state_->wall = start;
}

Clock::WallTime ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

Clock::MonoTime ManualClock::monotonic() const {
  std::lock_guard lock(state_->mutex);
  return state_->mono;
}

void ManualClock::sleep_for(std::chrono::nanoseconds d) const {
  advance(d);
  std::this_thread::yield();
}

bool ManualClock::sleep_unless(std::condition_variable&, std::unique_lock<std::mutex>& lock,
                               std::chrono::nanoseconds d,
                               const std::function<bool()>& pred) const {
  if (pred()) return true;
  lock.unlock();
  sleep_for(d);
  lock.lock();
  return pred();
}

std::chrono::nanoseconds ManualClock::real_wait_limit(std::chrono::nanoseconds d) const {
  // Waiters look again every millisecond of real time; an advance is seen that soon without
  // a list of waiters to wake (whose locks an advance could otherwise deadlock on).
  return std::min<std::chrono::nanoseconds>(d, std::chrono::milliseconds(1));
}

void ManualClock::advance(std::chrono::nanoseconds d) const {
  std::lock_guard lock(state_->mutex);
  state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  state_->mono += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void ManualClock::set_wall(WallTime t) const {
  std::lock_guard lock(state_->mutex);
  state_->wall = t;
}

double wall_seconds() {
  return std::chrono::duration<double>(clock().now().time_since_epoch()).count();
}

double monotonic_seconds() {
  return std::chrono::duration<double>(clock().monotonic().time_since_epoch()).count();
}

std::chrono::nanoseconds seconds_span(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

void sleep_seconds(double s) { clock().sleep_for(seconds_span(s)); }

}  // namespace vemocommon::utils
