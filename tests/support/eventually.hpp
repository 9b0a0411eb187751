// Waiting for an event of another thread or process: the condition is polled, and the limit is
// only the generous bound after which the test fails.
#pragma once

#include <chrono>
#include <thread>

namespace support {

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace support
