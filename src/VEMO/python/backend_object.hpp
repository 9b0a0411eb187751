// A backend for C++ callers from whatever Python hands over: the native backend objects of
// `_vemo.vemo_backend` as they are, any other Python object through the one generic adapter
// (its public methods become the backend's methods, described from their signatures).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VEMO/Backend/Base/backend.hpp"

namespace VEMO::Backend {
struct ExtensionClass;
struct UserStore;
class AuthenticationModule;
}

namespace VEMO::python {

std::shared_ptr<VEMO::Backend::Backend> backend_from_python(pybind11::handle object);

// An extension class from the facade's {name: bound method} map (None: none); the callables are
// kept in `keep`.
std::shared_ptr<VEMO::Backend::ExtensionClass> extension_class_from_python(
    pybind11::handle methods, std::vector<pybind11::object>& keep);

// What a script gives the access-control layer that is no option value: the context
// (`accessControlContext`), the user store or its function (`user_store`) and an authentication
// module (`auth_module`), each in any case and with or without "_". Taken out of `kwargs`; the
// Python objects go to `keep`, the backends made of them to `owned`.
struct __attribute__((visibility("hidden"))) AccessControlFromPython {
  std::optional<VEMO::Backend::Backend*> context;
  std::shared_ptr<VEMO::Backend::UserStore> user_store;
  std::function<VEMO::Backend::UserStore&()> user_store_function;
  std::shared_ptr<VEMO::Backend::AuthenticationModule> auth_module;
};
AccessControlFromPython access_control_from_python(
    pybind11::dict& kwargs, std::vector<pybind11::object>& keep,
    std::vector<std::shared_ptr<VEMO::Backend::Backend>>& owned);
void init_backend_access(pybind11::module_& m);

// The method record of a Python callable, from its signature (parameters, defaults,
// annotations, *args/**kwargs, doc and the no_export/deprecated marks).
VEMO::Backend::MethodDescription describe_callable(const std::string& name, pybind11::handle fn);

// A backend class whose binding needs its Python arguments as they are: built from the
// `wrapped` argument of its Python constructor and the options; what it refers to is kept in
// `keep` (Python objects) and `owned` (backends) as long as it lives. Hidden like pybind11 itself.
struct __attribute__((visibility("hidden"))) PythonBackendKindArgs {
  pybind11::handle wrapped;
  bool overwrite;
  const VEMO::Backend::BackendArgs& args;
  std::vector<pybind11::object>& keep;
  std::vector<std::shared_ptr<VEMO::Backend::Backend>>& owned;
};
using PythonBackendKindMaker =
    std::function<std::shared_ptr<VEMO::Backend::Backend>(const PythonBackendKindArgs& kind)>;
void register_python_backend_kind(const std::string& kind, PythonBackendKindMaker maker);

// Backend classes whose bindings live in files of their own: the native object's constructor
// builds the kind by its maker, with the backend it wraps (null when none was given).
using BackendMaker = std::function<std::shared_ptr<VEMO::Backend::Backend>(
    const VEMO::Backend::BackendArgs& args, VEMO::Backend::Backend* wrapped)>;
void register_backend_kind(const std::string& kind, BackendMaker maker);

}  // namespace VEMO::python
