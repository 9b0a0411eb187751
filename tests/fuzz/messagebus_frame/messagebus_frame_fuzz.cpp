// libFuzzer target of a frame off the messagebus websocket: the first byte says whether the
// frame is LZ4-compressed (as the connection asks by default), the rest is the frame. A frame
// that decodes gives a message that shows itself and comes back equal from its own encoding.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/system/compression.hpp"

using vemo_fuzz::require;
namespace mb = vemocommon::messagebus;

VEMO_FUZZ_TARGET(messagebus_frame) {
  if (size == 0) return 0;
  const bool compressed = data[0] & 1;
  std::string_view frame(reinterpret_cast<const char*>(data) + 1, size - 1);
  mb::MessagePtr message;
  try {
    std::string raw;
    if (compressed) {
      raw = vemocommon::system::decompress_data(frame, "lz4");
      frame = raw;
    }
    message = mb::Message::from_msgpack(frame);
  } catch (const vemocommon::Error&) {
    return 0;
  }
  require(message != nullptr);
  (void)message->repr();
  (void)message->expired(mb::timestamp());
  const auto again = mb::Message::from_msgpack(message->to_msgpack());
  require(again->type() == message->type());
  require(vemocommon::Value(again->to_dict()) == vemocommon::Value(message->to_dict()));
  return 0;
}
