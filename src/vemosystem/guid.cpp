#include "vemosystem/guid.hpp"

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/random.hpp"

namespace vemosystem {

namespace {

int guid_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool try_parse_guid(std::string_view text, Guid& out) {
  if (!text.empty() && text.front() == '{') text.remove_prefix(1);
  if (!text.empty() && text.back() == '}') text.remove_suffix(1);
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    const int v = guid_hex_digit(c);
    if (v < 0 || digits >= 32) return false;
    out.bytes[digits / 2] = static_cast<uint8_t>(digits % 2 ? (out.bytes[digits / 2] | v) : v << 4);
    ++digits;
  }
  return digits == 32;
}

// The order in which the bytes of a GUID in its text order are stored mixed-endian.
constexpr std::array<int, 16> MIXED_ORDER = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

Guid parse_guid(std::string_view text) {
  Guid g;
  if (!try_parse_guid(text, g))
    throw vemocommon::ValueError("badly formed hexadecimal UUID string");
  return g;
}

bool is_guid(std::string_view text) {
  Guid g;
  return try_parse_guid(text, g);
}

Guid random_guid() {
  Guid g;
  const std::string r = vemocommon::utils::random_bytes(16);
  for (int i = 0; i < 16; ++i) g.bytes[i] = static_cast<uint8_t>(r[i]);
  g.bytes[6] = static_cast<uint8_t>((g.bytes[6] & 0x0f) | 0x40);
  g.bytes[8] = static_cast<uint8_t>((g.bytes[8] & 0x3f) | 0x80);
  return g;
}

std::string guid_to_mixed_endian(const Guid& g) {
  std::string out(16, '\0');
  for (int i = 0; i < 16; ++i) out[i] = static_cast<char>(g.bytes[MIXED_ORDER[i]]);
  return out;
}

Guid guid_from_mixed_endian(std::string_view bytes16) {
  Guid g;
  for (int i = 0; i < 16; ++i) g.bytes[MIXED_ORDER[i]] = static_cast<uint8_t>(bytes16.at(i));
  return g;
}

}  // namespace vemosystem
