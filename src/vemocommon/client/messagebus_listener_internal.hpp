// The queue of a listener whose callbacks run one after another (its ordered dispatch).
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "vemocommon/client/messagebus_listener.hpp"

namespace vemocommon::client {

struct MessagebusListener::OrderedQueue {
  std::mutex lock;
  std::deque<std::function<void()>> jobs;
  bool draining = false;
};

}  // namespace vemocommon::client
