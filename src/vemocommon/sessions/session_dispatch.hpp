// What every session handler (processes, terminals, file transfers) does with one incoming
// message: its family's own code handles it, and when that fails the peer gets the family's error
// message naming the session and the error, and the session, if there is one, ends. Heavy
// (Boost.Asio).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "vemocommon/sessions/session_loop.hpp"

namespace vemocommon::sessions {

// What a family tells the dispatch about one message. Its functions may refer to the caller's
// frame (the session found or made for the message): the caller awaits the dispatch.
struct SessionDispatch {
  // The field that names the session in an error reply ("process_id") and its value.
  std::string id_key;
  std::string id;
  // Handles the message; what it raises is the failure the peer is told of.
  std::function<boost::asio::awaitable<void>()> handle;
  // The family's error message from its fields.
  std::function<MessageRef(Map)> error_message;
  // The text of the error reply from the failure's text (empty: the text as it is).
  std::function<std::string(const std::string&)> error_text{};
  // Ends the session after a failure; it looks itself whether there is one to end.
  std::function<boost::asio::awaitable<void>()> end_session{};
};

// Runs `dispatch.handle`; a failure is logged as a warning, answered on the message's response
// channel (ref_id: the message's id) and followed by `dispatch.end_session`.
boost::asio::awaitable<void> dispatch_session_message(MessageRef message, SendMessage send,
                                                      std::string sender, SessionDispatch dispatch);

}  // namespace vemocommon::sessions
