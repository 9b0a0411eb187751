// The one dynamic value of the system: what JSON, MessagePack, configuration files, messages and
// data objects carry. Semantics follow the management service's own (Python) rules: display form
// as repr, equality across bool/int/float, insertion-ordered maps.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vemocommon {

class Value;
class Map;
class MapKey;

namespace value_internal {
// The memory of lists and maps (their item and entry blocks, and the shared holders of both)
// and of shared texts.
// Each block carries the chunk it came from: a decoder building a document hands out blocks
// from large chunks of its own (value_arena.hpp), everything else takes them from the heap.
// A chunk is freed when its last block is, in whichever thread that happens.
void* allocate_block(std::size_t bytes);
void free_block(void* block) noexcept;

template <typename T>
struct BlockAllocator {
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  constexpr BlockAllocator() noexcept = default;
  template <typename U>
  constexpr BlockAllocator(const BlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { free_block(p); }
  friend constexpr bool operator==(const BlockAllocator&, const BlockAllocator&) noexcept {
    return true;
  }
};
}  // namespace value_internal

}  // namespace vemocommon

// Every list of Values and every map's entries take their blocks as above, whatever code
// builds them: List stays the plain std::vector<Value> that the whole system passes around,
// and a decoded document's lists and maps still come from its chunks. (A specialisation of a
// standard template for our own types, which the language allows; it meets the allocator
// requirements and, like the original, is stateless and always equal.)
template <>
class std::allocator<vemocommon::Value>
    : public vemocommon::value_internal::BlockAllocator<vemocommon::Value> {
 public:
  template <typename U>
  struct rebind {
    using other = std::allocator<U>;
  };
  constexpr allocator() noexcept = default;
  constexpr allocator(const allocator&) noexcept = default;
  template <typename U>
  constexpr allocator(const std::allocator<U>&) noexcept {}
};

template <>
class std::allocator<std::pair<vemocommon::MapKey, vemocommon::Value>>
    : public vemocommon::value_internal::BlockAllocator<
          std::pair<vemocommon::MapKey, vemocommon::Value>> {
 public:
  template <typename U>
  struct rebind {
    using other = std::allocator<U>;
  };
  constexpr allocator() noexcept = default;
  constexpr allocator(const allocator&) noexcept = default;
  template <typename U>
  constexpr allocator(const std::allocator<U>&) noexcept {}
};

namespace vemocommon {

using List = std::vector<Value>;

namespace value_internal {
// Immutable text shared by its owners: the count, the size, then the characters and a NUL. Never
// changed after it is made, so owners in several threads only ever touch the count.
struct SharedText {
  std::atomic<std::size_t> owners;
  std::size_t size;
  const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view view() const { return {chars(), size}; }
  void share() noexcept { owners.fetch_add(1, std::memory_order_relaxed); }
  // One owner, the caller.
  static SharedText* make(const char* p, std::size_t n);
  // The last owner's drop frees the block.
  static void drop(SharedText* b) noexcept;
};

// Whether a and b (n bytes each, n >= sizeof(Word)) agree in their first and last word.
template <typename Word>
inline bool same_ends(const char* a, const char* b, std::size_t n) noexcept {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}
// Text of any other length (n of each).
bool same_other_text(const char* a, const char* b, std::size_t n) noexcept;
}  // namespace value_internal

// Equality of text without a library call for the keys, field names and type names compared on
// every message read. Text of 4 to 16 bytes, the most common, is two overlapping words from
// its ends, compared inline; other lengths take one small call.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8 && n <= 16) return value_internal::same_ends<uint64_t>(a.data(), b.data(), n);
  if (n >= 4 && n < 8) return value_internal::same_ends<uint32_t>(a.data(), b.data(), n);
  return value_internal::same_other_text(a.data(), b.data(), n);
}

// The key of a map entry: text of up to 15 bytes in its own 16 bytes, longer text in a shared
// immutable block (copies share it, in any thread). Sixteen bytes hold nearly every key of the
// management data: a decoded document is mostly map entries, and under load writing fresh memory
// is most of what decoding a large one costs. It reads like the text it holds: a view of
// it converts implicitly, and it compares with text of any kind. Keys are never changed in
// place, only replaced.
class MapKey {
 public:
  static constexpr std::size_t kInline = 15;

  MapKey() noexcept {
    std::memset(raw_, 0, kSize);
    set_inline_size(0);
  }
  MapKey(std::string_view s) { init(s.data(), s.size()); }
  MapKey(const char* s) : MapKey(std::string_view(s)) {}
  MapKey(const std::string& s) : MapKey(std::string_view(s)) {}
  MapKey(const MapKey& o) noexcept {
    if (!o.is_inline()) o.block()->share();
    std::memcpy(raw_, o.raw_, sizeof raw_);
  }
  // Leaves o empty.
  MapKey(MapKey&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    std::memset(o.raw_, 0, kSize);
    o.set_inline_size(0);
  }
  MapKey& operator=(const MapKey& o) noexcept {
    if (this != &o) {
      MapKey copy(o);
      swap(copy);
    }
    return *this;
  }
  MapKey& operator=(MapKey&& o) noexcept {
    if (this != &o) {
      MapKey taken(std::move(o));
      swap(taken);
    }
    return *this;
  }
  ~MapKey() {
    if (!is_inline()) value_internal::SharedText::drop(block());
  }
  void swap(MapKey& o) noexcept {
    unsigned char t[kSize];
    std::memcpy(t, raw_, kSize);
    std::memcpy(raw_, o.raw_, kSize);
    std::memcpy(o.raw_, t, kSize);
  }

  std::size_t size() const noexcept { return is_inline() ? kInline - raw_[kLast] : block()->size; }
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  // NUL-terminated.
  const char* data() const noexcept {
    return is_inline() ? reinterpret_cast<const char*>(raw_) : block()->chars();
  }
  const char* c_str() const noexcept { return data(); }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](std::size_t i) const noexcept { return data()[i]; }
  std::string_view view() const noexcept {
    if (is_inline()) return {reinterpret_cast<const char*>(raw_), kInline - raw_[kLast]};
    return block()->view();
  }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  bool starts_with(std::string_view p) const noexcept { return view().starts_with(p); }
  bool ends_with(std::string_view p) const noexcept { return view().ends_with(p); }
  std::size_t find(std::string_view p, std::size_t from = 0) const noexcept {
    return view().find(p, from);
  }
  std::size_t rfind(std::string_view p, std::size_t from = std::string_view::npos) const noexcept {
    return view().rfind(p, from);
  }

  // Joined with text as a std::string would be.
  friend std::string operator+(std::string a, const MapKey& b) {
    return std::move(a.append(b.view()));
  }
  friend std::string operator+(const char* a, const MapKey& b) { return std::string(a) + b; }
  friend std::string operator+(const MapKey& a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a.view()).append(b);
    return out;
  }
  friend std::string operator+(const MapKey& a, const std::string& b) {
    return a + std::string_view(b);
  }
  friend std::string operator+(const MapKey& a, const char* b) { return a + std::string_view(b); }

  // Keys in place are whole words to compare (their unused bytes are zero); a block is equal to
  // itself, which is what a copied key holds.
  friend bool operator==(const MapKey& a, const MapKey& b) noexcept {
    if (((a.word(0) ^ b.word(0)) | (a.word(1) ^ b.word(1))) == 0) return true;
    return !a.is_inline() && !b.is_inline() && a.view() == b.view();
  }
  friend bool operator==(const MapKey& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const MapKey& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const MapKey& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const MapKey& a, const MapKey& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const MapKey& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const MapKey& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const MapKey& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }

 private:
  // The last byte: kInline minus the size for text in place (so a full key's last byte is its
  // NUL), kShared for a shared block, whose pointer is in the first eight bytes.
  static constexpr std::size_t kSize = 16, kLast = kSize - 1;
  static constexpr unsigned char kShared = 0x80;

  bool is_inline() const noexcept { return raw_[kLast] <= kInline; }
  // Read one word at a time (a copy of all three first would go through the stack).
  uint64_t word(std::size_t i) const noexcept {
    uint64_t w;
    std::memcpy(&w, raw_ + 8 * i, 8);
    return w;
  }
  void set_inline_size(std::size_t n) noexcept {
    raw_[n] = 0;
    raw_[kLast] = static_cast<unsigned char>(kInline - n);
  }
  value_internal::SharedText* block() const noexcept {
    value_internal::SharedText* b;
    std::memcpy(&b, raw_, sizeof b);
    return b;
  }
  void init(const char* p, std::size_t n) {
    if (n <= kInline) {
      std::memset(raw_, 0, kSize);
      if (n) std::memcpy(raw_, p, n);
      set_inline_size(n);
    } else {
      value_internal::SharedText* b = value_internal::SharedText::make(p, n);
      // The bytes past the pointer are compared as words too (never decisive, but read).
      std::memset(raw_, 0, kSize);
      std::memcpy(raw_, &b, sizeof b);
      raw_[kLast] = kShared;
    }
  }

  alignas(8) unsigned char raw_[kSize];
};

static_assert(sizeof(MapKey) == 16);

std::ostream& operator<<(std::ostream& os, const MapKey& key);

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

// A Value is 40 bytes: its kind in the first byte, then either text of up to 38 bytes in place
// (its length in the second byte) or, from byte 8 on, a number, a date-time, bytes, a pointer to a
// shared list or map, or a pointer to a shared text block. Longer text lives in one immutable heap
// block with an atomic count, so copying a Value never copies characters and copies of one
// Value may be made and dropped in several threads at once. A moved-from Value is null.
class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Float, Text, Bytes, List, Map, DateTime };

  // Text up to this many bytes is held in the Value itself.
  static constexpr std::size_t kInlineText = 38;

  Value() noexcept { set_tag(Tag::Null); }
  Value(std::nullptr_t) noexcept { set_tag(Tag::Null); }
  Value(bool b) noexcept {
    set_tag(Tag::Bool);
    ::new (payload()) bool(b);
  }
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char>,
                                         int> = 0>
  Value(T i) noexcept {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (i > static_cast<T>(INT64_MAX)) {
        set_tag(Tag::UInt);
        ::new (payload()) uint64_t(static_cast<uint64_t>(i));
        return;
      }
    }
    set_tag(Tag::Int);
    ::new (payload()) int64_t(static_cast<int64_t>(i));
  }
  Value(double d) noexcept {
    set_tag(Tag::Float);
    ::new (payload()) double(d);
  }
  Value(float d) noexcept : Value(static_cast<double>(d)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string_view s) { init_text(s.data(), s.size()); }
  Value(Bytes b) {
    set_tag(Tag::Bytes);
    ::new (payload()) Bytes(std::move(b));
  }
  Value(List l) {
    set_tag(Tag::List);
    ::new (payload()) std::shared_ptr<List>(
        std::allocate_shared<List>(value_internal::BlockAllocator<List>(), std::move(l)));
  }
  Value(Map m);
  Value(DateTime dt) noexcept {
    set_tag(Tag::DateTime);
    ::new (payload()) DateTime(dt);
  }

  Value(const Value& o) { copy_into_empty(o); }
  // Leaves o null.
  Value(Value&& o) noexcept { relocate_from(o); }
  Value& operator=(const Value& o) {
    if (tag() <= kLastPlain) {
      // This Value owns nothing, so o cannot be part of it: copy straight in.
      if (this != &o) copy_into_empty(o);
    } else if (this != &o) {
      // The new content first: o may be owned by this Value (an item of its own list).
      Value copy(o);
      release_owned();
      relocate_from(copy);
    }
    return *this;
  }
  // Leaves o null (unless o is this Value).
  Value& operator=(Value&& o) noexcept {
    if (tag() <= kLastPlain) {
      if (this != &o) relocate_from(o);
    } else if (this != &o) {
      Value taken(std::move(o));
      release_owned();
      relocate_from(taken);
    }
    return *this;
  }
  ~Value() { release(); }

  static Value list(std::initializer_list<Value> items) { return Value(List(items)); }
  // Text that is known to be UTF-8 (a decoder checked it): encoders need not check it again.
  static Value utf8_text(std::string_view s) {
    Value v(s);
    v.raw_[1] |= kCheckedUtf8;
    return v;
  }
  static Value map(std::initializer_list<std::pair<MapKey, Value>> entries);

  Kind kind() const noexcept {
    static constexpr Kind kinds[] = {Kind::Null,  Kind::Bool,     Kind::Int,  Kind::Int,
                                     Kind::Float, Kind::DateTime, Kind::Text, Kind::Text,
                                     Kind::Bytes, Kind::List,     Kind::Map};
    return kinds[static_cast<uint8_t>(tag())];
  }
  bool is_null() const noexcept { return tag() == Tag::Null; }
  bool is_bool() const noexcept { return tag() == Tag::Bool; }
  // bool is not an int here (unlike Python's isinstance); is_number covers all three.
  bool is_int() const noexcept { return tag() == Tag::Int || tag() == Tag::UInt; }
  bool is_unsigned_int() const noexcept { return tag() == Tag::UInt; }
  bool is_float() const noexcept { return tag() == Tag::Float; }
  bool is_number() const noexcept { return tag() >= Tag::Bool && tag() <= Tag::Float; }
  bool is_text() const noexcept { return tag() == Tag::SmallText || tag() == Tag::HeapText; }
  bool is_bytes() const noexcept { return tag() == Tag::Bytes; }
  bool is_list() const noexcept { return tag() == Tag::List; }
  bool is_map() const noexcept { return tag() == Tag::Map; }
  bool is_datetime() const noexcept { return tag() == Tag::DateTime; }

  // Accessors throw TypeError on the wrong kind.
  bool as_bool() const;
  int64_t as_int() const;    // also for bool; TypeError when an unsigned value exceeds int64
  uint64_t as_uint() const;  // TypeError for negative values
  double as_float() const;   // int, bool and float
  // A view of the text, valid while this Value (or a copy of it) holds it; not NUL-terminated.
  std::string_view as_text() const {
    if (tag() == Tag::SmallText)
      return {reinterpret_cast<const char*>(raw_ + kInlineOffset),
              static_cast<std::size_t>(raw_[1] & ~kCheckedUtf8)};
    if (tag() == Tag::HeapText) return heap_text()->view();
    wrong_kind_text();
  }
  // Whether this is text made by utf8_text (copies keep the mark): no check needed to send it.
  bool is_checked_utf8() const noexcept { return is_text() && (raw_[1] & kCheckedUtf8) != 0; }
  const Bytes& as_bytes() const;
  const List& as_list() const;
  const Map& as_map() const;
  const DateTime& as_datetime() const;
  // Mutable access to a shared list or map copies it first when it is shared (copy on write).
  List& as_list_mut();
  Map& as_map_mut();
  // Bytes are this Value's own: no copy.
  Bytes& as_bytes_mut();
  // The map when this Value is its only holder, else nullptr (no map, or one shared with other
  // Values): what is changed through it nobody else sees, and nothing is copied.
  Map* unshared_map() noexcept;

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
  // Kinds whose bytes are the whole content come first: copying them is copying the 40 bytes.
  enum class Tag : uint8_t {
    Null,
    Bool,
    Int,
    UInt,
    Float,
    DateTime,
    SmallText,
    HeapText,
    Bytes,
    List,
    Map,
  };
  static constexpr Tag kLastPlain = Tag::SmallText;
  static constexpr std::size_t kSize = 40, kPayloadOffset = 8, kInlineOffset = 2;
  // In the second byte of text: beside the length of text in place (at most 38), and alone in
  // that of text in a block.
  static constexpr unsigned char kCheckedUtf8 = 0x80;
  static_assert(kInlineOffset + kInlineText == kSize);

  using TextBlock = value_internal::SharedText;

  Tag tag() const noexcept { return static_cast<Tag>(raw_[0]); }
  void set_tag(Tag t) noexcept { raw_[0] = static_cast<unsigned char>(t); }
  void* payload() noexcept { return raw_ + kPayloadOffset; }
  const void* payload() const noexcept { return raw_ + kPayloadOffset; }
  template <typename T>
  T& at() noexcept {
    return *std::launder(reinterpret_cast<T*>(raw_ + kPayloadOffset));
  }
  template <typename T>
  const T& at() const noexcept {
    return *std::launder(reinterpret_cast<const T*>(raw_ + kPayloadOffset));
  }
  TextBlock* heap_text() const noexcept { return at<TextBlock*>(); }

  void init_text(const char* p, std::size_t n) {
    if (n <= kInlineText) {
      set_tag(Tag::SmallText);
      raw_[1] = static_cast<unsigned char>(n);
      if (n) std::memcpy(raw_ + kInlineOffset, p, n);
    } else {
      set_tag(Tag::HeapText);
      raw_[1] = 0;
      ::new (payload()) TextBlock*(TextBlock::make(p, n));
    }
  }
  [[noreturn]] void wrong_kind_text() const;
  // Copies or moves the kinds that own something.
  void copy_from(const Value& o);
  void move_from(Value&& o) noexcept;
  void release_owned() noexcept;
  void release() noexcept {
    if (tag() > kLastPlain) release_owned();
  }
  // Copies o into this Value, which holds nothing to release.
  void copy_into_empty(const Value& o) {
    if (o.tag() <= kLastPlain)
      std::memcpy(raw_, o.raw_, sizeof raw_);
    else
      copy_from(o);
  }
  // Takes o's content into this Value, which holds nothing to release, and leaves o null.
  void relocate_from(Value& o) noexcept {
    if (o.tag() <= kLastPlain || o.tag() == Tag::HeapText) {
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.set_tag(Tag::Null);
    } else {
      move_from(std::move(o));
    }
  }

  alignas(8) unsigned char raw_[kSize];
};

static_assert(sizeof(Value) == 40);

// Insertion-ordered map from text keys. Look-ups are linear for small maps and go through a
// hash index once the map grows, so building a 100,000-key map stays linear.
class Map {
 public:
  using Entry = std::pair<MapKey, Value>;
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
  Value& set(MapKey key, Value value);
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

inline Value::Value(Map m) {
  set_tag(Tag::Map);
  ::new (payload()) std::shared_ptr<Map>(
      std::allocate_shared<Map>(value_internal::BlockAllocator<Map>(), std::move(m)));
}
inline Value Value::map(std::initializer_list<std::pair<MapKey, Value>> entries) {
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

// Hashes as the text does.
template <>
struct std::hash<vemocommon::MapKey> {
  std::size_t operator()(const vemocommon::MapKey& k) const noexcept {
    return std::hash<std::string_view>{}(k.view());
  }
};

template <>
struct std::hash<vemocommon::Value> {
  std::size_t operator()(const vemocommon::Value& v) const { return v.hash(); }
};
