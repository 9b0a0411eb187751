// EFI boot variables for Python (`_vemo.efi`), under the facade vemosystem/efi.py, which turns
// the records below (plain dictionaries) into its record classes and supplies the store
// directory.
#include <pybind11/stl.h>

#include "vemocommon/python/module.hpp"
#include "vemosystem/efi.hpp"

namespace vemosystem::python {

namespace py = pybind11;

namespace {

py::dict efi_entry_dict(const EFIBootEntry& e) {
  py::list paths;
  for (const auto& p : e.file_path_list)
    paths.append(py::dict(py::arg("type") = p.type, py::arg("sub_type") = p.sub_type,
                          py::arg("device_type") = p.device_type,
                          py::arg("status_flag") = p.status_flag, py::arg("loader") = p.loader,
                          py::arg("part_id") = p.part_id));
  return py::dict(py::arg("guid") = e.guid, py::arg("label") = e.label,
                  py::arg("bootnum") = e.bootnum, py::arg("attributes") = e.attributes,
                  py::arg("file_path_list") = paths,
                  py::arg("optional_data") = py::bytes(e.optional_data));
}

// An option number or a label; bool is no option number.
EFIBootOrderItem efi_order_item(py::handle item) {
  if (py::isinstance<py::str>(item)) return item.cast<std::string>();
  if (py::isinstance<py::bool_>(item) || !py::isinstance<py::int_>(item))
    throw vemocommon::TypeError("Boot order items are option numbers or labels, got " +
                                py::repr(item).cast<std::string>());
  return item.cast<int64_t>();
}

void init_efi(py::module_& m) {
  m.attr("EFIVAR_FS") = EFIVAR_FS;
  m.attr("BOOT_VAR_RE") = BOOT_VAR_RE;
  m.attr("BOOT_ORDER_VAR_RE") = BOOT_ORDER_VAR_RE;
  m.attr("BOOT_CURRENT_VAR_RE") = BOOT_CURRENT_VAR_RE;
  m.attr("BOOT_NEXT_VAR_RE") = BOOT_NEXT_VAR_RE;
  m.def("cleanup_efi_nvram", [](const std::string& store) { cleanup_efi_nvram(store); });
  m.def("get_efi_nvram_stats", [](const std::string& store) {
    const auto s = get_efi_nvram_stats(store);
    return py::dict(py::arg("block_size") = s.block_size, py::arg("blocks_total") = s.blocks_total,
                    py::arg("blocks_free") = s.blocks_free,
                    py::arg("blocks_available") = s.blocks_available);
  });
  m.def("boot_entry_from_file",
        [](const std::string& path) { return efi_entry_dict(EFIBootEntry::from_file(path)); });

  py::class_<EFIBootManager>(m, "EFIBootManager")
      .def(py::init<std::string>(), py::arg("store"))
      .def_property_readonly("guid", &EFIBootManager::guid)
      .def("get_boot_entries",
           [](const EFIBootManager& b) {
             py::list out;
             for (const auto& e : b.get_boot_entries()) out.append(efi_entry_dict(e));
             return out;
           })
      .def("get_boot_order", &EFIBootManager::get_boot_order)
      .def("set_boot_order",
           [](EFIBootManager& b, py::iterable order) {
             std::vector<EFIBootOrderItem> items;
             for (auto item : order) items.push_back(efi_order_item(item));
             b.set_boot_order(items);
           })
      .def("get_boot_current", &EFIBootManager::get_boot_current)
      .def("get_boot_next", &EFIBootManager::get_boot_next)
      .def("set_boot_next", &EFIBootManager::set_boot_next, py::arg("bootnum"))
      .def("unset_boot_next", &EFIBootManager::unset_boot_next);
}

}  // namespace

VEMO_PYTHON_SUBMODULE(efi, 30, &init_efi);

}  // namespace vemosystem::python
