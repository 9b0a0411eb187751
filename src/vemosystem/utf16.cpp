#include "vemosystem/utf16.hpp"

#include <cstdint>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/utf8.hpp"

namespace vemosystem {

namespace {

std::string utf16_decode_order(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2)
    throw vemocommon::ValueError("UTF-16 data of odd length " + std::to_string(bytes.size()));
  auto unit = [&](std::size_t i) {
    const auto a = static_cast<uint8_t>(bytes[i]), b = static_cast<uint8_t>(bytes[i + 1]);
    return static_cast<char32_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  };
  std::string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xd800 && u <= 0xdbff) {
      if (i + 2 >= bytes.size())
        throw vemocommon::ValueError("UTF-16 data ends inside a surrogate pair");
      const char32_t low = unit(i + 2);
      if (low < 0xdc00 || low > 0xdfff)
        throw vemocommon::ValueError("UTF-16 data holds a lone surrogate");
      u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
      i += 2;
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      throw vemocommon::ValueError("UTF-16 data holds a lone surrogate");
    }
    vemocommon::utf8::append(out, u);
  }
  return out;
}

}  // namespace

std::string utf16le_encode(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto cp = vemocommon::utf8::decode(utf8, i);
    if (!cp) throw vemocommon::ValueError("Text is not valid UTF-8");
    auto put = [&](char32_t u) {
      out.push_back(static_cast<char>(u & 0xff));
      out.push_back(static_cast<char>((u >> 8) & 0xff));
    };
    if (*cp >= 0x10000) {
      const char32_t v = *cp - 0x10000;
      put(0xd800 + (v >> 10));
      put(0xdc00 + (v & 0x3ff));
    } else {
      put(*cp);
    }
  }
  return out;
}

std::string utf16le_decode(std::string_view bytes) { return utf16_decode_order(bytes, false); }

std::string utf16_decode_bom(std::string_view bytes) {
  if (bytes.size() >= 2) {
    const auto a = static_cast<uint8_t>(bytes[0]), b = static_cast<uint8_t>(bytes[1]);
    if (a == 0xff && b == 0xfe) return utf16_decode_order(bytes.substr(2), false);
    if (a == 0xfe && b == 0xff) return utf16_decode_order(bytes.substr(2), true);
  }
  return utf16_decode_order(bytes, false);
}

}  // namespace vemosystem
