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

// The backend classes of other binding files, built by `_Backend(kind, ...)` under their names.
using BackendKindFactory =
    std::function<std::shared_ptr<VEMO::Backend::Backend>(const VEMO::Backend::BackendArgs& args)>;
void register_backend_kind(const std::string& kind, BackendKindFactory make);

}  // namespace VEMO::python
