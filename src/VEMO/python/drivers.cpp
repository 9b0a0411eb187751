// The driver description files, the Windows driver integration and the WIM facts for Python
// (`_vemo.vemo_drivers`, under VEMO.Util.File, VEMO.Util.WindowsDrivers and VEMO.Util.WIM).
// Records come back as Python dicts that own their data; file and tool work releases the GIL.
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "VEMO/Util/File/inf_file.hpp"
#include "VEMO/Util/File/pciids_file.hpp"
#include "VEMO/Util/File/txtsetup_oem_file.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/Repository/repository.hpp"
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

// The source repository of a driver tree: none for the local file system, else a Repository.
WD::SourceRepository* drivers_repository(const py::object& given) {
  if (given.is_none()) return nullptr;
  if (!py::isinstance<VEMO::Util::Repository::Repository>(given))
    throw vemocommon::TypeError("Not a repository: " + py::str(given).cast<std::string>());
  return given.cast<WD::SourceRepository*>();
}

void init_drivers(py::module_& m) {
  py::class_<InfFile, ConfigFile>(
      m, "InfFile", "A Windows INF driver file read for its devices and source disks.")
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
          py::arg("lines") = py::none(), "Reads the file (or the lines given).")
      .def(
          "getDevices",
          [](InfFile& f) {
            std::vector<InfDevice> devices;
            {
              py::gil_scoped_release release;
              devices = f.getDevices();
            }
            return drivers_list(devices, infDeviceValue);
          },
          "The devices of the file: type, vendor, device, architecture.")
      .def(
          "getSourceDisksNames", [](InfFile& f) { return f.getSourceDisksNames(); },
          "The source disk names of the file.")
      .def(
          "isDeviceKnown",
          [](InfFile& f, const py::object& vendor, const py::object& device,
             const py::object& type) {
            return f.isDeviceKnown(drivers_arg(vendor), drivers_arg(device), drivers_opt(type));
          },
          py::arg("vendorId"), py::arg("deviceId"), py::arg("deviceType") = py::none(),
          "Whether the file installs a device of that vendor and device id.");

  py::class_<PciidsFile, ConfigFile> pciids(
      m, "PciidsFile", "A pci.ids (or usb.ids) file: vendor, device and sub-device names by id.");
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
          py::arg("lines") = py::none(), "Reads the file (or the lines given).")
      .def(
          "getVendor",
          [](PciidsFile& f, const py::object& v) {
            return drivers_optional_text(f.getVendor(drivers_arg(v)));
          },
          py::arg("vendorId"), "The name of a vendor id, or None.")
      .def(
          "getDevice",
          [](PciidsFile& f, const py::object& v, const py::object& d) {
            return drivers_optional_text(f.getDevice(drivers_arg(v), drivers_arg(d)));
          },
          py::arg("vendorId"), py::arg("deviceId"), "The name of a device id of a vendor, or None.")
      .def(
          "getSubDevice",
          [](PciidsFile& f, const py::object& v, const py::object& d, const py::object& sv,
             const py::object& sd) {
            return drivers_optional_text(
                f.getSubDevice(drivers_arg(v), drivers_arg(d), drivers_arg(sv), drivers_arg(sd)));
          },
          py::arg("vendorId"), py::arg("deviceId"), py::arg("subVendorId"), py::arg("subDeviceId"),
          "The name of a sub-device of a device, or None.");
  m.attr("UsbidsFile") = pciids;

  py::class_<TxtSetupOemFile, ConfigFile>(
      m, "TxtSetupOemFile",
      "A txtsetup.oem file of text-mode drivers: devices, files and component options.")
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
          py::arg("lines") = py::none(), "Reads the file (or the lines given).")
      .def(
          "getDevices",
          [](TxtSetupOemFile& f) { return drivers_list(f.getDevices(), txtSetupDeviceValue); },
          "The devices of the file: vendor, device, component and names.")
      .def(
          "isDeviceKnown",
          [](TxtSetupOemFile& f, const py::object& v, const py::object& d, const py::object& t) {
            return f.isDeviceKnown(drivers_arg(v), drivers_arg(d), drivers_opt(t));
          },
          py::arg("vendorId"), py::arg("deviceId"), py::arg("deviceType") = py::none(),
          "Whether the file has a driver for a device of that vendor and device id.")
      .def(
          "getDevice",
          [](TxtSetupOemFile& f, const py::object& v, const py::object& d, const py::object& t,
             const py::object& arch) {
            return to_python(txtSetupDeviceValue(
                f.getDevice(drivers_arg(v), drivers_arg(d), drivers_opt(t), drivers_arg(arch))));
          },
          py::arg("vendorId"), py::arg("deviceId"), py::arg("deviceType") = py::none(),
          py::arg("architecture") = "x86", "The record of the device of that vendor and device id.")
      .def(
          "getFilesForDevice",
          [](TxtSetupOemFile& f, const py::object& v, const py::object& d, const py::object& t,
             const std::vector<std::string>& types, const py::object& arch) {
            return f.getFilesForDevice(drivers_arg(v), drivers_arg(d), drivers_opt(t), types,
                                       drivers_arg(arch));
          },
          py::arg("vendorId"), py::arg("deviceId"), py::arg("deviceType") = py::none(),
          py::arg("fileTypes") = std::vector<std::string>{}, py::arg("architecture") = "x86",
          "The driver files of a device (of the file types asked).")
      .def(
          "getComponentOptionsForDevice",
          [](TxtSetupOemFile& f, const py::object& v, const py::object& d, const py::object& t,
             const py::object& arch) {
            return to_python(txtSetupComponentOptionValue(f.getComponentOptionsForDevice(
                drivers_arg(v), drivers_arg(d), drivers_opt(t), drivers_arg(arch))));
          },
          py::arg("vendorId"), py::arg("deviceId"), py::arg("deviceType") = py::none(),
          py::arg("architecture") = "x86",
          "The component options (description, tag, ...) of a device.")
      .def("applyWorkarounds", &TxtSetupOemFile::applyWorkarounds,
           "Mends the known faults of driver vendors' txtsetup.oem files.")
      .def(
          "generate",
          [](TxtSetupOemFile& f) {
            py::gil_scoped_release release;
            f.generate();
          },
          "Writes the file back.");

  m.def(
      "searchWindowsDrivers",
      [](const std::string& dir, const py::object& hardware, WD::MessageSubject* subject,
         const py::object& repository) {
        auto* source = drivers_repository(repository);
        const auto objects = WD::hardwareObjects(from_python(hardware));
        std::vector<WD::FoundDriver> found;
        {
          py::gil_scoped_release release;
          found = WD::searchWindowsDrivers(dir, objects, subject, source);
        }
        return drivers_list(found, WD::foundDriverValue);
      },
      py::arg("driverDir"), py::arg("auditHardwares"), py::arg("messageSubject") = nullptr,
      py::arg("srcRepository") = py::none(),
      "The driver directories of the handled hardware objects found in the driver tree.");
  m.def(
      "integrateWindowsDrivers",
      [](const std::vector<std::string>& sources, const std::string& dst, const py::object& found,
         bool checkDups, WD::MessageSubject* subject, const py::object& repository) {
        auto* source = drivers_repository(repository);
        std::vector<WD::FoundDriver> machine;
        if (!found.is_none()) {
          const Value given = from_python(found);
          for (const auto& v : given.as_list()) machine.push_back(drivers_found(v));
        }
        std::vector<WD::IntegratedDriver> done;
        {
          py::gil_scoped_release release;
          done = WD::integrateWindowsDrivers(sources, dst, subject, machine, checkDups, source);
        }
        return drivers_list(done, WD::integratedDriverValue);
      },
      py::arg("driverSourceDirectories"), py::arg("driverDestinationDirectory"),
      py::arg("auditHardwareOnHosts") = py::none(), py::arg("checkDups") = false,
      py::arg("messageSubject") = nullptr, py::arg("srcRepository") = py::none(),
      "Copies each source directory into the next numbered directory of the destination.");
  m.def(
      "integrateWindowsHardwareDrivers",
      [](const std::string& src, const std::string& dst, const py::object& hardware,
         WD::MessageSubject* subject, const py::object& repository) {
        auto* source = drivers_repository(repository);
        const auto objects = WD::hardwareObjects(from_python(hardware));
        std::vector<WD::IntegratedDriver> done;
        {
          py::gil_scoped_release release;
          done = WD::integrateWindowsHardwareDrivers(src, dst, objects, subject, source);
        }
        return drivers_list(done, WD::integratedDriverValue);
      },
      py::arg("driverSourceDirectory"), py::arg("driverDestinationDirectory"),
      py::arg("auditHardwares"), py::arg("messageSubject") = nullptr,
      py::arg("srcRepository") = py::none(),
      "Integrates the drivers found for the hardware objects, each machine device once.");
  m.def(
      "integrateAdditionalWindowsDrivers",
      [](const std::string& src, const std::string& dst, const py::object& names,
         const py::object& onHost, WD::MessageSubject* subject, const py::object& repository) {
        auto* source = drivers_repository(repository);
        const Value additional = drivers_arg(names);
        const auto objects = WD::hardwareObjects(drivers_arg(onHost));
        std::vector<WD::IntegratedDriver> done;
        {
          py::gil_scoped_release release;
          done =
              WD::integrateAdditionalWindowsDrivers(src, dst, additional, subject, objects, source);
        }
        return drivers_list(done, WD::integratedDriverValue);
      },
      py::arg("driverSourceDirectory"), py::arg("driverDestinationDirectory"),
      py::arg("additionalDrivers"), py::arg("auditHardwareOnHosts") = py::none(),
      py::arg("messageSubject") = nullptr, py::arg("srcRepository") = py::none(),
      "Integrates the named driver directories and those the byAudit rules choose.");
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
      py::arg("sifFile") = py::none(), py::arg("messageSubject") = nullptr,
      "Integrates text-mode drivers for the devices into the setup files.");
  m.def("getOemPnpDriversPath", &WD::getOemPnpDriversPath, py::arg("driverDirectory"),
        py::arg("target"), py::arg("separator") = ";", py::arg("prePath") = "",
        py::arg("postPath") = "",
        "The OemPnPDriversPath value for the drivers below driverDirectory.");

  m.def(
      "parseWIM",
      [](const std::string& path) {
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
      },
      py::arg("filename"), "The images of a WIM file with their names and languages.");
  m.def(
      "getImageInformation",
      [](const std::string& path) {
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
      },
      py::arg("imagePath"), "The images of a WIM file with their names and languages.");
  m.def(
      "writeImageInformation",
      [](const py::object& backendObject, const py::object& productId,
         const std::vector<std::string>& imagenames, const std::vector<std::string>& languages,
         const py::object& defaultLanguage) {
        // Any backend Python offers, through the one adapter of the backend face.
        std::shared_ptr<VEMO::Backend::Backend> backend = backend_from_python(backendObject);
        const Value id = drivers_arg(productId);
        const auto def = drivers_opt(defaultLanguage);
        py::gil_scoped_release release;
        VEMO::Util::WIM::writeImageInformation(*backend, id, imagenames, languages, def);
      },
      py::arg("backend"), py::arg("productId"), py::arg("imagenames"), py::arg("languages"),
      py::arg("defaultLanguage"),
      "Writes the image names (and languages) of a WIM to the product's properties through the "
      "backend.");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_drivers, 64, &init_drivers);

}  // namespace VEMO::python
