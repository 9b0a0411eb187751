#include "vemocommon/types/record.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>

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

namespace detail {

// Keys to fields through a small open-addressed table, and the output map's keys laid out once:
// building a record then neither searches its input field by field nor its output key by key.
struct SchemaIndex {
  struct Key {
    std::string_view text;
    uint32_t field;
    // 0 wire key, 1 name, 2... aliases: where two keys of one field are given, the lower wins.
    uint32_t rank;
  };
  const Field* fields_data = nullptr;
  std::size_t fields_size = 0;
  std::vector<Key> keys;
  std::vector<int32_t> table;  // -1: empty; else a position in keys
  std::size_t mask = 0;
  // Some key is read by two fields: such records take the field-by-field look-up.
  bool ambiguous = false;
  // The field names in order, every value null.
  Map out_template;
  // Per field: the kinds of value (kind_bit) kept as they are, with at most the pattern to check;
  // 0 where the type always takes the full way.
  std::vector<uint16_t> as_is;
  // Per field: its default when it is a constant, else nullptr.
  std::vector<const Value*> fixed_default;
  // Per field, what a record read from the wire is settled by without a call: the kinds of
  // value kept as they are with nothing to check (as_is without a pattern), and whether the
  // field's default is a constant null (a place left null is then done).
  // A text whose only check is its length passes, too, when its bytes decide it: a text has
  // at most as many code points as bytes and at least a quarter as many (sizes from
  // text_bytes, where text_limits is set).
  struct Quick {
    uint16_t kinds;
    bool null_default;
    bool text_limits = false;
  };
  std::vector<Quick> quick;
  std::vector<std::pair<std::size_t, std::size_t>> text_bytes;

  static unsigned kind_bit(const Value& v) {
    using K = Value::Kind;
    // (The tests inline, where kind() is a call.)
    const K k = v.is_null()    ? K::Null
                : v.is_text()  ? K::Text
                : v.is_int()   ? (v.is_unsigned_int() ? K{15} : K::Int)
                : v.is_bytes() ? K::Bytes
                : v.is_bool()  ? K::Bool
                : v.is_map()   ? K::Map
                : v.is_list()  ? K::List
                               : v.kind();
    return static_cast<unsigned>(k);
  }
  static uint16_t as_is_kinds(const FieldType& t) {
    using K = FieldType::Kind;
    if (t.prepare || t.normalize || t.min_length || t.max_length || t.minimum || t.maximum)
      return 0;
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

  // Length and three bytes: field names of one record rarely agree on all four, and a clash
  // only costs a probe.
  static std::size_t hash(std::string_view s) {
    const std::size_t n = s.size();
    if (n == 0) return 0;
    const auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(s[i])); };
    const std::size_t h = n * 0x9E3779B1u + b(0) * 0x85EBCA77u + b(n - 1) * 0xC2B2AE3Du + b(n / 2) * 0x27D4EB2Fu;
    return h ^ (h >> 15);
  }
  const Key* find(std::string_view text) const {
    for (std::size_t i = hash(text) & mask;; i = (i + 1) & mask) {
      const int32_t k = table[i];
      if (k < 0) return nullptr;
      const Key& key = keys[static_cast<std::size_t>(k)];
      if (key.text.size() == text.size() &&
          (text.empty() || (key.text[0] == text[0] &&
                            std::memcmp(key.text.data(), text.data(), text.size()) == 0)))
        return &key;
    }
  }
  // Stale when the fields were changed after it was made.
  bool fits(const RecordSchema& s) const {
    return fields_data == s.fields.data() && fields_size == s.fields.size();
  }

  explicit SchemaIndex(const RecordSchema& s)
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
};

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

namespace {

// The schema's index, or nullptr when its fields changed after the index was made.
const detail::SchemaIndex* usable_index(const RecordSchema& s) {
  const detail::SchemaIndex& idx = s.lookup_index();
  return idx.fits(s) ? &idx : nullptr;
}

}  // namespace

std::size_t RecordSchema::field_for_key(std::string_view key) const {
  if (const auto* idx = usable_index(*this)) {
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
  const auto* idx = usable_index(*this);
  return idx && !idx->ambiguous;
}

FieldValues::FieldValues(std::size_t fields)
    : size_(fields), values_(std::make_unique<Value[]>(fields)) {
  if (fields > 64) more_given_.assign(fields - 64, 0);
}

namespace {

// The record's map laid out under the field names, when the schema has one.
const Map* record_layout(const RecordSchema& schema) {
  const auto* idx = usable_index(schema);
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
  if (SpareRecordMaps::state != SpareRecordMaps::State::open || !idx || !idx->fits(schema))
    return;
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
             std::vector<FieldIssue>& issues, const ReadOptions& options, bool take,
             Value& dest) {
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
  const detail::SchemaIndex* idx = usable_index(schema);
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

Map record_from_fields(const RecordSchema& schema, FieldValues&& given, ReadOptions options) {
  const std::size_t n = schema.fields.size();
  if (given.size() != n) throw ValueError("field values do not match record " + schema.name);
  const detail::SchemaIndex* idx = usable_index(schema);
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

namespace {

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
