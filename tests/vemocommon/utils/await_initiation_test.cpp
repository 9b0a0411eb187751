// Awaiting an initiated operation: what the initiation holds lives exactly as long as the
// operation needs it, and the handler's error reaches the awaiting task.
#include "vemocommon/utils/await_initiation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "vemocommon/utils/asio_loop.hpp"

namespace asio = boost::asio;
namespace utils = vemocommon::utils;

namespace {

// Counts its own ends: a second end of one object is the fault the kit works around.
struct EndCounter {
  int* ends;
  ~EndCounter() { ++*ends; }
};

// Holds a shared reference (a destructor of its own) and completes on the loop later, as a
// message send does; the handler's argument says whether the reference was still whole then.
struct HeldSend {
  std::shared_ptr<EndCounter> held;
  std::exception_ptr error;
  template <typename Handler>
  void operator()(Handler handler) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [held = std::move(held), error = error, handler = std::move(handler)]() mutable {
      // Only this completion and the test hold it by now: a copy ended twice would have
      // dropped the count below.
      std::exception_ptr result = error;
      if (!result && held.use_count() != 1)
        result = std::make_exception_ptr(
            std::logic_error("held by " + std::to_string(held.use_count())));
      held.reset();
      handler(result);
    });
  }
};

struct KitRun {
  asio::io_context io;
  std::exception_ptr ended_with;
  bool ended = false;
  void run(asio::awaitable<void> task) {
    utils::spawn(io, std::move(task), [this](std::exception_ptr e) {
      ended = true;
      ended_with = e;
    });
    io.run();
  }
};

TEST(AwaitInitiation, WhatTheInitiationHoldsEndsOnceAfterTheOperation) {
  int ends = 0;
  std::weak_ptr<EndCounter> seen;
  KitRun k;
  k.run([&]() -> asio::awaitable<void> {
    auto counter = std::shared_ptr<EndCounter>(new EndCounter{&ends});
    seen = counter;
    std::exception_ptr none;
    co_await utils::await_initiated<HeldSend>(std::move(counter), none);
    // The operation's own reference is gone once it completed.
    EXPECT_TRUE(seen.expired());
  }());
  ASSERT_TRUE(k.ended);
  EXPECT_FALSE(k.ended_with);
  EXPECT_EQ(ends, 1);
}

TEST(AwaitInitiation, TheHandlersErrorIsRaisedInTheAwaitingTask) {
  int ends = 0;
  KitRun k;
  bool resumed_after = false;
  k.run([&]() -> asio::awaitable<void> {
    auto counter = std::shared_ptr<EndCounter>(new EndCounter{&ends});
    auto lost = std::make_exception_ptr(std::runtime_error("lost"));
    try {
      co_await utils::await_initiated<HeldSend>(std::move(counter), lost);
      resumed_after = true;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "lost");
    }
  }());
  ASSERT_TRUE(k.ended);
  EXPECT_FALSE(k.ended_with);
  EXPECT_FALSE(resumed_after);
  EXPECT_EQ(ends, 1);
}

TEST(AwaitInitiation, ACallersInitiationCompletesWithNothing) {
  KitRun k;
  int handled = 0;
  bool resumed = false;
  k.run([&]() -> asio::awaitable<void> {
    auto initiation = [&handled](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [&handled, handler = std::move(handler)]() mutable {
        ++handled;
        handler();
      });
    };
    co_await utils::await_initiation<void()>(initiation);
    resumed = true;
  }());
  ASSERT_TRUE(k.ended);
  EXPECT_FALSE(k.ended_with);
  EXPECT_TRUE(resumed);
  EXPECT_EQ(handled, 1);
}

}  // namespace
