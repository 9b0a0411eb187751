#include "VEMO/Backend/Base/method_table.hpp"

#include <algorithm>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
namespace types = vemocommon::types;

MethodDescription no_export(MethodDescription method) {
  method.no_export = true;
  return method;
}

MethodDescription deprecated(MethodDescription method,
                             std::optional<std::string> alternative_method) {
  method.deprecated = true;
  method.alternative_method = std::move(alternative_method);
  return method;
}

Value plain_value(const Node& node) {
  if (node.is_value()) return node.value();
  if (node.is_object()) return Value(node.object()->to_hash());
  if (node.is_list()) {
    List out;
    out.reserve(node.items().size());
    for (const Node& item : node.items()) out.push_back(plain_value(item));
    return Value(std::move(out));
  }
  Map out;
  for (const auto& [key, item] : node.entries()) out.set(key, plain_value(item));
  return Value(std::move(out));
}

Node::NodeList node_list(const Node& node) {
  if (node.is_list()) return node.items();
  if (node.is_value()) {
    const Value& v = node.value();
    if (v.is_null()) return {};
    if (v.is_list()) {
      Node::NodeList out;
      out.reserve(v.as_list().size());
      for (const Value& item : v.as_list()) out.emplace_back(item);
      return out;
    }
  }
  return {node};
}

namespace {

ObjectPtr object_of(const types::ObjectResult& result, const Value& given,
                    const std::string& class_name) {
  if (const auto* object = std::get_if<ObjectPtr>(&result)) return *object;
  throw vemocommon::ValueError(given.display() + " is not a " + class_name);
}

}  // namespace

ObjectPtr force_object(const Node& node, const std::string& class_name) {
  if (node.is_object())
    return object_of(types::forceObjectClass(node.object(), class_name), Value(), class_name);
  const Value value = plain_value(node);
  return object_of(types::forceObjectClass(value, class_name), value, class_name);
}

std::vector<ObjectPtr> force_object_list(const Node& node, const std::string& class_name) {
  std::vector<ObjectPtr> out;
  if (node.is_value() && node.value().is_text()) {
    // JSON text of a list of objects.
    for (auto& item : types::forceObjectClassList(node.value(), class_name)) {
      if (auto* object = std::get_if<ObjectPtr>(&item)) {
        out.push_back(*object);
        continue;
      }
      throw vemocommon::ValueError(node.value().display() + " is not a " + class_name);
    }
    return out;
  }
  for (const Node& item : node_list(node)) out.push_back(force_object(item, class_name));
  return out;
}

Node object_list_node(const std::vector<ObjectPtr>& objects) {
  Node::NodeList out;
  out.reserve(objects.size());
  for (const auto& o : objects) out.emplace_back(o);
  return Node::list(std::move(out));
}

namespace adapter {

std::string From<std::string>::get(const Node& n) { return types::forceUnicode(plain_value(n)); }
bool From<bool>::get(const Node& n) { return types::forceBool(plain_value(n)); }
int64_t From<int64_t>::get(const Node& n) { return types::forceInt(plain_value(n)); }
Map From<Map>::get(const Node& n) { return types::forceDict(plain_value(n)); }
List From<List>::get(const Node& n) { return types::forceList(plain_value(n)); }
std::vector<std::string> From<std::vector<std::string>>::get(const Node& n) {
  return types::forceUnicodeList(plain_value(n));
}
std::optional<std::string> From<std::optional<std::string>>::get(const Node& n) {
  if (n.is_value() && n.value().is_null()) return std::nullopt;
  return types::forceUnicode(plain_value(n));
}

}  // namespace adapter

void MethodTable::set(MethodPtr method) {
  const std::string name = method->name();
  methods_.insert_or_assign(name, std::move(method));
}

const Method* MethodTable::find(std::string_view name) const {
  const auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : it->second.get();
}

std::vector<const Method*> MethodTable::sorted() const {
  std::vector<const Method*> out;
  out.reserve(methods_.size());
  for (const auto& [name, method] : methods_) out.push_back(method.get());
  std::sort(out.begin(), out.end(),
            [](const Method* a, const Method* b) { return a->name() < b->name(); });
  return out;
}

void MethodTable::describe(std::string_view name, MethodDescription (*mark)(MethodDescription)) {
  const Method* m = find(name);
  if (!m) throw vemocommon::KeyError("'" + std::string(name) + "'");
  set(mark(m->description()), m->invoke);
}

void MethodTable::check_arity(const MethodDescription& d, std::size_t arity) {
  const std::size_t want = d.args.size() - 1 + (d.varargs ? 1 : 0) + (d.keywords ? 1 : 0);
  if (arity != want)
    throw vemocommon::RuntimeError("Method '" + d.name + "' declares " + std::to_string(want) +
                                   " parameters, its member takes " + std::to_string(arity));
}

}  // namespace VEMO::Backend
