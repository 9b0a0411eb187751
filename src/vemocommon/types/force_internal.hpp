// Helpers shared by the force family's sources only; not part of the public interface.
#pragma once

#include <vector>

#include "vemocommon/types/force.hpp"

namespace vemocommon::types::detail {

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
