// Built as C++23 (src/vemocommon/CMakeLists.txt): GCC 12 offers resize_and_overwrite to such units
// only. The string's layout is the same in every mode, so C++20 callers share it.
#include "vemocommon/utils/uninitialized_string.hpp"

namespace vemocommon::utils {

void resize_uninitialized(std::string& s, std::size_t n) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  s.resize_and_overwrite(n, [](char*, std::size_t size) { return size; });
#else
  s.resize(n);  // a library without it: filled, but correct
#endif
}

}  // namespace vemocommon::utils
