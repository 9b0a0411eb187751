// Full Unicode case mapping as the service side's text lower()/upper() do it, independent of
// the process locale ("ß" upper-cases to "SS", "İ" lower-cases to "i̇").
#pragma once

#include <string>
#include <string_view>

namespace vemocommon::types {

std::string unicode_lower(std::string_view utf8);
std::string unicode_upper(std::string_view utf8);
// The same on the text itself: ASCII text (most identifiers) keeps its storage.
void unicode_lower_in_place(std::string& utf8);
void unicode_upper_in_place(std::string& utf8);

}  // namespace vemocommon::types
