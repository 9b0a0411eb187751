// The host and network facts of the POSIX layer for Python (`_vemo.vemo_network`, under
// VEMO.System.Posix and VEMO.System).
#include <pybind11/stl.h>

#include "VEMO/System/Posix/network.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace P = VEMO::System::Posix;
using vemocommon::Value;
using vemocommon::python::to_python;

namespace {

py::object map_object(const vemocommon::Map& m) { return to_python(Value(m)); }

// The counter's thread may log through Python handlers: the join at its end runs without the GIL.
struct PyCounter {
  explicit PyCounter(const std::string& interface)
      : counter(std::make_unique<P::NetworkPerformanceCounter>(interface)) {}
  ~PyCounter() {
    py::gil_scoped_release unlocked;
    counter.reset();
  }
  std::unique_ptr<P::NetworkPerformanceCounter> counter;
};

void init_network(py::module_& m) {
  const auto release = py::call_guard<py::gil_scoped_release>();
  m.def("getHostname", &P::getHostname, release);
  m.def("getFQDN", &P::getFQDN, release);
  m.def("getLocalFqdn", &P::getLocalFqdn, release);
  m.def("getKernelParams", &P::getKernelParams, release);
  m.def("getEthernetDevices", &P::getEthernetDevices, release);
  m.def("getNetworkInterfaces", [] {
    std::vector<vemocommon::Map> configs;
    {
      py::gil_scoped_release unlocked;
      configs = P::getNetworkInterfaces();
    }
    py::list out;
    for (const auto& c : configs) out.append(map_object(c));
    return out;
  });
  m.def("getNetworkDeviceConfig", [](const std::string& device) {
    vemocommon::Map config;
    {
      py::gil_scoped_release unlocked;
      config = P::getNetworkDeviceConfig(device);
    }
    return map_object(config);
  });
  m.def("getDefaultNetworkInterfaceName", &P::getDefaultNetworkInterfaceName, release);
  m.def(
      "getNetworkConfiguration",
      [](std::optional<std::string> ipAddress) {
        vemocommon::Map config;
        {
          py::gil_scoped_release unlocked;
          config = P::getNetworkConfiguration(ipAddress);
        }
        return map_object(config);
      },
      py::arg("ipAddress") = py::none());
  m.def(
      "getDHCPResult",
      [](const std::string& device, std::optional<std::string> leasesFile) {
        vemocommon::Map lease;
        {
          py::gil_scoped_release unlocked;
          lease = P::getDHCPResult(device, leasesFile);
        }
        return map_object(lease);
      },
      py::arg("device"), py::arg("leasesFile") = py::none());
  m.def("configureInterface", &P::configureInterface, py::arg("device"), py::arg("address"),
        py::arg("netmask") = py::none(), release);
  m.def("ifconfig", &P::ifconfig, py::arg("device"), py::arg("address"),
        py::arg("netmask") = py::none(), release);
  m.def("getSystemProxySetting", &P::getSystemProxySetting);

  py::class_<PyCounter>(m, "NetworkPerformanceCounter")
      .def(py::init<const std::string&>(), py::arg("interface"))
      .def_property_readonly("interface", [](PyCounter& c) { return c.counter->interface(); })
      .def("getBytesInPerSecond", [](PyCounter& c) { return c.counter->getBytesInPerSecond(); })
      .def("getBytesOutPerSecond", [](PyCounter& c) { return c.counter->getBytesOutPerSecond(); })
      .def("stop", [](PyCounter& c) { c.counter->stop(); });
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_network, 64, &init_network);

}  // namespace VEMO::python
