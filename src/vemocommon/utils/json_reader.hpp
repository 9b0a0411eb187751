// How json_decode picks its reader; only the codec and its tests need this.
#pragma once

#include <cstddef>

namespace vemocommon::utils {

// Arrays and objects from this size on are read by the streaming reader (no tape and no copy of
// the strings beside the values built); it gives the same values and errors as the reader of
// smaller documents. Below it the DOM reader reuses its thread's buffers, which is faster than
// fresh ones; above it, those buffers would be too large to keep.
inline constexpr std::size_t kJsonStreamingFrom = std::size_t{4} << 20;

}  // namespace vemocommon::utils
