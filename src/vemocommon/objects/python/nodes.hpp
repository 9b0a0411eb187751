// Data objects and values between Python and C++ as nodes: a Python data object shares its C++
// object, lists, tuples and dicts go element by element, anything else is a value.
#pragma once

#include <pybind11/pybind11.h>

#include "vemocommon/objects/serialization.hpp"

namespace vemocommon::python {

objects::Node to_node(pybind11::handle value);
pybind11::object from_node(const objects::Node& node);

}  // namespace vemocommon::python
