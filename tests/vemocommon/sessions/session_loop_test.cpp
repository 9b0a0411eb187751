// Blocking steps of the session handlers: a job runs on another thread under the awaiting task's
// logging context, and its result or what it raised comes back to that task on its own loop.
#include "vemocommon/sessions/session_loop.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <memory>
#include <thread>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"

namespace {

namespace asio = boost::asio;
namespace lg = vemocommon::logging;
namespace sessions = vemocommon::sessions;
namespace utils = vemocommon::utils;
using vemocommon::Map;
using vemocommon::Value;

std::string loop_task_entry() {
  const Value* v = lg::current_context().find("task");
  return v && v->is_text() ? std::string(v->as_text()) : std::string("<none>");
}

std::string loop_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Where a job ran and what it saw, and where its task went on afterwards.
struct JobTrace {
  std::thread::id job_thread, resumed_thread;
  std::string job_thread_name, job_context, resumed_context, outcome;
};

// Awaits `job` on the pool, or on `own` when given, and writes down what came back: the result,
// or the type and text of what was raised.
template <typename F>
asio::awaitable<void> await_job(sessions::SessionThread* own, F job, JobTrace* trace) {
  auto traced = [job, trace] {
    trace->job_thread = std::this_thread::get_id();
    trace->job_thread_name = loop_thread_name();
    trace->job_context = loop_task_entry();
    return job();
  };
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      if (own)
        co_await sessions::run_blocking_on(own->get_executor(), traced);
      else
        co_await sessions::run_blocking(traced);
      trace->outcome = "done";
    } else {
      std::invoke_result_t<F> result;
      if (own)
        result = co_await sessions::run_blocking_on(own->get_executor(), traced);
      else
        result = co_await sessions::run_blocking(traced);
      trace->outcome = "result " + std::to_string(*result);
    }
  } catch (const vemocommon::OSError& e) {
    trace->outcome =
        std::string(e.class_name()) + " " + std::to_string(e.error_number()) + " " + e.what();
  } catch (const std::exception& e) {
    trace->outcome = std::string("exception ") + e.what();
  } catch (int raised) {
    trace->outcome = "int " + std::to_string(raised);
  }
  trace->resumed_thread = std::this_thread::get_id();
  trace->resumed_context = loop_task_entry();
}

// Runs `task` under the task context `name` on a loop of its own thread and returns once it has
// ended; the loop thread keeps a context of its own.
void run_as_task(const char* name, asio::awaitable<void> task) {
  asio::io_context io;
  {
    lg::log_context origin(Value(Map{{"task", Value(name)}}));
    utils::spawn(io, std::move(task), asio::detached);
  }
  std::thread loop([&] {
    lg::log_context own(Value(Map{{"task", Value("loop")}}));
    io.run();
    EXPECT_EQ(loop_task_entry(), "loop");
  });
  loop.join();
}

// What the error of a missing file reads like when raised right here.
std::string missing_file_outcome() {
  try {
    vemocommon::OSError::raise_from_errno(ENOENT);
  } catch (const vemocommon::FileNotFoundError& e) {
    return "FileNotFoundError " + std::to_string(ENOENT) + " " + e.what();
  }
  return "not raised";
}

struct JobCase {
  const char* name;
  std::function<asio::awaitable<void>(sessions::SessionThread*, JobTrace*)> run;
  std::string outcome;
};

TEST(SessionLoop, AJobRunsElsewhereUnderItsTasksContextAndHandsBackItsOutcome) {
  const std::vector<JobCase> cases = {
      {"value",
       [](sessions::SessionThread* own, JobTrace* t) {
         return await_job(
             own, [] { return std::make_shared<int>(42); }, t);
       },
       "result 42"},
      {"move-only value",
       [](sessions::SessionThread* own, JobTrace* t) {
         return await_job(
             own, [] { return std::make_unique<int>(7); }, t);
       },
       "result 7"},
      {"nothing",
       [](sessions::SessionThread* own, JobTrace* t) {
         return await_job(
             own, [] {}, t);
       },
       "done"},
      {"error of the system",
       [](sessions::SessionThread* own, JobTrace* t) {
         return await_job(
             own, []() -> std::shared_ptr<int> { vemocommon::OSError::raise_from_errno(ENOENT); },
             t);
       },
       missing_file_outcome()},
      {"value error",
       [](sessions::SessionThread* own, JobTrace* t) {
         return await_job(
             own, [] { throw vemocommon::ValueError("bad job"); }, t);
       },
       "exception bad job"},
      {"not an exception",
       [](sessions::SessionThread* own, JobTrace* t) {
         return await_job(
             own, []() -> std::shared_ptr<int> { throw 3; }, t);
       },
       "int 3"},
  };
  for (const bool on_own_thread : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (on_own_thread ? " on its own thread" : " on the pool"));
      std::optional<sessions::SessionThread> own;
      if (on_own_thread) own.emplace("job_reader");
      JobTrace trace;
      std::thread::id loop_thread;
      auto task = [&]() -> asio::awaitable<void> {
        loop_thread = std::this_thread::get_id();
        co_await c.run(own ? &*own : nullptr, &trace);
      };
      run_as_task(c.name, task());
      EXPECT_EQ(trace.outcome, c.outcome);
      EXPECT_NE(trace.job_thread, loop_thread);
      EXPECT_NE(trace.job_thread, std::thread::id());
      if (on_own_thread) {
        EXPECT_EQ(trace.job_thread_name, "job_reader");
      }
      EXPECT_EQ(trace.job_context, c.name);
      EXPECT_EQ(trace.resumed_thread, loop_thread);
      EXPECT_EQ(trace.resumed_context, c.name);
    }
  }
}

}  // namespace
