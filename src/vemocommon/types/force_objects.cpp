// Data object coercion. The object model lives above this layer, so it is reached through the
// hooks it registers as the program starts; the hooks are set once and only read afterwards.
#include <mutex>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/force.hpp"

namespace vemocommon::types {

namespace {

std::shared_ptr<const ObjectHooks>& hooks_slot() {
  static std::shared_ptr<const ObjectHooks> slot = std::make_shared<ObjectHooks>();
  return slot;
}
std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

template <typename F>
const F& need(const F& hook, const char* name) {
  if (!hook) throw RuntimeError(std::string("object hook '") + name + "' is not installed");
  return hook;
}

std::string not_a(const std::string& shown, const std::string& wanted) {
  return shown + " is not a " + wanted;
}

}  // namespace

void set_object_hooks(ObjectHooks hooks) {
  auto fresh = std::make_shared<const ObjectHooks>(std::move(hooks));
  std::lock_guard lock(hooks_mutex());
  hooks_slot() = std::move(fresh);
}

std::shared_ptr<const ObjectHooks> object_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks_slot();
}

ObjectResult forceObjectClass(const ObjectPtr& value, const std::string& wanted) {
  const auto hp = object_hooks();
  const auto& h = *hp;
  if (!value) return forceObjectClass(Value(), wanted);
  const std::string cls = need(h.class_name_of, "class_name_of")(*value);
  if (need(h.is_same_or_subclass, "is_same_or_subclass")(cls, wanted)) return value;
  throw ValueError(not_a(need(h.text_form, "text_form")(*value), wanted));
}

ObjectResult forceObjectClass(const Value& value, const std::string& wanted) {
  const auto hp = object_hooks();
  const auto& h = *hp;
  const std::string shown = value.display();
  // A missing hook is reported as such; only what the hooks themselves raise is the value's
  // fault and goes into the refusal.
  if (value.is_text() && !value.as_text().empty() && value.as_text()[0] == '{') {
    const auto& from_json = need(h.from_json, "from_json");
    try {
      return from_json(std::string(value.as_text()));
    } catch (const std::exception& e) {
      throw ValueError(not_a(shown, wanted) + ": " + error_text(e));
    }
  }
  if (value.is_map()) {
    const Map& hash = value.as_map();
    std::string cls = wanted;
    if (const Value* type = hash.find("type")) {
      const std::string name = type->text();
      const auto& get_object_type = need(h.get_object_type, "get_object_type");
      try {
        cls = get_object_type(name);
      } catch (const std::exception&) {
        throw ValueError(not_a(shown, wanted) + ": Invalid object type: " + name);
      }
      if (!need(h.is_same_or_subclass, "is_same_or_subclass")(cls, wanted))
        throw ValueError(not_a(shown, wanted) + ": type '" + cls + "' is not a subclass of " +
                         wanted);
    }
    const auto& from_hash = need(h.from_hash, "from_hash");
    try {
      return from_hash(cls, hash);
    } catch (const std::exception& e) {
      throw ValueError(not_a(shown, wanted) + ": " + error_text(e));
    }
  }
  throw ValueError(not_a(shown, wanted));
}

std::vector<ObjectResult> forceObjectClassList(const Value& value, const std::string& wanted) {
  std::vector<ObjectResult> out;
  for (const auto& item : forceList(value)) out.push_back(forceObjectClass(item, wanted));
  return out;
}

std::vector<ObjectResult> forceObjectClassList(const std::vector<ObjectOrValue>& values,
                                               const std::string& wanted) {
  std::vector<ObjectResult> out;
  out.reserve(values.size());
  for (const auto& item : values) {
    if (const auto* obj = std::get_if<ObjectPtr>(&item))
      out.push_back(forceObjectClass(*obj, wanted));
    else
      out.push_back(forceObjectClass(std::get<Value>(item), wanted));
  }
  return out;
}

}  // namespace vemocommon::types
