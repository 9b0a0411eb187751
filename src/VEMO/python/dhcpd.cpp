// The dhcpd.conf model and file for Python (`_vemo.vemo_dhcpd`, under VEMO.Util.File). Items are
// held by shared pointers, so an item that Python keeps outlives the tree it came from; its
// parent is held weakly and reads as None once the tree is gone.
#include <pybind11/stl.h>

#include "VEMO/Util/File/dhcpd_conf_file.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
using namespace VEMO::Util::File;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

using BlockPtr = std::shared_ptr<DHCPDConf_Block>;

Value dhcpd_arg(const py::object& o) { return o.is_none() ? Value() : from_python(o); }

std::optional<std::string> dhcpd_inherit(const py::object& o) {
  if (o.is_none()) return std::nullopt;
  return o.cast<std::string>();
}

void init_dhcpd(py::module_& m) {
  py::class_<DHCPDConf_Component, std::shared_ptr<DHCPDConf_Component>>(
      m, "DHCPDConf_Component", "A piece of a dhcpd.conf: its lines and the block it is in.")
      .def(py::init([](int64_t startLine, const BlockPtr& parent) {
             return std::make_shared<DHCPDConf_Component>(startLine, parent);
           }),
           py::arg("startLine"), py::arg("parentBlock"))
      .def_readwrite("startLine", &DHCPDConf_Component::startLine,
                     "The line the component starts on.")
      .def_readwrite("endLine", &DHCPDConf_Component::endLine, "The line the component ends on.")
      .def_property(
          "parentBlock", [](const DHCPDConf_Component& c) { return c.getParentBlock(); },
          [](DHCPDConf_Component& c, const BlockPtr& parent) { c.parentBlock = parent; },
          "The block the component is in.")
      .def("getShifting", &DHCPDConf_Component::getShifting,
           "The indentation of the component by its depth.")
      .def("asText", &DHCPDConf_Component::asText, "The component as dhcpd.conf text.")
      .def("__str__", &DHCPDConf_Component::str)
      .def("__repr__", &DHCPDConf_Component::str);

  py::class_<DHCPDConf_Parameter, DHCPDConf_Component, std::shared_ptr<DHCPDConf_Parameter>>(
      m, "DHCPDConf_Parameter",
      "A parameter statement (key and value), e.g. 'next-server 10.0.0.1;'.")
      .def(py::init([](int64_t startLine, const BlockPtr& parent, std::string key,
                       const py::object& value) {
             return std::make_shared<DHCPDConf_Parameter>(startLine, parent, std::move(key),
                                                          dhcpd_arg(value));
           }),
           py::arg("startLine"), py::arg("parentBlock"), py::arg("key"), py::arg("value"))
      .def_readwrite("key", &DHCPDConf_Parameter::key, "The parameter's name.")
      .def_property(
          "value", [](const DHCPDConf_Parameter& p) { return to_python(p.value); },
          [](DHCPDConf_Parameter& p, const py::object& v) { p.value = dhcpd_arg(v); },
          "The parameter's value.")
      .def(
          "asHash", [](const DHCPDConf_Parameter& p) { return to_python(Value(p.asHash())); },
          "The parameter as {key: value}.");

  py::class_<DHCPDConf_Option, DHCPDConf_Component, std::shared_ptr<DHCPDConf_Option>>(
      m, "DHCPDConf_Option", "An option statement, e.g. 'option routers 10.0.0.1;'.")
      .def(py::init([](int64_t startLine, const BlockPtr& parent, std::string key,
                       const py::object& value) {
             std::vector<std::string> values;
             if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value))
               values = value.cast<std::vector<std::string>>();
             else
               values.push_back(py::str(value).cast<std::string>());
             return std::make_shared<DHCPDConf_Option>(startLine, parent, std::move(key),
                                                       std::move(values));
           }),
           py::arg("startLine"), py::arg("parentBlock"), py::arg("key"), py::arg("value"))
      .def_readwrite("key", &DHCPDConf_Option::key, "The option's name.")
      .def_readwrite("value", &DHCPDConf_Option::value, "The option's values.")
      .def(
          "asHash", [](const DHCPDConf_Option& o) { return to_python(Value(o.asHash())); },
          "The option as {key: values}.");

  py::class_<DHCPDConf_Comment, DHCPDConf_Component, std::shared_ptr<DHCPDConf_Comment>>(
      m, "DHCPDConf_Comment", "A comment line.")
      .def(py::init([](int64_t startLine, const BlockPtr& parent, std::string text) {
             return std::make_shared<DHCPDConf_Comment>(startLine, parent, std::move(text));
           }),
           py::arg("startLine"), py::arg("parentBlock"), py::arg("text"))
      .def_readwrite("text", &DHCPDConf_Comment::text, "The comment's text.");

  py::class_<DHCPDConf_EmptyLine, DHCPDConf_Component, std::shared_ptr<DHCPDConf_EmptyLine>>(
      m, "DHCPDConf_EmptyLine", "An empty line.")
      .def(py::init([](int64_t startLine, const BlockPtr& parent) {
             return std::make_shared<DHCPDConf_EmptyLine>(startLine, parent);
           }),
           py::arg("startLine"), py::arg("parentBlock"));

  py::class_<DHCPDConf_Block, DHCPDConf_Component, BlockPtr>(
      m, "DHCPDConf_Block",
      "A block ('host x { ... }', 'subnet ... { ... }', 'group { ... }') and its components.")
      .def(py::init([](int64_t startLine, const BlockPtr& parent, std::string type,
                       const py::object& settings) {
             return std::make_shared<DHCPDConf_Block>(
                 startLine, parent, std::move(type),
                 settings.is_none() ? std::vector<std::string>{}
                                    : settings.cast<std::vector<std::string>>());
           }),
           py::arg("startLine"), py::arg("parentBlock"), py::arg("type"),
           py::arg("settings") = py::none())
      .def_readwrite("type", &DHCPDConf_Block::type, "The block's type, e.g. 'host'.")
      .def_readwrite("settings", &DHCPDConf_Block::settings,
                     "The words after the type, e.g. the host's name.")
      // Lists and maps come back as copies; change them through the block's operations.
      .def_property_readonly(
          "components", [](const DHCPDConf_Block& b) { return b.getComponents(); },
          "The components of the block, in order.")
      .def_property_readonly(
          "lineRefs", [](const DHCPDConf_Block& b) { return b.lineRefs; },
          "The components by the line they start on.")
      .def("getComponents", &DHCPDConf_Block::getComponents,
           "The components of the block, in order.")
      .def("addComponent", &DHCPDConf_Block::addComponent, py::arg("component"),
           "Adds a component at the end of the block.")
      .def(
          "removeComponent",
          [](DHCPDConf_Block& b, const std::shared_ptr<DHCPDConf_Component>& c) {
            b.removeComponent(c.get());
          },
          py::arg("component"), "Removes a component from the block.")
      .def("removeComponents", &DHCPDConf_Block::removeComponents,
           "Removes every component from the block.")
      .def(
          "getOptions_hash",
          [](const DHCPDConf_Block& b, const py::object& inherit) {
            return to_python(Value(b.getOptions_hash(dhcpd_inherit(inherit))));
          },
          py::arg("inherit") = py::none(),
          "The options of the block (and its parents with inherit) as a dict.")
      .def(
          "getOptions",
          [](const DHCPDConf_Block& b, const py::object& inherit) {
            return b.getOptions(dhcpd_inherit(inherit));
          },
          py::arg("inherit") = py::none(),
          "The option components of the block (and its parents with inherit).")
      .def(
          "getParameters_hash",
          [](const DHCPDConf_Block& b, const py::object& inherit) {
            return to_python(Value(b.getParameters_hash(dhcpd_inherit(inherit))));
          },
          py::arg("inherit") = py::none(),
          "The parameters of the block (and its parents with inherit) as a dict.")
      .def(
          "getParameters",
          [](const DHCPDConf_Block& b, const py::object& inherit) {
            return b.getParameters(dhcpd_inherit(inherit));
          },
          py::arg("inherit") = py::none(),
          "The parameter components of the block (and its parents with inherit).")
      .def("getBlocks", &DHCPDConf_Block::getBlocks, py::arg("type"), py::arg("recursive") = false,
           "The blocks of that type in the block (and below it when recursive).");

  py::class_<DHCPDConf_GlobalBlock, DHCPDConf_Block, std::shared_ptr<DHCPDConf_GlobalBlock>>(
      m, "DHCPDConf_GlobalBlock", "The whole file as a block.")
      .def(py::init([] { return std::make_shared<DHCPDConf_GlobalBlock>(); }));

  const auto release = py::call_guard<py::gil_scoped_release>();
  py::class_<DHCPDConfFile, TextFile>(
      m, "DHCPDConfFile",
      "A dhcpd.conf read into blocks, with host entries to add, change and remove.")
      .def(py::init([](const py::object& name, int64_t timeout) {
             return new DHCPDConfFile(dhcpd_arg(name), timeout);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000)
      .def("getGlobalBlock", &DHCPDConfFile::getGlobalBlock, "The file's global block.")
      .def(
          "parse",
          [](DHCPDConfFile& f, const py::object& lines) {
            const auto given = lines.is_none() ? std::vector<std::string>{}
                                               : lines.cast<std::vector<std::string>>();
            py::gil_scoped_release unlocked;
            f.parse(given);
          },
          py::arg("lines") = py::none(),
          "Reads the file (or the lines given); a parse error names the line.")
      .def("generate", &DHCPDConfFile::generate, release, "Writes the file back.")
      .def(
          "addHost",
          [](DHCPDConfFile& f, const py::object& hostname, const py::object& hardwareAddress,
             const py::object& ipAddress, const py::object& fixedAddress,
             const py::object& parameters) {
            f.addHost(dhcpd_arg(hostname), dhcpd_arg(hardwareAddress), dhcpd_arg(ipAddress),
                      dhcpd_arg(fixedAddress), dhcpd_arg(parameters));
          },
          py::arg("hostname"), py::arg("hardwareAddress"), py::arg("ipAddress"),
          py::arg("fixedAddress"), py::arg("parameters") = py::none(),
          "Adds a host block with its hardware and fixed address (and parameters).")
      .def(
          "getHost",
          [](DHCPDConfFile& f, const py::object& hostname) {
            return to_python(f.getHost(dhcpd_arg(hostname)));
          },
          py::arg("hostname"), "The parameters of a host as a dict, or None.")
      .def(
          "deleteHost",
          [](DHCPDConfFile& f, const py::object& hostname) { f.deleteHost(dhcpd_arg(hostname)); },
          py::arg("hostname"), "Removes a host block.")
      .def(
          "modifyHost",
          [](DHCPDConfFile& f, const py::object& hostname, const py::object& parameters) {
            f.modifyHost(dhcpd_arg(hostname), dhcpd_arg(parameters));
          },
          py::arg("hostname"), py::arg("parameters"), "Changes the parameters of a host.");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_dhcpd, 64, &init_dhcpd);

}  // namespace VEMO::python
