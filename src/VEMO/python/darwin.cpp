// The macOS layer for Python (`_vemo.vemo_darwin`, under VEMO.System.Darwin): the firmware
// constants and the readers of the macOS listings. Its replacements of the POSIX operations
// reach Python through the POSIX layer's entries, which the layer fills.
#include <pybind11/stl.h>

#include "VEMO/System/Darwin/inventory.hpp"
#include "VEMO/System/Posix/uefi.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace Darwin = VEMO::System::Darwin;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

std::vector<std::string> darwin_lines(py::handle lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(from_python(line).text());
  return out;
}

Map darwin_tree(py::handle dict) {
  const Value v = from_python(dict);
  if (!v.is_map()) throw py::type_error("a tree is a dict");
  return v.as_map();
}

void init_darwin(py::module_& m) {
  const auto release = py::call_guard<py::gil_scoped_release>();
  m.attr("HIERARCHY_SEPARATOR") = std::string(Darwin::HIERARCHY_SEPARATOR);
  m.def("inUEFIMode", &Darwin::inUEFIMode, "Whether the Mac booted through UEFI (always True).");
  m.def("getUEFISecureBootEnabled", &Darwin::getUEFISecureBootEnabled,
        "Whether UEFI Secure Boot is on (a Mac reports False).");
  m.def(
      "getUEFISecureBootCertificates",
      [] {
        py::list out;
        for (const auto& cert : Darwin::getUEFISecureBootCertificates())
          out.append(py::bytes(cert.der));
        return out;
      },
      "The Secure Boot certificates (none on a Mac).");
  m.def(
      "parse_profiler_output",
      [](py::handle lines) {
        return to_python(Value(Darwin::parse_profiler_output(darwin_lines(lines))));
      },
      py::arg("lines"), "The tree of a system_profiler listing, as nested dicts.");
  m.def(
      "parse_sysctl_output",
      [](py::handle lines) {
        return to_python(Value(Darwin::parse_sysctl_output(darwin_lines(lines))));
      },
      py::arg("lines"), "The tree of a sysctl listing, as nested dicts.");
  m.def(
      "parse_ioreg_output",
      [](py::handle lines) {
        return to_python(Value(Darwin::parse_ioreg_output(darwin_lines(lines))));
      },
      py::arg("lines"), "The tree of an ioreg listing, as nested dicts.");
  m.def(
      "get_tree_value",
      [](py::handle tree, const std::string& path) {
        return to_python(Darwin::get_tree_value(darwin_tree(tree), path));
      },
      py::arg("tree"), py::arg("path"),
      "The value at a path (keys joined by the hierarchy separator) of a parsed tree.");
  // Stores into the caller's dict (its nested dicts are rebuilt with the same content).
  m.def(
      "set_tree_value",
      [](py::dict mydict, const std::vector<std::string>& keys, const std::string& last,
         py::handle value) {
        Map tree = darwin_tree(mydict);
        Darwin::set_tree_value(tree, keys, last, from_python(value));
        const py::object updated = to_python(Value(std::move(tree)));
        mydict.clear();
        mydict.attr("update")(updated);
      },
      "Sets the value at a path of keys in a parsed tree, making the missing levels.",
      py::arg("mydict"), py::arg("hier_keys"), py::arg("last_key"), py::arg("value"),
      "Sets the value at a path of keys in a parsed tree, making the missing levels.");
  (void)release;
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_darwin, 63, &init_darwin);

}  // namespace VEMO::python
