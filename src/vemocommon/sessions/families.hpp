// The session families by name, for callers that pick one at run time (the Python face). Heavy
// (Boost.Asio).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/sessions/session_loop.hpp"

namespace vemocommon::sessions {

struct SessionFamily {
  std::string_view name;
  boost::asio::awaitable<void> (*handle)(MessageRef, SendMessage, std::string,
                                         std::optional<std::string>);
  boost::asio::awaitable<void> (*stop_running)();
  // The ids of the family's open sessions.
  std::vector<std::string> (*running_ids)();
};

// "process", "terminal" or "file_transfer"; ValueError for any other name.
const SessionFamily& session_family(std::string_view name);

}  // namespace vemocommon::sessions
