// Unicode white space and code points as the service side's text functions see them (its
// str.isspace and str.strip without arguments), for the coercion, the configuration file and
// the hardware classes alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vemocommon::types {

bool is_unicode_space(char32_t c);
// Code points of a UTF-8 text; malformed bytes become 0xFFFFFFFF each.
std::vector<char32_t> code_points(std::string_view text);
// White space removed at both ends.
std::string unicode_strip(std::string_view text);

}  // namespace vemocommon::types
