// The text of the error of kind E that `f` raises, or "<no error>": lets a table of cases
// compare exact error texts in one line each.
#pragma once

#include <string>

namespace support {

template <typename E, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace support
