#include "vemocommon/sessions/session_dispatch.hpp"

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"

namespace vemocommon::sessions {

boost::asio::awaitable<void> dispatch_session_message(MessageRef message, SendMessage send,
                                                      std::string sender,
                                                      SessionDispatch dispatch) {
  std::string failure;
  try {
    co_await dispatch.handle();
  } catch (const std::exception& e) {
    failure = error_text(e);
    logging::get_logger().warning("%s", failure, logging::ExcInfo{});
  }
  if (failure.empty()) co_return;
  const std::string text = dispatch.error_text ? dispatch.error_text(failure) : failure;
  Map fields{
      {"sender", Value(sender)},
      {"channel", Value(message->response_channel())},
      {"ref_id", Value(message->id())},
  };
  fields.set(dispatch.id_key, Value(dispatch.id));
  fields.set("error", Value(Error(text).to_value(true)));
  auto outgoing = dispatch.error_message(std::move(fields));
  co_await send_logged(send, std::move(outgoing));
  if (dispatch.end_session) co_await dispatch.end_session();
}

}  // namespace vemocommon::sessions
