#include "vemocommon/objects/serialization.hpp"

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/objects/object_log.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/json.hpp"

namespace vemocommon::objects {

Value Node::to_value() const {
  switch (v.index()) {
    case 0:
      return value();
    case 1:
      throw TypeError("Object of type " + object()->getType() + " is not JSON serializable");
    case 2: {
      List out;
      out.reserve(items().size());
      for (const auto& n : items()) out.push_back(n.to_value());
      return Value(std::move(out));
    }
    default: {
      Map out;
      out.reserve(entries().size());
      for (const auto& [k, n] : entries()) out.set(k, n.to_value());
      return Value(std::move(out));
    }
  }
}

Node serialize(const Node& obj, bool deep) {
  if (obj.is_object()) return Node(Value(obj.object()->serialize()));
  if (obj.is_list()) {
    Node::NodeList out;
    for (const auto& n : obj.items()) out.push_back(serialize(n, deep));
    return Node::list(std::move(out));
  }
  if (obj.is_value() && obj.value().is_list()) {
    // A plain list holds no objects; it still comes back as a new list.
    return Node(Value(List(obj.value().as_list())));
  }
  if (!deep) return obj;
  if (obj.is_map()) {
    Node::NodeMap out;
    for (const auto& [k, n] : obj.entries()) out.emplace_back(k, serialize(n, deep));
    return Node::map(std::move(out));
  }
  return obj;
}

std::string to_json(const Node& obj, bool deep) {
  return utils::json_encode(serialize(obj, deep).to_value());
}

Node deserialize(const Value& obj, bool deep, bool prevent_object_creation) {
  if (obj.is_list()) {
    Node::NodeList out;
    out.reserve(obj.as_list().size());
    for (const auto& item : obj.as_list())
      out.push_back(deserialize(item, deep, prevent_object_creation));
    return Node::list(std::move(out));
  }
  if (!obj.is_map()) return Node(obj);
  const Map& map = obj.as_map();
  if (!prevent_object_creation) {
    const Value* type = map.find("type");
    const ClassInfo* cls = (type && type->is_text()) ? find_object_type(type->as_text()) : nullptr;
    if (cls) {
      Map work = map;
      try {
        return Node(BaseObject::fromHash(*cls, work));
      } catch (const std::exception& e) {
        const std::string text =
            "Failed to create object from dict " + Value(work).text() + ": " + error_text(e);
        detail::log_exception(text, {});
        std::throw_with_nested(ValueError(text));
      }
    }
  }
  if (!deep) return Node(obj);
  Node::NodeMap out;
  out.reserve(map.size());
  for (const auto& [k, v] : map) out.emplace_back(k, deserialize(v, deep, prevent_object_creation));
  return Node::map(std::move(out));
}

Node from_json(std::string_view json, const std::optional<std::string>& object_type,
               bool prevent_object_creation) {
  Value v = utils::json_decode(json);
  if (v.is_map() && object_type) v.as_map_mut().set("type", *object_type);
  return deserialize(v, false, prevent_object_creation);
}

BaseObject BaseObject::from_json(const ClassInfo& cls, std::string_view json) {
  Node n = objects::from_json(json, cls.name);
  if (!n.is_object()) throw TypeError("JSON text does not hold an object map");
  return *n.object();
}

namespace {
types::ObjectOrValue to_object_or_value(Node n) {
  if (n.is_object()) return n.object();
  return n.to_value();
}
}  // namespace

void install_object_hooks() {
  types::ObjectHooks hooks;
  hooks.from_json = [](const std::string& json) -> types::ObjectResult {
    Node n = objects::from_json(json);
    if (n.is_object()) return n.object();
    if (n.is_list()) {
      std::vector<types::ObjectOrValue> out;
      for (const auto& item : n.items()) out.push_back(to_object_or_value(item));
      return out;
    }
    return n.to_value();
  };
  hooks.get_object_type = [](const std::string& name) { return get_object_type(name).name; };
  hooks.is_same_or_subclass = [](const std::string& cls, const std::string& base) {
    return get_object_type(cls).is_subclass_of(get_object_type(base));
  };
  hooks.class_name_of = [](const BaseObject& o) { return o.getType(); };
  hooks.from_hash = [](const std::string& cls, const Map& hash) {
    return std::make_shared<BaseObject>(BaseObject::fromHash(get_object_type(cls), hash));
  };
  hooks.text_form = [](const BaseObject& o) { return o.str(); };
  types::set_object_hooks(std::move(hooks));
}

}  // namespace vemocommon::objects
