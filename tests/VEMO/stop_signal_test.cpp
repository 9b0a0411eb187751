// The stop request the network counters' sampling threads share.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "VEMO/System/stop_signal.hpp"

namespace {

using VEMO::System::StopSignal;
using namespace std::chrono_literals;

TEST(StopSignal, ASleepPassesThroughTheClockUntilStopped) {
  // A hand-moved clock lets a sleep that nothing interrupts pass at once.
  vemocommon::utils::ScopedClock manual(std::make_shared<vemocommon::utils::ManualClock>());
  StopSignal signal;
  EXPECT_FALSE(signal.stopped());
  EXPECT_FALSE(signal.sleep(1s));
  signal.stop();
  EXPECT_TRUE(signal.stopped());
  EXPECT_TRUE(signal.sleep(1s));
  signal.stop();  // a second request changes nothing
  EXPECT_TRUE(signal.sleep(1s));
}

TEST(StopSignal, StopWakesASleepingThreadAtOnce) {
  StopSignal signal;
  bool answer = false;
  // On the real clock an hour's sleep ends only through stop(); join() waits for that event.
  std::thread sleeper([&] { answer = signal.sleep(std::chrono::hours(1)); });
  signal.stop();
  sleeper.join();
  EXPECT_TRUE(answer);
}

}  // namespace
