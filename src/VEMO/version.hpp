// The management library's own version, which its backends, repositories and request threads
// report as the library version.
#pragma once

namespace VEMO {

inline constexpr const char* VERSION = "4.3.10.8";

}  // namespace VEMO
