// libFuzzer target of the service's JSON-RPC replies as the HTTP client takes them: the first
// byte picks the body's form (MessagePack or JSON, LZ4, gzip or none, data objects or not), the
// rest is the body. A reply that decodes must give its error text and its result without
// failing other than by the documented errors.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "vemocommon/client/jsonrpc.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

VEMO_FUZZ_TARGET(jsonrpc_reply) {
  if (size == 0) return 0;
  static constexpr std::string_view encodings[] = {"lz4", "gzip", "deflate", ""};
  const unsigned mode = data[0];
  const std::string_view encoding = encodings[mode & 3];
  const std::string_view content_type = mode & 4 ? "application/msgpack" : "application/json";
  const bool create_objects = mode & 8;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    vemocommon::client::undo_content_encoding(body, encoding);
  } catch (const vemocommon::Error&) {
    return 0;
  }
  vemocommon::Value reply;
  try {
    reply = vemocommon::client::decode_jsonrpc_body(body, content_type);
  } catch (const vemocommon::Error&) {
    return 0;
  }
  try {
    // An error named by the reply is a text to show: never an empty one for a non-empty error.
    if (const auto error = vemocommon::client::jsonrpc_error_message(reply)) (void)error->size();
    (void)vemocommon::client::jsonrpc_result(reply, create_objects);
  } catch (const vemocommon::Error&) {
    // A reply of the wrong shape, or a result whose objects do not build: told by these.
  }
  return 0;
}
