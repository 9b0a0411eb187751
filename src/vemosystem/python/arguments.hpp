// Arguments as the library's Python face takes them: paths as texts or path objects, data as
// bytes-like objects, enumeration members by their values.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemosystem::python {

// os.fspath of the object, as text.
inline std::string path_text(pybind11::handle path) {
  return pybind11::str(pybind11::module_::import("os").attr("fspath")(path)).cast<std::string>();
}

inline std::optional<std::string> optional_path_text(pybind11::handle path) {
  if (path.is_none()) return std::nullopt;
  return path_text(path);
}

// An enumeration member by its value, or the text itself.
inline std::string enum_text(pybind11::handle value) {
  return pybind11::str(pybind11::getattr(value, "value", value)).cast<std::string>();
}

inline std::string bytes_of(pybind11::handle data) {
  if (!pybind11::isinstance<pybind11::bytes>(data) &&
      !pybind11::isinstance<pybind11::bytearray>(data) &&
      !pybind11::isinstance<pybind11::memoryview>(data))
    throw vemocommon::TypeError("Expected bytes, got " + pybind11::repr(data).cast<std::string>());
  return pybind11::bytes(pybind11::reinterpret_borrow<pybind11::object>(data)).cast<std::string>();
}

}  // namespace vemosystem::python
