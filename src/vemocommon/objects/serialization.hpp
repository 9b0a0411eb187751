// Values that may hold data objects, and the module-level conversions between them and plain
// values: serialize, deserialize, from_json, to_json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vemocommon/objects/base_object.hpp"

namespace vemocommon::objects {

// A plain value, a data object, or a list or map of such nodes.
struct Node {
  using NodeList = std::vector<Node>;
  using NodeMap = std::vector<std::pair<std::string, Node>>;
  std::variant<Value, ObjectPtr, NodeList, NodeMap> v;

  Node() = default;
  Node(Value value) : v(std::move(value)) {}        // NOLINT: implicit, a value is a node
  Node(ObjectPtr object) : v(std::move(object)) {}  // NOLINT
  Node(BaseObject object) : v(std::make_shared<BaseObject>(std::move(object))) {}  // NOLINT
  static Node list(NodeList items) { return Node(std::move(items), 0); }
  static Node map(NodeMap entries) { return Node(std::move(entries), 0); }

  bool is_value() const { return v.index() == 0; }
  bool is_object() const { return v.index() == 1; }
  bool is_list() const { return v.index() == 2; }
  bool is_map() const { return v.index() == 3; }
  const Value& value() const { return std::get<Value>(v); }
  const ObjectPtr& object() const { return std::get<ObjectPtr>(v); }
  const NodeList& items() const { return std::get<NodeList>(v); }
  const NodeMap& entries() const { return std::get<NodeMap>(v); }
  // The plain value; TypeError ("Object of type X is not JSON serializable") when a data object
  // is left inside.
  Value to_value() const;

 private:
  Node(NodeList items, int) : v(std::move(items)) {}
  Node(NodeMap entries, int) : v(std::move(entries)) {}
};

// Lists item by item; a data object becomes its serialised form; with `deep` maps are searched.
Node serialize(const Node& obj, bool deep = false);
// Maps naming a registered "type" become objects (lists item by item; maps inside maps only with
// `deep`). A map that fails to build raises ValueError "Failed to create object from dict ...".
Node deserialize(const Value& obj, bool deep = false, bool prevent_object_creation = false);
// JSON text to values with objects; `object_type` replaces the "type" of a top-level map.
Node from_json(std::string_view json, const std::optional<std::string>& object_type = {},
               bool prevent_object_creation = false);
std::string to_json(const Node& obj, bool deep = false);

// Installs the object model into the coercion's data object hooks (the class registry does this
// as the program starts; calling it again is harmless).
void install_object_hooks();

}  // namespace vemocommon::objects
