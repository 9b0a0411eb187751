// Plugin configuration models (the Python model classes) as runtime record schemas.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "vemocommon/types/record.hpp"

namespace vemoagent::python {

// From the description the facade makes of a model class (vemoagent.config._describe): name,
// description and fields with their types, defaults, limits and aliases. The schema keeps its
// nested schemas alive.
std::shared_ptr<const vemocommon::types::RecordSchema> schema_from_model(
    pybind11::handle description);

}  // namespace vemoagent::python
