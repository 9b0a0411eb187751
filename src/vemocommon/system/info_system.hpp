// The name of the running operating system, fixed at build time.
#pragma once

namespace vemocommon::system {

#if defined(_WIN32)
inline constexpr const char* SYSTEM = "windows";
#elif defined(__APPLE__)
inline constexpr const char* SYSTEM = "darwin";
#else
inline constexpr const char* SYSTEM = "linux";
#endif

}  // namespace vemocommon::system
