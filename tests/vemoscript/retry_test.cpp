// The retry policy: which errors are retried, how long it waits (on a manual clock), when it
// gives up, and what its hook logs.
#include <gtest/gtest.h>

#include <cmath>

#include "support/capture.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemoscript/exceptions.hpp"
#include "vemoscript/retry.hpp"

namespace {

using namespace vemoscript;
using vemocommon::utils::ManualClock;
using vemocommon::utils::ScopedClock;

// Records every scheduled retry instead of logging it.
struct RetryRecorder {
  std::vector<RetryDetails> seen;
  RetryRecorder() {
    set_retry_hooks({[this](const RetryDetails& d) { seen.push_back(d); }});
  }
  ~RetryRecorder() { set_retry_hooks({&logging_hook}); }
};

struct RetryTest : ::testing::Test {
  ScopedClock clock{std::make_shared<ManualClock>()};
  RetryRecorder recorder;
  int calls = 0;

  template <typename E>
  void run_failing(const RetryConfig& config, E error) {
    run_with_retry(config, [&] {
      ++calls;
      throw error;
    });
  }
};

TEST_F(RetryTest, NoRetryRunsOnceAndPassesTheErrorOn) {
  EXPECT_THROW(run_failing(no_retry(), vemocommon::PermissionError("denied", 13)),
               vemocommon::PermissionError);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(run_with_retry(no_retry(), [&] { return ++calls; }), 2);
  EXPECT_TRUE(recorder.seen.empty());
}

TEST_F(RetryTest, FileIoRetriesOsErrorsUntilTheFifthAttempt) {
  auto config = get_retry_config("file_io");
  config.wait_jitter = 0;
  int n = 0;
  try {
    run_with_retry(config, [&] { throw vemocommon::PermissionError(std::to_string(++n), 13); });
    FAIL();
  } catch (const vemocommon::PermissionError& e) {
    EXPECT_STREQ(e.what(), "5");  // the fifth error itself
  }
  ASSERT_EQ(recorder.seen.size(), 4u);
  const double waits[] = {0.1, 0.2, 0.4, 0.8};
  double so_far = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(recorder.seen[i].retry_num, i + 1);
    EXPECT_NEAR(recorder.seen[i].wait_for, waits[i], 1e-9);
    EXPECT_NEAR(recorder.seen[i].waited_so_far, so_far, 1e-9);
    so_far += waits[i];
  }
}

TEST_F(RetryTest, ErrorsOutsideTheTestGoStraightOn) {
  struct Case {
    const char* preset;
    std::function<void()> raise;
    int calls;
  };
  const Case cases[] = {
      {"file_io", [] { throw vemocommon::ValueError("not text"); }, 1},
      {"run_process", [] { throw vemocommon::TimeoutError("slow"); }, 1},
      {"run_process", [] { throw ProcessError("Process exited with code 1", {}); }, 5},
      {"file_io", [] { throw vemocommon::TimeoutError("slow"); }, 5},
  };
  for (const auto& c : cases) {
    int n = 0;
    EXPECT_ANY_THROW(run_with_retry(get_retry_config(c.preset), [&] {
      ++n;
      c.raise();
    }));
    EXPECT_EQ(n, c.calls) << c.preset;
  }
}

TEST_F(RetryTest, JitterStaysWithinItsBoundAndTheWaitWithinTheMaximum) {
  RetryConfig config = get_retry_config();
  config.attempts = 8;
  EXPECT_ANY_THROW(run_failing(config, vemocommon::OSError("x", 5)));
  ASSERT_EQ(recorder.seen.size(), 7u);
  for (const auto& d : recorder.seen) {
    const double base = std::min(0.1 * std::pow(2.0, d.retry_num - 1), 5.0);
    EXPECT_GE(d.wait_for, base);
    EXPECT_LE(d.wait_for, std::min(base + 1.0, 5.0));
  }
}

TEST_F(RetryTest, TheTimeLimitEndsRetriesEarly) {
  auto manual = std::make_shared<ManualClock>();
  ScopedClock own(manual);
  RetryConfig config = get_retry_config();
  config.attempts = 100;
  config.timeout = 10;
  config.wait_jitter = 0;
  EXPECT_ANY_THROW(run_with_retry(config, [&] {
    ++calls;
    manual->advance(std::chrono::seconds(4));
    throw vemocommon::OSError("x", 5);
  }));
  EXPECT_EQ(calls, 3);  // 4 s and 8 s are within the limit, 12 s is not
}

TEST_F(RetryTest, UnknownPresetIsRefused) {
  try {
    get_retry_config("network");
    FAIL();
  } catch (const vemocommon::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid retry config type: network");
  }
}

TEST(RetryHook, LogsTheErrorAsPythonShowsIt) {
  support::IsolatedLogger root("", vemocommon::logging::SECRET);
  logging_hook({error_repr(std::make_exception_ptr(
                    vemocommon::PermissionError(13, "Permission denied", "/x"))),
                1, 0.1, 0});
  logging_hook({error_repr(std::make_exception_ptr(ProcessError("it's", {}))), 2, 1.234, 0.5});
  ASSERT_EQ(root.capture->records.size(), 2u);
  EXPECT_EQ(root.capture->records[0].levelno, vemocommon::logging::NOTICE);
  EXPECT_EQ(root.capture->records[0].get_message(),
            "A retry has been scheduled: error=PermissionError(13, 'Permission denied'), "
            "retry_num=1, wait_for=0.10s, waited_so_far=0.00s");
  EXPECT_EQ(root.capture->records[1].get_message(),
            "A retry has been scheduled: error=ProcessError(\"it's\"), retry_num=2, "
            "wait_for=1.23s, waited_so_far=0.50s");
}

}  // namespace
