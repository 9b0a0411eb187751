// The one conversion between Values and Python objects, used by every binding.
#pragma once

#include <pybind11/pybind11.h>

#include "vemocommon/types/value.hpp"

namespace vemocommon::python {

// None, bool, int (an unsigned Value beyond the signed range too), float, str, bytes, list,
// dict (in order) and datetime (naive or aware). Needs the GIL.
pybind11::object to_python(const Value& value);
// The reverse; tuples read as lists, bytearrays as bytes, a dict with text keys as a map.
// TypeError for every other type and for a dict key that is no text; an int beyond 64 bits is
// an OverflowError.
Value from_python(pybind11::handle object);

}  // namespace vemocommon::python
