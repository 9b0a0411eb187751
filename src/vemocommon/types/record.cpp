#include "vemocommon/types/record.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "vemocommon/types/utf8.hpp"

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

namespace {

std::string join_issues(const std::string& record, const std::vector<FieldIssue>& issues) {
  std::string s = std::to_string(issues.size()) +
                  (issues.size() == 1 ? " validation error for " : " validation errors for ") +
                  record;
  // One line, so that a log line or a protocol error line carries all of it.
  const char* sep = ": ";
  for (const auto& i : issues) {
    s += sep + i.location + ": " + i.message;
    sep = "; ";
  }
  return s;
}

// Where a value sits in the record; rendered as a dotted key only when an issue is reported.
struct Loc {
  const Loc* parent = nullptr;
  std::string_view key{};
  std::size_t index = static_cast<std::size_t>(-1);

  bool is_root() const { return !parent && key.empty() && index == static_cast<std::size_t>(-1); }
  std::string str() const {
    if (is_root()) return {};
    std::string head = parent ? parent->str() : std::string();
    std::string part = key.empty() ? std::to_string(index) : std::string(key);
    return head.empty() ? part : head + "." + part;
  }
};

std::size_t length_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Text:
      return utf8::length(v.as_text());
    case Value::Kind::Bytes:
      return v.as_bytes().data.size();
    case Value::Kind::List:
      return v.as_list().size();
    case Value::Kind::Map:
      return v.as_map().size();
    default:
      return 0;
  }
}

void build_record(const RecordSchema& schema, const Map& input, const Loc& loc, Map& out,
                  std::vector<FieldIssue>& issues, const ReadOptions& options, bool take = false);

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Text read as the type it was given for; nullopt when the text has no such reading (the type
// test then reports the mismatch) or when the type takes text as it is.
std::optional<Value> text_as(FieldType::Kind kind, const std::string& text,
                             const ReadOptions& options) {
  const std::string_view s = text;
  switch (kind) {
    case FieldType::Kind::Bool:
      for (const char* t : {"true", "yes", "on", "1"})
        if (ascii_iequals(s, t)) return Value(true);
      for (const char* f : {"false", "no", "off", "0"})
        if (ascii_iequals(s, f)) return Value(false);
      return std::nullopt;
    case FieldType::Kind::Int: {
      std::size_t i = 0, n = s.size();
      while (i < n && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      while (n > i && std::isspace(static_cast<unsigned char>(s[n - 1]))) --n;
      const std::string digits(s.substr(i, n - i));
      if (digits.empty()) return std::nullopt;
      errno = 0;
      char* end = nullptr;
      const long long v = std::strtoll(digits.c_str(), &end, 10);
      if (*end || errno == ERANGE) return std::nullopt;
      return Value(static_cast<int64_t>(v));
    }
    case FieldType::Kind::Float: {
      if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      if (*end || !std::isfinite(v)) return std::nullopt;
      return Value(v);
    }
    case FieldType::Kind::List:
    case FieldType::Kind::Map:
    case FieldType::Kind::Record:
      if (!options.parse_structured) return std::nullopt;
      try {
        return options.parse_structured(s);
      } catch (const ValueError&) {
        return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

// Converts v to type t; on failure records issues under loc and returns nullopt. With take,
// the input is the caller's to give away: a value kept as it is moved instead of copied (a
// failed conversion may leave it empty).
std::optional<Value> convert(const FieldType& t, const Value& input, const Loc& loc,
                             std::vector<FieldIssue>& issues, const ReadOptions& options,
                             bool take = false) {
  std::optional<Value> replaced;
  if (t.prepare) replaced = t.prepare(input);
  if (options.convert_text) {
    const Value& seen = replaced ? *replaced : input;
    if (seen.is_text())
      if (auto read = text_as(t.kind, seen.as_text(), options)) replaced = std::move(read);
  }
  const Value& v = replaced ? *replaced : input;
  auto keep = [&]() -> Value {
    if (replaced) return std::move(*replaced);
    if (take) return std::move(const_cast<Value&>(input));
    return v;
  };
  auto fail = [&](std::string message) -> std::optional<Value> {
    issues.push_back({loc.str(), std::move(message)});
    return std::nullopt;
  };
  if (v.is_null()) {
    if (t.nullable || t.kind == FieldType::Kind::Any) return v;
    return fail("none is not an allowed value (expected " + t.describe() + ")");
  }
  auto expected = [&] { return "expected " + t.describe() + ", got " + v.type_name(); };
  std::optional<Value> result;
  switch (t.kind) {
    case FieldType::Kind::Any:
      result = keep();
      break;
    case FieldType::Kind::Bool:
      if (!v.is_bool()) return fail(expected());
      result = keep();
      break;
    case FieldType::Kind::Int:
      if (v.is_unsigned_int()) {
        // Readers take these as signed 64-bit numbers.
        return fail("integer out of range");
      } else if (v.is_int()) {
        result = keep();
      } else if (v.is_float() && std::isfinite(v.as_float()) &&
                 v.as_float() == std::trunc(v.as_float()) && std::fabs(v.as_float()) < 9.2e18) {
        // A whole-number real is the same integer on the wire of some peers.
        result = Value(static_cast<int64_t>(v.as_float()));
      } else {
        return fail(expected());
      }
      break;
    case FieldType::Kind::Float:
      if (v.is_float()) {
        result = keep();
      } else if (v.is_int()) {
        result = Value(v.is_unsigned_int() ? static_cast<double>(v.as_uint()) : v.as_float());
      } else {
        return fail(expected());
      }
      break;
    case FieldType::Kind::Text:
      if (!v.is_text()) return fail(expected());
      result = keep();
      break;
    case FieldType::Kind::Bytes:
      if (!v.is_bytes()) return fail(expected());
      result = keep();
      break;
    case FieldType::Kind::List: {
      if (!v.is_list()) return fail(expected());
      if (!t.item || t.item->kind == FieldType::Kind::Any) {
        result = keep();
        break;
      }
      List out;
      out.reserve(v.as_list().size());
      bool ok = true;
      std::size_t i = 0;
      for (const auto& item : v.as_list()) {
        auto c = convert(*t.item, item, Loc{&loc, {}, i++}, issues, options);
        if (c)
          out.push_back(std::move(*c));
        else
          ok = false;
      }
      if (!ok) return std::nullopt;
      result = Value(std::move(out));
      break;
    }
    case FieldType::Kind::Map: {
      if (!v.is_map()) return fail(expected());
      if (!t.item || t.item->kind == FieldType::Kind::Any) {
        result = keep();
        break;
      }
      Map out;
      out.reserve(v.as_map().size());
      bool ok = true;
      for (const auto& [k, item] : v.as_map()) {
        auto c = convert(*t.item, item, Loc{&loc, k}, issues, options);
        if (c)
          out.set(k, std::move(*c));
        else
          ok = false;
      }
      if (!ok) return std::nullopt;
      result = Value(std::move(out));
      break;
    }
    case FieldType::Kind::Record: {
      if (!v.is_map()) return fail(expected());
      Map out;
      const auto before = issues.size();
      build_record(*t.record, v.as_map(), loc, out, issues, options);
      if (issues.size() != before) return std::nullopt;
      result = Value(std::move(out));
      break;
    }
    case FieldType::Kind::Choice: {
      if (v.is_text())
        for (const auto& c : t.choices)
          if (c == v.as_text()) {
            result = keep();
            break;
          }
      if (!result) {
        std::string permitted;
        for (const auto& c : t.choices) permitted += (permitted.empty() ? "" : ", ") + text_repr(c);
        return fail("value is not a valid " + t.describe() + " (permitted: " + permitted +
                    "), got " + v.display());
      }
      break;
    }
    case FieldType::Kind::Union: {
      for (const auto& alt : t.alternatives) {
        std::vector<FieldIssue> scratch;
        if (auto c = convert(alt, v, loc, scratch, options)) {
          result = std::move(c);
          break;
        }
      }
      if (!result) return fail(expected());
      break;
    }
  }
  if (t.min_length || t.max_length) {
    const auto n = length_of(*result);
    if (t.min_length && n < *t.min_length)
      return fail("length must be at least " + std::to_string(*t.min_length));
    if (t.max_length && n > *t.max_length)
      return fail("length must be at most " + std::to_string(*t.max_length));
  }
  if ((t.minimum || t.maximum) && result->is_int() && !result->is_unsigned_int()) {
    const auto n = result->as_int();
    if (t.minimum && n < *t.minimum) return fail("must be at least " + std::to_string(*t.minimum));
    if (t.maximum && n > *t.maximum) return fail("must be at most " + std::to_string(*t.maximum));
  }
  if ((t.minimum || t.maximum) && result->is_float()) {
    // Compared as reals: a limit of 0 refuses -0.5, which a cut to integers would let through.
    const double n = result->as_float();
    if (t.minimum && n < static_cast<double>(*t.minimum))
      return fail("must be at least " + std::to_string(*t.minimum));
    if (t.maximum && n > static_cast<double>(*t.maximum))
      return fail("must be at most " + std::to_string(*t.maximum));
  }
  if (t.pattern_check && result->is_text() && !t.pattern_check(result->as_text()))
    return fail("string does not match pattern " + text_repr(t.pattern));
  if (t.normalize) {
    try {
      return t.normalize(*result);
    } catch (const ValueError& e) {
      return fail(error_text(e));
    }
  }
  return result;
}

const Value* lookup(const Field& f, const Map& input) {
  if (const Value* v = input.find(f.wire_key())) return v;
  if (!f.key.empty())
    if (const Value* v = input.find(f.name)) return v;
  for (const auto& a : f.aliases)
    if (const Value* v = input.find(a)) return v;
  return nullptr;
}

// With take, the input is the caller's to give away: a value that no other field reads too
// is moved into the record instead of copied (text and bytes are the bulk of a message).
void build_record(const RecordSchema& schema, const Map& input, const Loc& loc, Map& out,
                  std::vector<FieldIssue>& issues, const ReadOptions& options, bool take) {
  out.reserve(schema.fields.size());
  constexpr std::size_t kFound = 32;
  const Value* found[kFound];
  const std::size_t n = schema.fields.size();
  take = take && n <= kFound;
  if (take)
    for (std::size_t i = 0; i < n; ++i) found[i] = lookup(schema.fields[i], input);
  for (std::size_t i = 0; i < n; ++i) {
    const Field& f = schema.fields[i];
    const Loc where{&loc, f.wire_key()};
    const Value* v = take ? found[i] : lookup(f, input);
    if (!v) {
      if (f.required()) {
        issues.push_back({where.str(), "field required"});
        continue;
      }
      out.set(f.name, f.make_default());
      continue;
    }
    bool shared = false;
    for (std::size_t j = 0; take && j < n && !shared; ++j) shared = j != i && found[j] == v;
    if (auto c = convert(f.type, *v, where, issues, options, take && !shared))
      out.set(f.name, std::move(*c));
  }
}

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

}  // namespace

ValidationError::ValidationError(std::string record, std::vector<FieldIssue> issues)
    : ValueError(join_issues(record, issues)),
      record_(std::move(record)),
      issues_(std::move(issues)) {}

Map record_from_value(const RecordSchema& schema, const Map& input, ReadOptions options) {
  Map out;
  std::vector<FieldIssue> issues;
  build_record(schema, input, Loc{}, out, issues, options);
  if (!issues.empty()) throw ValidationError(schema.name, std::move(issues));
  return out;
}

Map record_from_value(const RecordSchema& schema, Map&& input, ReadOptions options) {
  Map out;
  std::vector<FieldIssue> issues;
  build_record(schema, input, Loc{}, out, issues, options, true);
  if (!issues.empty()) throw ValidationError(schema.name, std::move(issues));
  return out;
}

Value record_field_value(const RecordSchema& schema, const Field& field, const Value& value,
                         ReadOptions options) {
  std::vector<FieldIssue> issues;
  auto c = convert(field.type, value, Loc{nullptr, field.wire_key()}, issues, options);
  if (!c) throw ValidationError(schema.name, std::move(issues));
  return std::move(*c);
}

namespace {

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

}  // namespace

Map record_to_value(const RecordSchema& schema, const Map& values, bool none_values,
                    bool hide_secrets) {
  Map out;
  out.reserve(schema.fields.size());
  for (const auto& f : schema.fields) {
    const Value* v = values.find(f.name);
    if (!v || (v->is_null() && !none_values)) continue;
    out.set(f.wire_key(), nested_to_value(f.type, *v, hide_secrets));
  }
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

const Value& Record::get(std::string_view name) const {
  if (const Value* v = values_.find(name)) return *v;
  throw KeyError(text_repr(name));
}

void Record::set(std::string_view name, const Value& value) {
  const Field* f = schema_->find(name);
  if (!f) throw KeyError(text_repr(name));
  values_.set(f->name, record_field_value(*schema_, *f, value));
}

}  // namespace vemocommon::types
