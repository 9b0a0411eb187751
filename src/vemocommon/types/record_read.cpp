#include "vemocommon/types/record_read.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/record_schema_internal.hpp"
#include "vemocommon/types/utf8.hpp"

namespace vemocommon::types {

FieldValues::FieldValues(std::size_t fields)
    : size_(fields), values_(std::make_unique<Value[]>(fields)) {
  if (fields > 64) more_given_.assign(fields - 64, 0);
}

namespace {

// The record's map laid out under the field names, when the schema has one.
const Map* record_layout(const RecordSchema& schema) {
  const auto* idx = detail::usable_index(schema);
  return idx && idx->out_template.size() == schema.fields.size() ? &idx->out_template : nullptr;
}

// Maps of records that ended, keys laid out as their schema's and every value null: the next
// record of that schema on the thread takes one instead of copying the keys again (a message
// is read, handled and dropped, then the next one of its kind arrives). One per slot, the slot
// chosen by the schema.
struct SpareRecordMaps {
  static constexpr std::size_t kSlots = 8;
  struct Slot {
    const RecordSchema* schema = nullptr;
    Map values;
  };
  Slot slots[kSlots];
  // Bytes and maps kept in place for the next reader, up to these sizes (larger ones are rare
  // and would hold memory for nothing).
  static constexpr std::size_t kKeptBytes = 64 * 1024;
  static constexpr std::size_t kKeptMapEntries = 16;
  // Kept only on threads that took one (made there on the first take) and until the thread's
  // own objects end: records may end after them (statics at exit), or end on a thread that
  // reads none.
  enum class State : unsigned char { unused, open, ended };
  static thread_local State state;
  SpareRecordMaps() { state = State::open; }
  ~SpareRecordMaps() { state = State::ended; }
  static Slot& slot_of(const RecordSchema& s) {
    return instance().slots[(reinterpret_cast<std::uintptr_t>(&s) >> 4) % kSlots];
  }
  static SpareRecordMaps& instance() {
    static thread_local SpareRecordMaps maps;
    return maps;
  }
};
thread_local SpareRecordMaps::State SpareRecordMaps::state = SpareRecordMaps::State::unused;

Map laid_out_record(const RecordSchema& schema, const Map& layout) {
  if (SpareRecordMaps::state != SpareRecordMaps::State::ended) {
    auto& slot = SpareRecordMaps::slot_of(schema);
    if (slot.schema == &schema) {
      slot.schema = nullptr;
      return std::move(slot.values);
    }
  }
  return layout;
}

}  // namespace

void give_back_values(const RecordSchema& schema, Map&& values) noexcept {
  // (No index made here: a schema without one has built no record from FieldValues.)
  const detail::SchemaIndex* idx = schema.index_slot.get();
  if (SpareRecordMaps::state != SpareRecordMaps::State::open || !idx || !idx->fits(schema)) return;
  const Map& layout = idx->out_template;
  const std::size_t n = layout.size();
  if (n != schema.fields.size() || values.size() != n) return;
  // One pass: a key found changed drops the map, whatever values were reset before it.
  auto want = layout.begin();
  for (auto& entry : values) {
    if (entry.first != want->first) return;
    ++want;
    Value& v = entry.second;
    if (v.is_bytes() && v.as_bytes().data.capacity() <= SpareRecordMaps::kKeptBytes) continue;
    if (v.is_map()) {
      // Emptied now: what it held is not kept alive until the next reader.
      Map* m = v.unshared_map();
      if (m && m->size() <= SpareRecordMaps::kKeptMapEntries) {
        m->clear();
        continue;
      }
    }
    // (Ended and made anew: cheaper than an assignment, which looks at both sides.)
    std::destroy_at(&entry.second);
    std::construct_at(&entry.second);
  }
  auto& slot = SpareRecordMaps::slot_of(schema);
  slot.values = std::move(values);
  slot.schema = &schema;
}

FieldValues::FieldValues(const RecordSchema& schema)
    : size_(schema.fields.size()),
      laid_out_(record_layout(schema) != nullptr),
      record_(laid_out_ ? laid_out_record(schema, *record_layout(schema)) : Map()) {
  if (size_ > 64) more_given_.assign(size_ - 64, 0);
  if (!laid_out_) values_ = std::make_unique<Value[]>(size_);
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
std::optional<Value> text_as(FieldType::Kind kind, std::string_view s, const ReadOptions& options) {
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
      const std::string terminated(s);
      const double v = std::strtod(terminated.c_str(), &end);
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

// Converts v to type t into dest; on failure records issues under loc and returns false (dest
// then holds nothing of use). With take, the input is the caller's to give away: a value kept
// as it is moved instead of copied (a failed conversion may leave it empty).
// Whether a value of this kind is kept as it is, with nothing to run or check around it.
bool kept_as_is(const FieldType& t, const Value& v) {
  if (t.prepare || t.normalize || t.pattern_check || t.min_length || t.max_length || t.minimum ||
      t.maximum)
    return false;
  switch (t.kind) {
    case FieldType::Kind::Any:
      return true;
    case FieldType::Kind::Bool:
      return v.is_bool() || (t.nullable && v.is_null());
    case FieldType::Kind::Int:
      return (v.is_int() && !v.is_unsigned_int()) || (t.nullable && v.is_null());
    case FieldType::Kind::Text:
      return v.is_text() || (t.nullable && v.is_null());
    case FieldType::Kind::Bytes:
      return v.is_bytes() || (t.nullable && v.is_null());
    case FieldType::Kind::List:
      return (v.is_list() && (!t.item || t.item->kind == FieldType::Kind::Any)) ||
             (t.nullable && v.is_null());
    case FieldType::Kind::Map:
      return (v.is_map() && (!t.item || t.item->kind == FieldType::Kind::Any)) ||
             (t.nullable && v.is_null());
    default:
      return false;
  }
}

bool convert(const FieldType& t, const Value& input, const Loc& loc,
             std::vector<FieldIssue>& issues, const ReadOptions& options, bool take, Value& dest) {
  // Most values of received records: decided here, the full way below gives the same.
  if (!options.convert_text && kept_as_is(t, input)) {
    if (&dest == &input) return true;
    if (take)
      dest = std::move(const_cast<Value&>(input));
    else
      dest = input;
    return true;
  }
  std::optional<Value> replaced;
  if (t.prepare) replaced = t.prepare(input);
  if (options.convert_text) {
    const Value& seen = replaced ? *replaced : input;
    if (seen.is_text())
      if (auto read = text_as(t.kind, seen.as_text(), options)) replaced = std::move(read);
  }
  const Value& v = replaced ? *replaced : input;
  auto keep = [&] {
    if (replaced)
      dest = std::move(*replaced);
    else if (&dest == &input)
      return;  // (checked where it sits)
    else if (take)
      dest = std::move(const_cast<Value&>(input));
    else
      dest = v;
  };
  auto fail = [&](std::string message) {
    issues.push_back({loc.str(), std::move(message)});
    return false;
  };
  if (v.is_null()) {
    if (t.nullable || t.kind == FieldType::Kind::Any) {
      dest = Value();
      return true;
    }
    return fail("none is not an allowed value (expected " + t.describe() + ")");
  }
  auto expected = [&] { return "expected " + t.describe() + ", got " + v.type_name(); };
  switch (t.kind) {
    case FieldType::Kind::Any:
      keep();
      break;
    case FieldType::Kind::Bool:
      if (!v.is_bool()) return fail(expected());
      keep();
      break;
    case FieldType::Kind::Int:
      if (v.is_unsigned_int()) {
        // Readers take these as signed 64-bit numbers.
        return fail("integer out of range");
      } else if (v.is_int()) {
        keep();
      } else if (v.is_float() && std::isfinite(v.as_float()) &&
                 v.as_float() == std::trunc(v.as_float()) && std::fabs(v.as_float()) < 9.2e18) {
        // A whole-number real is the same integer on the wire of some peers.
        dest = Value(static_cast<int64_t>(v.as_float()));
      } else {
        return fail(expected());
      }
      break;
    case FieldType::Kind::Float:
      if (v.is_float()) {
        keep();
      } else if (v.is_int()) {
        dest = Value(v.is_unsigned_int() ? static_cast<double>(v.as_uint()) : v.as_float());
      } else {
        return fail(expected());
      }
      break;
    case FieldType::Kind::Text:
      if (!v.is_text()) return fail(expected());
      keep();
      break;
    case FieldType::Kind::Bytes:
      if (!v.is_bytes()) return fail(expected());
      keep();
      break;
    case FieldType::Kind::List: {
      if (!v.is_list()) return fail(expected());
      if (!t.item || t.item->kind == FieldType::Kind::Any) {
        keep();
        break;
      }
      List out;
      out.reserve(v.as_list().size());
      bool ok = true;
      std::size_t i = 0;
      for (const auto& item : v.as_list()) {
        Value c;
        if (convert(*t.item, item, Loc{&loc, {}, i++}, issues, options, false, c))
          out.push_back(std::move(c));
        else
          ok = false;
      }
      if (!ok) return false;
      dest = Value(std::move(out));
      break;
    }
    case FieldType::Kind::Map: {
      if (!v.is_map()) return fail(expected());
      if (!t.item || t.item->kind == FieldType::Kind::Any) {
        keep();
        break;
      }
      Map out;
      out.reserve(v.as_map().size());
      bool ok = true;
      for (const auto& [k, item] : v.as_map()) {
        Value c;
        if (convert(*t.item, item, Loc{&loc, k}, issues, options, false, c))
          out.set(k, std::move(c));
        else
          ok = false;
      }
      if (!ok) return false;
      dest = Value(std::move(out));
      break;
    }
    case FieldType::Kind::Record: {
      if (!v.is_map()) return fail(expected());
      Map out;
      const auto before = issues.size();
      build_record(*t.record, v.as_map(), loc, out, issues, options);
      if (issues.size() != before) return false;
      dest = Value(std::move(out));
      break;
    }
    case FieldType::Kind::Choice: {
      bool member = false;
      if (v.is_text())
        for (const auto& c : t.choices)
          if (c == v.as_text()) {
            member = true;
            break;
          }
      if (!member) {
        std::string permitted;
        for (const auto& c : t.choices) permitted += (permitted.empty() ? "" : ", ") + text_repr(c);
        return fail("value is not a valid " + t.describe() + " (permitted: " + permitted +
                    "), got " + v.display());
      }
      keep();
      break;
    }
    case FieldType::Kind::Union: {
      bool taken = false;
      for (const auto& alt : t.alternatives) {
        std::vector<FieldIssue> scratch;
        Value c;
        if (convert(alt, v, loc, scratch, options, false, c)) {
          dest = std::move(c);
          taken = true;
          break;
        }
      }
      if (!taken) return fail(expected());
      break;
    }
  }
  const Value& result = dest;
  if (t.min_length || t.max_length) {
    // A text has at most as many code points as bytes and at least a quarter as many: they
    // are counted only when a limit lies in between.
    const bool within = result.is_text() &&
                        (!t.min_length || result.as_text().size() / 4 >= *t.min_length) &&
                        (!t.max_length || result.as_text().size() <= *t.max_length);
    const auto n = within ? result.as_text().size() : length_of(result);
    if (t.min_length && n < *t.min_length)
      return fail("length must be at least " + std::to_string(*t.min_length));
    if (t.max_length && n > *t.max_length)
      return fail("length must be at most " + std::to_string(*t.max_length));
  }
  if ((t.minimum || t.maximum) && result.is_int() && !result.is_unsigned_int()) {
    const auto n = result.as_int();
    if (t.minimum && n < *t.minimum) return fail("must be at least " + std::to_string(*t.minimum));
    if (t.maximum && n > *t.maximum) return fail("must be at most " + std::to_string(*t.maximum));
  }
  if ((t.minimum || t.maximum) && result.is_float()) {
    // Compared as reals: a limit of 0 refuses -0.5, which a cut to integers would let through.
    const double n = result.as_float();
    if (t.minimum && n < static_cast<double>(*t.minimum))
      return fail("must be at least " + std::to_string(*t.minimum));
    if (t.maximum && n > static_cast<double>(*t.maximum))
      return fail("must be at most " + std::to_string(*t.maximum));
  }
  if (t.pattern_check && result.is_text() && !t.pattern_check(result.as_text()))
    return fail("string does not match pattern " + text_repr(t.pattern));
  if (t.normalize) {
    try {
      Value normal = t.normalize(result);
      dest = std::move(normal);
    } catch (const ValueError& e) {
      return fail(error_text(e));
    }
  }
  return true;
}

const Value* lookup(const Field& f, const Map& input) {
  if (const Value* v = input.find(f.wire_key())) return v;
  if (!f.key.empty())
    if (const Value* v = input.find(f.name)) return v;
  for (const auto& a : f.aliases)
    if (const Value* v = input.find(a)) return v;
  return nullptr;
}

// Per-field pointers of a record build: on the stack for records of ordinary size.
class FoundValues {
 public:
  explicit FoundValues(std::size_t n) : p_(n <= kStack ? stack_ : (heap_.resize(n), heap_.data())) {
    std::fill(p_, p_ + n, nullptr);
  }
  const Value*& operator[](std::size_t i) { return p_[i]; }

 private:
  static constexpr std::size_t kStack = 32;
  const Value* stack_[kStack];
  std::vector<const Value*> heap_;
  const Value** p_;
};

// Settles one field of a record build in dest: the value given for it (v; nullptr: none)
// checked, or converted, else its default; false when the field has an issue (recorded). From
// the schema's index: the field's constant default (`fixed`) and the kinds of value its type
// keeps as they are (`kinds`); nullptr and 0 without an index. With take, v is the caller's to
// give away; v may be dest itself (checked where it sits).
inline bool settle_field(const Field& f, const Value* fixed, uint16_t kinds, const Value* v,
                         bool take, const Loc& loc, Value& dest, std::vector<FieldIssue>& issues,
                         const ReadOptions& options) {
  if (!v) {
    if (f.required()) {
      issues.push_back({Loc{&loc, f.wire_key()}.str(), "field required"});
      return false;
    }
    if (!fixed)
      dest = f.make_default();
    else if (!(dest.is_null() && fixed->is_null()))
      dest = *fixed;
    return true;
  }
  // A value of a kind its type keeps as it is (the full way would keep it too).
  if (!options.convert_text && ((kinds >> detail::SchemaIndex::kind_bit(*v)) & 1) &&
      !(f.type.pattern_check && v->is_text() && !f.type.pattern_check(v->as_text()))) {
    if (&dest == v) return true;
    if (take)
      dest = std::move(const_cast<Value&>(*v));
    else
      dest = *v;
    return true;
  }
  return convert(f.type, *v, Loc{&loc, f.wire_key()}, issues, options, take, dest);
}

// Builds the record from the value found for each field (nullptr: not given). With take, those
// values are the caller's to give away; check_shared guards values that two fields found.
void build_found(const RecordSchema& schema, const detail::SchemaIndex* idx, FoundValues& found,
                 bool take, bool check_shared, const Loc& loc, Map& out,
                 std::vector<FieldIssue>& issues, const ReadOptions& options) {
  const std::size_t n = schema.fields.size();
  Map::iterator slot{};
  if (idx) {
    // (A caller may have laid the keys out already.)
    if (out.size() != n) out = idx->out_template;
    slot = out.begin();
  } else {
    out.reserve(n);
  }
  Value made;
  for (std::size_t i = 0; i < n; ++i, idx ? void(++slot) : void()) {
    const Value* v = found[i];
    bool shared = false;
    for (std::size_t j = 0; check_shared && v && j < n && !shared; ++j)
      shared = j != i && found[j] == v;
    Value& dest = idx ? slot->second : made;
    const bool ok =
        settle_field(schema.fields[i], idx ? idx->fixed_default[i] : nullptr,
                     idx ? idx->as_is[i] : 0, v, take && !shared, loc, dest, issues, options);
    if (!idx) {
      if (ok) out.set(schema.fields[i].name, std::move(made));
      made = Value();
    }
  }
}

// With take, the input is the caller's to give away: a value that no other field reads too
// is moved into the record instead of copied (text and bytes are the bulk of a message).
void build_record(const RecordSchema& schema, const Map& input, const Loc& loc, Map& out,
                  std::vector<FieldIssue>& issues, const ReadOptions& options, bool take) {
  const std::size_t n = schema.fields.size();
  const detail::SchemaIndex* idx = detail::usable_index(schema);
  FoundValues found(n);
  if (idx && !idx->ambiguous) {
    // One pass over the input; where a field's wire key, name and aliases are all given, the
    // first of them in that order counts.
    uint32_t best[64];
    const bool ranked = n <= 64;
    for (const auto& [k, v] : input) {
      const auto* key = idx->find(k);
      if (!key) continue;
      const std::size_t f = key->field;
      if (found[f] && !(ranked && key->rank < best[f])) {
        if (ranked) continue;
        // More fields than ranks kept: fall back to the ordered look-up for this one.
        found[f] = lookup(schema.fields[f], input);
        continue;
      }
      found[f] = &v;
      if (ranked) best[f] = key->rank;
    }
    build_found(schema, idx, found, take, false, loc, out, issues, options);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) found[i] = lookup(schema.fields[i], input);
  build_found(schema, nullptr, found, take, take, loc, out, issues, options);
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

Map record_from_fields(const RecordSchema& schema, FieldValues&& given, ReadOptions options) {
  const std::size_t n = schema.fields.size();
  if (given.size() != n) throw ValueError("field values do not match record " + schema.name);
  const detail::SchemaIndex* idx = detail::usable_index(schema);
  std::vector<FieldIssue> issues;
  if (given.laid_out_ && idx && idx->out_template.size() == n) {
    // The values sit in the record's map already: each is checked (and replaced where its
    // type converts it) in place.
    auto slot = given.record_.begin();
    for (std::size_t i = 0; i < n; ++i, ++slot) {
      Value& dest = slot->second;
      // What most fields of a received record come to, decided without the call: a null
      // default already in place, a value of a kind kept as it is (no pattern to check).
      const detail::SchemaIndex::Quick quick = idx->quick[i];
      if (given.has(i)
              ? !options.convert_text && ((quick.kinds >> detail::SchemaIndex::kind_bit(dest)) & 1)
              : quick.null_default && dest.is_null())
        continue;
      if (quick.text_limits && given.has(i) && !options.convert_text && dest.is_text()) {
        const auto [from, to] = idx->text_bytes[i];
        if (dest.as_text().size() - from <= to - from) continue;
      }
      settle_field(schema.fields[i], idx->fixed_default[i], idx->as_is[i],
                   given.has(i) ? &dest : nullptr, true, Loc{}, dest, issues, options);
    }
    if (!issues.empty()) throw ValidationError(schema.name, std::move(issues));
    return std::move(given.record_);
  }
  FoundValues found(n);
  for (std::size_t i = 0; i < n; ++i)
    if (given.has(i)) found[i] = &given.at(i);
  const bool whole = idx && idx->out_template.size() == n;
  Map out = whole ? Map(idx->out_template) : Map();
  build_found(schema, whole ? idx : nullptr, found, true, false, Loc{}, out, issues, options);
  if (!issues.empty()) throw ValidationError(schema.name, std::move(issues));
  return out;
}

Value record_field_value(const RecordSchema& schema, const Field& field, const Value& value,
                         ReadOptions options) {
  std::vector<FieldIssue> issues;
  Value c;
  if (!convert(field.type, value, Loc{nullptr, field.wire_key()}, issues, options, false, c))
    throw ValidationError(schema.name, std::move(issues));
  return c;
}

}  // namespace vemocommon::types
