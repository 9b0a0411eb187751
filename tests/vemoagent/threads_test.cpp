#include "vemoagent/threads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "vemocommon/utils/clock.hpp"

namespace {

using namespace vemoagent;
using namespace std::chrono_literals;
namespace utils = vemocommon::utils;

// The agent's waits are minutes and hours long; on a manual clock they end when the test moves
// the clock, and a set() still wakes them at once. (The test's own waits are in real time.)
TEST(EventTest, TimedWaitsFollowTheClockSeam) {
  auto manual = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(manual);
  Event event;
  auto timed_out = std::async(std::launch::async, [&] { return event.wait(8 * 3600.0); });
  // The waiter may take its deadline only after a first advance: move on an hour at a time.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (timed_out.wait_for(10ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up)
    manual->advance(1h);
  ASSERT_EQ(timed_out.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(timed_out.get());

  auto woken = std::async(std::launch::async, [&] { return event.wait(300.0); });
  event.set();
  ASSERT_EQ(woken.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(woken.get());
}

// A thread whose function held the last owner of its own handle: releasing it on that thread
// must not try to join the thread with itself.
TEST(AgentThreadTest, LastReleasedOnItsOwnThreadEndsCleanly) {
  struct Holder {
    std::unique_ptr<AgentThread> thread;
    std::shared_ptr<std::promise<void>> released;
    ~Holder() {
      thread.reset();
      released->set_value();
    }
  };
  auto go = std::make_shared<Event>();
  auto released = std::make_shared<std::promise<void>>();
  auto ended = released->get_future();
  auto holder = std::make_shared<Holder>();
  holder->released = released;
  holder->thread = std::make_unique<AgentThread>("SelfOwned", [holder, go] { go->wait(); });
  holder.reset();
  go->set();
  EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
}

}  // namespace
