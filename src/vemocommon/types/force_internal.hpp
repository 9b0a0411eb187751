// Text helpers shared by the force family's sources; not part of the public interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vemocommon::types::detail {

// White space as the service side's text functions see it.
bool is_space(char32_t c);
// Code points of a UTF-8 text; malformed bytes become 0xFFFFFFFF each.
std::vector<char32_t> code_points(std::string_view text);
// White space removed at both ends.
std::string strip(std::string_view text);

}  // namespace vemocommon::types::detail
