// libFuzzer target of one slot of the agent's command ring, as any local process of the agent's
// user may fill it: the input is the slot's bytes (cut or padded with zeros to the slot size).
// Beyond what the sanitizers find, it stops on a broken promise the reader relies on: a slot
// that decodes holds one of the four commands with a map of data, and what a writer would put
// into a slot for that message decodes to the same message.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_target.hpp"
#include "vemoagent/ipc.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/msgpack.hpp"

using vemo_fuzz::require;
using namespace vemoagent;

VEMO_FUZZ_TARGET(ipc_slot) {
  uint8_t slot[IPCBase::SLOT_SIZE] = {};
  std::memcpy(slot, data, std::min(size, sizeof slot));
  IPCMessage message;
  try {
    message = decode_ipc_slot(slot);
  } catch (const vemocommon::Error&) {
    return 0;
  }
  require(message.command == "reload_config" || message.command == "dynamic_config" ||
          message.command == "shutdown" || message.command == "test");
  require(message.data.is_map());
  const std::string encoded = vemocommon::utils::msgpack_encode(ipc_message_to_value(message));
  if (encoded.size() > IPCBase::MAX_MESSAGE_SIZE) return 0;
  uint8_t written[IPCBase::SLOT_SIZE] = {};
  const uint32_t length = static_cast<uint32_t>(encoded.size());
  std::memcpy(written, &length, sizeof length);
  std::memcpy(written + 4, encoded.data(), encoded.size());
  const IPCMessage again = decode_ipc_slot(written);
  // Compared as written bytes: a NaN in the data is not equal to itself as a value.
  require(again.command == message.command &&
          vemocommon::utils::msgpack_encode(ipc_message_to_value(again)) == encoded);
  return 0;
}
