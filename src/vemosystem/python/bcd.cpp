// Boot configuration stores for Python (`_vemo.bcd`), under the facade vemosystem/bcd.py. Node
// and value handles are hivex's offsets, as python3-hivex hands them out; `hive` offers the
// read calls of that library that a caller needs to reach them.
#include <pybind11/stl.h>

#include <sstream>

#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"
#include "vemosystem/bcd.hpp"
#include "vemosystem/python/arguments.hpp"
#include "vemosystem/version.hpp"

namespace vemosystem::python {

namespace py = pybind11;
using vemocommon::python::to_python;

namespace {

py::dict bcd_table(const std::map<int, std::string>& table) {
  py::dict out;
  for (const auto& [k, v] : table) out[py::int_(k)] = v;
  return out;
}

py::object bcd_text_or_none(const char* text) {
  return text ? py::object(py::str(text)) : py::object(py::none());
}

// A device type or disk id as the C++ core takes it: a number or a text.
template <typename Variant>
std::optional<Variant> bcd_number_or_text(py::handle value) {
  if (value.is_none()) return std::nullopt;
  if (py::isinstance<py::str>(value)) return Variant(value.cast<std::string>());
  if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value))
    throw vemocommon::TypeError("Expected an integer or a text, got " +
                                py::repr(value).cast<std::string>());
  return Variant(value.cast<int64_t>());
}

void init_bcd(py::module_& m) {
  m.attr("__version__") = VERSION;
  py::dict objects;
  for (const auto& o : BCD_OBJECTS)
    objects[py::str(o.guid)] =
        py::dict(py::arg("symbolic_name") = o.symbolic_name,
                 py::arg("friendly_name") = bcd_text_or_none(o.friendly_name));
  m.attr("BCD_OBJECTS") = objects;
  py::dict elements;
  for (const auto& e : OSLOADER_ELEMENTS)
    elements[py::int_(e.id)] = py::dict(py::arg("symbolic_name") = e.symbolic_name,
                                        py::arg("friendly_name") = e.friendly_name);
  m.attr("OSLOADER_ELEMENTS") = elements;
  m.attr("OBJECT_TYPES") = bcd_table(OBJECT_TYPES);
  m.attr("IMAGE_TYPES") = bcd_table(IMAGE_TYPES);
  m.attr("APPLICATION_TYPES") = bcd_table(APPLICATION_TYPES);
  m.attr("INHERIT_TYPES") = bcd_table(INHERIT_TYPES);
  m.attr("DEVICE_TYPES") = bcd_table(DEVICE_TYPES);
  m.attr("BCD_TEMPLATE") = BCD_TEMPLATE;

  // The read calls of the hive library, by python3-hivex's names.
  py::class_<Hive>(m, "Hive",
                   "Read access to a registry hive file, by the names of the hive library's calls.")
      .def("root", &Hive::root, "The handle of the hive's root key.")
      .def("node_name", &Hive::node_name, "The name of a key.")
      .def("node_children", &Hive::children, "The handles of a key's sub-keys.")
      .def("node_get_child", &Hive::child, "The handle of the sub-key of that name, or None.")
      .def("node_values", &Hive::values, "The handles of a key's values.")
      .def("value_key", &Hive::value_name, "The name of a value.")
      .def(
          "value_type",
          [](const Hive& h, Hive::ValueHandle v) {
            return py::make_tuple(h.value_type(v), h.value_data(v).size());
          },
          "The registry type of a value and its size in bytes.")
      .def(
          "value_value",
          [](const Hive& h, Hive::ValueHandle v) {
            return py::make_tuple(h.value_type(v), py::bytes(h.value_data(v)));
          },
          "The registry type of a value and its raw bytes.");

  py::class_<BCD>(
      m, "BCD", "A Windows boot configuration store (BCD hive): boot entries, devices and values.")
      .def(py::init([](py::handle filename, bool create_from_template) {
             return std::make_unique<BCD>(path_text(filename), create_from_template);
           }),
           py::arg("filename"), py::arg("create_from_template") = false)
      .def_property_readonly("filename", &BCD::filename, "The path of the store file.")
      .def_property_readonly("hive", &BCD::hive, py::return_value_policy::reference_internal,
                             "The store's hive.")
      .def("write_template", &BCD::write_template,
           "Writes the store afresh from the built-in template.")
      .def("get_node_by_path", &BCD::get_node_by_path, py::arg("path") = py::none(),
           "The handle of the key at a path of names (the root for None).")
      .def(
          "tree_text",
          [](const BCD& b, const std::optional<std::string>& path) {
            std::ostringstream out;
            b.print_tree(path, out);
            return out.str();
          },
          py::arg("path") = py::none(), "The store's key tree (below path) as text.")
      .def(
          "get_value", [](const BCD& b, Hive::ValueHandle v) { return to_python(b.get_value(v)); },
          "The value of a value handle, decoded by its type.")
      .def("format_value", &BCD::format_value, py::arg("value"), py::arg("with_key") = true,
           "A value as text (with its key name unless with_key is False).")
      .def_static(
          "decode_object_type",
          [](uint32_t t) { return to_python(vemocommon::Value(BCD::decode_object_type(t))); },
          "The parts of a BCD object type number (type, image, application, inherit).",
          py::arg("object_type"))
      .def_static(
          "get_device_info_offset",
          [](py::handle data) { return BCD::get_device_info_offset(bytes_of(data)); },
          "The offset of the device information in a device element's data.", py::arg("data"))
      .def_static(
          "decode_device_data",
          [](py::handle data) {
            return to_python(vemocommon::Value(BCD::decode_device_data(bytes_of(data))));
          },
          "The device a device element's data describes.", py::arg("data"))
      .def("get_application_object_node_ids", &BCD::get_application_object_node_ids,
           py::arg("entry_filter") = py::none(),
           "The ids of the boot application objects (only those matching the filter).")
      .def("get_default_boot_entry_guid", &BCD::get_default_boot_entry_guid,
           "The GUID of the default boot entry.")
      .def(
          "boot_entries_text",
          [](const BCD& b) {
            std::ostringstream out;
            b.print_boot_entries(out);
            return out.str();
          },
          "The boot entries as text.")
      .def(
          "get_boot_entries",
          [](const BCD& b) { return to_python(vemocommon::Value(b.get_boot_entries())); },
          "The boot entries as dictionaries.")
      .def(
          "get_boot_entry_by_id",
          [](const BCD& b, const std::string& identifier) {
            return to_python(vemocommon::Value(b.get_boot_entry_by_id(identifier)));
          },
          "The boot entry of that GUID or well-known name.")
      .def(
          "update_boot_entry",
          [](BCD& b, std::optional<std::string> entry, std::optional<std::string> path,
             std::optional<std::string> description, std::optional<std::string> locale,
             std::optional<std::string> system_root, std::optional<bool> testsigning,
             std::optional<bool> bootlog) {
            b.update_boot_entry({std::move(entry), std::move(path), std::move(description),
                                 std::move(locale), std::move(system_root), testsigning, bootlog});
          },
          py::arg("entry") = py::none(), py::arg("path") = py::none(),
          py::arg("description") = py::none(), py::arg("locale") = py::none(),
          py::arg("system_root") = py::none(), py::arg("testsigning") = py::none(),
          py::arg("bootlog") = py::none(),
          "Changes the given fields of a boot entry (the default one when entry is None).")
      .def("delete_boot_entry", &BCD::delete_boot_entry, py::arg("entry") = py::none(),
           "Deletes a boot entry (the default one when entry is None).")
      .def(
          "update_device_info",
          [](BCD& b, py::handle device_type, py::handle disk_id,
             std::optional<uint64_t> partition_offset, std::optional<std::string> partition_id,
             std::optional<std::string> ramdisk_path, std::optional<std::string> options_id,
             std::optional<std::vector<std::string>> entries) {
            DeviceChanges c;
            c.device_type = bcd_number_or_text<BcdDeviceType>(device_type);
            c.disk_id = bcd_number_or_text<BcdDiskId>(disk_id);
            c.partition_offset = partition_offset;
            c.partition_id = std::move(partition_id);
            c.ramdisk_path = std::move(ramdisk_path);
            c.options_id = std::move(options_id);
            c.entries = std::move(entries);
            b.update_device_info(c);
          },
          py::arg("device_type") = py::none(), py::arg("disk_id") = py::none(),
          py::arg("partition_offset") = py::none(), py::arg("partition_id") = py::none(),
          py::arg("ramdisk_path") = py::none(), py::arg("options_id") = py::none(),
          py::arg("entries") = py::none(),
          "Points the device elements of the entries at a disk and partition (or a RAM disk).");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(bcd, 30, &init_bcd);

}  // namespace vemosystem::python
