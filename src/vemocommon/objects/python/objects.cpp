// The object model for Python (`_vemo.objects`, under vemocommon.objects). One native class
// carries a data object (shared with C++) and one set of generic methods for every data class;
// the facade builds the Python class tree from the class registry, so isinstance follows the
// registry and each class gets its getters and setters by attribute name.
#include <pybind11/stl.h>

#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/objects/hardware.hpp"
#include "vemocommon/objects/python/nodes.hpp"
#include "vemocommon/objects/serialization.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace vemocommon::python {

namespace {

namespace obj = vemocommon::objects;

// What a Python data object holds: the C++ object, shared (a clone is a new one).
struct ObjectHandle {
  obj::ObjectPtr object;
  obj::BaseObject& get() const {
    if (!object) throw py::type_error("data object is not initialised");
    return *object;
  }
};

// The facade's class for a data object of the given class (vemocommon.objects._wrap).
py::object wrap(obj::ObjectPtr object) {
  static py::object* wrapper = nullptr;
  if (!wrapper) wrapper = new py::object(py::module_::import("vemocommon.objects").attr("_wrap"));
  return (*wrapper)(ObjectHandle{std::move(object)});
}

const obj::ClassInfo& class_named(py::handle cls) {
  if (py::isinstance<py::str>(cls)) return obj::get_object_type(cls.cast<std::string>());
  // A class of the facade or an object: its registry name.
  return obj::get_object_type(py::getattr(cls, "_vemo_class").cast<std::string>());
}

py::object from_result(const types::ObjectResult& result) {
  if (const auto* o = std::get_if<obj::ObjectPtr>(&result)) return wrap(*o);
  if (const auto* v = std::get_if<Value>(&result)) return to_python(*v);
  py::list out;
  for (const auto& item : std::get<std::vector<types::ObjectOrValue>>(result)) {
    if (const auto* o = std::get_if<obj::ObjectPtr>(&item))
      out.append(wrap(*o));
    else
      out.append(to_python(std::get<Value>(item)));
  }
  return py::object(std::move(out));
}

types::ObjectOrValue object_or_value(py::handle value) {
  if (py::isinstance<ObjectHandle>(value)) return value.cast<ObjectHandle&>().object;
  return from_python(value);
}

void init_objects(py::module_& m) {
  py::class_<ObjectHandle>(m, "_Object")
      .def(py::init([](py::handle cls, const py::tuple& args, const py::dict& kwargs) {
        List positional;
        for (py::handle a : args) positional.push_back(from_python(a));
        const Value named = from_python(kwargs);
        return ObjectHandle{std::make_shared<obj::BaseObject>(
            obj::BaseObject::construct(class_named(cls), positional, named.as_map()))};
      }))
      .def(py::init([](const ObjectHandle& other) { return ObjectHandle{other.object}; }))
      .def("_get", [](const ObjectHandle& h,
                      const std::string& name) { return to_python(h.get().get(name)); })
      .def("_has", [](const ObjectHandle& h, const std::string& name) { return h.get().has(name); })
      .def("_set", [](ObjectHandle& h, const std::string& name,
                      py::handle value) { h.get().set(name, from_python(value)); })
      .def("_set_raw", [](ObjectHandle& h, const std::string& name,
                          py::handle value) { h.get().set_raw(name, from_python(value)); })
      .def("_attributes", [](const ObjectHandle& h) { return h.get().attribute_names(); })
      .def(
          "getType", [](const ObjectHandle& h) { return h.get().getType(); },
          "The name of this object's data class.")
      .def(
          "getIdent",
          [](const ObjectHandle& h, const std::string& returnType) {
            return to_python(h.get().getIdent(returnType));
          },
          py::arg("returnType") = "unicode",
          "The object's identity: text joined by ';' ('unicode'), a list, tuple or dict of the "
          "ident attributes.")
      .def(
          "getIdentAttributes", [](const ObjectHandle& h) { return h.get().getIdentAttributes(); },
          "The names of the attributes that identify an object of this class, in order.")
      .def(
          "getBackendMethodPrefix",
          [](const ObjectHandle& h) { return h.get().getBackendMethodPrefix(); },
          "The prefix of the backend methods of this class, e.g. 'productOnClient'.")
      .def(
          "getForeignIdAttributes",
          [](const ObjectHandle& h) { return h.get().getForeignIdAttributes(); },
          "The names of the attributes that refer to objects of other classes.")
      .def(
          "setDefaults", [](ObjectHandle& h) { h.get().setDefaults(); },
          "Fills every unset attribute with its class default.")
      .def(
          "emptyValues",
          [](ObjectHandle& h, py::handle keep) { h.get().emptyValues(from_python(keep)); },
          py::arg("keepAttributes") = py::none(),
          "Sets every attribute to None except those listed (and the ident attributes).")
      .def(
          "update",
          [](ObjectHandle& h, const ObjectHandle& other, bool with_none) {
            h.get().update(other.get(), with_none);
          },
          py::arg("updateObject"), py::arg("updateWithNoneValues") = true,
          "Copies the attributes of another object of the same class; None values only when asked.")
      .def(
          "setGeneratedDefault",
          [](ObjectHandle& h, py::handle flag) { h.get().setGeneratedDefault(from_python(flag)); },
          py::arg("flag") = true,
          "Marks the object as made from defaults (True) or stored (False).")
      .def(
          "isGeneratedDefault", [](const ObjectHandle& h) { return h.get().isGeneratedDefault(); },
          "Whether the object was made from defaults rather than read from storage.")
      .def(
          "clone",
          [](const ObjectHandle& h, bool ident_only) {
            return wrap(std::make_shared<obj::BaseObject>(h.get().clone(ident_only)));
          },
          py::arg("identOnly") = false,
          "A new object with the same attributes (or only the ident attributes).")
      .def(
          "to_hash", [](const ObjectHandle& h) { return to_python(Value(h.get().to_hash())); },
          "The dictionary form: every attribute by name, with 'type'.")
      .def(
          "toHash", [](const ObjectHandle& h) { return to_python(Value(h.get().to_hash())); },
          "The dictionary form: every attribute by name, with 'type'.")
      .def(
          "serialize", [](const ObjectHandle& h) { return to_python(Value(h.get().serialize())); },
          "The dictionary form for the wire, with 'type' and the ident.")
      .def(
          "to_json", [](const ObjectHandle& h) { return h.get().to_json(); },
          "The JSON text of the dictionary form.")
      .def(
          "toJson", [](const ObjectHandle& h) { return h.get().to_json(); },
          "The JSON text of the dictionary form.")
      .def("__eq__",
           [](const ObjectHandle& h, py::handle other) {
             return py::isinstance<ObjectHandle>(other) &&
                    h.get() == other.cast<ObjectHandle&>().get();
           })
      .def("__ne__",
           [](const ObjectHandle& h, py::handle other) {
             return !py::isinstance<ObjectHandle>(other) ||
                    h.get() != other.cast<ObjectHandle&>().get();
           })
      .def("__hash__", [](const ObjectHandle& h) { return h.get().hash(); })
      .def("__str__", [](const ObjectHandle& h) { return h.get().str(); })
      .def("__repr__", [](const ObjectHandle& h) { return h.get().repr(); });

  m.def(
      "class_table",
      [] {
        py::list out;
        for (const obj::ClassInfo* cls : obj::object_classes()) {
          std::vector<std::string> attrs;
          for (const auto& a : cls->attrs) attrs.push_back(a.name);
          out.append(py::make_tuple(
              cls->name, cls->base ? py::object(py::str(cls->base->name)) : py::object(py::none()),
              attrs));
        }
        return out;
      },
      "The data classes as (name, base name, attribute names), parents first.");
  m.def(
      "from_hash",
      [](py::handle cls, const py::dict& hash) {
        const Value map = from_python(hash);
        return wrap(std::make_shared<obj::BaseObject>(
            obj::BaseObject::fromHash(class_named(cls), map.as_map())));
      },
      py::arg("cls"), py::arg("hash"),
      "An object of the class (or the subclass the hash's 'type' names) from its dictionary form.");
  m.def(
      "from_json_class",
      [](py::handle cls, const std::string& json) {
        return wrap(
            std::make_shared<obj::BaseObject>(obj::BaseObject::from_json(class_named(cls), json)));
      },
      py::arg("cls"), py::arg("json"),
      "An object of the class (or the subclass the text's 'type' names) from its JSON form.");
  m.def(
      "mandatory_constructor_args",
      [](py::handle cls) { return obj::mandatory_constructor_args(class_named(cls)); },
      py::arg("cls"), "The names of the constructor arguments a class requires, in order.");
  m.def(
      "get_ident_attributes",
      [](py::handle cls) { return obj::get_ident_attributes(class_named(cls)); }, py::arg("cls"),
      "The names of the attributes that identify an object of the class.");
  m.def(
      "get_foreign_id_attributes",
      [](py::handle cls) { return obj::get_foreign_id_attributes(class_named(cls)); },
      py::arg("cls"), "The attributes of the class that refer to objects of other classes.");
  m.def(
      "get_backend_method_prefix",
      [](py::handle cls) { return obj::get_backend_method_prefix(class_named(cls)); },
      py::arg("cls"), "The prefix of the backend methods of the class.");
  m.def(
      "get_possible_class_attributes",
      [](py::handle cls) {
        py::set out;
        for (const auto& name : obj::get_possible_class_attributes(class_named(cls))) out.add(name);
        return out;
      },
      py::arg("cls"), "Every attribute name of the class and its subclasses.");
  m.def(
      "decode_ident",
      [](py::handle cls, py::dict hash) {
        Value map = from_python(hash);
        Map& entries = map.as_map_mut();
        obj::decode_ident(class_named(cls), entries);
        hash.clear();
        for (const auto& [k, v] : entries) hash[py::str(std::string(k))] = to_python(v);
        return hash;
      },
      py::arg("cls"), py::arg("hash"),
      "Replaces an 'ident' entry of the hash by the ident attributes it stands for; returns the "
      "hash.");
  m.def(
      "objects_differ",
      [](const ObjectHandle& a, const ObjectHandle& b, py::handle exclude) {
        return obj::objects_differ(a.get(), b.get(), from_python(exclude));
      },
      py::arg("obj1"), py::arg("obj2"), py::arg("exclude_attributes") = py::none(),
      "Whether two objects differ in any attribute but the excluded ones.");
  m.def(
      "serialize",
      [](py::handle value, bool deep) { return from_node(obj::serialize(to_node(value), deep)); },
      py::arg("obj"), py::arg("deep") = false,
      "Objects in the value (lists and dicts walked when deep) as their dictionary forms.");
  m.def(
      "deserialize",
      [](py::handle value, bool deep, bool prevent) {
        return from_node(obj::deserialize(from_python(value), deep, prevent));
      },
      py::arg("obj"), py::arg("deep") = false, py::arg("prevent_object_creation") = false,
      "Dictionary forms with a 'type' in the value as data objects (walked when deep).");
  m.def(
      "from_json",
      [](py::handle text, std::optional<std::string> object_type, bool prevent) {
        const std::string json = py::isinstance<py::bytes>(text)
                                     ? text.cast<std::string>()
                                     : py::str(text).cast<std::string>();
        return from_node(obj::from_json(json, object_type, prevent));
      },
      py::arg("obj"), py::arg("object_type") = py::none(),
      py::arg("prevent_object_creation") = false,
      "Data objects from JSON text (of the class given, or as each 'type' names).");
  m.def(
      "to_json", [](py::handle value, bool deep) { return obj::to_json(to_node(value), deep); },
      py::arg("obj"), py::arg("deep") = false, "The JSON text of a value holding data objects.");
  m.def(
      "set_hardware_config",
      [](py::handle cls, py::handle configuration) {
        obj::setHardwareConfig(class_named(cls), from_python(configuration));
      },
      py::arg("cls"), py::arg("configuration"),
      "Sets the attribute table of a hardware class from the hardware audit configuration.");

  // The coercions that take or give data objects.
  m.def(
      "forceObjectClass",
      [](py::handle value, py::handle wanted) {
        const std::string cls = class_named(wanted).name;
        if (py::isinstance<ObjectHandle>(value))
          return from_result(types::forceObjectClass(value.cast<ObjectHandle&>().object, cls));
        return from_result(types::forceObjectClass(from_python(value), cls));
      },
      py::arg("var"), py::arg("objectClass"),
      "The value as an object of the class: the same object when it is one.");
  m.def(
      "forceObjectClassList",
      [](py::handle values, py::handle wanted) {
        const std::string cls = class_named(wanted).name;
        std::vector<types::ObjectOrValue> items;
        if (py::isinstance<py::list>(values) || py::isinstance<py::tuple>(values))
          for (py::handle v : values) items.push_back(object_or_value(v));
        else
          items.push_back(object_or_value(values));
        py::list out;
        for (const auto& r : types::forceObjectClassList(items, cls)) out.append(from_result(r));
        return out;
      },
      py::arg("var"), py::arg("objectClass"),
      "Every element of the value as an object of the class.");
}

}  // namespace

objects::Node to_node(py::handle value) {
  if (py::isinstance<ObjectHandle>(value)) return obj::Node(value.cast<ObjectHandle&>().object);
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    obj::Node::NodeList items;
    for (py::handle item : value) items.push_back(to_node(item));
    return obj::Node::list(std::move(items));
  }
  if (py::isinstance<py::dict>(value)) {
    obj::Node::NodeMap entries;
    for (auto [k, v] : value.cast<py::dict>())
      entries.emplace_back(k.cast<std::string>(), to_node(v));
    return obj::Node::map(std::move(entries));
  }
  return obj::Node(from_python(value));
}

py::object from_node(const objects::Node& node) {
  if (node.is_value()) return to_python(node.value());
  if (node.is_object()) return wrap(node.object());
  if (node.is_list()) {
    py::list out;
    for (const auto& item : node.items()) out.append(from_node(item));
    return py::object(std::move(out));
  }
  py::dict out;
  for (const auto& [k, v] : node.entries()) out[py::str(k)] = from_node(v);
  return py::object(std::move(out));
}

VEMO_PYTHON_SUBMODULE(objects, 6, &init_objects);

}  // namespace vemocommon::python
