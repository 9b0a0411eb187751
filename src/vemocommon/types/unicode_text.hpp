// Unicode white space and code points as the service side's text functions see them (its
// str.isspace and str.strip without arguments), for the coercion, the configuration file and
// the hardware classes alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vemocommon::types {

bool is_unicode_space(char32_t c);
// is_unicode_space for a byte below 0x80, inline for readers that look at ASCII text byte by byte.
inline bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}
// Whether every byte is ASCII (below 0x80): such text needs no decoding, case tables or ICU.
bool is_ascii_text(std::string_view text);
// Code points of a UTF-8 text; malformed bytes become 0xFFFFFFFF each.
std::vector<char32_t> code_points(std::string_view text);
// White space removed at both ends.
std::string unicode_strip(std::string_view text);
// White space removed at the start (`left`) and at the end (`right`).
std::string unicode_strip_sides(std::string_view text, bool left, bool right);
// The same on the text itself.
void unicode_strip_in_place(std::string& text);

// The lines of a UTF-8 text split at every line boundary as str.splitlines does (LF, CR LF, CR,
// VT, FF, FS, GS, RS, NEL, LS, PS), as views into it, with or without their ends; a final end
// yields no empty last line.
std::vector<std::string_view> split_unicode_lines(std::string_view text, bool keep_ends);

}  // namespace vemocommon::types
