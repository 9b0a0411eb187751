#include "vemocommon/types/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vemocommon::utf8 {

std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t n;
  char32_t cp;
  if ((b0 & 0xe0) == 0xc0) {
    n = 1;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 2;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 3;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + n >= s.size()) return std::nullopt;
  for (std::size_t k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  static constexpr char32_t min_for_len[] = {0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  i += n + 1;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string drop_malformed(std::string_view s) {
  std::string text;
  text.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i;
    if (auto cp = decode(s, j)) {
      append(text, *cp);
      i = j;
    } else {
      ++i;
    }
  }
  return text;
}

std::string replace_malformed(std::string_view s) {
  std::string text;
  text.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (auto cp = decode(s, i)) {
      append(text, *cp);
    } else {
      text += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return text;
}

bool is_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!decode(s, i)) return false;
  }
  return true;
}

std::size_t length(std::string_view s) {
  // Counts by bytes: in eight bytes without a broken sequence, every byte that does not
  // continue a sequence starts a code point. Words holding a lead byte whose sequence may run
  // past them, or anything malformed, go through the decoder one code point at a time.
  constexpr uint64_t highs = 0x8080808080808080ULL;
  std::size_t n = 0, i = 0;
  const std::size_t size = s.size();
  while (i < size) {
    if (i + 8 <= size) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!(w & highs)) {
        n += 8;
        i += 8;
        continue;
      }
    }
    const std::size_t start = i;
    if (!decode(s, i)) i = start + 1;
    ++n;
  }
  return n;
}

}  // namespace vemocommon::utf8
