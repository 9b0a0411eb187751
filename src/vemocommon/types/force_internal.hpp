// Text helpers shared by the force family's sources; not part of the public interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/types/force.hpp"

namespace vemocommon::types::detail {

// White space as the service side's text functions see it.
bool is_space(char32_t c);
// Code points of a UTF-8 text; malformed bytes become 0xFFFFFFFF each.
std::vector<char32_t> code_points(std::string_view text);
// White space removed at both ends.
std::string strip(std::string_view text);

// A list form of a force function: forceList, then `fn` on every item.
template <typename T, typename F>
std::vector<T> map_list(const Value& value, F fn) {
  auto items = forceList(value);
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(fn(item));
  return out;
}

}  // namespace vemocommon::types::detail
