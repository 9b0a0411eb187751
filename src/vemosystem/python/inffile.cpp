// INF driver files for Python (`_vemo.inffile`), under the facades vemosystem/inffile.py and
// vemosystem/infhash.py. Records cross as dictionaries one way (the facade builds its record
// classes from them) and as any object with the record's attributes the other way.
#include <pybind11/stl.h>

#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"
#include "vemosystem/inf_file.hpp"
#include "vemosystem/inf_model.hpp"
#include "vemosystem/python/arguments.hpp"

namespace vemosystem::python {

namespace py = pybind11;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

std::optional<std::string> inf_optional_text(py::handle object, const char* name) {
  py::object v = py::getattr(object, name, py::none());
  if (v.is_none()) return std::nullopt;
  return v.cast<std::string>();
}

std::optional<int64_t> inf_optional_int(py::handle object, const char* name) {
  py::object v = py::getattr(object, name, py::none());
  if (v.is_none()) return std::nullopt;
  return v.cast<int64_t>();
}

INFHardwareID hardware_id_of(py::handle h) {
  INFHardwareID id;
  id.device_type = py::getattr(h, "device_type").cast<std::string>();
  id.vendor_id = inf_optional_text(h, "vendor_id");
  id.device_id = inf_optional_text(h, "device_id");
  id.subsystem_vendor_id = inf_optional_text(h, "subsystem_vendor_id");
  id.subsystem_device_id = inf_optional_text(h, "subsystem_device_id");
  id.revision = inf_optional_text(h, "revision");
  id.base_class_code = inf_optional_text(h, "base_class_code");
  id.subclass_code = inf_optional_text(h, "subclass_code");
  id.programming_interface_code = inf_optional_text(h, "programming_interface_code");
  id.custom_id = inf_optional_text(h, "custom_id");
  id.hdaudio_function_group_type = inf_optional_text(h, "hdaudio_function_group_type");
  return id;
}

std::optional<INFHardwareID> optional_hardware_id_of(py::handle h) {
  if (h.is_none()) return std::nullopt;
  return hardware_id_of(h);
}

py::dict hardware_id_dict(const INFHardwareID& id) {
  return py::dict(
      py::arg("device_type") = id.device_type, py::arg("vendor_id") = id.vendor_id,
      py::arg("device_id") = id.device_id, py::arg("subsystem_vendor_id") = id.subsystem_vendor_id,
      py::arg("subsystem_device_id") = id.subsystem_device_id, py::arg("revision") = id.revision,
      py::arg("base_class_code") = id.base_class_code, py::arg("subclass_code") = id.subclass_code,
      py::arg("programming_interface_code") = id.programming_interface_code,
      py::arg("custom_id") = id.custom_id,
      py::arg("hdaudio_function_group_type") = id.hdaudio_function_group_type);
}

INFTargetOSVersion target_of(py::handle t) {
  INFTargetOSVersion v;
  v.architecture = architecture_from_string(enum_text(py::getattr(t, "Architecture")));
  v.OSMajorVersion = inf_optional_int(t, "OSMajorVersion");
  v.OSMinorVersion = inf_optional_int(t, "OSMinorVersion");
  v.ProductType = inf_optional_int(t, "ProductType");
  v.SuiteMask = inf_optional_int(t, "SuiteMask");
  v.BuildNumber = inf_optional_int(t, "BuildNumber");
  return v;
}

py::dict target_dict(const INFTargetOSVersion& v) {
  return py::dict(py::arg("Architecture") = architecture_value(v.architecture),
                  py::arg("OSMajorVersion") = v.OSMajorVersion,
                  py::arg("OSMinorVersion") = v.OSMinorVersion,
                  py::arg("ProductType") = v.ProductType, py::arg("SuiteMask") = v.SuiteMask,
                  py::arg("BuildNumber") = v.BuildNumber);
}

py::object section_dict(const std::shared_ptr<INFSection>& s) {
  if (!s) return py::none();
  return py::dict(py::arg("name") = s->name,
                  py::arg("type") = s->type ? py::object(py::str(inf_section_type_value(*s->type)))
                                            : py::object(py::none()),
                  py::arg("lines") = s->lines,
                  py::arg("ref_section") = section_dict(s->ref_section));
}

py::dict add_reg_dict(const INFAddRegDirective& d) {
  return py::dict(py::arg("kind") = "AddReg", py::arg("section") = section_dict(d.section),
                  py::arg("reg_root") = d.reg_root, py::arg("subkey") = d.subkey,
                  py::arg("value_entry_name") = d.value_entry_name, py::arg("flags") = d.flags,
                  py::arg("values") = d.values,
                  py::arg("security_descriptor_string") = d.security_descriptor_string);
}

py::dict directive_dict(const INFInstallDirective& d) {
  if (const auto* a = dynamic_cast<const INFAddRegDirective*>(&d)) return add_reg_dict(*a);
  if (const auto* r = dynamic_cast<const INFDelRegDirective*>(&d))
    return py::dict(py::arg("kind") = "DelReg", py::arg("section") = section_dict(d.section),
                    py::arg("reg_root") = r->reg_root, py::arg("subkey") = r->subkey,
                    py::arg("value_entry_name") = r->value_entry_name, py::arg("flags") = r->flags);
  if (const auto* b = dynamic_cast<const INFBitRegDirective*>(&d))
    return py::dict(py::arg("kind") = "BitReg", py::arg("section") = section_dict(d.section),
                    py::arg("reg_root") = b->reg_root, py::arg("subkey") = b->subkey,
                    py::arg("value_entry_name") = b->value_entry_name, py::arg("flags") = b->flags,
                    py::arg("byte_mask") = b->byte_mask,
                    py::arg("byte_to_modify") = b->byte_to_modify);
  if (const auto* s = dynamic_cast<const INFServiceInstallDirective*>(&d)) {
    py::list triggers, add_reg, del_reg, bit_reg;
    for (const auto& t : s->AddTrigger) {
      py::object failure = py::none();
      if (t.FailureActions)
        failure = py::dict(py::arg("ResetPeriod") = t.FailureActions->ResetPeriod,
                           py::arg("NonCrashFailures") = t.FailureActions->NonCrashFailures,
                           py::arg("Action") = t.FailureActions->Action);
      triggers.append(py::dict(py::arg("TriggerType") = t.TriggerType, py::arg("Action") = t.Action,
                               py::arg("SubType") = t.SubType, py::arg("DataItem") = t.DataItem,
                               py::arg("FailureActions") = failure));
    }
    for (const auto& a : s->AddReg) add_reg.append(directive_dict(*a));
    for (const auto& r : s->DelReg) del_reg.append(directive_dict(*r));
    for (const auto& b : s->BitReg) bit_reg.append(directive_dict(*b));
    return py::dict(
        py::arg("kind") = "ServiceInstall", py::arg("section") = section_dict(d.section),
        py::arg("ServiceName") = s->ServiceName, py::arg("flags") = s->flags,
        py::arg("DisplayName") = s->DisplayName, py::arg("Description") = s->Description,
        py::arg("ServiceType") = s->ServiceType, py::arg("StartType") = s->StartType,
        py::arg("ErrorControl") = s->ErrorControl, py::arg("ServiceBinary") = s->ServiceBinary,
        py::arg("StartName") = s->StartName, py::arg("LoadOrderGroup") = s->LoadOrderGroup,
        py::arg("Dependencies") = s->Dependencies, py::arg("Security") = s->Security,
        py::arg("RequiredPrivileges") = s->RequiredPrivileges,
        py::arg("ServiceSidType") = s->ServiceSidType,
        py::arg("DelayedAutoStart") = s->DelayedAutoStart, py::arg("AddTrigger") = triggers,
        py::arg("BootFlags") = s->BootFlags, py::arg("AddReg") = add_reg,
        py::arg("DelReg") = del_reg, py::arg("BitReg") = bit_reg);
  }
  return py::dict(py::arg("kind") = "Reboot", py::arg("section") = section_dict(d.section));
}

py::dict device_dict(const INFDevice& d) {
  py::list compatible, directives;
  for (const auto& c : d.compatible_ids) compatible.append(hardware_id_dict(c));
  for (const auto& i : d.install_directives) directives.append(directive_dict(*i));
  return py::dict(py::arg("description") = d.description, py::arg("manufacturer") = d.manufacturer,
                  py::arg("configuration") = d.configuration,
                  py::arg("hardware_id") = d.hardware_id
                                               ? py::object(hardware_id_dict(*d.hardware_id))
                                               : py::object(py::none()),
                  py::arg("compatible_ids") = compatible,
                  py::arg("target_os_version") = d.target_os_version
                                                     ? py::object(target_dict(*d.target_os_version))
                                                     : py::object(py::none()),
                  py::arg("install_directives") = directives);
}

void init_inffile(py::module_& m) {
  m.def("reg_dword", &reg_dword, py::arg("value"),
        "The registry text of a DWORD value ('dword:0000000a').");
  m.def(
      "reg_hex",
      [](py::handle v, bool null_terminated) { return reg_hex(from_python(v), null_terminated); },
      py::arg("value"), py::arg("null_terminated") = true,
      "The registry text of binary data ('hex:..'), null-terminated when asked.");
  m.def(
      "reg_multi_sz", [](py::handle v) { return reg_multi_sz(from_python(v)); }, py::arg("value"),
      "The registry text of a list of strings ('hex(7):..').");
  m.def(
      "reg_expand_sz", [](py::handle v) { return reg_expand_sz(from_python(v)); }, py::arg("value"),
      "The registry text of an expandable string ('hex(2):..').");
  m.def("current_timestamp", &current_timestamp,
        "Now as a Windows file time in the registry's hex form.");
  m.def("to_int",
        [](const std::string& text, std::optional<int> base) { return inf_to_int(text, base); });
  m.def("architecture_value",
        [](const std::string& text) { return architecture_value(architecture_from_string(text)); });
  m.def("architecture_inf_value", [](const std::string& text) {
    return architecture_inf_value(architecture_from_string(text));
  });
  m.def("section_type", [](const std::string& name) -> std::optional<std::string> {
    const INFSection s(name);
    if (!s.type) return std::nullopt;
    return inf_section_type_value(*s.type);
  });
  m.def("target_from_string",
        [](const std::string& text) { return target_dict(INFTargetOSVersion::from_string(text)); });
  m.def("target_to_string", [](py::handle t) { return target_of(t).to_string(); });
  m.def("target_compare_version",
        [](py::handle a, py::handle b) { return target_of(a).compare_version(target_of(b)); });
  m.def("target_matches_platform",
        [](py::handle a, py::handle b) { return target_of(a).matches_platform(target_of(b)); });
  m.def("hardware_id_from_string",
        [](const std::string& text) { return hardware_id_dict(INFHardwareID::from_string(text)); });
  m.def("hardware_id_normalised", [](py::handle h) {
    auto id = hardware_id_of(h);
    id.normalise();
    return hardware_id_dict(id);
  });
  m.def("hardware_id_to_string", [](py::handle h) { return hardware_id_of(h).to_string(); });
  m.def("hardware_id_subsystem_id", [](py::handle h) { return hardware_id_of(h).subsystem_id(); });
  m.def(
      "calc_hash", [](py::handle data) { return calc_hash(bytes_of(data)); }, py::arg("data"),
      "The driver database hash of an INF file's bytes.");

  py::class_<INFFile>(m, "INFFile")
      .def(py::init([](py::handle path, std::optional<std::string> inf_name) {
             return std::make_unique<INFFile>(path_text(path), inf_name);
           }),
           py::arg("path"), py::arg("inf_name") = py::none())
      .def_property_readonly("path", &INFFile::path)
      .def_property_readonly("inf_name", &INFFile::inf_name)
      .def("parse", &INFFile::parse)
      .def_property_readonly("version",
                             [](const INFFile& f) -> py::object {
                               if (!f.version) return py::none();
                               const auto& v = *f.version;
                               return py::dict(py::arg("Class") = v.Class,
                                               py::arg("ClassGUID") = v.ClassGUID,
                                               py::arg("Provider") = v.Provider,
                                               py::arg("date") = to_python(Value(v.DriverVer.date)),
                                               py::arg("version") = v.DriverVer.version);
                             })
      .def(
          "get_devices",
          [](INFFile& f, py::handle target, std::optional<std::string> manufacturer,
             py::handle hardware_id) {
            py::list out;
            for (const auto& d : f.get_devices(target_of(target), manufacturer,
                                               optional_hardware_id_of(hardware_id)))
              out.append(device_dict(d));
            return out;
          },
          py::arg("target_os_version"), py::arg("manufacturer") = py::none(),
          py::arg("hardware_id") = py::none())
      .def(
          "is_compatible",
          [](INFFile& f, py::handle target, py::handle hardware_id) {
            return f.is_compatible(target_of(target), optional_hardware_id_of(hardware_id));
          },
          py::arg("target_os_version"), py::arg("hardware_id") = py::none())
      .def_property_readonly("hash", &INFFile::hash)
      .def(
          "get_driver_database_dir_name",
          [](INFFile& f, py::handle arch) {
            return f.get_driver_database_dir_name(architecture_from_string(enum_text(arch)));
          },
          py::arg("arch"))
      .def("registry_text",
           [](INFFile& f, const std::string& which, py::handle target, py::handle hardware_id,
              const std::string& oem_inf_name, const std::string& root) {
             const auto t = target_of(target);
             const auto h = optional_hardware_id_of(hardware_id);
             if (which == "services") return f.get_services_reg(t, h, oem_inf_name, root);
             if (which == "driver_database")
               return f.get_driver_database_reg(t, h, oem_inf_name, root);
             if (which == "device_hardware")
               return f.get_device_hardware_reg(t, h, oem_inf_name, root);
             return f.get_device_software_reg(t, h, oem_inf_name, root);
           });
}

}  // namespace

VEMO_PYTHON_SUBMODULE(inffile, 30, &init_inffile);

}  // namespace vemosystem::python
