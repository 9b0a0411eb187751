// Sizing a string for a writer that fills it at once (a decompressor writing straight into its
// output), without first filling it with zeros that are overwritten anyway: on a fresh output
// of megabytes that filling was a fifth of the time of LZ4 decompression.
#pragma once

#include <cstddef>
#include <string>

namespace vemocommon::utils {

// Makes s n bytes long, keeping its first min(size, n) bytes; the bytes past its old size are
// left as the memory holds them. The caller writes every one of them before the string is read
// or handed on (on an error it clears or shrinks the string).
void resize_uninitialized(std::string& s, std::size_t n);

}  // namespace vemocommon::utils
