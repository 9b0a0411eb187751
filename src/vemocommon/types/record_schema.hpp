// The schema of a typed record: a table of fields (name, wire key, aliases, type, default made
// at construction, required, limits, description, nested records) and the look-up of a field
// by any of its keys. The generic layer over it: record_read.hpp and record_write.hpp; the
// record instance: record.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace vemocommon::types {

struct RecordSchema;

// The type of a field's value.
struct FieldType {
  enum class Kind : uint8_t {
    Any,
    Bool,
    Int,
    Float,
    Text,
    Bytes,
    List,
    Map,
    Record,
    Choice,
    Union
  };
  Kind kind = Kind::Any;
  bool nullable = false;
  // List items and map values (null: any value).
  std::shared_ptr<const FieldType> item;
  // Kind::Record: the nested record's schema (must outlive this type).
  const RecordSchema* record = nullptr;
  // Kind::Choice: the allowed texts and the enumeration's name.
  std::vector<std::string> choices;
  std::string choice_name;
  // Kind::Union: the alternatives, tried in order; the first that takes the value wins.
  std::vector<FieldType> alternatives;
  // Limits: length of texts (code points), lists, maps and bytes; range of numbers (integers
  // and reals alike).
  std::optional<std::size_t> min_length, max_length;
  std::optional<int64_t> minimum, maximum;
  // Shown as the JSON schema's "format" ("path", "password", "ipvanyaddress").
  std::string format;
  // A secret text: record_to_value writes its mask when asked to hide secrets.
  bool secret = false;
  // A text pattern: shown in the schema, checked by `pattern_check`.
  std::string pattern;
  std::function<bool(std::string_view)> pattern_check;
  // Runs before the type test; may replace the value (for example an integer code read as
  // null). Returning nullopt keeps the value as it is.
  std::function<std::optional<Value>(const Value&)> prepare;
  // Runs after the type test and the limits; returns the value to keep (an address in its
  // canonical form, say). A ValueError it raises is the field's issue, its text the message.
  std::function<Value(const Value&)> normalize;

  static FieldType any() { return {}; }
  static FieldType boolean() { return of(Kind::Bool); }
  static FieldType integer() { return of(Kind::Int); }
  static FieldType number() { return of(Kind::Float); }
  static FieldType text() { return of(Kind::Text); }
  static FieldType bytes() { return of(Kind::Bytes); }
  static FieldType list_of(FieldType item);
  static FieldType map_of(FieldType value);
  static FieldType record_of(const RecordSchema& schema);
  static FieldType choice(std::string name, std::vector<std::string> choices);
  static FieldType one_of(std::vector<FieldType> alternatives);

  FieldType or_null() const {
    FieldType t = *this;
    t.nullable = true;
    return t;
  }
  FieldType with_length(std::optional<std::size_t> min, std::optional<std::size_t> max = {}) const {
    FieldType t = *this;
    t.min_length = min;
    t.max_length = max;
    return t;
  }
  FieldType with_range(std::optional<int64_t> min, std::optional<int64_t> max = {}) const {
    FieldType t = *this;
    t.minimum = min;
    t.maximum = max;
    return t;
  }
  FieldType with_pattern(std::string pattern, std::function<bool(std::string_view)> check) const {
    FieldType t = *this;
    t.pattern = std::move(pattern);
    t.pattern_check = std::move(check);
    return t;
  }
  FieldType with_prepare(std::function<std::optional<Value>(const Value&)> fn) const {
    FieldType t = *this;
    t.prepare = std::move(fn);
    return t;
  }
  FieldType with_format(std::string name) const {
    FieldType t = *this;
    t.format = std::move(name);
    return t;
  }
  FieldType as_secret() const {
    FieldType t = *this;
    t.secret = true;
    if (t.format.empty()) t.format = "password";
    return t;
  }
  FieldType with_normalize(std::function<Value(const Value&)> fn) const {
    FieldType t = *this;
    t.normalize = std::move(fn);
    return t;
  }
  // "integer", "string or null", ... as shown in error texts.
  std::string describe() const;

 private:
  static FieldType of(Kind k) {
    FieldType t;
    t.kind = k;
    return t;
  }
};

struct Field {
  std::string name{};
  FieldType type{};
  // Makes the default at each construction; empty means the field is required.
  std::function<Value()> make_default{};
  std::string description{};
  // Key on the wire when it differs from the name.
  std::string key{};
  // Further keys accepted when reading (after the wire key and the name).
  std::vector<std::string> aliases{};
  // Whether the JSON schema shows a default (off for ids and time stamps made at construction).
  bool schema_default = true;

  bool required() const { return !make_default; }
  const std::string& wire_key() const { return key.empty() ? name : key; }
};

// A fixed default. The record builders see through it: no call per record, and nothing at all
// to do where the record's place holds that value already (a null default).
struct ConstantDefault {
  Value value;
  Value operator()() const { return value; }
};
inline std::function<Value()> constant(Value v) { return ConstantDefault{std::move(v)}; }

namespace detail {
struct SchemaIndex;
// Holds a schema's look-up tables, made on first use. A copied or moved schema starts without
// them (they point into the fields of the one they were made for).
class SchemaIndexSlot {
 public:
  SchemaIndexSlot() = default;
  SchemaIndexSlot(const SchemaIndexSlot&) noexcept {}
  SchemaIndexSlot& operator=(const SchemaIndexSlot&) noexcept;
  ~SchemaIndexSlot();
  const SchemaIndex* get() const noexcept { return index_.load(std::memory_order_acquire); }
  // Publishes `made` unless another thread was first; returns the one in use.
  const SchemaIndex* publish(const SchemaIndex* made) const;

 private:
  mutable std::atomic<const SchemaIndex*> index_{nullptr};
};
}  // namespace detail

struct RecordSchema {
  std::string name;
  std::string description;
  std::vector<Field> fields;

  const Field* find(std::string_view name) const;
  std::size_t index_of(std::string_view name) const;  // npos when missing
  // The field that reads this key (its wire key, name or an alias); npos when none does. A key
  // that two fields read gives the first of them. The fields are not changed once it is used.
  std::size_t field_for_key(std::string_view key) const;
  // Whether every key is read by one field only (field_for_key then names that field).
  bool keys_unique() const;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The look-up tables behind field_for_key and the record builders (made on first use).
  const detail::SchemaIndex& lookup_index() const;
  detail::SchemaIndexSlot index_slot{};
};

}  // namespace vemocommon::types
