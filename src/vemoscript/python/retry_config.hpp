// The facade's RetryConfig as the C++ cores take it, for every binding of the script actions.
#pragma once

#include <pybind11/pybind11.h>

#include "vemoscript/retry.hpp"

namespace vemoscript::python {

// The presets test in C++; any other test is the facade's own, asked under the GIL.
RetryConfig retry_config_of(pybind11::handle config);

}  // namespace vemoscript::python
