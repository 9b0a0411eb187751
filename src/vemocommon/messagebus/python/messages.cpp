// The messagebus messages for Python: the type table, validation by the C++ records (a
// message is built here and handed back as its full field map in declaration order) and the
// wire form. The facade vemocommon/messagebus/__init__.py makes a Python class per type on top.
#include <pybind11/stl.h>

#include <string>
#include <tuple>
#include <vector>

#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace vemocommon::python {

namespace {

namespace mb = vemocommon::messagebus;

Map map_of(py::handle fields) {
  Value v = from_python(fields);
  if (!v.is_map()) throw TypeError("Message fields must be a dictionary");
  return v.as_map();
}

// Built (and so validated) as the named class; "Message" is the plain message.
mb::MessagePtr build(const std::string& class_name, Map fields) {
  if (class_name == "Message") return std::make_unique<mb::Message>(std::move(fields));
  for (const auto& [type, entry] : mb::message_type_to_class())
    if (entry.class_name == class_name) return entry.make(fields);
  throw ValueError("Unknown message class '" + class_name + "'");
}

py::object fields_of(const mb::Message& message) { return to_python(Value(message.to_dict(true))); }

void init_messages(py::module_& m) {
  m.def("timestamp", &mb::timestamp, py::arg("add_seconds") = 0.0);
  m.attr("DEFAULT_MESSAGE_VALIDITY_PERIOD") = mb::DEFAULT_MESSAGE_VALIDITY_PERIOD;
  m.attr("CONNECTION_USER_CHANNEL") = mb::CONNECTION_USER_CHANNEL;
  m.attr("CONNECTION_SESSION_CHANNEL") = mb::CONNECTION_SESSION_CHANNEL;
  // (type name, class name) of every message type in declaration order.
  m.def("message_types", [] {
    std::vector<std::tuple<std::string, std::string>> out;
    for (std::size_t i = 0; i < mb::MESSAGE_TYPE_COUNT; ++i) {
      const std::string type = mb::to_text(static_cast<mb::MessageType>(i));
      out.emplace_back(type, mb::message_type_to_class().at(type).class_name);
    }
    return out;
  });
  m.def("class_of_type", [](const std::string& type) -> py::object {
    const auto& table = mb::message_type_to_class();
    auto it = table.find(type);
    return it == table.end() ? py::object(py::none()) : py::object(py::str(it->second.class_name));
  });
  m.def("build", [](const std::string& class_name, py::handle fields) {
    return fields_of(*build(class_name, map_of(fields)));
  });
  m.def(
      "to_msgpack",
      [](py::handle fields, bool none_values) {
        return py::bytes(mb::Message::from_dict(map_of(fields))->to_msgpack(none_values));
      },
      py::arg("fields"), py::arg("none_values") = false);
  m.def(
      "to_dict",
      [](py::handle fields, bool none_values) {
        return to_python(Value(mb::Message::from_dict(map_of(fields))->to_dict(none_values)));
      },
      py::arg("fields"), py::arg("none_values") = false);
  m.def("from_msgpack", [](const py::bytes& data) {
    return fields_of(*mb::Message::from_msgpack(std::string(data)));
  });
  m.def("from_dict",
        [](py::handle fields) { return fields_of(*mb::Message::from_dict(map_of(fields))); });
}

}  // namespace

VEMO_PYTHON_SUBMODULE(messagebus, 2, &init_messages);

}  // namespace vemocommon::python
