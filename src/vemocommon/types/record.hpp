// Typed records over the one value model. A record describes itself once as a table of fields
// (name, wire key, aliases, type, default made at construction, required, limits, description,
// nested records); one generic layer builds records from Values in declaration order, validates
// them (naming every bad dotted key at once), writes them back and emits their JSON schema.
// Messages, configuration sections and IPC commands all go through it; nothing is hand-written
// per record.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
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

struct ReadOptions;

// Values that a reader has matched to the fields of a record, one place per field in declaration
// order; the record is built from them (validation, defaults) as from a map, moving them.
class FieldValues {
 public:
  // The places laid out in the record's own map where the schema allows: building the record
  // then checks them where they are.
  explicit FieldValues(const RecordSchema& schema);
  explicit FieldValues(std::size_t fields);
  FieldValues(const FieldValues&) = delete;
  FieldValues& operator=(const FieldValues&) = delete;
  std::size_t size() const { return size_; }
  bool has(std::size_t field) const {
    return field < 64 ? (given_ >> field) & 1 : more_given_[field - 64] != 0;
  }
  // The place of a field, marked as given. It holds null, or bytes or an empty map of its own
  // that the record this map was given back by left there: a reader fills them (messages of one
  // kind arrive one after the other with payloads of much the same size) or drops them.
  Value& put(std::size_t field) {
    if (field < 64)
      given_ |= uint64_t{1} << field;
    else
      more_given_[field - 64] = 1;
    return at(field);
  }
  Value& at(std::size_t field) {
    return laid_out_ ? (record_.begin() + static_cast<std::ptrdiff_t>(field))->second
                     : values_[field];
  }

 private:
  friend Map record_from_fields(const RecordSchema&, FieldValues&&, ReadOptions);
  std::size_t size_;
  uint64_t given_ = 0;
  std::vector<unsigned char> more_given_;
  // Laid out: the record's map under the field names, else one value per field.
  bool laid_out_ = false;
  Map record_;
  std::unique_ptr<Value[]> values_;
};

struct FieldIssue {
  std::string location;  // dotted key: "error.code", "channels.1"
  std::string message;
};

// Raised when a record cannot be built. Every bad field is named, on one line:
// "2 validation errors for TerminalOpenEventMessage: rows: field required; cols: ...".
class ValidationError : public ValueError {
 public:
  ValidationError(std::string record, std::vector<FieldIssue> issues);
  const char* class_name() const noexcept override { return "ValidationError"; }
  const std::string& record() const noexcept { return record_; }
  const std::vector<FieldIssue>& issues() const noexcept { return issues_; }

 private:
  std::string record_;
  std::vector<FieldIssue> issues_;
};

// How values are read. With convert_text, text given for a field of another type is read as
// that type (settings from environment variables and hand-written files arrive as text):
// "4500" as an integer, "2.5" as a real, "true"/"yes"/"on"/"1" and "false"/"no"/"off"/"0" (any
// case) as booleans, and text for lists, maps and records through `parse_structured` (the
// caller's decoder, JSON say; none given: such text stays text). Text that does not read so is
// the field's issue.
struct ReadOptions {
  bool convert_text = false;
  std::function<Value(std::string_view)> parse_structured{};
};

// A record's values given back when the record ends. While their keys are still those the
// schema lays out, the next FieldValues of that schema on this thread takes them instead of
// copying the keys again; anything else is simply dropped. The values are reset to null, but
// for bytes of up to 64 KiB and maps of up to 16 entries that the record holds alone: their
// buffers stay for the next reader (the maps emptied). Only for schemas that live as long as
// the program (a kept map is matched to its schema by address).
void give_back_values(const RecordSchema& schema, Map&& values) noexcept;

// Builds the record's values from a map of named values (keys: wire key, name or an alias):
// every field in declaration order, defaults made for missing ones, unknown keys ignored.
Map record_from_value(const RecordSchema& schema, const Map& input, ReadOptions options = {});
// The same from a map the caller gives away: its values are moved, not copied.
Map record_from_value(const RecordSchema& schema, Map&& input, ReadOptions options = {});
// The same from values matched to the fields already.
Map record_from_fields(const RecordSchema& schema, FieldValues&& given, ReadOptions options = {});
// Validates one value for one field (as a whole record build would); ValidationError on failure.
Value record_field_value(const RecordSchema& schema, const Field& field, const Value& value,
                         ReadOptions options = {});
// The map form under the wire keys in declaration order; top-level null entries are left out
// unless none_values is set (nested records always keep all their keys). With hide_secrets,
// secret fields show their mask.
Map record_to_value(const RecordSchema& schema, const Map& values, bool none_values = false,
                    bool hide_secrets = false);
// The entries of that map form without the map: fn(wire key, value) for each, in order.
// record_entry_count gives their number beforehand.
void record_for_each_entry(const RecordSchema& schema, const Map& values, bool none_values,
                           bool hide_secrets,
                           const std::function<void(const std::string&, const Value&)>& fn);
std::size_t record_entry_count(const RecordSchema& schema, const Map& values, bool none_values);
// The text a secret shows in place of its value: ten asterisks, or empty text for an empty
// secret (so that "no password" stays visible as such).
std::string secret_mask(const Value& secret);
// JSON schema (draft 2020-12 vocabulary) of the record, nested records inline.
Value json_schema(const RecordSchema& schema);

// A record instance: its schema and its validated values, in declaration order.
class Record {
 public:
  Record(const RecordSchema& schema, const Map& named)
      : schema_(&schema), values_(record_from_value(schema, named)) {}
  Record(const RecordSchema& schema, Map&& named)
      : schema_(&schema), values_(record_from_value(schema, std::move(named))) {}
  Record(const RecordSchema& schema, FieldValues&& given)
      : schema_(&schema), values_(record_from_fields(schema, std::move(given))) {}
  // (Records keep a static schema() of their class; this is the instance's.)
  const RecordSchema& record_schema() const { return *schema_; }
  const Map& values() const { return values_; }
  // KeyError for a name the record lacks.
  const Value& get(std::string_view name) const;
  // Validates the value for that field; ValidationError leaves the record unchanged.
  void set(std::string_view name, const Value& value);
  Map to_value(bool none_values = false) const {
    return record_to_value(*schema_, values_, none_values);
  }

 protected:
  // For records whose values were validated already.
  struct Trusted {};
  Record(const RecordSchema& schema, Map values, Trusted)
      : schema_(&schema), values_(std::move(values)) {}

  const RecordSchema* schema_;
  Map values_;
};

}  // namespace vemocommon::types
