// How json_decode picks its reader; only the codec and its tests need this.
#pragma once

#include <cstddef>

namespace vemocommon::utils {

// Arrays and objects from this size on are read by the streaming reader (no tape and no copy of
// the strings beside the values built); it gives the same values and errors as the reader of
// smaller documents.
inline constexpr std::size_t kJsonStreamingFrom = std::size_t{1} << 20;

}  // namespace vemocommon::utils
