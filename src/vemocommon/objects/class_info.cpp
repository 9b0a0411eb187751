#include "vemocommon/objects/class_info.hpp"

#include <algorithm>
#include <cstring>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/object_log.hpp"

#include "vemocommon/objects/serialization.hpp"
#include "vemocommon/types/force.hpp"

namespace vemocommon::objects {

namespace {

// Length and three bytes of an attribute name: enough to spread one class's names.
std::size_t bind_hash(std::string_view s) {
  const std::size_t n = s.size();
  if (n == 0) return 0;
  const auto b = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(s[i]));
  };
  const std::size_t h =
      n * 0x9E3779B1u + b(0) * 0x85EBCA77u + b(n - 1) * 0xC2B2AE3Du + b(n / 2) * 0x27D4EB2Fu;
  return h ^ (h >> 15);
}

}  // namespace

bool ClassInfo::is_subclass_of(const ClassInfo& other) const {
  for (const ClassInfo* c = this; c; c = c->base)
    if (c == &other) return true;
  return false;
}

const int* ClassInfo::find_bind_slot(std::string_view name) const {
  if (bind_table.empty() || name.empty()) return nullptr;
  const std::size_t mask = bind_table.size() - 1;
  for (std::size_t i = bind_hash(name) & mask; !bind_table[i].name.empty(); i = (i + 1) & mask) {
    const auto& e = bind_table[i];
    if (e.name.size() == name.size() && e.name[0] == name[0] &&
        std::memcmp(e.name.data(), name.data(), name.size()) == 0)
      return &e.slot;
  }
  return nullptr;
}

std::size_t ClassInfo::slot_of(std::string_view attr) const {
  // Small tables: a linear scan beats hashing the name.
  for (std::size_t i = 0; i < attrs.size(); ++i)
    if (attrs[i].name == attr) return i;
  return npos;
}

Coercer find_force(std::string_view name) { return types::find_coercer(name); }

Coercer force(std::string_view name) {
  Coercer c = find_force(name);
  if (!c) throw NotImplementedError("Coercion " + std::string(name) + " is not available");
  return c;
}

namespace detail {

ClassInfo& Registry::define(std::string name, const std::string& base) {
  auto c = std::make_unique<ClassInfo>();
  c->name = std::move(name);
  if (!base.empty()) {
    ClassInfo& b = get(base);
    c->base = &b;
    b.sub_classes.push_back(c.get());
    // What a class does not redefine, it inherits.
    c->backend_method_prefix = b.backend_method_prefix;
    c->foreign_id_attributes = b.foreign_id_attributes;
    c->clonable = b.clonable;
    c->args = b.args;
    c->attrs = b.attrs;
    c->steps = b.steps;
    c->defaults = b.defaults;
    c->string_form = b.string_form;
    c->hardware = b.hardware;
  }
  classes.push_back(std::move(c));
  return *classes.back();
}

ClassInfo& Registry::get(const std::string& name) {
  for (auto& c : classes)
    if (c->name == name) return *c;
  throw KeyError("'" + name + "'");
}

void Registry::register_under(const std::string& cls, const std::string& under) {
  get(under).sub_classes.push_back(&get(cls));
}

ArgSpec M(std::string name) { return ArgSpec{std::move(name), true, nullptr}; }
ArgSpec O(std::string name, Value default_value) {
  return ArgSpec{std::move(name), false, std::move(default_value)};
}
AttrSpec A(std::string name, std::string coercer, Value initial) {
  AttrSpec a;
  a.name = std::move(name);
  a.coercer = std::move(coercer);
  a.initial = std::move(initial);
  return a;
}
AttrSpec S(std::string name, SetterFn setter, Value initial) {
  AttrSpec a;
  a.name = std::move(name);
  a.custom = setter;
  a.initial = std::move(initial);
  return a;
}
DefaultSpec D(std::string attr, Value value, bool via_setter) {
  return DefaultSpec{std::move(attr), DefaultKind::Constant, std::move(value), via_setter};
}
DefaultSpec NOW(std::string attr) {
  return DefaultSpec{std::move(attr), DefaultKind::Now, nullptr, true};
}
DefaultSpec HOST_KEY(std::string attr) {
  return DefaultSpec{std::move(attr), DefaultKind::HostKey, nullptr, true};
}

std::vector<AttrSpec> inherit(const ClassInfo& from, std::vector<AttrSpec> more) {
  std::vector<AttrSpec> out = from.attrs;
  for (auto& a : more) out.push_back(std::move(a));
  return out;
}

std::vector<AttrSpec> replace(std::vector<AttrSpec> list, std::vector<AttrSpec> replacements) {
  for (auto& r : replacements) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const AttrSpec& a) { return a.name == r.name; });
    if (it == list.end()) throw KeyError("'" + r.name + "'");
    *it = std::move(r);
  }
  return list;
}

void define_base_classes(Registry& r) {
  r.define("BaseObject", "");
  r.define("Entity", "BaseObject").clonable = true;
  r.define("Relationship", "BaseObject").clonable = true;
}

namespace {

void finish(ClassInfo& c) {
  for (std::size_t i = 0; i < c.attrs.size(); ++i) {
    AttrSpec& a = c.attrs[i];
    c.attr_slot[a.name] = i;
    if (!a.custom && !a.coercer.empty()) a.coerce = find_force(a.coercer);
  }
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    c.arg_slot[c.args[i].name] = i;
    if (c.args[i].mandatory) c.mandatory_args.push_back(c.args[i].name);
  }
  if (c.steps.empty() && c.hardware == HardwareKind::None) {
    for (std::size_t i = 0; i < c.args.size(); ++i)
      c.steps.push_back(BuildStep{c.args[i].name, static_cast<int>(i), nullptr});
  }
  c.step_slots.clear();
  for (const auto& s : c.steps) {
    const std::size_t slot = c.slot_of(s.attr);
    if (slot == ClassInfo::npos) throw KeyError("'" + s.attr + "'");
    c.step_slots.push_back(slot);
  }
  c.default_slots.clear();
  for (const auto& d : c.defaults) {
    const std::size_t slot = c.slot_of(d.attr);
    if (slot == ClassInfo::npos) throw KeyError("'" + d.attr + "'");
    c.default_slots.push_back(slot);
  }
  for (const auto& m : c.mandatory_args) {
    if (m == "hardwareClass") continue;
    c.ident_attributes.push_back(m);
    const std::size_t slot = c.slot_of(m);
    if (slot != ClassInfo::npos) c.ident_slots.push_back(slot);
  }
  for (const auto& a : c.args) c.possible_attributes.insert(a.name);
  for (const ClassInfo* sub : c.sub_classes)
    for (const auto& a : sub->args) c.possible_attributes.insert(a.name);
  c.possible_attributes.insert("type");
  for (const auto& name : c.possible_attributes) {
    auto it = c.arg_slot.find(name);
    c.bind_slot[name] = it == c.arg_slot.end() ? -1 : static_cast<int>(it->second);
  }
  std::size_t size = 16;
  while (size < c.bind_slot.size() * 3) size *= 2;
  c.bind_table.assign(size, {});
  for (const auto& [name, slot] : c.bind_slot) {
    std::size_t i = bind_hash(name) & (size - 1);
    while (!c.bind_table[i].name.empty()) i = (i + 1) & (size - 1);
    c.bind_table[i] = {name, slot};
  }
  for (const auto& a : c.attrs) c.hash_template.set(a.name, nullptr);
  c.hash_template.set("type", c.name);
  c.serial_template = c.hash_template;
  c.serial_template.set("ident", "");
}

struct Built {
  std::vector<std::unique_ptr<ClassInfo>> classes;
  std::vector<const ClassInfo*> order;
  std::unordered_map<std::string, const ClassInfo*> by_name;
};

const Built& built() {
  static const Built b = [] {
    Registry r;
    define_base_classes(r);
    define_hosts(r);
    define_configs(r);
    define_products(r);
    define_product_states(r);
    define_groups(r);
    define_licenses(r);
    define_software(r);
    define_hardware(r);
    Built out;
    for (auto& c : r.classes) finish(*c);
    for (auto& c : r.classes) {
      out.order.push_back(c.get());
      out.by_name[c->name] = c.get();
    }
    out.classes = std::move(r.classes);
    return out;
  }();
  return b;
}

// The object model registers its hooks with the coercion below it as the program starts: any
// program holding the class registry can coerce data objects before it has touched a class.
const bool object_hooks_registered = (install_object_hooks(), true);

}  // namespace
}  // namespace detail

const std::vector<const ClassInfo*>& object_classes() { return detail::built().order; }

const std::unordered_map<std::string, const ClassInfo*>& OBJECT_CLASSES() {
  return detail::built().by_name;
}

const ClassInfo* find_object_type(std::string_view name) {
  const auto& m = detail::built().by_name;
  auto it = m.find(std::string(name));
  return it == m.end() ? nullptr : it->second;
}

const ClassInfo& get_object_type(std::string_view name) {
  if (const ClassInfo* c = find_object_type(name)) return *c;
  throw KeyError(Value(name).display());
}

const std::vector<std::string>& mandatory_constructor_args(const ClassInfo& cls) {
  std::call_once(cls.mandatory_logged, [&] {
    List names;
    for (const auto& n : cls.mandatory_args) names.emplace_back(n);
    detail::log_trace("mandatory_constructor_args for %s: %s",
                      List{Value(cls.name), Value(std::move(names))});
  });
  return cls.mandatory_args;
}

const std::vector<std::string>& get_ident_attributes(const ClassInfo& cls) {
  return cls.ident_attributes;
}
const std::vector<std::string>& get_foreign_id_attributes(const ClassInfo& cls) {
  return cls.foreign_id_attributes;
}
const std::string& get_backend_method_prefix(const ClassInfo& cls) {
  return cls.backend_method_prefix;
}
const std::unordered_set<std::string>& get_possible_class_attributes(const ClassInfo& cls) {
  return cls.possible_attributes;
}

const ClassInfo* find_class_of_prefix(std::string_view prefix) {
  for (const ClassInfo* cls : object_classes())
    if (!cls->backend_method_prefix.empty() && cls->backend_method_prefix == prefix) return cls;
  return nullptr;
}

}  // namespace vemocommon::objects
