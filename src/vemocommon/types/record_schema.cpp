#include "vemocommon/types/record_schema.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/record_schema_internal.hpp"

namespace vemocommon::types {

FieldType FieldType::list_of(FieldType item) {
  FieldType t = of(Kind::List);
  t.item = std::make_shared<const FieldType>(std::move(item));
  return t;
}

FieldType FieldType::map_of(FieldType value) {
  FieldType t = of(Kind::Map);
  t.item = std::make_shared<const FieldType>(std::move(value));
  return t;
}

FieldType FieldType::record_of(const RecordSchema& schema) {
  FieldType t = of(Kind::Record);
  t.record = &schema;
  return t;
}

FieldType FieldType::choice(std::string name, std::vector<std::string> choices) {
  FieldType t = of(Kind::Choice);
  t.choice_name = std::move(name);
  t.choices = std::move(choices);
  return t;
}

FieldType FieldType::one_of(std::vector<FieldType> alternatives) {
  FieldType t = of(Kind::Union);
  t.alternatives = std::move(alternatives);
  return t;
}

std::string FieldType::describe() const {
  std::string s;
  switch (kind) {
    case Kind::Any:
      s = "any value";
      break;
    case Kind::Bool:
      s = "boolean";
      break;
    case Kind::Int:
      s = "integer";
      break;
    case Kind::Float:
      s = "number";
      break;
    case Kind::Text:
      s = "string";
      break;
    case Kind::Bytes:
      s = "bytes";
      break;
    case Kind::List:
      s = "list";
      break;
    case Kind::Map:
      s = "map";
      break;
    case Kind::Record:
      s = record ? record->name : "record";
      break;
    case Kind::Choice:
      s = choice_name.empty() ? "choice" : choice_name;
      break;
    case Kind::Union:
      for (std::size_t i = 0; i < alternatives.size(); ++i) {
        if (i) s += " or ";
        s += alternatives[i].describe();
      }
      break;
  }
  if (nullable && kind != Kind::Any) s += " or null";
  return s;
}

const Field* RecordSchema::find(std::string_view n) const {
  auto i = index_of(n);
  return i == npos ? nullptr : &fields[i];
}

std::size_t RecordSchema::index_of(std::string_view n) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == n) return i;
  return npos;
}

namespace detail {

uint16_t SchemaIndex::as_is_kinds(const FieldType& t) {
  using K = FieldType::Kind;
  if (t.prepare || t.normalize || t.min_length || t.max_length || t.minimum || t.maximum) return 0;
  auto bit = [](Value::Kind k) { return static_cast<uint16_t>(1u << static_cast<unsigned>(k)); };
  const bool plain_items = !t.item || t.item->kind == K::Any;
  uint16_t kinds = 0;
  switch (t.kind) {
    case K::Any:
      return t.pattern_check ? 0 : 0xffff;
    case K::Bool:
      kinds = bit(Value::Kind::Bool);
      break;
    case K::Int:
      kinds = bit(Value::Kind::Int);
      break;
    case K::Text:
      kinds = bit(Value::Kind::Text);
      break;
    case K::Bytes:
      kinds = bit(Value::Kind::Bytes);
      break;
    case K::List:
      kinds = plain_items ? bit(Value::Kind::List) : 0;
      break;
    case K::Map:
      kinds = plain_items ? bit(Value::Kind::Map) : 0;
      break;
    default:
      return 0;
  }
  if (kinds && t.nullable) kinds |= bit(Value::Kind::Null);
  return kinds;
}

SchemaIndex::SchemaIndex(const RecordSchema& s)
    : fields_data(s.fields.data()), fields_size(s.fields.size()) {
  std::size_t size = 8;
  std::size_t total = 0;
  for (const auto& f : s.fields) total += 2 + f.aliases.size();
  while (size < total * 2) size *= 2;
  table.assign(size, -1);
  mask = size - 1;
  keys.reserve(total);
  auto add = [&](std::string_view text, uint32_t field, uint32_t rank) {
    std::size_t i = hash(text) & mask;
    for (; table[i] >= 0; i = (i + 1) & mask) {
      const Key& k = keys[static_cast<std::size_t>(table[i])];
      if (k.text != text) continue;
      if (k.field != field) ambiguous = true;
      return;  // the earlier (lower) rank stays
    }
    table[i] = static_cast<int32_t>(keys.size());
    keys.push_back({text, field, rank});
  };
  std::vector<Map::Entry> names;
  names.reserve(s.fields.size());
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    const Field& f = s.fields[i];
    const auto fi = static_cast<uint32_t>(i);
    add(f.wire_key(), fi, 0);
    if (!f.key.empty()) add(f.name, fi, 1);
    uint32_t rank = 2;
    for (const auto& a : f.aliases) add(a, fi, rank++);
    names.emplace_back(f.name, Value());
    as_is.push_back(as_is_kinds(f.type));
    const auto* fixed = f.make_default.target<ConstantDefault>();
    fixed_default.push_back(fixed ? &fixed->value : nullptr);
    quick.push_back({static_cast<uint16_t>(f.type.pattern_check ? 0 : as_is.back()),
                     fixed && fixed->value.is_null()});
    const FieldType& t = f.type;
    if (t.kind == FieldType::Kind::Text && (t.min_length || t.max_length) && !t.prepare &&
        !t.normalize && !t.pattern_check && !t.minimum && !t.maximum &&
        t.min_length.value_or(0) <= SIZE_MAX / 4 &&
        4 * t.min_length.value_or(0) <= t.max_length.value_or(SIZE_MAX)) {
      quick.back().text_limits = true;
      text_bytes.emplace_back(4 * t.min_length.value_or(0), t.max_length.value_or(SIZE_MAX));
    } else {
      text_bytes.emplace_back(0, 0);
    }
  }
  out_template = Map::from_entries(std::move(names));
  // Two fields of one name would leave the template short of one of them.
  if (out_template.size() != s.fields.size()) ambiguous = true;
}

SchemaIndexSlot& SchemaIndexSlot::operator=(const SchemaIndexSlot&) noexcept {
  delete index_.exchange(nullptr);
  return *this;
}

SchemaIndexSlot::~SchemaIndexSlot() { delete index_.load(); }

const SchemaIndex* SchemaIndexSlot::publish(const SchemaIndex* made) const {
  const SchemaIndex* expected = nullptr;
  if (index_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  delete made;
  return expected;
}

}  // namespace detail

const detail::SchemaIndex& RecordSchema::lookup_index() const {
  if (const auto* idx = index_slot.get()) return *idx;
  return *index_slot.publish(new detail::SchemaIndex(*this));
}

std::size_t RecordSchema::field_for_key(std::string_view key) const {
  if (const auto* idx = detail::usable_index(*this)) {
    const auto* k = idx->find(key);
    return k ? k->field : npos;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    if (f.wire_key() == key || f.name == key) return i;
    for (const auto& a : f.aliases)
      if (a == key) return i;
  }
  return npos;
}

bool RecordSchema::keys_unique() const {
  const auto* idx = detail::usable_index(*this);
  return idx && !idx->ambiguous;
}

}  // namespace vemocommon::types
