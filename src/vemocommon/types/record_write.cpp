#include "vemocommon/types/record_write.hpp"

#include <cstdint>
#include <string>

namespace vemocommon::types {

namespace {

Value type_schema(const FieldType& t);

Value nullable_schema(const FieldType& t, Value inner) {
  if (!t.nullable || t.kind == FieldType::Kind::Any) return inner;
  return Value::map({{"anyOf", Value::list({std::move(inner), Value::map({{"type", "null"}})})}});
}

Value type_schema(const FieldType& t) {
  Map m;
  switch (t.kind) {
    case FieldType::Kind::Any:
      break;
    case FieldType::Kind::Bool:
      m.set("type", "boolean");
      break;
    case FieldType::Kind::Int:
      m.set("type", "integer");
      break;
    case FieldType::Kind::Float:
      m.set("type", "number");
      break;
    case FieldType::Kind::Text:
      m.set("type", "string");
      break;
    case FieldType::Kind::Bytes:
      m.set("type", "string");
      m.set("format", "binary");
      break;
    case FieldType::Kind::List:
      m.set("type", "array");
      if (t.item) m.set("items", type_schema(*t.item));
      break;
    case FieldType::Kind::Map:
      m.set("type", "object");
      if (t.item) m.set("additionalProperties", type_schema(*t.item));
      break;
    case FieldType::Kind::Record:
      return nullable_schema(t, json_schema(*t.record));
    case FieldType::Kind::Choice: {
      if (!t.choice_name.empty()) m.set("title", t.choice_name);
      m.set("type", "string");
      List e;
      for (const auto& c : t.choices) e.emplace_back(c);
      m.set("enum", Value(std::move(e)));
      break;
    }
    case FieldType::Kind::Union: {
      List alts;
      for (const auto& a : t.alternatives) alts.push_back(type_schema(a));
      m.set("anyOf", Value(std::move(alts)));
      break;
    }
  }
  const bool is_text = t.kind == FieldType::Kind::Text;
  const bool is_seq = t.kind == FieldType::Kind::List;
  if (t.min_length)
    m.set(is_text  ? "minLength"
          : is_seq ? "minItems"
                   : "minProperties",
          static_cast<int64_t>(*t.min_length));
  if (t.max_length)
    m.set(is_text  ? "maxLength"
          : is_seq ? "maxItems"
                   : "maxProperties",
          static_cast<int64_t>(*t.max_length));
  if (t.minimum) m.set("minimum", *t.minimum);
  if (t.maximum) m.set("maximum", *t.maximum);
  if (!t.pattern.empty()) m.set("pattern", t.pattern);
  if (!t.format.empty()) m.set("format", t.format);
  if (t.secret) m.set("writeOnly", true);
  return nullable_schema(t, Value(std::move(m)));
}

Value nested_to_value(const FieldType& t, const Value& v, bool hide) {
  if (v.is_null()) return v;
  if (hide && t.secret) return Value(secret_mask(v));
  if (t.kind == FieldType::Kind::Record && v.is_map())
    return Value(record_to_value(*t.record, v.as_map(), true, hide));
  if (t.kind == FieldType::Kind::Union)
    for (const auto& alt : t.alternatives)
      if (alt.kind == FieldType::Kind::Record && v.is_map())
        return Value(record_to_value(*alt.record, v.as_map(), true, hide));
  if (t.item && (t.item->kind == FieldType::Kind::Record || (hide && t.item->secret))) {
    if (v.is_list()) {
      List out;
      for (const auto& item : v.as_list()) out.push_back(nested_to_value(*t.item, item, hide));
      return Value(std::move(out));
    }
    if (v.is_map()) {
      Map out;
      for (const auto& [k, item] : v.as_map()) out.set(k, nested_to_value(*t.item, item, hide));
      return Value(std::move(out));
    }
  }
  return v;
}

// A record's values are kept in declaration order: look at the same position first.
const Value* stored_value(const Map& values, std::size_t i, const Field& f) {
  if (i < values.size()) {
    const auto& e = values.at_index(i);
    if (same_text(e.first, f.name)) return &e.second;
  }
  return values.find(f.name);
}

// Whether nested_to_value can change a value of this type.
bool reshapes(const FieldType& t, bool hide) {
  if (hide && t.secret) return true;
  if (t.kind == FieldType::Kind::Record) return true;
  if (t.kind == FieldType::Kind::Union)
    for (const auto& alt : t.alternatives)
      if (alt.kind == FieldType::Kind::Record) return true;
  return t.item && (t.item->kind == FieldType::Kind::Record || (hide && t.item->secret));
}

}  // namespace

void record_for_each_entry(const RecordSchema& schema, const Map& values, bool none_values,
                           bool hide_secrets,
                           const std::function<void(const std::string&, const Value&)>& fn) {
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const Field& f = schema.fields[i];
    const Value* v = stored_value(values, i, f);
    if (!v || (v->is_null() && !none_values)) continue;
    if (reshapes(f.type, hide_secrets))
      fn(f.wire_key(), nested_to_value(f.type, *v, hide_secrets));
    else
      fn(f.wire_key(), *v);
  }
}

std::size_t record_entry_count(const RecordSchema& schema, const Map& values, bool none_values) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const Value* v = stored_value(values, i, schema.fields[i]);
    if (v && (none_values || !v->is_null())) ++n;
  }
  return n;
}

Map record_to_value(const RecordSchema& schema, const Map& values, bool none_values,
                    bool hide_secrets) {
  Map out;
  out.reserve(schema.fields.size());
  record_for_each_entry(schema, values, none_values, hide_secrets,
                        [&out](const std::string& key, const Value& v) { out.set(key, v); });
  return out;
}

std::string secret_mask(const Value& secret) {
  const bool empty = secret.is_null() || (secret.is_text() && secret.as_text().empty()) ||
                     (secret.is_bytes() && secret.as_bytes().data.empty());
  return empty ? std::string() : std::string(10, '*');
}

Value json_schema(const RecordSchema& schema) {
  Map m;
  m.set("title", schema.name);
  if (!schema.description.empty()) m.set("description", schema.description);
  m.set("type", "object");
  Map props;
  List required;
  for (const auto& f : schema.fields) {
    Value p = type_schema(f.type);
    Map pm = p.is_map() ? p.as_map() : Map{};
    if (!f.description.empty()) pm.set("description", f.description);
    if (f.make_default && f.schema_default) {
      Value d = f.make_default();
      // Bytes have no JSON form; an empty byte string default is implied by the type.
      if (f.type.secret && !d.is_null()) d = Value(secret_mask(d));
      if (!d.is_bytes()) pm.set("default", std::move(d));
    }
    props.set(f.wire_key(), Value(std::move(pm)));
    if (f.required()) required.emplace_back(f.wire_key());
  }
  m.set("properties", Value(std::move(props)));
  if (!required.empty()) m.set("required", Value(std::move(required)));
  return Value(std::move(m));
}

}  // namespace vemocommon::types
