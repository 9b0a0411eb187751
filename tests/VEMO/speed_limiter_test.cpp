// The bandwidth limiter on a clock of the test's own: chunks arrive at chosen times, every pause
// is recorded instead of slept, and the interface counter is a fake whose rates the test sets.
#include "VEMO/Util/Repository/speed_limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/capture.hpp"

namespace {

using VEMO::Util::Repository::NetworkRateSource;
using VEMO::Util::Repository::SpeedLimiter;
using VEMO::Util::Repository::SpeedLimiterSeams;
using vemocommon::Value;

struct FakeRates {
  double in = 0, out = 0;
  bool read_fails = false;
  bool stop_fails = false;
  int stops = 0;
};

class FakeCounter : public NetworkRateSource {
 public:
  explicit FakeCounter(std::shared_ptr<FakeRates> r) : rates_(std::move(r)) {}
  double getBytesInPerSecond() override {
    if (rates_->read_fails) throw std::runtime_error("interface vanished");
    return rates_->in;
  }
  double getBytesOutPerSecond() override {
    if (rates_->read_fails) throw std::runtime_error("interface vanished");
    return rates_->out;
  }
  void stop() override {
    ++rates_->stops;
    if (rates_->stop_fails) throw std::runtime_error("thread stuck");
  }

 private:
  std::shared_ptr<FakeRates> rates_;
};

// The time stands still until a chunk moves it; pauses are only recorded, so that the measured
// speed is the one each case chooses.
struct LimiterRig {
  double time = 1000.0;
  std::vector<double> sleeps;
  int counters_made = 0;
  int failures_before_success = 0;  // -1: every attempt fails
  bool have_factory = true;
  std::shared_ptr<FakeRates> rates = std::make_shared<FakeRates>();

  SpeedLimiterSeams seams() {
    SpeedLimiterSeams s;
    s.now = [this] { return time; };
    s.sleep = [this](double seconds) { sleeps.push_back(seconds); };
    if (have_factory) {
      s.make_counter = [this]() -> std::unique_ptr<NetworkRateSource> {
        ++counters_made;
        if (failures_before_success < 0 || counters_made <= failures_before_success)
          throw std::runtime_error("no such device");
        return std::make_unique<FakeCounter>(rates);
      };
    }
    return s;
  }
  // Moves the clock by `dt` seconds and hands the limiter a chunk.
  int64_t chunk(SpeedLimiter& limiter, double dt, int64_t bytes) {
    time += dt;
    return limiter.limit(bytes);
  }
};

TEST(SpeedLimiter, WithoutLimitsAnswersTheLargestBufferAndNeverSleeps) {
  LimiterRig rig;
  SpeedLimiter limiter(SpeedLimiter::DEFAULT_MIN_BUFFER_SIZE, SpeedLimiter::DEFAULT_MAX_BUFFER_SIZE,
                       rig.seams());
  for (const int64_t bytes : {int64_t{0}, int64_t{1}, int64_t{1000}, int64_t{10'000'000}})
    EXPECT_EQ(rig.chunk(limiter, 0.01, bytes), 262144) << bytes;
  EXPECT_TRUE(rig.sleeps.empty());
  // Speeds are measured all the same.
  EXPECT_GT(limiter.current_speed(), 0.0);
}

TEST(SpeedLimiter, SpeedMeasurementLooksBackFiveSeconds) {
  LimiterRig rig;
  SpeedLimiter limiter(16, 262144, rig.seams());
  struct Step {
    double dt;
    int64_t bytes;
    double current, average;
  };
  const Step steps[] = {
      // A first chunk is measured against half a second before it; no earlier bytes.
      {0.0, 1000, 2000.0, 0.0},
      // 1000 earlier bytes over 0.25 s.
      {0.25, 500, 2000.0, 4000.0},
      // 1500 earlier bytes over 0.5 s.
      {0.25, 250, 1000.0, 3000.0},
      // 4.6 s later the first sample is 5.1 s old and drops out; the other two (4.85 s and
      // 4.6 s old) still count, over the span from the oldest kept one.
      {4.6, 4600, 1000.0, 750.0 / 4.85},
      // Only the last one is younger than 5 s now.
      {0.5, 100, 200.0, 9200.0},
  };
  for (const auto& s : steps) {
    rig.chunk(limiter, s.dt, s.bytes);
    EXPECT_NEAR(limiter.current_speed(), s.current, 1e-6) << s.bytes;
    EXPECT_NEAR(limiter.average_speed(), s.average, 1e-6) << s.bytes;
  }
  // Two chunks at the same instant leave the current speed as it was.
  rig.chunk(limiter, 0.0, 999999);
  EXPECT_NEAR(limiter.current_speed(), 200.0, 1e-6);
}

// A download hands over thousands of pieces a window: the bytes of the window are kept as a
// running sum, which must stay the sum of exactly the pieces younger than five seconds.
TEST(SpeedLimiter, TheWindowSumFollowsManyPiecesInAndOut) {
  LimiterRig rig;
  SpeedLimiter limiter(16, 262144, rig.seams());
  auto bytes_of = [](int k) { return int64_t{1000} + (k * 7919) % 613; };
  // Pieces an eighth of a second apart (exact in binary): 39 earlier ones are younger than
  // five seconds at each step, over a span of 39 eighths.
  for (int k = 0; k < 2000; ++k) {
    rig.chunk(limiter, k == 0 ? 0.0 : 0.125, bytes_of(k));
    if (k < 100 || k % 97 != 0) continue;
    int64_t earlier = 0;
    for (int j = k - 39; j < k; ++j) earlier += bytes_of(j);
    ASSERT_NEAR(limiter.average_speed(), static_cast<double>(earlier) / (39 * 0.125), 1e-6) << k;
  }
  // A pause of a minute empties the window: no earlier bytes.
  rig.chunk(limiter, 60.0, 5);
  EXPECT_EQ(limiter.average_speed(), 0.0);
  rig.chunk(limiter, 0.5, 5);
  EXPECT_NEAR(limiter.average_speed(), 5 / 0.5, 1e-9);
}

TEST(SpeedLimiter, PauseStepsFollowTheSpeedRatio) {
  // One chunk on a fresh limiter, measured over 0.5 s, against 100000 bytes per second.
  struct Case {
    int64_t bytes;
    double pause;
  };
  const Case cases[] = {
      {50025, 0.0000350175},  // factor 1.0005: the fine step
      {50250, 0.00035175},    // factor 1.005: the middle step
      {100000, 0.007},        // factor 2: the coarse step
      {500000, 0.035},        // factor 10
      {49990, 0.000001},      // below the limit: the pause cannot fall under a microsecond
  };
  for (const auto& c : cases) {
    LimiterRig rig;
    SpeedLimiter limiter(16, 262144, rig.seams());
    limiter.set_bandwidth(Value(100000));
    rig.chunk(limiter, 0, c.bytes);
    ASSERT_EQ(rig.sleeps.size(), 1u) << c.bytes;
    EXPECT_NEAR(rig.sleeps[0], c.pause, 1e-12) << c.bytes;
    EXPECT_NEAR(limiter.sleep_time(), c.pause, 1e-12) << c.bytes;
  }
}

TEST(SpeedLimiter, SlowerTransfersShortenThePauseByRatio) {
  struct Case {
    int64_t bytes;  // the second chunk, 0.5 s after the first
    double pause;
  };
  const Case cases[] = {
      {49990, 0.035 - 0.00006 * (100000.0 / 99980.0) / 2},  // fine step
      {49750, 0.035 - 0.0006 * (100000.0 / 99500.0) / 2},   // middle step
      {25000, 0.029},                                       // factor 2: coarse step
  };
  for (const auto& c : cases) {
    LimiterRig rig;
    SpeedLimiter limiter(16, 262144, rig.seams());
    limiter.set_bandwidth(Value(100000));
    rig.chunk(limiter, 0, 500000);  // ten times the limit: 0.035 s
    rig.chunk(limiter, 0.5, c.bytes);
    EXPECT_NEAR(limiter.sleep_time(), c.pause, 1e-12) << c.bytes;
  }
}

TEST(SpeedLimiter, TwiceTheLimitAddsSevenMillisecondsPerChunkThenEbbsAtTheLimit) {
  LimiterRig rig;
  SpeedLimiter limiter(16, 262144, rig.seams());
  limiter.set_bandwidth(Value(100000), Value(false));
  // 25000 bytes every 0.125 s is 200000 bytes per second (the first one over its 0.5 s).
  rig.chunk(limiter, 0, 100000);
  for (int i = 0; i < 4; ++i) rig.chunk(limiter, 0.125, 25000);
  ASSERT_EQ(rig.sleeps.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(rig.sleeps[i], 0.007 * (i + 1), 1e-12) << i;

  // Exactly at the limit the pause falls by 0.00003 s per chunk, and the buffer grows by 3 %.
  EXPECT_EQ(rig.chunk(limiter, 0.125, 12500), 12875);
  EXPECT_NEAR(limiter.sleep_time(), 0.035 - 0.00003, 1e-12);
  EXPECT_EQ(rig.chunk(limiter, 0.125, 12500), 12875);
  EXPECT_NEAR(limiter.sleep_time(), 0.035 - 0.00006, 1e-12);
  // ... never below a microsecond, which it reaches after 0.035 / 0.00003 chunks.
  for (int i = 0; i < 1200; ++i) {
    rig.chunk(limiter, 0.125, 12500);
    ASSERT_GE(limiter.sleep_time(), 0.000001);
  }
  EXPECT_DOUBLE_EQ(limiter.sleep_time(), 0.000001);
  EXPECT_DOUBLE_EQ(rig.sleeps.back(), 0.000001);
}

TEST(SpeedLimiter, LongPausesShrinkTheBufferInsteadOfGrowing) {
  LimiterRig rig;
  SpeedLimiter limiter(16, 262144, rig.seams());
  limiter.set_bandwidth(Value(10000));
  // Ten times the limit adds 0.035 s per chunk: sizes grow up to 0.2 s, stay to 0.3 s, then
  // shrink with the pause held at 0.3 s.
  std::vector<int64_t> answers;
  rig.chunk(limiter, 0, 50000);
  for (int i = 0; i < 11; ++i) answers.push_back(rig.chunk(limiter, 0.5, 50000));
  // After the first: pauses 0.07 .. 0.42 s.
  EXPECT_EQ(answers[0], 51500);  // 0.070
  EXPECT_EQ(answers[3], 51500);  // 0.175
  EXPECT_EQ(answers[4], 50000);  // 0.210: stays
  EXPECT_EQ(answers[6], 50000);  // 0.280: stays
  EXPECT_EQ(answers[7], 45454);  // 0.315: shrinks, pause capped
  EXPECT_DOUBLE_EQ(limiter.sleep_time(), 0.3);
  EXPECT_DOUBLE_EQ(*std::max_element(rig.sleeps.begin(), rig.sleeps.end()), 0.3);
}

TEST(SpeedLimiter, BufferSizesStayWithinBoundsAndSmallOnesNeverGrow) {
  struct Case {
    int64_t min, max, chunk, answer;
  };
  const Case cases[] = {
      {16, 262144, 33, 33},                               // 3 % of 33 is cut away
      {16, 262144, 34, 35},                               // one byte more grows
      {16, 262144, 10, 16},                               // held at the minimum
      {16, 262144, 300000, 262144},                       // held at the maximum
      {16, 1000, 990, 1000},        {64, 262144, 0, 64},  // an empty chunk never asks for nothing
  };
  for (const auto& c : cases) {
    LimiterRig rig;
    SpeedLimiter limiter(c.min, c.max, rig.seams());
    limiter.set_bandwidth(Value(1'000'000'000));  // far above: the pause stays tiny
    EXPECT_EQ(rig.chunk(limiter, 0, c.chunk), c.answer) << c.chunk;
  }
}

TEST(SpeedLimiter, SetBandwidthCoercesItsValues) {
  LimiterRig rig;
  SpeedLimiter limiter(16, 262144, rig.seams());
  support::IsolatedLogger log("vemo.general");
  limiter.set_bandwidth(Value("-5"), Value("true"));
  EXPECT_EQ(limiter.max_bandwidth(), 0);
  EXPECT_TRUE(limiter.dynamic());
  limiter.setMaxBandwidth(Value(2500));
  EXPECT_EQ(limiter.max_bandwidth(), 2500);
  EXPECT_TRUE(limiter.dynamic());
  limiter.setDynamicBandwidth(Value(0));
  EXPECT_FALSE(limiter.dynamic());
  EXPECT_EQ(limiter.max_bandwidth(), 2500);
  ASSERT_FALSE(log.capture->lines.empty());
  EXPECT_NE(log.capture->lines.back().find("Setting bandwidth limits to: max=2.500000 kByte/s, "
                                           "dynamic=False"),
            std::string::npos)
      << log.capture->lines.back();
}

// Two chunks of 50000 bytes 0.1 s apart: an average of 500000 bytes per second at the second.
void start_fast_transfer(LimiterRig& rig, SpeedLimiter& limiter) {
  rig.chunk(limiter, 0, 50000);
  rig.chunk(limiter, 0.1, 50000);
}

TEST(SpeedLimiter, OtherTrafficSetsAFifthOfTheAverageWithAFloor) {
  struct Case {
    double out_rate;
    int64_t chunk;
    double limit;
  };
  const Case cases[] = {
      {1'000'000, 50000, 200000},  // shares 0 and 0.5: a fifth of the traffic
      {50'000, 5000, 20000},       // a fifth would be 10000: the floor holds
  };
  for (const auto& c : cases) {
    LimiterRig rig;
    rig.rates->out = c.out_rate;
    SpeedLimiter limiter(16, 262144, rig.seams());
    limiter.set_bandwidth(Value(0), Value(true));
    limiter.transfer_started("out");
    ASSERT_TRUE(limiter.counter_running());
    rig.chunk(limiter, 0, c.chunk);
    rig.chunk(limiter, 0.1, c.chunk);
    EXPECT_DOUBLE_EQ(limiter.dynamic_limit(), c.limit) << c.out_rate;
  }
}

TEST(SpeedLimiter, DynamicLimitFollowsTheTransferDirection) {
  LimiterRig rig;
  rig.rates->in = 1'000'000;
  SpeedLimiter limiter(16, 262144, rig.seams());
  limiter.set_bandwidth(Value(0), Value(true));
  limiter.transfer_started("out");  // nothing goes out: no limit
  start_fast_transfer(rig, limiter);
  EXPECT_EQ(limiter.dynamic_limit(), 0.0);
  EXPECT_TRUE(rig.sleeps.empty());
  limiter.transfer_started("in");
  rig.chunk(limiter, 0.1, 50000);
  EXPECT_GT(limiter.dynamic_limit(), 0.0);
  EXPECT_EQ(rig.sleeps.size(), 1u);
}

TEST(SpeedLimiter, AHardLimitBelowTheCandidateKeepsThePreviousDynamicLimit) {
  LimiterRig rig;
  rig.rates->out = 1'000'000;
  SpeedLimiter limiter(16, 262144, rig.seams());
  limiter.set_bandwidth(Value(0), Value(true));
  limiter.transfer_started("out");
  start_fast_transfer(rig, limiter);
  ASSERT_DOUBLE_EQ(limiter.dynamic_limit(), 200000);
  limiter.set_bandwidth(Value(250000), Value(true));
  rig.rates->out = 5'000'000;  // candidate: a fifth of 7e6/3, above the hard limit
  rig.chunk(limiter, 0.1, 50000);
  EXPECT_DOUBLE_EQ(limiter.dynamic_limit(), 200000);

  // A hard limit alone applies when no dynamic limit is in force.
  LimiterRig quiet;
  SpeedLimiter hard(16, 262144, quiet.seams());
  hard.set_bandwidth(Value(100000), Value(true));
  hard.transfer_started("out");  // the counter reads no traffic
  quiet.chunk(hard, 0, 100000);  // the transfer's first chunk: paid for at the hard limit
  EXPECT_EQ(hard.dynamic_limit(), 0.0);
  ASSERT_EQ(quiet.sleeps.size(), 1u);
  EXPECT_NEAR(quiet.sleeps[0], 1.0 + SpeedLimiter::START_PAUSE, 1e-12);
}

TEST(SpeedLimiter, SlowTransfersAndAFailingCounterGetNoDynamicLimit) {
  {
    // 1000 bytes every 0.1 s: 10000 bytes per second is below the floor.
    LimiterRig rig;
    rig.rates->out = 1'000'000;
    SpeedLimiter limiter(16, 262144, rig.seams());
    limiter.set_bandwidth(Value(0), Value(true));
    limiter.transfer_started("out");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(rig.chunk(limiter, 0.1, 1000), 262144);
    EXPECT_EQ(limiter.dynamic_limit(), 0.0);
    EXPECT_TRUE(rig.sleeps.empty());
  }
  {
    LimiterRig rig;
    rig.rates->out = 1'000'000;
    SpeedLimiter limiter(16, 262144, rig.seams());
    limiter.set_bandwidth(Value(0), Value(true));
    limiter.transfer_started("out");
    start_fast_transfer(rig, limiter);
    ASSERT_GT(limiter.dynamic_limit(), 0.0);
    support::IsolatedLogger log("vemo.general");
    rig.rates->read_fails = true;
    EXPECT_EQ(rig.chunk(limiter, 0.1, 50000), 262144);
    EXPECT_EQ(limiter.dynamic_limit(), 0.0);
    EXPECT_EQ(log.capture->count(vemocommon::logging::WARNING), 1u);
  }
}

TEST(SpeedLimiter, NoOtherTrafficLiftsTheDynamicLimit) {
  LimiterRig rig;
  rig.rates->out = 1'000'000;
  SpeedLimiter limiter(16, 262144, rig.seams());
  limiter.set_bandwidth(Value(0), Value(true));
  limiter.transfer_started("out");
  start_fast_transfer(rig, limiter);
  ASSERT_DOUBLE_EQ(limiter.dynamic_limit(), 200000);
  // From now on the transfer is all the traffic (its share is 1), and the average share climbs
  // past 0.95 within the five-second window.
  rig.rates->out = 400'000;
  for (int i = 0; i < 40; ++i) rig.chunk(limiter, 0.1, 50000);
  EXPECT_EQ(limiter.dynamic_limit(), 0.0);
}

TEST(SpeedLimiter, CounterStartsOnceAndStopsWithTheDynamicFlagSuspendAndDestruction) {
  LimiterRig rig;
  {
    SpeedLimiter limiter(16, 262144, rig.seams());
    limiter.set_bandwidth(Value(0), Value(true));
    limiter.transfer_started("in");
    limiter.transfer_started("in");
    EXPECT_EQ(rig.counters_made, 1);
    limiter.set_bandwidth(Value(0), Value(false));
    limiter.transfer_started("out");
    EXPECT_FALSE(limiter.counter_running());
    EXPECT_EQ(rig.rates->stops, 1);

    limiter.set_bandwidth(Value(0), Value(true));
    limiter.transfer_started("in");
    start_fast_transfer(rig, limiter);
    limiter.suspend();
    EXPECT_FALSE(limiter.counter_running());
    EXPECT_EQ(rig.rates->stops, 2);
    EXPECT_EQ(limiter.transfer_direction(), "out");
    EXPECT_EQ(limiter.current_speed(), 0.0);
    EXPECT_EQ(limiter.average_speed(), 0.0);
    EXPECT_EQ(limiter.sleep_time(), 0.0);

    // A failing stop is logged and the counter dropped all the same.
    limiter.transfer_started("in");
    ASSERT_TRUE(limiter.counter_running());
    rig.rates->stop_fails = true;
    support::IsolatedLogger log("vemo.general");
    limiter.suspend();
    EXPECT_FALSE(limiter.counter_running());
    EXPECT_EQ(rig.rates->stops, 3);
    EXPECT_EQ(log.capture->count(vemocommon::logging::WARNING), 1u);

    rig.rates->stop_fails = false;
    limiter.transfer_started("in");
    EXPECT_EQ(rig.counters_made, 4);
  }
  EXPECT_EQ(rig.rates->stops, 4);  // the destructor stopped the last one
}

TEST(SpeedLimiter, CounterAttemptsFiveTimesFiveSecondsApart) {
  struct Case {
    int failures;  // -1: every attempt fails
    int made;
    std::size_t waits;
    bool dynamic_after;
  };
  const Case cases[] = {{0, 1, 0, true}, {2, 3, 2, true}, {4, 5, 4, true}, {-1, 5, 4, false}};
  for (const auto& c : cases) {
    LimiterRig rig;
    rig.failures_before_success = c.failures;
    SpeedLimiter limiter(16, 262144, rig.seams());
    limiter.set_bandwidth(Value(0), Value(true));
    limiter.transfer_started("out");
    EXPECT_EQ(rig.counters_made, c.made) << c.failures;
    EXPECT_EQ(rig.sleeps, std::vector<double>(c.waits, 5.0)) << c.failures;
    EXPECT_EQ(limiter.dynamic(), c.dynamic_after) << c.failures;
    EXPECT_EQ(limiter.counter_running(), c.dynamic_after) << c.failures;
  }
  // After giving up, a later set_bandwidth with the flag tries again at the next transfer.
  LimiterRig rig;
  rig.failures_before_success = 5;
  SpeedLimiter limiter(16, 262144, rig.seams());
  limiter.set_bandwidth(Value(0), Value(true));
  limiter.transfer_started("out");
  EXPECT_FALSE(limiter.dynamic());
  limiter.set_bandwidth(Value(0), Value(true));
  limiter.transfer_started("out");
  EXPECT_EQ(rig.counters_made, 6);
  EXPECT_TRUE(limiter.counter_running());
}

TEST(SpeedLimiter, WithoutACounterFactoryDynamicLimitingSwitchesOff) {
  LimiterRig rig;
  rig.have_factory = false;
  SpeedLimiter limiter(16, 262144, rig.seams());
  limiter.set_bandwidth(Value(50000), Value(true));
  limiter.transfer_started("in");
  EXPECT_FALSE(limiter.dynamic());
  EXPECT_TRUE(rig.sleeps.empty());
  // The fixed maximum still holds.
  rig.chunk(limiter, 0, 50000);
  ASSERT_EQ(rig.sleeps.size(), 1u);
  EXPECT_NEAR(rig.sleeps[0], 1.0 + SpeedLimiter::START_PAUSE, 1e-12);
}

// A transfer that starts with nothing measured starts at its limit, not below it, and is never
// ahead of it: replayed as the transfer loop runs it (reads take no time, each pause passes
// whole), from the loop's first read of 32000 bytes; and as a transport that pushes pieces of
// at most 16 KiB (an HTTP reply body), whatever the read size asked. (At 10 MB/s such pieces
// want pauses of 1.6 ms, far below the controller's smallest coarse step: not a case for it.)
TEST(SpeedLimiter, ATransferStartsAtItsLimitAndStaysBelowIt) {
  struct Case {
    int64_t piece;  // 0: the read size asked
    int64_t rate;
    double first_second, whole;  // at least these shares of the limit
  } cases[] = {
      {0, 100'000, 0.85, 0.95},     {0, 1'000'000, 0.85, 0.95},    {0, 10'000'000, 0.85, 0.95},
      {16384, 100'000, 0.75, 0.95}, {16384, 1'000'000, 0.7, 0.85},
  };
  for (const auto& [piece, rate, first_share, whole_share] : cases) {
    SCOPED_TRACE(std::to_string(rate) + " B/s, pieces of " + std::to_string(piece));
    LimiterRig rig;
    SpeedLimiter limiter(16, 262144, rig.seams());
    limiter.set_bandwidth(Value(rate));
    limiter.transfer_started("in");
    const double start = rig.time;
    const int64_t total = rate * 10;
    int64_t moved = 0, read_size = 32000, by_one_second = 0;
    bool first = true;
    while (moved < total) {
      const int64_t n = std::min({read_size, total - moved, piece ? piece : read_size});
      moved += n;
      if (!first) rig.time += rig.sleeps.back();
      // Never ahead by more than the read just made (the controller weaves around the limit).
      if (!first) {
        ASSERT_LE(static_cast<double>(moved - n), static_cast<double>(rate) * (rig.time - start))
            << moved;
      }
      if (rig.time - start <= 1.0) by_one_second = moved;
      read_size = limiter.limit(n);
      if (first && !piece) {
        EXPECT_EQ(read_size, std::min<int64_t>(262144, rate * 21 / 100));
        EXPECT_NEAR(rig.sleeps[0], static_cast<double>(32000 + read_size) / rate, 1e-9);
      }
      first = false;
    }
    const double elapsed = rig.time - start + rig.sleeps.back();
    EXPECT_GE(static_cast<double>(by_one_second), first_share * static_cast<double>(rate));
    EXPECT_LE(static_cast<double>(by_one_second), static_cast<double>(rate));
    EXPECT_LE(static_cast<double>(moved) / elapsed, static_cast<double>(rate));
    EXPECT_GE(static_cast<double>(moved) / elapsed, whole_share * static_cast<double>(rate));
  }
}

}  // namespace
