// Progress records: capping, rounding, the throttle through the clock seam, the final event.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vemocommon/package/archive_progress.hpp"
#include "vemocommon/utils/clock.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::package;
using namespace std::chrono_literals;

struct ProgressRecorder : ArchiveProgressListener {
  std::vector<double> seen;
  void progress_changed(ArchiveProgress& p) override { seen.push_back(p.percent_completed()); }
};

TEST(ArchiveProgressTest, PercentRulesAndCap) {
  struct Case {
    int64_t total, amount, completed;
    double percent;
  } cases[] = {{0, 5, 0, 1.0},   {-3, 5, -3, 1.0},    {100, 250, 100, 100.0},
               {3, 1, 1, 33.33}, {300000, 1, 1, 0.0}, {7, 5, 5, 71.43}};
  for (const auto& c : cases) {
    ArchiveProgress p(c.total);
    p.set_completed(c.amount);
    EXPECT_EQ(p.completed(), c.completed) << c.total << " " << c.amount;
    EXPECT_DOUBLE_EQ(p.percent_completed(), c.percent) << c.total << " " << c.amount;
  }
}

TEST(ArchiveProgressTest, ThrottleAndEqualPercent) {
  auto clock = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(clock);
  ArchiveProgress p(1000);
  auto r = std::make_shared<ProgressRecorder>();
  p.register_progress_listener(r);
  p.register_progress_listener(r);  // once in the list
  p.set_completed(100);
  clock->advance(200ms);
  p.set_completed(200);  // too soon
  EXPECT_EQ(r->seen, std::vector<double>({10.0}));
  EXPECT_DOUBLE_EQ(p.percent_completed(), 20.0);  // the value is kept all the same
  clock->advance(400ms);
  p.set_completed(200);  // same percentage: nobody hears of it
  EXPECT_EQ(r->seen.size(), 1u);
  p.advance(100);
  EXPECT_EQ(r->seen, std::vector<double>({10.0, 30.0}));
  p.unregister_progress_listener(r);
  clock->advance(1s);
  p.set_completed(500);
  EXPECT_EQ(r->seen.size(), 2u);
}

TEST(ArchiveProgressTest, ReachingTheTotalAlwaysNotifies) {
  auto clock = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(clock);
  auto r = std::make_shared<ProgressRecorder>();
  {
    ArchiveProgress p(1000);
    p.register_progress_listener(r);
    p.set_completed(10);
    clock->advance(100ms);
    p.set_completed(1000);  // within the throttle, but it is the end
    EXPECT_EQ(r->seen.back(), 100.0);
    p.set_completed(1000);  // and only once
    EXPECT_EQ(r->seen.size(), 2u);
  }
  r->seen.clear();
  {
    // The rounded percentage reaches 100.0 before the total does, inside the throttle.
    ArchiveProgress p(1000000);
    p.register_progress_listener(r);
    p.set_completed(1);
    clock->advance(100ms);
    p.set_completed(999999);
    EXPECT_EQ(r->seen.size(), 1u);
    p.set_completed(1000000);
    EXPECT_EQ(r->seen.back(), 100.0);
  }
}

}  // namespace
