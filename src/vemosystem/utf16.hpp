// UTF-16 as boot stores and firmware variables hold it.
#pragma once

#include <string>
#include <string_view>

namespace vemosystem {

// UTF-8 text to UTF-16LE bytes, no terminator. Malformed UTF-8: ValueError.
std::string utf16le_encode(std::string_view utf8);
// UTF-16LE bytes to UTF-8; an odd length or a lone surrogate: ValueError naming the fault.
std::string utf16le_decode(std::string_view bytes);
// Like utf16le_decode, but a leading byte-order mark decides the byte order (and is dropped).
std::string utf16_decode_bom(std::string_view bytes);

}  // namespace vemosystem
