// The DHCP server and PXE configuration daemon backends and the DHCP set-up task for Python
// (`_vemo.vemo_backend`, under VEMO.Backend.DHCPD, VEMO.Backend.VemoPXEConfd and
// VEMO.Util.Task.ConfigureBackend.DHCPD). The backends are built by the generic backend object
// under their class names; their methods are called through the method table.
#include <pybind11/stl.h>

#include "VEMO/Backend/DHCPD/dhcpd_backend.hpp"
#include "VEMO/Backend/VemoPXEConfd/pxeconfd_backend.hpp"
#include "VEMO/Util/Task/configure_dhcpd.hpp"
#include "VEMO/python/backend_object.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace B = VEMO::Backend;

void init_backend_dhcpd(py::module_& m) {
  register_backend_kind("DHCPDBackend", [](const B::BackendArgs& args, B::Backend*) {
    return std::make_shared<B::DHCPDBackend>(args);
  });
  register_backend_kind("VemoPXEConfdBackend", [](const B::BackendArgs& args, B::Backend*) {
    return std::make_shared<B::VemoPXEConfdBackend>(args);
  });
  m.def(
      "_dhcpdConf", [] { return VEMO::Util::Task::DHCPD_CONF(); },
      "The default dhcpd.conf of this machine.");
  m.def(
      "configureDHCPD",
      [](const std::string& configFile, const py::object& networkConfig,
         const std::optional<std::string>& restartCommand, const std::string& backendConfigFile,
         const std::optional<std::string>& owner, const std::optional<std::string>& group) {
        VEMO::Util::Task::ConfigureDHCPDOptions options;
        if (!networkConfig.is_none())
          options.networkConfig =
              vemocommon::types::forceDict(vemocommon::python::from_python(networkConfig));
        options.restartCommand = restartCommand;
        options.backendConfigFile = backendConfigFile;
        options.owner = owner;
        options.group = group;
        py::gil_scoped_release release;
        VEMO::Util::Task::configureDHCPD(configFile, options);
      },
      "Prepares dhcpd.conf for network boot and writes the restart command into the DHCPD "
      "backend file.",
      py::arg("configFile"), py::kw_only(), py::arg("networkConfig") = py::none(),
      py::arg("restartCommand") = py::none(),
      py::arg("backendConfigFile") = VEMO::Util::Task::DHCPD_BACKEND_CONFIG_FILE,
      py::arg("owner") = py::none(), py::arg("group") = py::none());
  m.def(
      "insertDHCPDRestartCommand",
      [](const std::string& dhcpBackendConfigFile, const std::string& restartCommand) {
        py::gil_scoped_release release;
        VEMO::Util::Task::insertDHCPDRestartCommand(dhcpBackendConfigFile, restartCommand);
      },
      "Writes the restart command as the DHCPD backend file's reloadConfigCommand.",
      py::arg("dhcpBackendConfigFile"), py::arg("restartCommand"));
}

}  // namespace VEMO::python
