// The hardware inventory and the firmware facts for Python (`_vemo.vemo_hardware`, published
// under VEMO.System and VEMO.System.Posix). The audit crosses as the objects' hashes; the Python
// layer turns them into AuditHardwareOnHost objects of the object model.
#include <pybind11/stl.h>

#include "VEMO/System/Posix/hardware_chain.hpp"
#include "VEMO/System/Posix/hardware_config.hpp"
#include "VEMO/System/Posix/hardware_inventory.hpp"
#include "VEMO/System/Posix/hardware_values.hpp"
#include "VEMO/System/Posix/uefi.hpp"
#include "VEMO/System/system.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace Sys = VEMO::System;
using Util::Message::ProgressSubject;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

Sys::HardwareAuditConfig config_of(py::handle config) {
  return Sys::hardwareAuditConfig(config.is_none() ? Value() : from_python(config));
}

std::optional<Map> values_of(py::handle values) {
  if (values.is_none()) return std::nullopt;
  const Value v = from_python(values);
  if (!v.is_map()) throw vemocommon::TypeError("The inventory values are a dict");
  return v.as_map();
}

// The firmware facts of the running platform's layer (the facade's choice, override included).
Sys::FirmwareFacts platform_firmware_facts() {
  if (Sys::platformName() == "windows") return Sys::windowsFirmwareFacts();
  return Sys::posixLayer().firmwareFacts();
}

py::list certificates(const std::vector<Sys::SecureBootCertificate>& certs) {
  py::list out;
  for (const auto& c : certs) out.append(py::cast(c));
  return out;
}

void init_hardware(py::module_& m) {
  py::class_<Sys::SecureBootCertificate>(m, "SecureBootCertificate",
                                         "A certificate of the UEFI Secure Boot databases.")
      .def_property_readonly(
          "der", [](const Sys::SecureBootCertificate& c) { return py::bytes(c.der); },
          "The certificate in DER form (bytes).")
      .def_readonly("subject", &Sys::SecureBootCertificate::subject, "The certificate's subject.")
      .def("__repr__", [](const Sys::SecureBootCertificate& c) {
        return "<SecureBootCertificate " + c.subject + ">";
      });
  m.def(
      "inUEFIMode", [] { return Sys::Linux::inUEFIMode(); },
      "Whether the machine booted through UEFI.");
  m.def(
      "getUEFISecureBootEnabled", [] { return Sys::Linux::getUEFISecureBootEnabled(); },
      "Whether UEFI Secure Boot is on.");
  m.def(
      "getUEFISecureBootCertificates",
      [] { return certificates(Sys::Linux::getUEFISecureBootCertificates()); },
      "The certificates of the Secure Boot databases.");
  m.def("_get_secure_boot_certificates_from_efivar_payload", [](const py::bytes& data) {
    return certificates(Sys::_get_secure_boot_certificates_from_efivar_payload(std::string(data)));
  });
  m.def(
      "hardwareInventory",
      [](py::handle config, ProgressSubject* progress) {
        const auto c = config_of(config);
        Map values;
        {
          py::gil_scoped_release released;
          values = Sys::Posix::hardwareInventory(c, progress);
        }
        return to_python(Value(std::move(values)));
      },
      py::arg("config"), py::arg("progressSubject") = nullptr,
      "The hardware inventory of the machine by audit class (lshw, dmidecode, lsusb).");
  m.def(
      "hardwareExtendedInventory",
      [](py::handle config, py::handle values, ProgressSubject*) {
        return to_python(
            Value(Sys::hardwareExtendedInventory(config_of(config), values_of(values))));
      },
      py::arg("config"), py::arg("values") = py::none(), py::arg("progressSubject") = nullptr,
      "The inventory completed by the audit configuration's extra sources.");
  m.def(
      "hardwarePredefinedInventory",
      [](py::handle config, py::handle values) {
        const auto c = config_of(config);
        auto v = values_of(values);
        const auto facts = platform_firmware_facts();
        Map out;
        {
          py::gil_scoped_release released;
          out = Sys::hardwarePredefinedInventory(c, std::move(v), facts);
        }
        return to_python(Value(std::move(out)));
      },
      py::arg("config"), py::arg("values") = py::none(),
      "Completes the inventory values with the firmware facts of the running platform.");
  m.def(
      "auditHardware",
      [](py::handle config, py::handle hostId, ProgressSubject* progress) {
        const Value c = config.is_none() ? Value() : from_python(config);
        const Value host = from_python(hostId);
        std::vector<vemocommon::objects::BaseObject> objects;
        {
          // Python hooks take the lock again when they are called.
          py::gil_scoped_release released;
          objects = Sys::Posix::auditHardware(c, host, progress);
        }
        py::list hashes;
        for (const auto& o : objects) hashes.append(to_python(Value(o.to_hash())));
        return hashes;
      },
      py::arg("config"), py::arg("hostId"), py::arg("progressSubject") = nullptr,
      "One hardware record per device found, for that host.");
  m.def(
      "readHardwareAuditConfig",
      [](const std::string& path) { return to_python(Sys::readHardwareAuditConfig(path).source); },
      py::arg("path") = "",
      "The hardware audit configuration read from a file (the default one for '').");
  m.def(
      "applyOperationChain",
      [](py::handle value, const std::string& chain) {
        return to_python(
            Sys::applyOperationChain(from_python(value), chain, Sys::ChainStart::Method));
      },
      py::arg("value"), py::arg("chain"),
      "A value put through an audit configuration's operation chain (e.g. '/1024').");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_hardware, 63, &init_hardware);

}  // namespace VEMO::python
