// The one dynamic value of the system: what JSON, MessagePack, configuration files, messages and
// data objects carry. Semantics follow the management service's own (Python) rules: display form
// as repr, equality across bool/int/float, insertion-ordered maps.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vemocommon {

class Value;
class Map;
using List = std::vector<Value>;

// Raw bytes, kept apart from text (MessagePack bin vs str).
struct Bytes {
  std::string data;
  Bytes() = default;
  explicit Bytes(std::string d) : data(std::move(d)) {}
  Bytes(const void* p, std::size_t n) : data(static_cast<const char*>(p), n) {}
  bool operator==(const Bytes&) const = default;
};

// Calendar date and time with microseconds; naive (no offset) or aware (offset from UTC).
struct DateTime {
  int32_t year = 1970;
  uint8_t month = 1;
  uint8_t day = 1;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  int32_t microsecond = 0;
  std::optional<int32_t> utc_offset_seconds;  // nullopt: naive

  bool is_aware() const { return utc_offset_seconds.has_value(); }
  // Seconds since 1970-01-01 00:00:00 as if the fields were UTC, minus the offset when aware.
  int64_t epoch_seconds() const;
  // Microseconds since the epoch (same rule as epoch_seconds).
  int64_t epoch_microseconds() const { return epoch_seconds() * 1000000 + microsecond; }
  // Seconds since the epoch with the fields read as the local wall time (offset ignored).
  int64_t local_epoch_seconds() const;
  static DateTime from_epoch_microseconds(int64_t us, std::optional<int32_t> offset = 0);
  // ISO 8601: "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]" (Python's isoformat()).
  std::string isoformat(char sep = 'T') const;
  // Reads what isoformat writes (also a blank as separator, "Z", and a date alone).
  static std::optional<DateTime> parse_iso(std::string_view text);
  bool operator==(const DateTime&) const = default;
};

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Float, Text, Bytes, List, Map, DateTime };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char>,
                                         int> = 0>
  Value(T i) noexcept {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (i > static_cast<T>(INT64_MAX)) {
        v_ = static_cast<uint64_t>(i);
        return;
      }
    }
    v_ = static_cast<int64_t>(i);
  }
  Value(double d) noexcept : v_(d) {}
  Value(float d) noexcept : v_(static_cast<double>(d)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(List l) : v_(std::make_shared<List>(std::move(l))) {}
  Value(Map m);
  Value(DateTime dt) : v_(dt) {}

  static Value list(std::initializer_list<Value> items) { return Value(List(items)); }
  static Value map(std::initializer_list<std::pair<std::string, Value>> entries);

  Kind kind() const noexcept;
  bool is_null() const noexcept { return v_.index() == 0; }
  bool is_bool() const noexcept { return v_.index() == 1; }
  // bool is not an int here (unlike Python's isinstance); is_number covers all three.
  bool is_int() const noexcept { return v_.index() == 2 || v_.index() == 3; }
  bool is_unsigned_int() const noexcept { return v_.index() == 3; }
  bool is_float() const noexcept { return v_.index() == 4; }
  bool is_number() const noexcept { return is_bool() || is_int() || is_float(); }
  bool is_text() const noexcept { return v_.index() == 5; }
  bool is_bytes() const noexcept { return v_.index() == 6; }
  bool is_list() const noexcept { return v_.index() == 7; }
  bool is_map() const noexcept { return v_.index() == 8; }
  bool is_datetime() const noexcept { return v_.index() == 9; }

  // Accessors throw TypeError on the wrong kind.
  bool as_bool() const;
  int64_t as_int() const;    // also for bool; TypeError when an unsigned value exceeds int64
  uint64_t as_uint() const;  // TypeError for negative values
  double as_float() const;   // int, bool and float
  std::string_view as_text() const;
  const Bytes& as_bytes() const;
  const List& as_list() const;
  const Map& as_map() const;
  const DateTime& as_datetime() const;
  // Mutable access to a shared list or map copies it first when it is shared (copy on write).
  List& as_list_mut();
  Map& as_map_mut();

  // Python's repr().
  std::string display() const;
  // Python's str().
  std::string text() const;
  // Python's truth value.
  bool truthy() const;
  // Python type name: "NoneType", "bool", "int", "float", "str", "bytes", "list", "dict",
  // "datetime".
  const char* type_name() const noexcept;

  // Python equality: 1 == 1.0 == True, maps compare as sets of entries, text != bytes.
  friend bool operator==(const Value& a, const Value& b);
  // Equal values hash alike (numbers by value, maps independent of order).
  std::size_t hash() const;
  // Python ordering: -1, 0, 1; TypeError for kinds that do not order
  // ("'<' not supported between instances of 'str' and 'int'").
  int compare(const Value& other) const;
  friend bool operator<(const Value& a, const Value& b) { return a.compare(b) < 0; }

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes,
               std::shared_ptr<List>, std::shared_ptr<Map>, DateTime>
      v_;
};

// Insertion-ordered map from text keys. Look-ups are linear for small maps and go through a
// hash index once the map grows, so building a 100,000-key map stays linear.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  Map();
  Map(std::initializer_list<Entry> entries);
  Map(const Map& other);
  Map(Map&& other) noexcept;
  Map& operator=(const Map& other);
  Map& operator=(Map&& other) noexcept;
  ~Map();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // Iteration with mutable values; keys must not be changed through it.
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const Entry& at_index(std::size_t i) const { return entries_[i]; }

  bool contains(std::string_view key) const { return find_index(key) != npos; }
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Throws KeyError when missing.
  const Value& at(std::string_view key) const;
  // Value of key, or the given fallback.
  Value get(std::string_view key, const Value& fallback) const;
  // Inserts at the end, or replaces in place (keeping the position) when present.
  Value& set(std::string key, Value value);
  // Python's d[key]: inserts null at the end when missing.
  Value& operator[](std::string_view key);
  // Removes the key; returns whether it was there.
  bool erase(std::string_view key);
  // Removes and returns the value (nullopt when missing).
  std::optional<Value> pop(std::string_view key);
  // Removes the entry at a position of the iteration order, without a key look-up.
  void erase_at(std::size_t i);
  void clear();
  void reserve(std::size_t n) { entries_.reserve(n); }
  // Python dict.update: existing keys keep their position.
  void update(const Map& other);
  // Python dict(pairs): a repeated key keeps its first position and takes the last value.
  // Builds no look-up index (decoders make many small maps that are never searched).
  static Map from_entries(std::vector<Entry> entries);

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t find_index(std::string_view key) const;

 private:
  struct Index;
  // The index for look-ups, built on the first one. Readers of one shared map may run in
  // several threads at once, so it is published atomically and never replaced while readable.
  const Index* index() const;
  void drop_index() const;

  std::vector<Entry> entries_;
  mutable std::atomic<Index*> index_{nullptr};
};

inline Value::Value(Map m) : v_(std::make_shared<Map>(std::move(m))) {}
inline Value Value::map(std::initializer_list<std::pair<std::string, Value>> entries) {
  return Value(Map(entries));
}

struct ValueHash {
  std::size_t operator()(const Value& v) const { return v.hash(); }
};

// Python's repr of a float ("1e+16", "1000000000000000.0", "1e-05", "inf", "nan").
std::string float_repr(double d);
// Python's repr of a text, with its choice of quotes and escapes.
std::string text_repr(std::string_view utf8);
// Python's repr of bytes (b'...').
std::string bytes_repr(std::string_view bytes);

// Python's printf-style formatting `template % args`: %s %r %a %d %i %u %f %F %e %E %g %G %x %X
// %o %c %%, flags "-+ #0", width, precision, "*". Raises TypeError/ValueError as Python does.
// A template given no arguments at all is returned unchanged (the logging rule).
std::string percent_format(std::string_view tmpl, const List& args);
// Mapping form: "%(name)s" and friends, looked up in the map (KeyError when missing).
std::string percent_format(std::string_view tmpl, const Map& args);

}  // namespace vemocommon

template <>
struct std::hash<vemocommon::Value> {
  std::size_t operator()(const vemocommon::Value& v) const { return v.hash(); }
};
