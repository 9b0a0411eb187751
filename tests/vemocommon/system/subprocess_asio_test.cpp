// Children of the spawn facility under an event loop, and exit statuses that must never read as
// success.
#include "vemocommon/system/subprocess_asio.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "vemocommon/utils/asio_loop.hpp"
#include "vemocommon/utils/clock.hpp"

namespace asio = boost::asio;
using namespace vemocommon;
using namespace vemocommon::system;
using namespace std::chrono_literals;

namespace {

Popen start(std::vector<std::string> args, bool pipes = false) {
  PopenOptions o;
  o.args = std::move(args);
  if (pipes) {
    o.set_stdin(Stdio::pipe());
    o.set_stdout(Stdio::pipe());
    o.set_stderr(Stdio::pipe());
  }
  return Popen(std::move(o));
}

// Reads a released pipe end to its end on the loop.
asio::awaitable<std::string> read_all(utils::LoopDescriptor& pipe) {
  std::string out;
  char buf[256];
  boost::system::error_code ec;
  for (;;) {
    const auto n = co_await pipe.read_some(buf, sizeof buf, ec);
    if (ec) break;
    out.append(buf, n);
  }
  EXPECT_EQ(ec, asio::error::eof);
  co_return out;
}

// Blocks until the child has ended without collecting it.
void wait_until_ended(const Popen& p) {
  pollfd pfd{p.exit_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
}

}  // namespace

TEST(PopenAsio, PipesAndExitOnTheLoop) {
  asio::io_context io;
  Popen p = start({"/bin/sh", "-c", "read x; echo \"got $x\"; echo oops >&2; exit 3"}, true);
  utils::LoopDescriptor in(io, p.release_stdin()), out(io, p.release_stdout()),
      err(io, p.release_stderr());
  EXPECT_EQ(p.stdin_fd(), -1);
  EXPECT_EQ(p.stdout_fd(), -1);
  std::string got_out, got_err;
  std::optional<int> code;
  auto session = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await in.write_all("hello\n", ec);
    EXPECT_FALSE(ec) << ec.message();
    in.close();
    got_out = co_await read_all(out);
    got_err = co_await read_all(err);
    code = co_await async_wait(p);
  };
  utils::spawn(io, session(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(60s);
  EXPECT_EQ(got_out, "got hello\n");
  EXPECT_EQ(got_err, "oops\n");
  EXPECT_EQ(code, 3);
  EXPECT_EQ(p.returncode(), 3);
}

TEST(PopenAsio, AwaitingAChildDoesNotBlockTheLoop) {
  // While one child runs for a while, another task on the same thread keeps going.
  asio::io_context io;
  Popen slow = start({"/bin/sh", "-c", "read x; exit 4"}, true);
  Popen quick = start({"/bin/true"});
  std::vector<std::string> order;
  auto wait_slow = [&]() -> asio::awaitable<void> {
    const int code = co_await async_wait(slow);
    order.push_back("slow " + std::to_string(code));
  };
  auto wait_quick = [&]() -> asio::awaitable<void> {
    const int code = co_await async_wait(quick);
    order.push_back("quick " + std::to_string(code));
    slow.close_stdin();  // lets the slow one end
  };
  utils::spawn(io, wait_slow(), asio::detached);
  utils::spawn(io, wait_quick(), asio::detached);
  io.run_for(60s);
  EXPECT_EQ(order, (std::vector<std::string>{"quick 0", "slow 4"}));
}

TEST(PopenAsio, AChildKilledByASignalReportsTheSignal) {
  asio::io_context io;
  Popen p = start({"/bin/sleep", "60"});
  std::optional<int> code;
  auto task = [&]() -> asio::awaitable<void> {
    p.kill();
    code = co_await async_wait(p);
  };
  utils::spawn(io, task(), asio::detached);
  io.run_for(60s);
  EXPECT_EQ(code, -SIGKILL);
  // Kept: asking again gives the same answer.
  EXPECT_EQ(p.wait(), -SIGKILL);
  EXPECT_EQ(p.poll(), -SIGKILL);
}

TEST(PopenAsio, AChildReapedElsewhereIsAnErrorNeverSuccess) {
  // Another part of the process collects the status first (a reaper of all children).
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  for (const auto& c :
       std::vector<Case>{{"failing", {"/bin/sh", "-c", "exit 7"}}, {"succeeding", {"/bin/true"}}}) {
    SCOPED_TRACE(c.name);
    Popen p = start(c.args);
    wait_until_ended(p);
    int status = 0;
    ASSERT_EQ(::waitpid(p.pid(), &status, 0), p.pid());
    EXPECT_THROW(p.poll(), OSError);
    // The loss is kept: every later question raises as well.
    try {
      p.wait();
      ADD_FAILURE() << "wait() reported an exit code";
    } catch (const OSError& e) {
      EXPECT_EQ(e.error_number(), ECHILD);
    }
    EXPECT_THROW(p.wait(5.0), OSError);
    EXPECT_FALSE(p.returncode().has_value());
    // Signals are not sent to a pid that may name another process by now.
    EXPECT_NO_THROW(p.kill());
  }
  // The same from a coroutine.
  Popen p = start({"/bin/sh", "-c", "exit 9"});
  wait_until_ended(p);
  int status = 0;
  ASSERT_EQ(::waitpid(p.pid(), &status, 0), p.pid());
  asio::io_context io;
  bool raised = false;
  auto task = [&]() -> asio::awaitable<void> {
    try {
      (void)co_await async_wait(p);
    } catch (const OSError&) {
      raised = true;
    }
  };
  utils::spawn(io, task(), asio::detached);
  io.run_for(60s);
  EXPECT_TRUE(raised);
}

// Lets a test see that a waiter has taken its deadline before the clock moves.
class ObservedClock : public utils::ManualClock {
 public:
  MonoTime monotonic() const override {
    const auto t = ManualClock::monotonic();
    ++reads;  // only once the time is taken, so a later advance cannot slip into it
    return t;
  }
  mutable std::atomic<int> reads{0};
};

TEST(PopenAsio, BlockingWaitWithTimeOutRunsOnTheClockSeam) {
  // A 300 s time-out of a child that never ends passes as soon as the manual clock does.
  auto clock = std::make_shared<ObservedClock>();
  utils::ScopedClock scoped(clock);
  Popen p = start({"/bin/sleep", "600"});
  std::promise<bool> outcome;
  auto timed_out = outcome.get_future();
  std::thread waiter([&] {
    try {
      p.wait(300.0);
      outcome.set_value(false);
    } catch (const TimeoutError&) {
      outcome.set_value(true);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  while (clock->reads == 0 && std::chrono::steady_clock::now() - started < 10s)
    std::this_thread::yield();
  ASSERT_GT(clock->reads, 0) << "the wait never read the clock";
  clock->advance(299s);
  // Many real slices of the wait pass; 299 s are not yet 300.
  EXPECT_EQ(timed_out.wait_for(50ms), std::future_status::timeout);
  clock->advance(1s);
  const bool ended = timed_out.wait_for(10s) == std::future_status::ready;
  if (!ended) p.kill();
  waiter.join();
  ASSERT_TRUE(ended) << "the wait did not end when the clock reached its deadline";
  EXPECT_TRUE(timed_out.get());
  EXPECT_FALSE(p.poll().has_value());
  p.kill();
  EXPECT_EQ(p.wait(), -SIGKILL);
}
