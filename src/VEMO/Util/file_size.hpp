// Byte counts as short readable texts ("2KiB"), for progress messages and plugin output.
#pragma once

#include <cstdint>
#include <string>

namespace VEMO::Util {

// Base 10 gives B/kB/MB/GB/TB, any other base B/KiB/MiB/GiB/TiB. The row is chosen by the
// unrounded size, so 999999 in base 10 is "1000kB"; the number is rounded half to even.
std::string formatFileSize(int64_t sizeInBytes, int base = 2);

}  // namespace VEMO::Util
