// Unicode white space and code points as the service side's text functions see them (its
// str.isspace and str.strip without arguments), for the coercion, the configuration file and
// the hardware classes alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vemocommon::types {

bool is_unicode_space(char32_t c);
// Whether every byte is ASCII (below 0x80): such text needs no decoding, case tables or ICU.
bool is_ascii_text(std::string_view text);
// Code points of a UTF-8 text; malformed bytes become 0xFFFFFFFF each.
std::vector<char32_t> code_points(std::string_view text);
// White space removed at both ends.
std::string unicode_strip(std::string_view text);
// The same on the text itself.
void unicode_strip_in_place(std::string& text);

}  // namespace vemocommon::types
