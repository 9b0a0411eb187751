// The layout-keeping INI document under `vemoscript.file.ini` (`_vemo.script_ini`); the facade
// adds the logging, the flags and the file handling.
#include <pybind11/stl.h>

#include "vemocommon/python/module.hpp"
#include "vemoscript/file/ini.hpp"

namespace vemoscript::python {

namespace py = pybind11;

namespace {

void init_script_ini(py::module_& m) {
  using file::IniDocument;
  py::class_<IniDocument>(m, "IniDocument")
      .def(py::init([](std::string_view text) { return IniDocument::parse(text); }),
           py::arg("text"))
      .def("text", &IniDocument::text)
      .def("changed", &IniDocument::changed)
      .def("sections", &IniDocument::sections)
      .def("has_section", &IniDocument::has_section, py::arg("section"))
      .def("has_option", &IniDocument::has_option, py::arg("section"), py::arg("option"))
      .def("get_option", &IniDocument::get_option, py::arg("section"), py::arg("option"))
      .def("options", &IniDocument::options, py::arg("section"))
      .def("add_section", &IniDocument::add_section, py::arg("section"))
      .def("set_option", &IniDocument::set_option, py::arg("section"), py::arg("option"),
           py::arg("value"))
      .def("remove_section", &IniDocument::remove_section, py::arg("section"))
      .def("remove_option", &IniDocument::remove_option, py::arg("section"), py::arg("option"));
}

}  // namespace

VEMO_PYTHON_SUBMODULE_NEEDS(script_ini, 21, "errors,logging", &init_script_ini);

}  // namespace vemoscript::python
