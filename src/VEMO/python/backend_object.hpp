// A backend for C++ callers from whatever Python hands over: the native backend objects of
// `_vemo.vemo_backend` as they are, any other Python object through the one generic adapter
// (its public methods become the backend's methods, described from their signatures).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>

#include "VEMO/Backend/Base/backend.hpp"

namespace VEMO::python {

std::shared_ptr<VEMO::Backend::Backend> backend_from_python(pybind11::handle object);

// Backend classes whose bindings live in files of their own: the native object's constructor
// builds the kind by its maker, with the backend it wraps (null when none was given).
using BackendMaker = std::function<std::shared_ptr<VEMO::Backend::Backend>(
    const VEMO::Backend::BackendArgs& args, VEMO::Backend::Backend* wrapped)>;
void register_backend_kind(const std::string& kind, BackendMaker maker);

}  // namespace VEMO::python
