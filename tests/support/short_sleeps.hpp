// The process's clock with its sleeps cut short (a backend's settling delay, the hold of a lock
// after a reload), while every timed wait keeps its real deadline: a test waits for the event,
// not for a pause that only paces the real service.
#pragma once

#include <algorithm>
#include <chrono>

#include "vemocommon/utils/clock.hpp"

namespace support {

class ShortSleeps : public vemocommon::utils::Clock {
 public:
  explicit ShortSleeps(std::chrono::nanoseconds longest = std::chrono::milliseconds(1))
      : longest_(longest) {}
  void sleep_for(std::chrono::nanoseconds d) const override {
    Clock::sleep_for(std::min(d, longest_));
  }

 private:
  std::chrono::nanoseconds longest_;
};

}  // namespace support
