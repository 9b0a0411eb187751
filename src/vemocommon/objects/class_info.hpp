// The class tables of the object model. Every data class is described once by data: its base,
// the classes registered under it, its constructor arguments, its attributes in key order with
// the coercion of each, its defaults and its string form. The generic operations of BaseObject
// read these tables; no data class carries code of its own beyond a few special setters.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace vemocommon::objects {

class BaseObject;
struct ClassInfo;

// One force function seen from the tables: a value in, its canonical form out.
using Coercer = Value (*)(const Value&);

// A setter with rules beyond one force function. It stores into the object itself (through
// BaseObject::store) and may read other attributes.
using SetterFn = void (*)(BaseObject& object, std::size_t slot, const Value& value);

struct AttrSpec {
  std::string name;
  // Name of the force function of the setter; empty: the value is stored unchanged.
  std::string coercer;
  // Used instead of the plain coercion when set.
  SetterFn custom = nullptr;
  // The value the constructor gives the attribute before any setter runs.
  Value initial;
  // Resolved from `coercer` when the registry is built.
  Coercer coerce = nullptr;
};

struct ArgSpec {
  std::string name;
  bool mandatory = false;
  // The constructor's own default; a non-null default goes through the setter like a given value.
  Value default_value;
  // The constructor calls the setter even for a null value (the setter decides what null means).
  bool always_set = false;
};

// One setter call of the constructor: the attribute and where its value comes from.
struct BuildStep {
  std::string attr;
  // Index into ClassInfo::args, or -1 for a value the constructor fixes.
  int arg = -1;
  Value fixed;
};

enum class DefaultKind { Constant, Now, HostKey };

struct DefaultSpec {
  std::string attr;
  DefaultKind kind = DefaultKind::Constant;
  Value value;
  // true: the default goes through the attribute's setter; false: assigned as it is.
  bool via_setter = true;
};

using StringForm = std::string (*)(const BaseObject& object);

enum class HardwareKind { None, AuditHardware, AuditHardwareOnHost };

struct ClassInfo {
  std::string name;
  const ClassInfo* base = nullptr;
  // Direct registrations, in registry order (VemoConfigserver also under Host).
  std::vector<const ClassInfo*> sub_classes;
  std::string ident_separator = ";";
  std::string backend_method_prefix;
  std::vector<std::string> foreign_id_attributes;
  // The three roots have no constructor of their own: they take no arguments.
  std::vector<ArgSpec> args;
  std::vector<AttrSpec> attrs;  // key order
  std::vector<BuildStep> steps;
  std::vector<DefaultSpec> defaults;
  StringForm string_form = nullptr;
  // The generic clone (through the dictionary form) of Entity and Relationship and below.
  bool clonable = false;
  HardwareKind hardware = HardwareKind::None;

  // Derived when the registry is built; read-only afterwards.
  std::unordered_map<std::string, std::size_t> attr_slot;
  // Looked up by the keys of named values without a copy of them.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> arg_slot;
  std::vector<std::string> mandatory_args;
  std::vector<std::string> ident_attributes;  // mandatory args without "hardwareClass"
  std::vector<std::size_t> ident_slots;
  std::unordered_set<std::string> possible_attributes;
  // Per build step, the attribute slot it sets.
  std::vector<std::size_t> step_slots;
  // Per default, the attribute slot it fills.
  std::vector<std::size_t> default_slots;
  // Constructor argument by name; -1 for a name the family takes but this class does not.
  std::unordered_map<std::string, int> bind_slot;
  // The same as a flat table over views of bind_slot's names: fromHash looks up every key of
  // every map it is given. Returns nullptr for a name no class of the family takes.
  const int* find_bind_slot(std::string_view name) const;
  struct BindEntry {
    std::string_view name;
    int slot = 0;
  };
  std::vector<BindEntry> bind_table;  // empty slots have an empty name
  // The keys of the dictionary and serialised forms with null values: copying a map with its
  // keys in place costs less than inserting them one by one.
  Map hash_template;
  Map serial_template;

  // isinstance: this class or one derived from `other`.
  bool is_subclass_of(const ClassInfo& other) const;
  std::size_t slot_of(std::string_view attr) const;  // npos when not an attribute
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  mutable std::once_flag mandatory_logged;
};

// Every class by name, in registry order: BaseObject, Entity, Relationship, Object, ... (41).
const std::vector<const ClassInfo*>& object_classes();
// OBJECT_CLASSES as a map from class name to class (object_classes() gives the registry order).
const std::unordered_map<std::string, const ClassInfo*>& OBJECT_CLASSES();
// The class registered under this name; KeyError when there is none.
const ClassInfo& get_object_type(std::string_view name);
// nullptr when no class is registered under the name.
const ClassInfo* find_object_type(std::string_view name);

// Class-level look-ups, computed once per class.
const std::vector<std::string>& mandatory_constructor_args(const ClassInfo& cls);
const std::vector<std::string>& get_ident_attributes(const ClassInfo& cls);
const std::vector<std::string>& get_foreign_id_attributes(const ClassInfo& cls);
const std::string& get_backend_method_prefix(const ClassInfo& cls);
const std::unordered_set<std::string>& get_possible_class_attributes(const ClassInfo& cls);
// The first class in registry order whose backend methods have this prefix (the family's base:
// "host" gives Host); nullptr when none has it.
const ClassInfo* find_class_of_prefix(std::string_view prefix);

// The force function registered under a name; nullptr when the coercion has none.
Coercer find_force(std::string_view name);
// The force function, or NotImplementedError naming it when the coercion lacks it.
Coercer force(std::string_view name);

namespace detail {
// Builds the class tables of one group of classes into the registry under construction.
class Registry {
 public:
  ClassInfo& define(std::string name, const std::string& base);
  ClassInfo& get(const std::string& name);
  // An extra registration under a class that is not the direct base.
  void register_under(const std::string& cls, const std::string& under);
  std::vector<std::unique_ptr<ClassInfo>> classes;
};
void define_base_classes(Registry& r);
void define_hosts(Registry& r);
void define_configs(Registry& r);
void define_products(Registry& r);
void define_product_states(Registry& r);
void define_groups(Registry& r);
void define_licenses(Registry& r);
void define_software(Registry& r);
void define_hardware(Registry& r);

// Helpers for the class tables.
ArgSpec M(std::string name);
ArgSpec O(std::string name, Value default_value = nullptr);
AttrSpec A(std::string name, std::string coercer, Value initial = nullptr);
AttrSpec S(std::string name, SetterFn setter, Value initial = nullptr);
DefaultSpec D(std::string attr, Value value, bool via_setter = true);
DefaultSpec NOW(std::string attr);
DefaultSpec HOST_KEY(std::string attr);
// Attributes of `from` followed by `more`.
std::vector<AttrSpec> inherit(const ClassInfo& from, std::vector<AttrSpec> more = {});
// A copy of `list` with the entries named in `replacements` replaced (same position).
std::vector<AttrSpec> replace(std::vector<AttrSpec> list, std::vector<AttrSpec> replacements);
}  // namespace detail

}  // namespace vemocommon::objects
