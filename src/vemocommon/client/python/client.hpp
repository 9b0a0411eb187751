// The service client as other bindings hand it to Python (the agent's own client).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace vemocommon::client {
class ServiceClient;
}

namespace vemocommon::python {

// The native client object for a client that C++ owns; `keep_alive` keeps its owner alive
// while Python holds the object (may be empty when the owner outlives the interpreter's use).
pybind11::object wrap_service_client(client::ServiceClient& client,
                                     std::shared_ptr<void> keep_alive = {});

}  // namespace vemocommon::python
