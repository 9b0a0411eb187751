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
  m.def("getHostname", &P::getHostname, release, "The machine's host name (short form).");
  m.def("getFQDN", &P::getFQDN, release, "The machine's fully qualified domain name.");
  m.def("getLocalFqdn", &P::getLocalFqdn, release,
        "The fully qualified name the local resolver gives the machine.");
  m.def("getKernelParams", &P::getKernelParams, release,
        "The kernel command line as a dict of lower-case names to values.");
  m.def("getEthernetDevices", &P::getEthernetDevices, release,
        "The names of the Ethernet devices.");
  m.def(
      "getNetworkInterfaces",
      [] {
        std::vector<vemocommon::Map> configs;
        {
          py::gil_scoped_release unlocked;
          configs = P::getNetworkInterfaces();
        }
        py::list out;
        for (const auto& c : configs) out.append(map_object(c));
        return out;
      },
      "Every network interface with its addresses, netmask, broadcast and hardware address.");
  m.def(
      "getNetworkDeviceConfig",
      [](const std::string& device) {
        vemocommon::Map config;
        {
          py::gil_scoped_release unlocked;
          config = P::getNetworkDeviceConfig(device);
        }
        return map_object(config);
      },
      py::arg("device"),
      "The configuration of a network device: addresses, netmask, gateway, DHCP server, ...");
  m.def("getDefaultNetworkInterfaceName", &P::getDefaultNetworkInterfaceName, release,
        "The name of the interface of the default route.");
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
      py::arg("ipAddress") = py::none(),
      "The network configuration of the interface with that address (the default one for None).");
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
      py::arg("device"), py::arg("leasesFile") = py::none(),
      "What the DHCP client received for a device (from its lease file).");
  m.def("configureInterface", &P::configureInterface, py::arg("device"), py::arg("address"),
        py::arg("netmask") = py::none(), release, "Sets an interface's address (and netmask).");
  m.def("ifconfig", &P::ifconfig, py::arg("device"), py::arg("address"),
        py::arg("netmask") = py::none(), release,
        "Sets an interface's address (and netmask) through the ip tool.");
  m.def("getSystemProxySetting", &P::getSystemProxySetting,
        "The proxy the system is configured with, or None.");

  py::class_<PyCounter>(m, "NetworkPerformanceCounter",
                        "Counts the bytes in and out of a network interface per second.")
      .def(py::init<const std::string&>(), py::arg("interface"))
      .def_property_readonly(
          "interface", [](PyCounter& c) { return c.counter->interface(); },
          "The interface counted.")
      .def(
          "getBytesInPerSecond", [](PyCounter& c) { return c.counter->getBytesInPerSecond(); },
          "The bytes received per second, lately.")
      .def(
          "getBytesOutPerSecond", [](PyCounter& c) { return c.counter->getBytesOutPerSecond(); },
          "The bytes sent per second, lately.")
      .def(
          "stop", [](PyCounter& c) { c.counter->stop(); }, "Stops counting.");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_network, 64, &init_network);

}  // namespace VEMO::python
