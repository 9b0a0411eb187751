// The event-loop kit: tasks keep their own logging context across suspensions, timers and timed
// waits run on the clock seam.
#include "vemocommon/utils/asio_loop.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "support/capture.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/utils/await_initiation.hpp"
#include "vemocommon/utils/clock.hpp"

namespace asio = boost::asio;
namespace lg = vemocommon::logging;
namespace utils = vemocommon::utils;
using namespace std::chrono_literals;
using vemocommon::Map;
using vemocommon::Value;

namespace {

Value ctx(std::initializer_list<std::pair<const char*, const char*>> entries) {
  Map m;
  for (const auto& [k, v] : entries) m.set(k, Value(v));
  return Value(std::move(m));
}

std::string ctx_of(const lg::LogRecord& r, const char* key) {
  const Value* v = r.context.find(key);
  return v && v->is_text() ? std::string(v->as_text()) : std::string("<none>");
}

// One side of a ping-pong: logs, wakes the other side by cancelling its timer, then waits on its
// own timer until the other side cancels it. The last round does not wait.
asio::awaitable<void> player(lg::VEMOLogger& log, const char* name, utils::WaitTimer& mine,
                             utils::WaitTimer& other, int rounds) {
  lg::log_context scope(ctx({{"task", name}}), false);
  for (int i = 0; i < rounds; ++i) {
    log.info("%s round %d", name, i);
    other.cancel();
    if (i + 1 == rounds) break;
    co_await mine.wait();
  }
  log.info("%s done", name);
}

}  // namespace

TEST(AsioLoop, TwoTasksOnOneThreadEachKeepTheirOwnContextAcrossTheirWaits) {
  support::IsolatedLogger iso("asio_loop.pingpong");
  asio::io_context io;
  utils::WaitTimer wake_a(io), wake_b(io);
  {
    // Each task starts with the context current where it was started.
    lg::log_context origin(ctx({{"origin", "starter"}}));
    utils::spawn(io, player(iso.logger, "A", wake_a, wake_b, 3), asio::detached);
    utils::spawn(io, player(iso.logger, "B", wake_b, wake_a, 3), asio::detached);
  }
  // The thread that runs the loop has a context of its own; the tasks neither see nor change it.
  lg::log_context runner(ctx({{"task", "runner"}}));
  io.run_for(30s);
  EXPECT_EQ(ctx_of(iso.capture->records.front(), "task"), "A");
  EXPECT_EQ(lg::current_context().get("task", Value()).as_text(), "runner");
  EXPECT_EQ(lg::current_context().find("origin"), nullptr);

  std::vector<std::string> order;
  for (const auto& r : iso.capture->records) {
    const std::string message = r.get_message();
    order.push_back(message);
    EXPECT_EQ(ctx_of(r, "task"), message.substr(0, 1)) << message;
    EXPECT_EQ(ctx_of(r, "origin"), "starter") << message;
  }
  // The lines interleave: each task's scope was open while the other one ran.
  EXPECT_EQ(order, (std::vector<std::string>{"A round 0", "B round 0", "A round 1", "B round 1",
                                             "A round 2", "A done", "B round 2", "B done"}));
}

TEST(AsioLoop, ATaskKeepsItsContextWhicheverThreadResumesIt) {
  support::IsolatedLogger iso("asio_loop.threads");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // Two threads run the loop, each with a context of its own.
  std::atomic<int> runners_changed{0};
  std::vector<std::thread> runners;
  for (const char* name : {"r0", "r1"}) {
    runners.emplace_back([&, name] {
      lg::log_context own(ctx({{"runner", name}}));
      io.run();
      const auto& after = lg::current_context();
      if (after.get("runner", Value()) != Value(name) || after.find("task")) ++runners_changed;
    });
  }
  std::promise<void> done;
  auto task = [&]() -> asio::awaitable<void> {
    lg::log_context scope(ctx({{"task", "pooled"}}), false);
    for (int i = 0; i < 50; ++i) {
      iso.logger.info("step %d", i);
      co_await utils::sleep_for(50us);
    }
  };
  {
    lg::log_context origin(ctx({{"origin", "starter"}}));
    utils::spawn(io, task(), [&](std::exception_ptr) { done.set_value(); });
  }
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  // Handlers that are not the task's run in their thread's own context.
  std::promise<Value> bare;
  asio::post(io, [&] { bare.set_value(Value(lg::current_context())); });
  const Value seen = bare.get_future().get();
  EXPECT_EQ(seen.as_map().find("task"), nullptr);
  EXPECT_NE(seen.as_map().find("runner"), nullptr);
  work.reset();
  for (auto& t : runners) t.join();
  EXPECT_EQ(runners_changed.load(), 0);
  ASSERT_EQ(iso.capture->records.size(), 50u);
  for (const auto& r : iso.capture->records) {
    EXPECT_EQ(ctx_of(r, "task"), "pooled");
    EXPECT_EQ(ctx_of(r, "origin"), "starter");
    EXPECT_EQ(ctx_of(r, "runner"), "<none>");
  }
}

TEST(AsioLoop, AStepResumedElsewhereBeforeThePreviousOneHasUnwoundSeesItsContext) {
  // The first step hands its completion to the other runner and does not return until the next
  // step has logged: a set taken back only when a step unwinds would be missing its "task".
  support::IsolatedLogger iso("asio_loop.handover");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
  std::promise<void> logged;
  auto logged_seen = logged.get_future();
  std::promise<void> done;
  auto task = [&]() -> asio::awaitable<void> {
    lg::log_context scope(ctx({{"task", "handed"}}), false);
    co_await utils::await_initiation<void()>([&logged_seen](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
      logged_seen.wait_for(30s);
    });
    iso.logger.info("resumed");
    logged.set_value();
  };
  utils::spawn(io, task(), [&](std::exception_ptr) { done.set_value(); });
  const bool finished = done.get_future().wait_for(60s) == std::future_status::ready;
  work.reset();
  if (!finished) io.stop();
  for (auto& t : runners) t.join();
  ASSERT_TRUE(finished);
  ASSERT_EQ(iso.capture->records.size(), 1u);
  EXPECT_EQ(ctx_of(iso.capture->records[0], "task"), "handed");
}

TEST(AsioLoop, ANestedTaskStartsWithACopyOfItsParentsContext) {
  support::IsolatedLogger iso("asio_loop.nested");
  asio::io_context io;
  utils::WaitTimer parent_wake(io);
  auto child = [&]() -> asio::awaitable<void> {
    iso.logger.info("child start");
    lg::log_context own(ctx({{"who", "child"}}), false);
    // Whether the child began within the parent's step or after it, the parent waits by now.
    co_await utils::sleep_for(0s);
    parent_wake.cancel();
    iso.logger.info("child end");
  };
  auto parent = [&]() -> asio::awaitable<void> {
    lg::log_context own(ctx({{"who", "parent"}, {"scope", "outer"}}));
    utils::spawn(co_await asio::this_coro::executor, child(), asio::detached);
    co_await parent_wake.wait();
    iso.logger.info("parent after child");
    co_await utils::sleep_for(0s);
    iso.logger.info("parent end");
  };
  utils::spawn(io, parent(), asio::detached);
  io.run_for(30s);
  std::map<std::string, std::pair<std::string, std::string>> seen;
  for (const auto& r : iso.capture->records)
    seen[r.get_message()] = {ctx_of(r, "who"), ctx_of(r, "scope")};
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(seen["child start"], P("parent", "outer"));
  EXPECT_EQ(seen["child end"], P("child", "outer"));
  EXPECT_EQ(seen["parent after child"], P("parent", "outer"));
  EXPECT_EQ(seen["parent end"], P("parent", "outer"));
  EXPECT_EQ(seen.size(), 4u);
}

TEST(AsioLoop, TimersRunOnTheManualClock) {
  auto clock = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(clock);
  asio::io_context io;
  std::vector<std::string> fired;
  auto waiter = [&](const char* name, std::chrono::nanoseconds d) -> asio::awaitable<void> {
    co_await utils::sleep_for(d);
    fired.push_back(name);
  };
  utils::spawn(io, waiter("idle 8h", 8h), asio::detached);
  utils::spawn(io, waiter("timeout 300s", 300s), asio::detached);
  // Advances run on the loop after both tasks are waiting, one step at a time.
  auto driver = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    clock->advance(299s);
    // One real slice later the 300 s wait is still pending.
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(fired.empty());
    clock->advance(1s);
    while (fired.size() < 1) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(fired, std::vector<std::string>{"timeout 300s"});
    clock->advance(8h - 300s);
  };
  utils::spawn(io, driver(), asio::detached);
  const auto started = std::chrono::steady_clock::now();
  io.run_for(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(fired, (std::vector<std::string>{"timeout 300s", "idle 8h"}));
}

TEST(AsioLoop, ATimersWaitTellsADeadlineFromACancel) {
  auto clock = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(clock);
  asio::io_context io;
  utils::WaitTimer timed(io), open_ended(io), cancelled_early(io);
  std::map<std::string, bool> outcome;
  auto waiter = [&](const char* name, utils::WaitTimer& timer) -> asio::awaitable<void> {
    outcome[name] = co_await timer.wait();
  };
  timed.expires_after(300s);
  // A cancel with no wait pending leaves the next wait alone.
  cancelled_early.cancel();
  cancelled_early.expires_after(5s);
  utils::spawn(io, waiter("timed", timed), asio::detached);
  utils::spawn(io, waiter("open-ended", open_ended), asio::detached);
  utils::spawn(io, waiter("cancelled early", cancelled_early), asio::detached);
  auto driver = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(outcome.empty());
    // Every timer due by now completes in the same turn of the loop: one more turn after the two
    // with deadlines have reported, a timer without one is still waiting.
    clock->advance(24h * 365);
    while (outcome.size() < 2) co_await asio::post(ex, asio::use_awaitable);
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(outcome.count("open-ended"), 0u);
    open_ended.cancel();
  };
  utils::spawn(io, driver(), asio::detached);
  io.run_for(30s);
  EXPECT_EQ(outcome, (std::map<std::string, bool>{
                         {"timed", true}, {"open-ended", false}, {"cancelled early", true}}));
}

TEST(Clock, TimedConditionWaitsEndWhenTheManualClockPassesTheirDeadline) {
  auto clock = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(clock);
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  std::atomic<int> state{0};  // 1 waiting, 2 timed out, 3 woken by the flag
  std::thread waiter([&] {
    std::unique_lock lock(m);
    // The deadline is taken before the main thread may move the clock on.
    const auto deadline = utils::clock().deadline_after(300s);
    state = 1;
    const bool got = utils::clock().wait_until(cv, lock, deadline, [&] { return flag; });
    state = got ? 3 : 2;
  });
  while (state.load() != 1) std::this_thread::yield();
  clock->advance(299s);
  std::this_thread::sleep_for(20ms);  // many real slices: still waiting
  EXPECT_EQ(state.load(), 1);
  const auto started = std::chrono::steady_clock::now();
  clock->advance(1s);
  waiter.join();
  EXPECT_EQ(state.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // A notification still ends the wait at once, with the predicate true.
  state = 0;
  std::thread woken([&] {
    std::unique_lock lock(m);
    state = 1;
    state = utils::clock().wait_for(cv, lock, 8h, [&] { return flag; }) ? 3 : 2;
  });
  while (state.load() != 1) std::this_thread::yield();
  {
    std::lock_guard lock(m);
    flag = true;
  }
  cv.notify_all();
  woken.join();
  EXPECT_EQ(state.load(), 3);
}

// An interruptible sleep: on the manual clock the whole sleep passes at once unless the
// predicate already holds; on the real clock a notification ends it early.
TEST(Clock, SleepUnlessPassesWholeOnTheManualClockAndEndsEarlyWhenWoken) {
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  {
    auto clock = std::make_shared<utils::ManualClock>();
    utils::ScopedClock scoped(clock);
    std::unique_lock lock(m);
    const auto before = clock->monotonic();
    EXPECT_FALSE(utils::clock().sleep_unless(cv, lock, 5s, [&] { return flag; }));
    EXPECT_EQ(clock->monotonic() - before, 5s);
    EXPECT_TRUE(lock.owns_lock());
    flag = true;
    EXPECT_TRUE(utils::clock().sleep_unless(cv, lock, 5s, [&] { return flag; }));
    EXPECT_EQ(clock->monotonic() - before, 5s);
  }
  flag = false;
  std::atomic<bool> sleeping{false};
  std::thread waker([&] {
    while (!sleeping) std::this_thread::yield();
    {
      std::lock_guard lock(m);
      flag = true;
    }
    cv.notify_all();
  });
  std::unique_lock lock(m);
  sleeping = true;
  EXPECT_TRUE(utils::clock().sleep_unless(cv, lock, 8h, [&] { return flag; }));
  lock.unlock();
  waker.join();
}

TEST(Clock, AWaitWithoutLimitDoesNotOverflow) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  EXPECT_EQ(utils::clock().deadline_after(std::chrono::nanoseconds::max()),
            utils::Clock::MonoTime::max());
  // A deadline already passed answers at once with the predicate's value.
  EXPECT_FALSE(utils::clock().wait_for(cv, lock, -1s, [] { return false; }));
  EXPECT_TRUE(utils::clock().wait_for(cv, lock, 0s, [] { return true; }));
}

TEST(AsioLoop, ACallbackWaitTellsADeadlineFromACancel) {
  auto clock = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(clock);
  utils::EventLoop loop(1);
  utils::WaitTimer timed(loop.context()), cancelled(loop.context());
  std::map<std::string, bool> outcome;
  timed.expires_after(300s);
  cancelled.expires_after(300s);
  timed.async_wait([&](bool expired) { outcome["timed"] = expired; });
  cancelled.async_wait([&](bool expired) {
    outcome["cancelled"] = expired;
    clock->advance(300s);
  });
  utils::post_job(loop.context(), [&] {
    EXPECT_TRUE(outcome.empty());
    cancelled.cancel();
  });
  utils::post_job(loop.context(), [&] { EXPECT_EQ(outcome.count("timed"), 0u); });
  loop.run();  // ends when both waits have reported
  EXPECT_EQ(outcome, (std::map<std::string, bool>{{"timed", true}, {"cancelled", false}}));
}

TEST(AsioLoop, AUdpEndpointReceivesWithItsSenderAndAbortsOnClose) {
  utils::EventLoop loop(1);
  utils::LoopUdpSocket a(loop.context()), b(loop.context());
  boost::system::error_code ec;
  a.open_and_bind(utils::UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
  ASSERT_FALSE(ec) << ec.message();
  b.open_and_bind(utils::UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto a_at = a.local_endpoint(ec);
  const auto b_at = b.local_endpoint(ec);
  ASSERT_NE(b_at.port(), 0);
  EXPECT_GE(b.native_handle(), 0);

  std::array<char, 64> buffer{};
  utils::UdpEndpoint sender;
  std::string got;
  boost::system::error_code second;
  b.async_receive_from(
      buffer.data(), buffer.size(), sender, [&](const boost::system::error_code& e, std::size_t n) {
        ASSERT_FALSE(e) << e.message();
        got.assign(buffer.data(), n);
        b.async_receive_from(
            buffer.data(), buffer.size(), sender,
            [&](const boost::system::error_code& e2, std::size_t) { second = e2; });
        b.close();
      });
  a.send_to(std::string_view("\0\4hello", 7), b_at, ec);
  ASSERT_FALSE(ec) << ec.message();
  loop.run();  // ends when nothing is left to wait for
  EXPECT_EQ(got, std::string("\0\4hello", 7));
  EXPECT_EQ(sender, a_at);
  EXPECT_EQ(second, asio::error::operation_aborted);
}
