// The thread pool: sizes and worker names, idle workers stopped first, callbacks, stopping and
// restarting with queued jobs, the logging context of the code that queued a job, errors at the
// thread boundary, the process-wide pool with its users, and killable threads.
#include "VEMO/Util/Thread/thread_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "VEMO/exceptions.hpp"
#include "support/capture.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "vemocommon/logging/context.hpp"

namespace {

namespace VT = VEMO::Util::Thread;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

// A gate that jobs wait at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock l(m);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void wait_for_waiters(int n) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return waiting >= n; });
  }
  void release() {
    {
      std::lock_guard l(m);
      open = true;
    }
    cv.notify_all();
  }
};

std::string thread_name() {
  char buf[32] = {};
  ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
  return buf;
}

VT::Job job_of(std::function<Value()> fn, VT::JobCallback callback = {}) {
  return VT::Job{
      [fn = std::move(fn)](const List&, const Map&) { return fn(); }, {}, {}, std::move(callback)};
}

TEST(ThreadPool, DefaultsAndInvalidSizes) {
  VT::ThreadPool pool;
  EXPECT_TRUE(pool.started());
  EXPECT_EQ(pool.size(), 20);
  std::vector<std::string> expected;
  for (int i = 1; i <= 20; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(pool.workerNames(), expected);

  EXPECT_EQ(support::error_of<VEMO::ThreadPoolException>([] { VT::ThreadPool bad(Value(0)); }),
            "Threadpool size 0 is invalid");
  EXPECT_EQ(support::error_of<VEMO::ThreadPoolException>([&] { pool.adjustSize(Value(-2)); }),
            "Threadpool size -2 is invalid");
  EXPECT_EQ(pool.size(), 20);
  EXPECT_EQ(pool.workerNames().size(), 20u);
  // A text of digits is a size; anything else fails as the conversion does.
  VT::ThreadPool texts(Value("3"));
  EXPECT_EQ(texts.workerNames(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_THROW(VT::ThreadPool(Value("many")), vemocommon::ValueError);
}

TEST(ThreadPool, ShrinkStopsIdleWorkersFirstAndAStoppedPoolOnlyRecords) {
  VT::ThreadPool pool(Value(4));
  Gate gate;
  std::mutex m;
  std::vector<std::string> busy_names;
  for (int i = 0; i < 2; ++i)
    pool.addJob(job_of([&] {
      {
        std::lock_guard l(m);
        busy_names.push_back(thread_name());
      }
      gate.wait();
      return Value();
    }));
  gate.wait_for_waiters(2);
  pool.adjustSize(Value(2));
  std::vector<std::string> kept = pool.workerNames();
  std::sort(kept.begin(), kept.end());
  std::sort(busy_names.begin(), busy_names.end());
  EXPECT_EQ(kept, busy_names);
  gate.release();
  // Growing again numbers the new workers by their position: numbers may repeat.
  pool.adjustSize(Value(3));
  EXPECT_EQ(pool.workerNames().size(), 3u);
  EXPECT_EQ(pool.workerNames().back(), "3");

  VT::ThreadPool stopped(Value(2), false);
  EXPECT_FALSE(stopped.started());
  stopped.adjustSize(Value(25));
  EXPECT_EQ(stopped.size(), 25);
  EXPECT_TRUE(stopped.workerNames().empty());
}

TEST(ThreadPool, CallbacksGetSuccessResultAndError) {
  VT::ThreadPool pool(Value(2));
  std::promise<std::tuple<bool, Value, std::string>> ok, failed;
  const auto record = [](auto& promise) {
    return [&promise](bool success, const Value& result, std::exception_ptr error) {
      std::string text = "<none>";
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          text = e.what();
        }
      }
      promise.set_value({success, result, text});
    };
  };
  pool.addJob(VT::Job{[](const List& args, const Map& kwargs) {
                        return Value(args.at(0).as_int() + kwargs.at("add").as_int());
                      },
                      List{Value(40)}, Map{{"add", Value(2)}}, record(ok)});
  pool.addJob(job_of([]() -> Value { throw vemocommon::ValueError("bad job"); }, record(failed)));
  EXPECT_EQ(ok.get_future().get(), std::make_tuple(true, Value(42), std::string("<none>")));
  EXPECT_EQ(failed.get_future().get(), std::make_tuple(false, Value(), std::string("bad job")));
}

TEST(ThreadPool, StoppedPoolRefusesJobsAndKeepsQueuedOnes) {
  VT::ThreadPool pool(Value(1));
  Gate gate;
  std::promise<void> second_ran;
  pool.addJob(job_of([&] {
    gate.wait();
    return Value();
  }));
  pool.addJob(job_of([&] {
    second_ran.set_value();
    return Value();
  }));
  gate.wait_for_waiters(1);
  std::thread stopper([&] { pool.stop(); });
  // Once the pool says it is stopped its workers have been told so: the busy one ends after
  // its job and leaves the queued one.
  ASSERT_TRUE(support::eventually([&] { return !pool.started(); }));
  gate.release();
  stopper.join();
  EXPECT_TRUE(pool.workerNames().empty());
  EXPECT_EQ(pool.queued(), 1u);
  EXPECT_EQ(support::error_of<VEMO::ThreadPoolException>(
                [&] { pool.addJob(job_of([] { return Value(); })); }),
            "Pool is not running.");
  pool.start();
  second_ran.get_future().get();
  EXPECT_EQ(pool.workerNames(), std::vector<std::string>{"1"});
}

TEST(ThreadPool, JobsTakeTheContextOfTheCodeThatQueuedThem) {
  VT::ThreadPool pool(Value(1));
  std::promise<Value> seen;
  {
    vemocommon::logging::log_context ctx(Value(Map{{"instance", Value("pool-test")}}));
    pool.addJob(job_of([&] {
      seen.set_value(Value(vemocommon::logging::current_context()));
      return Value();
    }));
  }
  EXPECT_EQ(seen.get_future().get(), Value(Map{{"instance", Value("pool-test")}}));
}

TEST(ThreadPool, AnErrorEscapingTheCallbackIsLoggedAndTheWorkerLivesOn) {
  support::IsolatedLogger log("vemo.general");
  VT::ThreadPool pool(Value(1));
  pool.addJob(job_of([] { return Value(1); },
                     [](bool, const Value&, std::exception_ptr) {
                       throw vemocommon::RuntimeError("callback broke");
                     }));
  std::promise<std::string> next;
  pool.addJob(job_of([&] {
    next.set_value(thread_name());
    return Value();
  }));
  EXPECT_EQ(next.get_future().get(), "1");
  const auto& lines = log.capture->lines;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("callback broke") != std::string::npos;
  }));
}

TEST(ThreadPool, GlobalPoolCountsItsUsers) {
  VT::ThreadPool& pool = VT::getGlobalThreadPool();
  EXPECT_EQ(pool.size(), 20);
  EXPECT_EQ(&VT::getGlobalThreadPool(Value(30)), &pool);
  EXPECT_EQ(pool.size(), 30);
  VT::getGlobalThreadPool(Value(10));
  EXPECT_EQ(pool.size(), 30);
  EXPECT_EQ(pool.usageCount(), 3);
  pool.free();
  pool.decreaseUsageCount();
  EXPECT_TRUE(pool.started());
  pool.free();
  EXPECT_FALSE(pool.started());
  EXPECT_EQ(&VT::getGlobalThreadPool(), &pool);
  EXPECT_FALSE(pool.started());
  EXPECT_THROW(pool.addJob(job_of([] { return Value(); })), VEMO::ThreadPoolException);
  pool.start();
  std::promise<void> ran;
  pool.addJob(job_of([&] {
    ran.set_value();
    return Value();
  }));
  ran.get_future().get();
}

TEST(KillableThread, TerminateEndsTheThreadAtItsNextStep) {
  std::atomic<int> steps{0};
  std::atomic<bool> cleaned{false};
  VT::KillableThread thread([&](VT::KillableThread& self) {
    struct Cleanup {
      std::atomic<bool>& flag;
      ~Cleanup() { flag = true; }
    } cleanup{cleaned};
    for (;;) {
      ++steps;
      self.checkpoint();
      std::this_thread::yield();
    }
  });
  support::IsolatedLogger log("vemo.general");
  thread.terminate();  // not started: nothing to end
  EXPECT_EQ(log.capture->lines.size(), 1u);
  EXPECT_NE(log.capture->lines.at(0).find("Cannot terminate, thread must be started"),
            std::string::npos);
  thread.start();
  ASSERT_TRUE(support::eventually([&] { return steps > 0; }));
  thread.terminate();
  thread.join();
  EXPECT_FALSE(thread.is_alive());
  EXPECT_TRUE(cleaned);
  // Ended quietly: no error report.
  for (const auto& line : log.capture->lines)
    EXPECT_EQ(line.find("Exception in thread"), std::string::npos) << line;
}

TEST(KillableThread, RaisedErrorReachesTheThreadsOwnHandler) {
  std::promise<std::string> caught;
  Gate gate;
  VT::KillableThread thread([&](VT::KillableThread& self) {
    try {
      gate.wait();  // a blocking call: the error waits until it returns
      self.checkpoint();
      caught.set_value("not raised");
    } catch (const vemocommon::ValueError& e) {
      caught.set_value(e.what());
    }
  });
  thread.start();
  gate.wait_for_waiters(1);
  thread.raise_exc(std::make_exception_ptr(vemocommon::ValueError("stop now")));
  gate.release();
  EXPECT_EQ(caught.get_future().get(), "stop now");
  thread.join();

  support::IsolatedLogger log("vemo.general");
  thread.raise_exc(std::make_exception_ptr(vemocommon::ValueError("too late")));
  ASSERT_EQ(log.capture->lines.size(), 1u);
  EXPECT_NE(log.capture->lines[0].find("Invalid thread id"), std::string::npos);
}

TEST(KillableThread, UnhandledErrorIsLoggedAtTheThreadBoundary) {
  support::IsolatedLogger log("vemo.general");
  {
    VT::KillableThread thread([](VT::KillableThread&) { throw vemocommon::RuntimeError("boom"); },
                              "worker-x");
    thread.start();
    thread.join();
  }
  ASSERT_EQ(log.capture->lines.size(), 1u);
  EXPECT_NE(log.capture->lines[0].find("Exception in thread worker-x: RuntimeError: boom"),
            std::string::npos)
      << log.capture->lines[0];
}

}  // namespace
