// The error tree's translation for bindings that hand an error to Python as an object (a
// listener's failure callback) instead of raising it.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace vemocommon::python {

// The Python exception object a C++ error becomes when it crosses into Python. Needs the GIL.
pybind11::object error_object(const std::exception_ptr& error);

}  // namespace vemocommon::python
