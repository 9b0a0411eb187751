// Whole-text pattern checks for tests, through the system's one regular-expression wrapper
// (std::regex costs every test unit that includes it several seconds of compile time).
#pragma once

#include <string>
#include <string_view>

#include "vemocommon/types/regex.hpp"

namespace vemotest {

// True when the pattern matches the whole text ("$" is the very end of the text).
inline bool full_match(std::string_view text, const std::string& pattern) {
  return vemocommon::types::Regex("(?:" + pattern + ")$").matches(text);
}

// True when the pattern matches somewhere in the text.
inline bool contains_match(std::string_view text, const std::string& pattern) {
  return vemocommon::types::Regex(pattern).search(text).has_value();
}

}  // namespace vemotest
