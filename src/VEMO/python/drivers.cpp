// The driver description files, the Windows driver integration and the WIM facts for Python
// (`_vemo.vemo_drivers`, under VEMO.Util.File, VEMO.Util.WindowsDrivers and VEMO.Util.WIM).
// Records come back as Python dicts that own their data; file and tool work releases the GIL.
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "VEMO/Util/File/inf_file.hpp"
#include "VEMO/Util/File/pciids_file.hpp"
#include "VEMO/Util/File/txtsetup_oem_file.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/WIM/wim.hpp"
#include "VEMO/Util/WindowsDrivers/windows_drivers.hpp"
#include "VEMO/python/backend_object.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
using namespace VEMO::Util::File;
namespace WD = VEMO::Util::WindowsDrivers;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

Value drivers_arg(const py::object& o) { return o.is_none() ? Value() : from_python(o); }

std::vector<std::string> drivers_lines(const py::object& lines) {
  if (lines.is_none()) return {};
  return lines.cast<std::vector<std::string>>();
}

std::optional<std::string> drivers_opt(const py::object& o) {
  if (o.is_none()) return std::nullopt;
  return o.cast<std::string>();
}

py::object drivers_optional_text(const std::optional<std::string>& s) {
  return s ? py::object(py::str(*s)) : py::object(py::none());
}

template <typename T, typename F>
py::list drivers_list(const std::vector<T>& items, F&& value) {
  py::list out;
  for (const auto& item : items) out.append(to_python(value(item)));
  return out;
}

WD::FoundDriver drivers_found(const Value& v) {
  WD::FoundDriver d;
  const Map& m = v.as_map();
  const Value* dir = m.find("directory");
  if (dir && !dir->is_null()) d.directory = dir->text();
  d.buildin = m.get("buildin", Value(false)).truthy();
  d.textmode = m.get("textmode", Value(false)).truthy();
  d.vendorId = m.get("vendorId", Value("")).text();
  d.deviceId = m.get("deviceId", Value("")).text();
  const Value info = m.get("hardwareInfo", Value(Map{}));
  if (info.is_map()) d.hardwareInfo = info.as_map();
  return d;
}

void init_drivers(py::module_& m) {
  py::class_<InfFile, ConfigFile>(m, "InfFile")
      .def(py::init([](const py::object& name, int64_t timeout) {
             return new InfFile(drivers_arg(name), timeout);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000)
      .def(
          "parse",
          [](InfFile& f, const py::object& lines) {
            const auto given = drivers_lines(lines);
            py::gil_scoped_release release;
            f.parse(given);
          },
          py::arg("lines") = py::none())
      .def("getDevices",
           [](InfFile& f) {
             std::vector<InfDevice> devices;
             {
               py::gil_scoped_release release;
               devices = f.getDevices();
             }
             return drivers_list(devices, infDeviceValue);
           })
      .def("getSourceDisksNames", [](InfFile& f) { return f.getSourceDisksNames(); })
      .def(
          "isDeviceKnown",
          [](InfFile& f, const py::object& vendor, const py::object& device,
             const py::object& type) {
            return f.isDeviceKnown(drivers_arg(vendor), drivers_arg(device), drivers_opt(type));
          },
          py::arg("vendorId"), py::arg("deviceId"), py::arg("deviceType") = py::none());

  py::class_<PciidsFile, ConfigFile> pciids(m, "PciidsFile");
  pciids
      .def(py::init([](const py::object& name, int64_t timeout) {
             return new PciidsFile(drivers_arg(name), timeout);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000)
      .def(
          "parse",
          [](PciidsFile& f, const py::object& lines) {
            const auto given = drivers_lines(lines);
            py::gil_scoped_release release;
            f.parse(given);
          },
          py::arg("lines") = py::none())
      .def("getVendor",
           [](PciidsFile& f, const py::object& v) {
             return drivers_optional_text(f.getVendor(drivers_arg(v)));
           })
      .def("getDevice",
           [](PciidsFile& f, const py::object& v, const py::object& d) {
             return drivers_optional_text(f.getDevice(drivers_arg(v), drivers_arg(d)));
           })
      .def("getSubDevice", [](PciidsFile& f, const py::object& v, const py::object& d,
                              const py::object& sv, const py::object& sd) {
        return drivers_optional_text(
            f.getSubDevice(drivers_arg(v), drivers_arg(d), drivers_arg(sv), drivers_arg(sd)));
      });
  m.attr("UsbidsFile") = pciids;

  py::class_<TxtSetupOemFile, ConfigFile>(m, "TxtSetupOemFile")
      .def(py::init([](const py::object& name, int64_t timeout) {
             return new TxtSetupOemFile(drivers_arg(name), timeout);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000)
      .def(
          "parse",
          [](TxtSetupOemFile& f, const py::object& lines) {
            const auto given = drivers_lines(lines);
            py::gil_scoped_release release;
            f.parse(given);
          },
          py::arg("lines") = py::none())
      .def("getDevices",
           [](TxtSetupOemFile& f) { return drivers_list(f.getDevices(), txtSetupDeviceValue); })
      .def(
          "isDeviceKnown",
          [](TxtSetupOemFile& f, const py::object& v, const py::object& d, const py::object& t) {
            return f.isDeviceKnown(drivers_arg(v), drivers_arg(d), drivers_opt(t));
          },
          py::arg("vendorId"), py::arg("deviceId"), py::arg("deviceType") = py::none())
      .def(
          "getDevice",
          [](TxtSetupOemFile& f, const py::object& v, const py::object& d, const py::object& t,
             const py::object& arch) {
            return to_python(txtSetupDeviceValue(
                f.getDevice(drivers_arg(v), drivers_arg(d), drivers_opt(t), drivers_arg(arch))));
          },
          py::arg("vendorId"), py::arg("deviceId"), py::arg("deviceType") = py::none(),
          py::arg("architecture") = "x86")
      .def(
          "getFilesForDevice",
          [](TxtSetupOemFile& f, const py::object& v, const py::object& d, const py::object& t,
             const std::vector<std::string>& types, const py::object& arch) {
            return f.getFilesForDevice(drivers_arg(v), drivers_arg(d), drivers_opt(t), types,
                                       drivers_arg(arch));
          },
          py::arg("vendorId"), py::arg("deviceId"), py::arg("deviceType") = py::none(),
          py::arg("fileTypes") = std::vector<std::string>{}, py::arg("architecture") = "x86")
      .def(
          "getComponentOptionsForDevice",
          [](TxtSetupOemFile& f, const py::object& v, const py::object& d, const py::object& t,
             const py::object& arch) {
            return to_python(txtSetupComponentOptionValue(f.getComponentOptionsForDevice(
                drivers_arg(v), drivers_arg(d), drivers_opt(t), drivers_arg(arch))));
          },
          py::arg("vendorId"), py::arg("deviceId"), py::arg("deviceType") = py::none(),
          py::arg("architecture") = "x86")
      .def("applyWorkarounds", &TxtSetupOemFile::applyWorkarounds)
      .def("generate", [](TxtSetupOemFile& f) {
        py::gil_scoped_release release;
        f.generate();
      });

  m.def(
      "searchWindowsDrivers",
      [](const std::string& dir, const py::object& hardware, WD::MessageSubject* subject) {
        const auto objects = WD::hardwareObjects(from_python(hardware));
        std::vector<WD::FoundDriver> found;
        {
          py::gil_scoped_release release;
          found = WD::searchWindowsDrivers(dir, objects, subject);
        }
        return drivers_list(found, WD::foundDriverValue);
      },
      py::arg("driverDir"), py::arg("auditHardwares"), py::arg("messageSubject") = nullptr);
  m.def(
      "integrateWindowsDrivers",
      [](const std::vector<std::string>& sources, const std::string& dst, const py::object& found,
         bool checkDups, WD::MessageSubject* subject) {
        std::vector<WD::FoundDriver> machine;
        if (!found.is_none()) {
          const Value given = from_python(found);
          for (const auto& v : given.as_list()) machine.push_back(drivers_found(v));
        }
        std::vector<WD::IntegratedDriver> done;
        {
          py::gil_scoped_release release;
          done = WD::integrateWindowsDrivers(sources, dst, subject, machine, checkDups);
        }
        return drivers_list(done, WD::integratedDriverValue);
      },
      py::arg("driverSourceDirectories"), py::arg("driverDestinationDirectory"),
      py::arg("auditHardwareOnHosts") = py::none(), py::arg("checkDups") = false,
      py::arg("messageSubject") = nullptr);
  m.def(
      "integrateWindowsHardwareDrivers",
      [](const std::string& src, const std::string& dst, const py::object& hardware,
         WD::MessageSubject* subject) {
        const auto objects = WD::hardwareObjects(from_python(hardware));
        std::vector<WD::IntegratedDriver> done;
        {
          py::gil_scoped_release release;
          done = WD::integrateWindowsHardwareDrivers(src, dst, objects, subject);
        }
        return drivers_list(done, WD::integratedDriverValue);
      },
      py::arg("driverSourceDirectory"), py::arg("driverDestinationDirectory"),
      py::arg("auditHardwares"), py::arg("messageSubject") = nullptr);
  m.def(
      "integrateAdditionalWindowsDrivers",
      [](const std::string& src, const std::string& dst, const py::object& names,
         const py::object& onHost, WD::MessageSubject* subject) {
        const Value additional = drivers_arg(names);
        const auto objects = WD::hardwareObjects(drivers_arg(onHost));
        std::vector<WD::IntegratedDriver> done;
        {
          py::gil_scoped_release release;
          done = WD::integrateAdditionalWindowsDrivers(src, dst, additional, subject, objects);
        }
        return drivers_list(done, WD::integratedDriverValue);
      },
      py::arg("driverSourceDirectory"), py::arg("driverDestinationDirectory"),
      py::arg("additionalDrivers"), py::arg("auditHardwareOnHosts") = py::none(),
      py::arg("messageSubject") = nullptr);
  m.def(
      "integrateWindowsTextmodeDrivers",
      [](const std::string& dir, const std::string& dst, const py::object& devices,
         const py::object& sif, WD::MessageSubject* subject) {
        std::vector<WD::TextmodeDevice> wanted;
        const Value given = from_python(devices);
        for (const auto& v : given.as_list())
          wanted.push_back({v.as_map().at("vendorId").text(), v.as_map().at("deviceId").text()});
        const auto sifFile = drivers_opt(sif);
        py::gil_scoped_release release;
        WD::integrateWindowsTextmodeDrivers(dir, dst, wanted, sifFile, subject);
      },
      py::arg("driverDirectory"), py::arg("destination"), py::arg("devices"),
      py::arg("sifFile") = py::none(), py::arg("messageSubject") = nullptr);
  m.def("getOemPnpDriversPath", &WD::getOemPnpDriversPath, py::arg("driverDirectory"),
        py::arg("target"), py::arg("separator") = ";", py::arg("prePath") = "",
        py::arg("postPath") = "");

  m.def("parseWIM", [](const std::string& path) {
    std::vector<VEMO::Util::WIM::WimImage> images;
    {
      py::gil_scoped_release release;
      images = VEMO::Util::WIM::parseWIM(path);
    }
    py::list out;
    for (const auto& i : images) {
      py::dict d;
      d["name"] = i.name;
      d["languages"] = py::set(py::cast(i.languages));
      d["default_language"] = drivers_optional_text(i.default_language);
      out.append(d);
    }
    return out;
  });
  m.def("getImageInformation", [](const std::string& path) {
    std::vector<Map> maps;
    {
      py::gil_scoped_release release;
      maps = VEMO::Util::WIM::getImageInformation(path);
    }
    py::list out;
    for (const auto& map : maps) {
      py::dict d = to_python(Value(map));
      if (d.contains("languages")) d["languages"] = py::set(d["languages"]);
      out.append(d);
    }
    return out;
  });
  m.def("writeImageInformation",
        [](const py::object& backendObject, const py::object& productId,
           const std::vector<std::string>& imagenames, const std::vector<std::string>& languages,
           const py::object& defaultLanguage) {
          // Any backend Python offers, through the one adapter of the backend face.
          std::shared_ptr<VEMO::Backend::Backend> backend = backend_from_python(backendObject);
          const Value id = drivers_arg(productId);
          const auto def = drivers_opt(defaultLanguage);
          py::gil_scoped_release release;
          VEMO::Util::WIM::writeImageInformation(*backend, id, imagenames, languages, def);
        });
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_drivers, 64, &init_drivers);

}  // namespace VEMO::python
