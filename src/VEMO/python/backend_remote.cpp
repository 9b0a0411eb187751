// The remote backend and the host-control layers for Python (under VEMO.Backend): kinds of the
// one native backend object, so their methods are reached through the method table like any
// other backend's.
#include <pybind11/pybind11.h>

#include "VEMO/Backend/HostControl/host_control.hpp"
#include "VEMO/Backend/JSONRPC/jsonrpc_backend.hpp"
#include "VEMO/python/backend_object.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace VEMO::python {

namespace B = VEMO::Backend;

namespace {

B::Backend* layer_below(B::Backend* wrapped, const char* kind) {
  if (!wrapped) throw vemocommon::TypeError(std::string(kind) + " needs the backend it wraps");
  return wrapped;
}

// The remote backend of a Python backend object (kept alive by the pointer).
std::shared_ptr<B::JSONRPCBackend> remote_of(pybind11::handle backend) {
  auto remote = std::dynamic_pointer_cast<B::JSONRPCBackend>(backend_from_python(backend));
  if (!remote) throw vemocommon::TypeError("not a JSON-RPC backend");
  return remote;
}

}  // namespace

void init_backend_remote(pybind11::module_& m) {
  m.def(
      "_jsonrpc_hostname", [](pybind11::handle backend) { return remote_of(backend)->hostname(); },
      pybind11::arg("backend"), "The host name part of a JSON-RPC backend's service address.");
  m.def(
      "_jsonrpc_connect",
      [](pybind11::handle backend) {
        const auto remote = remote_of(backend);
        pybind11::gil_scoped_release release;
        remote->connect();
      },
      pybind11::arg("backend"),
      "Connects a JSON-RPC backend and waits for the result; the service's methods become its "
      "own.");
  register_backend_kind("JSONRPCBackend", [](const B::BackendArgs& args, B::Backend*) {
    return std::make_shared<B::JSONRPCBackend>(args);
  });
  register_backend_kind("HostControlBackend", [](const B::BackendArgs& args, B::Backend* wrapped) {
    return std::make_shared<B::HostControlBackend>(layer_below(wrapped, "HostControlBackend"),
                                                   args);
  });
  register_backend_kind("HostControlSafeBackend",
                        [](const B::BackendArgs& args, B::Backend* wrapped) {
                          return std::make_shared<B::HostControlSafeBackend>(
                              layer_below(wrapped, "HostControlSafeBackend"), args);
                        });
}

}  // namespace VEMO::python
