// Offline driver integration for Python (`_vemo.windows_driver`), under the facade
// vemosystem/windows_driver.py. The service and depot are the native clients beneath the
// facade's ServiceClient; copies, downloads and reged run with the GIL released.
#include <pybind11/stl.h>

#include "vemocommon/client/service_client.hpp"
#include "vemocommon/python/module.hpp"
#include "vemosystem/python/arguments.hpp"
#include "vemosystem/windows_driver.hpp"

namespace vemosystem::python {

namespace py = pybind11;
using vemocommon::client::ServiceClient;

namespace {

// The native client of a facade ServiceClient (or the native one itself).
std::shared_ptr<ServiceClient> driver_client_of(py::handle client) {
  if (client.is_none()) return nullptr;
  py::object native = py::getattr(client, "_native", py::reinterpret_borrow<py::object>(client));
  return native.cast<std::shared_ptr<ServiceClient>>();
}

void init_windows_driver(py::module_& m) {
  m.def(
      "integrate_windows_drivers",
      [](py::handle service, py::handle source, py::handle destination,
         const std::string& product_id, const std::string& client_id, py::handle architecture,
         std::optional<std::string> os_version, py::handle depot,
         std::optional<std::vector<std::string>> classes, py::handle windows_base_path) {
        const auto service_client = driver_client_of(service);
        if (!service_client) throw vemocommon::TypeError("A ServiceClient is required");
        const auto depot_client = driver_client_of(depot);
        const auto src = path_text(source), dest = path_text(destination);
        const auto arch = architecture_from_string(enum_text(architecture));
        const auto base = optional_path_text(windows_base_path);
        py::gil_scoped_release unlocked;
        integrate_windows_drivers(*service_client, src, dest, product_id, client_id, arch,
                                  os_version, depot_client.get(), classes, base);
      },
      py::kw_only(), py::arg("service"), py::arg("source"), py::arg("destination"),
      py::arg("product_id"), py::arg("client_id"), py::arg("architecture"),
      py::arg("os_version") = py::none(), py::arg("depot") = py::none(),
      py::arg("add_driver_classes_to_driver_store") = py::none(),
      py::arg("windows_base_path") = py::none());
  m.def(
      "add_drivers_to_driver_store",
      [](py::iterable inf_files, py::handle windows_base_path, py::handle architecture,
         std::optional<std::vector<std::string>> driver_classes) {
        std::vector<std::string> infs;
        for (auto f : inf_files) infs.push_back(path_text(f));
        const auto base = path_text(windows_base_path);
        const auto arch = architecture_from_string(enum_text(architecture));
        py::gil_scoped_release unlocked;
        add_drivers_to_driver_store(infs, base, arch, driver_classes);
      },
      py::arg("inf_files"), py::arg("windows_base_path"), py::arg("architecture"),
      py::arg("driver_classes") = py::none());
}

}  // namespace

VEMO_PYTHON_SUBMODULE(windows_driver, 30, &init_windows_driver);

}  // namespace vemosystem::python
