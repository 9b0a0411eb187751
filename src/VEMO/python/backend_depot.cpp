// The depot's server tasks for Python (under `_vemo.vemo_backend`): the default configs of an
// installation and the first-time initialisation. The depot layer itself is one kind of the
// generic native backend object (backend.cpp).
#include <pybind11/stl.h>

#include "VEMO/Backend/Base/backend.hpp"
#include "VEMO/Util/Task/configuration_data.hpp"
#include "VEMO/Util/Task/initialize_backend.hpp"
#include "VEMO/python/backend_object.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/python/nodes.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace Task = VEMO::Util::Task;

namespace {

// A config server handed over as a data object or its dictionary form; None: none.
vemocommon::objects::ObjectPtr depot_py_server(py::handle server) {
  if (server.is_none()) return nullptr;
  return Backend::force_object(vemocommon::python::to_node(server), "VemoConfigserver");
}

std::optional<std::string> depot_py_text(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return value.cast<std::string>();
}

// Runs a task on a backend from Python, without the GIL: the backend may be a Python object
// whose calls take it again.
template <typename F>
void depot_py_on(py::handle backend, F&& task) {
  const auto native = backend_from_python(backend);
  py::gil_scoped_release release;
  task(*native);
}

}  // namespace

void init_backend_depot(py::module_& m) {
  m.def(
      "initializeConfigs",
      [](py::handle backend, py::handle configServer, py::handle pathToSMBConf) {
        const auto server = depot_py_server(configServer);
        const auto path = depot_py_text(pathToSMBConf);
        if (backend.is_none()) {
          py::gil_scoped_release release;
          Task::initializeConfigs(nullptr, server, path);
          return;
        }
        depot_py_on(backend,
                    [&](Backend::Backend& b) { Task::initializeConfigs(&b, server, path); });
      },
      py::arg("backend") = py::none(), py::arg("configServer") = py::none(),
      py::arg("pathToSMBConf") = py::none(), "Creates every missing default config.");
  m.def(
      "create_default_configs",
      [](py::handle backend, py::handle configServer, py::handle pathToSMBConf) {
        const auto server = depot_py_server(configServer);
        const auto path = depot_py_text(pathToSMBConf);
        depot_py_on(backend,
                    [&](Backend::Backend& b) { Task::create_default_configs(b, server, path); });
      },
      py::arg("backend"), py::arg("configServer") = py::none(),
      py::arg("pathToSMBConf") = py::none(),
      "Creates the missing configs of the first default table in one call.");
  m.def(
      "readWindowsDomainFromSambaConfig",
      [](py::handle pathToConfig) {
        return Task::readWindowsDomainFromSambaConfig(depot_py_text(pathToConfig));
      },
      py::arg("pathToConfig") = py::none(),
      "The workgroup of a Samba configuration file, upper-cased, or ''.");
  m.def("readWindowsDomainFromUCR", &Task::readWindowsDomainFromUCR,
        "The Windows domain of a Univention Corporate Server from ucr, upper-cased, or ''.");
  m.def(
      "addDynamicDepotDriveSelection",
      [](py::handle backend) { depot_py_on(backend, &Task::addDynamicDepotDriveSelection); },
      py::arg("backend"), "Adds 'dynamic' to the drive letters of clientconfig.depot.drive.");
  m.def(
      "createWANconfigs", [](py::handle backend) { depot_py_on(backend, &Task::createWANconfigs); },
      py::arg("backend"), "Creates the missing event switches of the client daemon.");
  m.def(
      "createInstallByShutdownConfig",
      [](py::handle backend) { depot_py_on(backend, &Task::createInstallByShutdownConfig); },
      py::arg("backend"), "Creates the missing install-by-shutdown switch.");
  m.def(
      "createUserProfileManagementDefaults",
      [](py::handle backend) { depot_py_on(backend, &Task::createUserProfileManagementDefaults); },
      py::arg("backend"), "Creates the missing user-login event configs.");
  m.def(
      "_initializeBackends",
      [](py::handle ipAddress, py::handle backendManagerConfig, const std::string& passwdFile,
         const std::string& varLibVemo) {
        const vemocommon::Map config =
            backendManagerConfig.is_none()
                ? vemocommon::Map{}
                : vemocommon::types::forceDict(
                      vemocommon::python::from_python(backendManagerConfig));
        Task::InitializeBackendPaths paths;
        paths.passwdFile = passwdFile;
        paths.varLibVemo = varLibVemo;
        const auto ip = depot_py_text(ipAddress);
        py::gil_scoped_release release;
        Task::initializeBackends(ip, config, paths);
      },
      py::arg("ipAddress"), py::arg("backendManagerConfig"), py::arg("passwdFile"),
      py::arg("varLibVemo"),
      "The first-time initialisation with the password file and /var/lib/vemo given.");
}

}  // namespace VEMO::python
