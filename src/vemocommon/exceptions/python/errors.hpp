// The error tree's translation for bindings that hand an error to Python as an object (a
// listener's failure callback) instead of raising it.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <string>

namespace vemocommon::python {

// The Python exception object a C++ error becomes when it crosses into Python. Needs the GIL.
pybind11::object error_object(const std::exception_ptr& error);

// A completion for C++ work a Python caller waits on: calls done(None) or done(error) with the
// GIL, from whatever thread the work ends on (nothing once the interpreter is gone). An error
// that `done` itself raises goes no further: it is logged under `logger_name` as
// "Error in <what>: <text>".
std::function<void(std::exception_ptr)> python_completion(pybind11::object done,
                                                          const char* logger_name,
                                                          std::string what);

}  // namespace vemocommon::python
