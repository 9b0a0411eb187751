// The coercions for Python (`_vemo.force`, under vemocommon.types): every member of the force
// family that takes and gives plain values, by name, through one native function.
#include <pybind11/stl.h>

#include "vemocommon/python/module.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace vemocommon::python {

namespace {

void init_force(py::module_& m) {
  m.def("names", &types::coercer_names);
  m.def("force", [](const std::string& name, py::handle value) {
    const types::ValueCoercer coerce = types::find_coercer(name);
    if (!coerce) throw py::key_error(name);
    return to_python(coerce(from_python(value)));
  });
}

}  // namespace

VEMO_PYTHON_SUBMODULE(force, 6, &init_force);

}  // namespace vemocommon::python
