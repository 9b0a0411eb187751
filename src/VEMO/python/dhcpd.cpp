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
      m, "DHCPDConf_Component", "A piece of dhcpd.conf with its lines and its enclosing block.")
      .def(py::init([](int64_t startLine, const BlockPtr& parent) {
             return std::make_shared<DHCPDConf_Component>(startLine, parent);
           }),
           py::arg("startLine"), py::arg("parentBlock"))
      .def_readwrite("startLine", &DHCPDConf_Component::startLine, "The first line of the piece.")
      .def_readwrite("endLine", &DHCPDConf_Component::endLine, "The last line of the piece.")
      .def_property(
          "parentBlock", [](const DHCPDConf_Component& c) { return c.getParentBlock(); },
          [](DHCPDConf_Component& c, const BlockPtr& parent) { c.parentBlock = parent; },
          "The block the piece stands in.")
      .def("getShifting", &DHCPDConf_Component::getShifting,
           "The indentation for the piece's depth.")
      .def("asText", &DHCPDConf_Component::asText, "The piece as dhcpd.conf text.")
      .def("__str__", &DHCPDConf_Component::str)
      .def("__repr__", &DHCPDConf_Component::str);

  py::class_<DHCPDConf_Parameter, DHCPDConf_Component, std::shared_ptr<DHCPDConf_Parameter>>(
      m, "DHCPDConf_Parameter", "A parameter statement: key and value.")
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
          "The parameter as a one-entry dict.");

  py::class_<DHCPDConf_Option, DHCPDConf_Component, std::shared_ptr<DHCPDConf_Option>>(
      m, "DHCPDConf_Option", "An option statement: key and values.")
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
          "The option as a one-entry dict.");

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
      m, "DHCPDConf_Block", "A block such as subnet, group or host, with its statements.")
      .def(py::init([](int64_t startLine, const BlockPtr& parent, std::string type,
                       const py::object& settings) {
             return std::make_shared<DHCPDConf_Block>(
                 startLine, parent, std::move(type),
                 settings.is_none() ? std::vector<std::string>{}
                                    : settings.cast<std::vector<std::string>>());
           }),
           py::arg("startLine"), py::arg("parentBlock"), py::arg("type"),
           py::arg("settings") = py::none())
      .def_readwrite("type", &DHCPDConf_Block::type, "The block's type, such as 'host'.")
      .def_readwrite("settings", &DHCPDConf_Block::settings,
                     "The words after the type, such as the host's name.")
      // Lists and maps come back as copies; change them through the block's operations.
      .def_property_readonly(
          "components", [](const DHCPDConf_Block& b) { return b.getComponents(); },
          "The pieces of the block, in order.")
      .def_property_readonly(
          "lineRefs", [](const DHCPDConf_Block& b) { return b.lineRefs; },
          "The pieces per line number.")
      .def("getComponents", &DHCPDConf_Block::getComponents, "The pieces of the block, in order.")
      .def("addComponent", &DHCPDConf_Block::addComponent, py::arg("component"),
           "Appends a piece to the block.")
      .def(
          "removeComponent",
          [](DHCPDConf_Block& b, const std::shared_ptr<DHCPDConf_Component>& c) {
            b.removeComponent(c.get());
          },
          py::arg("component"), "Removes a piece from the block.")
      .def("removeComponents", &DHCPDConf_Block::removeComponents, "Empties the block.")
      .def(
          "getOptions_hash",
          [](const DHCPDConf_Block& b, const py::object& inherit) {
            return to_python(Value(b.getOptions_hash(dhcpd_inherit(inherit))));
          },
          py::arg("inherit") = py::none(),
          "The options as a dict, with the enclosing blocks' when inherited.")
      .def(
          "getOptions",
          [](const DHCPDConf_Block& b, const py::object& inherit) {
            return b.getOptions(dhcpd_inherit(inherit));
          },
          py::arg("inherit") = py::none(),
          "The option statements, with the enclosing blocks' when inherited.")
      .def(
          "getParameters_hash",
          [](const DHCPDConf_Block& b, const py::object& inherit) {
            return to_python(Value(b.getParameters_hash(dhcpd_inherit(inherit))));
          },
          py::arg("inherit") = py::none(),
          "The parameters as a dict, with the enclosing blocks' when inherited.")
      .def(
          "getParameters",
          [](const DHCPDConf_Block& b, const py::object& inherit) {
            return b.getParameters(dhcpd_inherit(inherit));
          },
          py::arg("inherit") = py::none(),
          "The parameter statements, with the enclosing blocks' when inherited.")
      .def("getBlocks", &DHCPDConf_Block::getBlocks, py::arg("type"), py::arg("recursive") = false,
           "The blocks of the type below this one.");

  py::class_<DHCPDConf_GlobalBlock, DHCPDConf_Block, std::shared_ptr<DHCPDConf_GlobalBlock>>(
      m, "DHCPDConf_GlobalBlock", "The file's outermost block.")
      .def(py::init([] { return std::make_shared<DHCPDConf_GlobalBlock>(); }));

  const auto release = py::call_guard<py::gil_scoped_release>();
  py::class_<DHCPDConfFile, TextFile>(
      m, "DHCPDConfFile", "The DHCP server's dhcpd.conf, read into blocks and written back.")
      .def(py::init([](const py::object& name, int64_t timeout) {
             return new DHCPDConfFile(dhcpd_arg(name), timeout);
           }),
           py::arg("filename"), py::arg("lockFailTimeout") = 2000)
      .def("getGlobalBlock", &DHCPDConfFile::getGlobalBlock,
           "The outermost block of the file read.")
      .def(
          "parse",
          [](DHCPDConfFile& f, const py::object& lines) {
            const auto given = lines.is_none() ? std::vector<std::string>{}
                                               : lines.cast<std::vector<std::string>>();
            py::gil_scoped_release unlocked;
            f.parse(given);
          },
          py::arg("lines") = py::none(), "Reads the file (or the lines given) into blocks.")
      .def("generate", &DHCPDConfFile::generate, release, "Writes the blocks back as the file.")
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
          "Adds a host declaration, replacing one of the same name.")
      .def(
          "getHost",
          [](DHCPDConfFile& f, const py::object& hostname) {
            return to_python(f.getHost(dhcpd_arg(hostname)));
          },
          py::arg("hostname"), "The parameters of the host's declaration, None without one.")
      .def(
          "deleteHost",
          [](DHCPDConfFile& f, const py::object& hostname) { f.deleteHost(dhcpd_arg(hostname)); },
          py::arg("hostname"), "Removes the host's declaration.")
      .def(
          "modifyHost",
          [](DHCPDConfFile& f, const py::object& hostname, const py::object& parameters) {
            f.modifyHost(dhcpd_arg(hostname), dhcpd_arg(parameters));
          },
          py::arg("hostname"), py::arg("parameters"),
          "Replaces the statements of the host's declaration.");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_dhcpd, 64, &init_dhcpd);

}  // namespace VEMO::python
