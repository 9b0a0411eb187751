// How json_decode picks its reader; only the codec and its tests need this.
#pragma once

#include <cstddef>

namespace vemocommon::utils {

// Arrays and objects from this size on are read by the streaming reader (no tape and no copy of
// the strings beside the values built); it gives the same values and errors as the reader of
// smaller documents. Its walk costs more per byte than the DOM reader's, which pays off once
// the tape and string copies it spares stop fitting the caches (measured: slower at 5 MiB,
// faster from 16 MiB on).
inline constexpr std::size_t kJsonStreamingFrom = std::size_t{8} << 20;

}  // namespace vemocommon::utils
