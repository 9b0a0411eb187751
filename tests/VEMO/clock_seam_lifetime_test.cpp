// The disk tests put a manual clock in place for each case and drop it afterwards, while threads
// left by earlier suites (a detached pool worker, a sampling thread) may still be waiting on the
// clock they took: the reference a thread took must stay valid after the clock was replaced.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "vemocommon/utils/clock.hpp"

namespace {

using vemocommon::utils::Clock;
using vemocommon::utils::ManualClock;
using vemocommon::utils::ScopedClock;

TEST(ClockSeamLifetime, AClockTakenByAThreadOutlivesItsInstallation) {
  std::weak_ptr<const Clock> installed;
  std::mutex m;
  std::condition_variable cv;
  bool taken = false, replaced = false;
  Clock::MonoTime seen{};
  std::thread waiter;
  {
    auto manual = std::make_shared<ManualClock>();
    installed = manual;
    ScopedClock scoped(manual);
    waiter = std::thread([&] {
      const Clock& c = vemocommon::utils::clock();  // as a waiting worker holds it
      std::unique_lock lock(m);
      taken = true;
      cv.notify_all();
      cv.wait(lock, [&] { return replaced; });
      seen = c.monotonic();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return taken; });
  }
  // the test's own pointer and the installation are gone; the thread still reads its clock
  EXPECT_FALSE(installed.expired());
  {
    std::lock_guard lock(m);
    replaced = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(seen, Clock::MonoTime(std::chrono::hours(1)));  // the manual clock's start
  EXPECT_NE(&vemocommon::utils::clock(), installed.lock().get());
}

}  // namespace
