// BaseObject: one record of the management data. It holds its attributes as Values in the key
// order of its class table, plus the attributes it gained later (from `update`, the
// generated-default flag, the configured hardware attributes) in the order they came. Every
// class-specific rule is read from the class table (class_info.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/objects/class_info.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::objects {

class BaseObject;
using ObjectPtr = std::shared_ptr<BaseObject>;

// When true, fromHash works on a copy of the map it is given. One switch for all classes.
extern std::atomic<bool> copy_from_hash;

class BaseObject {
 public:
  // An object of the class with every attribute at its value when made; no setter runs.
  explicit BaseObject(const ClassInfo& cls);
  BaseObject() : BaseObject(info()) {}

  // Construction as a call: positional arguments bind to the constructor arguments in order,
  // named ones by name. TypeError for a wrong call, the setters' errors for refused values.
  static BaseObject construct(const ClassInfo& cls, const List& positional, const Map& named = {});
  static const ClassInfo& info();

  const ClassInfo& cls() const { return *cls_; }
  const std::string& getType() const { return cls_->name; }
  bool is_instance_of(const ClassInfo& other) const { return cls_->is_subclass_of(other); }

  // Generic attribute access. `get` raises KeyError for an attribute the object lacks.
  bool has(std::string_view name) const;
  const Value& get(std::string_view name) const;
  // Through the attribute's setter (coercion and its rules). An attribute the class does not
  // have is stored as given (hardware attributes, attributes gained by update).
  void set(std::string_view name, const Value& value);
  // Stores without coercion; adds the attribute at the end when the object lacks it.
  void set_raw(std::string_view name, Value value);
  // Attribute names in order.
  std::vector<std::string> attribute_names() const;

  // Used by setters of the class tables.
  const Value& slot(std::size_t i) const { return slots_[i]; }
  void store(std::size_t i, Value v) { slots_[i] = std::move(v); }
  // Calls the setter of the attribute in slot i.
  void set_slot(std::size_t i, const Value& value);

  // The ident: "unicode" (default) joins the texts with ";", "list" and "tuple" give the texts,
  // "dict"/"hash" a map in ident order. Any case.
  Value getIdent(std::string_view returnType = "unicode") const;
  std::string ident_text() const;
  std::vector<std::string> getIdentAttributes() const;
  const std::string& getBackendMethodPrefix() const { return cls_->backend_method_prefix; }
  const std::vector<std::string>& getForeignIdAttributes() const {
    return cls_->foreign_id_attributes;
  }

  void setDefaults();
  void emptyValues(const Value& keepAttributes = nullptr);
  // TypeError unless `other` is of this object's class or derived from it; this object is then
  // unchanged.
  void update(const BaseObject& other, bool updateWithNoneValues = true);
  void setGeneratedDefault(const Value& flag = true);
  bool isGeneratedDefault() const;
  // NotImplementedError "Method clone not implemented" on BaseObject itself.
  BaseObject clone(bool identOnly = false) const;

  // Dictionary form: attributes in order, then "type".
  Map to_hash() const;
  Map toHash() const { return to_hash(); }
  // The dictionary form's entries in its order, f(const MapKey&, const Value&), without building
  // the map: a writer of many objects then copies no value.
  template <typename F>
  void each_hash_item(F&& f) const;
  // Serialised form: the dictionary form with date-times as ISO text, then "ident".
  Map serialize() const;
  std::string to_json() const;
  std::string toJson() const { return to_json(); }

  // From a map: picks the class named by "type" (or `cls`), expands "ident", drops what the
  // class family does not take. Changes the caller's map unless copy_from_hash is on.
  static BaseObject fromHash(const ClassInfo& cls, Map& map);
  static BaseObject fromHash(const ClassInfo& cls, const Map& map);
  // Always builds `cls`, whatever "type" the text names.
  static BaseObject from_json(const ClassInfo& cls, std::string_view json);

  // One-sided: `other` is of this object's class or derived, neither is a generated default,
  // and the text idents are equal.
  bool operator==(const BaseObject& other) const;
  bool operator!=(const BaseObject& other) const { return !(*this == other); }
  // Over the text ident, so that equal objects hash alike whatever the kinds of ident values.
  std::size_t hash() const;

  std::string str() const;
  std::string repr() const { return str(); }

  // A typed view (Host, ProductOnClient, ...) of this object; TypeError when it is not one.
  template <typename T>
  T as() const {
    return T(typename T::FromBase{}, *this);
  }

 protected:
  struct FromBase {};
  // For the typed classes: adopt a generic object after checking its class.
  BaseObject(FromBase, const BaseObject& other, const ClassInfo& wanted);
  BaseObject(const ClassInfo& cls, const List& positional, const Map& named);

 private:
  friend struct ObjectAccess;
  const ClassInfo* cls_;
  // Blocks like those of lists and maps: a reader making many objects hands them out from its
  // arena (see RowObjects).
  std::vector<Value, value_internal::BlockAllocator<Value>> slots_;
  Map extras_;
};

template <typename F>
void BaseObject::each_hash_item(F&& f) const {
  if (!extras_.empty()) {
    for (const auto& [k, v] : to_hash()) f(k, v);
    return;
  }
  // As to_hash: the slots in the template's order, its further entries ("type") as they stand.
  std::size_t i = 0;
  for (const auto& [k, v] : cls_->hash_template) f(k, i < slots_.size() ? slots_[i++] : v);
}

// The string form frame "<Class(item, item)>".
std::string string_frame(const BaseObject& object, const std::vector<std::string>& items);
// name='text form of value'
std::string quoted_item(const BaseObject& object, std::string_view name);
// name=text form of value
std::string bare_item(const BaseObject& object, std::string_view name);

// Expands an "ident" entry of an object map in place (the map itself is returned changed).
void decode_ident(const ClassInfo& cls, Map& map);
bool objects_differ(const BaseObject& a, const BaseObject& b,
                    const Value& exclude_attributes = nullptr);

// Current UTC time as "YYYY-MM-DD HH:MM:SS" through the clock seam.
std::string utc_now_text();
// A new host key (32 lower-case hex digits) through the random seam.
std::string new_host_key();

}  // namespace vemocommon::objects

template <>
struct std::hash<vemocommon::objects::BaseObject> {
  std::size_t operator()(const vemocommon::objects::BaseObject& o) const { return o.hash(); }
};
