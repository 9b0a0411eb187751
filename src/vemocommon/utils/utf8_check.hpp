// UTF-8 validation for the codecs' hot paths: ASCII runs are skipped eight bytes at a time,
// anything else goes through the full check.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "vemocommon/types/utf8.hpp"

namespace vemocommon::utils {

inline bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ULL) return utf8::is_valid(s.substr(i));
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return utf8::is_valid(s.substr(i));
  return true;
}

}  // namespace vemocommon::utils
