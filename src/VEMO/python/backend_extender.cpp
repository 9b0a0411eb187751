// The extender for Python (`_vemo.vemo_backend`, under VEMO.Backend.Manager.Extender): the
// generic native object builds it over any native or Python backend; the methods of an
// extension class come as callables already bound to the extender's Python object, which the
// facade passes weakly so that the extender does not keep itself alive.
#include <pybind11/pybind11.h>

#include "VEMO/Backend/Manager/extender.hpp"
#include "VEMO/python/backend_object.hpp"
#include "vemocommon/objects/python/nodes.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace B = VEMO::Backend;
using vemocommon::python::from_node;
using vemocommon::python::to_node;

std::shared_ptr<B::ExtensionClass> extension_class_from_python(py::handle methods,
                                                               std::vector<py::object>& keep) {
  if (methods.is_none()) return nullptr;
  auto cls = std::make_shared<B::ExtensionClass>();
  cls->name = "extensionClass";
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(methods)) {
    const std::string name = py::str(key);
    py::object fn = py::reinterpret_borrow<py::object>(value);
    keep.push_back(fn);
    cls->methods.push_back(std::make_shared<const B::Method>(
        describe_callable(name, fn), [fn](B::Backend&, const B::BoundCall& call) {
          py::gil_scoped_acquire gil;
          py::tuple args(call.args().size());
          for (std::size_t i = 0; i < call.args().size(); ++i) args[i] = from_node(call.args()[i]);
          py::dict kwargs;
          for (const auto& [k, v] : call.kwargs()) kwargs[py::str(k)] = from_node(v);
          return to_node(fn(*args, **kwargs));
        }));
  }
  return cls;
}

void init_backend_extender(py::module_& m) {
  register_python_backend_kind("BackendExtender", [](const PythonBackendKindArgs& given) {
    PythonBackendKindArgs kind = given;
    // The facade passes (backend, {name: bound method} or None).
    const auto pair = py::reinterpret_borrow<py::tuple>(given.wrapped);
    if (pair.size() != 2) throw py::type_error("BackendExtender takes (backend, methods)");
    py::object wrapped = pair[0];
    auto below = backend_from_python(wrapped);
    kind.keep.push_back(wrapped);
    B::ExtenderArgs args;
    args.backend = given.args;
    args.extensionClass = extension_class_from_python(pair[1], kind.keep);
    std::shared_ptr<B::Backend> extender;
    {
      py::gil_scoped_release release;
      extender = std::make_shared<B::BackendExtender>(below.get(), args);
    }
    // The layer does not own what it wraps; the handle does.
    kind.owned.push_back(std::move(below));
    return extender;
  });
  m.def(
      "resetExtensionFileCache", [] { B::resetExtensionFileCache(); },
      "Forgets the extension directory listings and file texts read so far (for tests).");
}

}  // namespace VEMO::python
