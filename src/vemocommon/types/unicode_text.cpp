// Unicode white space and code points as the service side's text functions see them.
#include "vemocommon/types/unicode_text.hpp"

#include <cstdint>
#include <cstring>

#include "vemocommon/types/utf8.hpp"

namespace vemocommon::types {

// The service side's notion of white space (str.isspace / str.strip without arguments).
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x1c:
    case 0x1d:
    case 0x1e:
    case 0x1f:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

bool is_ascii_text(std::string_view text) {
  // Eight bytes at a time: identifiers are short, but a hostile text may be megabytes long.
  const char* p = text.data();
  const std::size_t n = text.size();
  uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    seen |= word;
  }
  for (; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (auto cp = utf8::decode(text, i)) {
      out.push_back(*cp);
    } else {
      // Bytes that are no UTF-8 cannot be digits or blanks; keep them as an impossible code
      // point so that the grammar refuses them.
      out.push_back(0xFFFFFFFF);
      ++i;
    }
  }
  return out;
}

namespace {
bool is_ascii_space(char c) { return is_unicode_space(static_cast<unsigned char>(c)); }
}  // namespace

std::string unicode_strip(std::string_view text) { return unicode_strip_sides(text, true, true); }

std::string unicode_strip_sides(std::string_view text, bool left, bool right) {
  if (is_ascii_text(text)) {
    std::size_t b = 0, e = text.size();
    while (left && b < e && is_ascii_space(text[b])) ++b;
    while (right && e > b && is_ascii_space(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
  }
  auto cps = code_points(text);
  std::size_t b = 0, e = cps.size();
  while (left && b < e && is_unicode_space(cps[b])) ++b;
  while (right && e > b && is_unicode_space(cps[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) utf8::append(out, cps[i]);
  return out;
}

std::vector<std::string_view> split_unicode_lines(std::string_view text, bool keep_ends) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t end_len = 0;
    if (c == '\r') {
      end_len = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      end_len = 1;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      end_len = 2;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      end_len = 3;
    }
    if (end_len) {
      lines.push_back(text.substr(begin, i - begin + (keep_ends ? end_len : 0)));
      i += end_len;
      begin = i;
    } else {
      ++i;
    }
  }
  if (begin < text.size()) lines.push_back(text.substr(begin));
  return lines;
}

void unicode_strip_in_place(std::string& text) {
  if (!is_ascii_text(text)) {
    text = unicode_strip(text);
    return;
  }
  std::size_t e = text.size();
  while (e > 0 && is_ascii_space(text[e - 1])) --e;
  text.resize(e);
  std::size_t b = 0;
  while (b < e && is_ascii_space(text[b])) ++b;
  text.erase(0, b);
}

}  // namespace vemocommon::types
