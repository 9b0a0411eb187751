// message-encode: a JSON map in, the MessagePack of the built message out as hex.
// message-decode: hex MessagePack in, the message's map out (tagged JSON).
// Both print the validation error line when the message cannot be built.
#include <iostream>

#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/messagebus/message.hpp"

namespace {

using vemocommon::Value;
using vemocommon::messagebus::Message;

std::string to_hex(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string from_hex(const std::string& text) {
  auto nibble = [&text](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw vemocommon::ValueError("not hexadecimal: " + vemocommon::text_repr(text));
  };
  if (text.size() % 2) throw vemocommon::ValueError("odd number of hexadecimal digits");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  return out;
}

// Option --none-values keeps null top-level entries.
bool none_values(const probe::Args& args) {
  for (const auto& a : args)
    if (a == "--none-values") return true;
  return false;
}

int encode(const probe::Args& args) {
  const bool nv = none_values(args);
  probe::for_each_line([nv](const std::string& line) {
    const Value v = probe::read_value(line);
    if (!v.is_map()) throw vemocommon::ValueError("a message is a map");
    std::cout << to_hex(Message::from_dict(v.as_map())->to_msgpack(nv)) << '\n';
  });
  return 0;
}

int decode(const probe::Args& args) {
  const bool nv = none_values(args);
  probe::for_each_line([nv](const std::string& line) {
    auto m = Message::from_msgpack(from_hex(line));
    std::cout << probe::write_value(Value(m->to_dict(nv))) << '\n';
  });
  return 0;
}

probe::Registrar encode_cmd{"message-encode",
                            "build a message from each JSON map; print its MessagePack as hex "
                            "[--none-values]",
                            encode};
probe::Registrar decode_cmd{"message-decode",
                            "read a message from each hex MessagePack line; print its map "
                            "[--none-values]",
                            decode};

}  // namespace
