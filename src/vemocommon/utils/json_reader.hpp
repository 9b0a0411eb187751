// How json_decode picks its reader; only the codec and its tests need this.
#pragma once

#include <cstddef>
#include <string_view>

#include "vemocommon/types/value.hpp"

namespace vemocommon::value_internal {
class DocumentArena;
}

namespace vemocommon::utils {

// Arrays and objects from this size on are read by the streaming reader (no tape and no copy of
// the strings beside the values built); it gives the same values and errors as the reader of
// smaller documents. Its walk costs more per byte than the DOM reader's, which pays off once
// the tape and string copies it spares stop fitting the caches (measured: slower at 5 MiB,
// faster from 16 MiB on).
inline constexpr std::size_t kJsonStreamingFrom = std::size_t{8} << 20;

// The first reader json_decode tries on such a text: a list, read a piece at a time (runs of
// small items of about kJsonRun bytes, each array or object from kJsonInPlaceFrom bytes on by
// itself). False when it leaves the text to the others (not a list, any error).
inline constexpr std::size_t kJsonRun = std::size_t{32} << 10;
inline constexpr std::size_t kJsonInPlaceFrom = std::size_t{4} << 10;
bool json_decode_list_items(std::string_view text, Value& out);
// The same with the document arena of the caller's decode.
bool json_decode_list_items(std::string_view text, Value& out,
                            value_internal::DocumentArena& arena);
// The list reader scans the text in the widest vector steps the processor has; with this on it
// takes the portable steps (which tests check too, as other processors take them).
void json_scan_portable_steps(bool on) noexcept;

}  // namespace vemocommon::utils
