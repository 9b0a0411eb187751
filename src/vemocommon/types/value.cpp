#include "vemocommon/types/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <ostream>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon {

namespace {

std::size_t mix(std::size_t h) {
  uint64_t x = h;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<std::size_t>(x);
}

std::size_t hash_int(int64_t i) { return mix(static_cast<std::size_t>(i)); }

[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
  throw TypeError(std::string("expected ") + wanted + ", got " + v.type_name());
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int32_t& y, uint8_t& m, uint8_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<uint8_t>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<uint8_t>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int32_t>(yy + (m <= 2));
}

int compare_numbers(const Value& a, const Value& b) {
  if (a.is_float() || b.is_float()) {
    const double x = a.as_float(), y = b.as_float();
    // An integer beside a whole float compares exactly: beyond 2^53 a conversion to double
    // would round the integer. Whole floats outside 64 bits are decided by their side alone.
    if (!a.is_float() || !b.is_float()) {
      const Value& i = a.is_float() ? b : a;
      const double f = a.is_float() ? x : y;
      if (std::isfinite(f) && f == std::trunc(f)) {
        constexpr double k2p63 = 9223372036854775808.0, k2p64 = 18446744073709551616.0;
        int c;  // the integer against the float
        if (f < -k2p63) {
          c = 1;
        } else if (f >= k2p64) {
          c = -1;
        } else if (f >= k2p63) {
          if (!i.is_unsigned_int()) {
            c = -1;
          } else {
            const uint64_t fu = static_cast<uint64_t>(f), iu = i.as_uint();
            c = iu < fu ? -1 : (iu > fu ? 1 : 0);
          }
        } else if (i.is_unsigned_int()) {
          c = 1;
        } else {
          const int64_t fi = static_cast<int64_t>(f), ii = i.as_int();
          c = ii < fi ? -1 : (ii > fi ? 1 : 0);
        }
        return a.is_float() ? -c : c;
      }
    }
    if (std::isnan(x) || std::isnan(y)) return 2;  // unordered
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_unsigned_int() || b.is_unsigned_int()) {
    if (a.is_unsigned_int() && b.is_unsigned_int()) {
      const uint64_t x = a.as_uint(), y = b.as_uint();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    return a.is_unsigned_int() ? 1 : -1;  // the other one fits int64, so it is smaller
  }
  const int64_t x = a.as_int(), y = b.as_int();
  return x < y ? -1 : (x > y ? 1 : 0);
}

[[noreturn]] void not_orderable(const Value& a, const Value& b) {
  throw TypeError(std::string("'<' not supported between instances of '") + a.type_name() +
                  "' and '" + b.type_name() + "'");
}

}  // namespace

// ---- DateTime ----

int64_t DateTime::epoch_seconds() const {
  int64_t s = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  if (utc_offset_seconds) s -= *utc_offset_seconds;
  return s;
}

int64_t DateTime::local_epoch_seconds() const {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

DateTime DateTime::from_epoch_microseconds(int64_t us, std::optional<int32_t> offset) {
  DateTime dt;
  int64_t local = us + static_cast<int64_t>(offset.value_or(0)) * 1000000;
  int64_t secs = local / 1000000;
  int64_t micro = local % 1000000;
  if (micro < 0) {
    micro += 1000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  civil_from_days(days, dt.year, dt.month, dt.day);
  dt.hour = static_cast<uint8_t>(rem / 3600);
  dt.minute = static_cast<uint8_t>(rem / 60 % 60);
  dt.second = static_cast<uint8_t>(rem % 60);
  dt.microsecond = static_cast<int32_t>(micro);
  dt.utc_offset_seconds = offset;
  return dt;
}

std::string DateTime::isoformat(char sep) const {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02u:%02u:%02u", year, month, day, sep,
                        hour, minute, second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (microsecond) {
    n = std::snprintf(buf, sizeof buf, ".%06d", microsecond);
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (utc_offset_seconds) {
    int32_t off = *utc_offset_seconds;
    const char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out.append(buf, static_cast<std::size_t>(n));
    if (off % 60) {
      n = std::snprintf(buf, sizeof buf, ":%02d", off % 60);
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  return out;
}

std::optional<DateTime> DateTime::parse_iso(std::string_view t) {
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > t.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  DateTime dt;
  int y, mo, d;
  if (!digits(0, 4, y) || t.size() < 10 || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' ||
      !digits(8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  static constexpr int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
  dt.year = y;
  dt.month = static_cast<uint8_t>(mo);
  dt.day = static_cast<uint8_t>(d);
  std::size_t p = 10;
  if (p == t.size()) return dt;
  if (t[p] != 'T' && t[p] != ' ') return std::nullopt;
  ++p;
  int h, mi, s = 0;
  if (!digits(p, 2, h) || p + 2 >= t.size() || t[p + 2] != ':' || !digits(p + 3, 2, mi))
    return std::nullopt;
  p += 5;
  if (p < t.size() && t[p] == ':') {
    if (!digits(p + 1, 2, s)) return std::nullopt;
    p += 3;
    if (p < t.size() && (t[p] == '.' || t[p] == ',')) {
      ++p;
      std::size_t start = p;
      int us = 0;
      while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
        if (p - start < 6) us = us * 10 + (t[p] - '0');
        ++p;
      }
      const std::size_t n = p - start;
      if (n == 0) return std::nullopt;
      for (std::size_t i = n; i < 6; ++i) us *= 10;
      dt.microsecond = us;
    }
  }
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  dt.hour = static_cast<uint8_t>(h);
  dt.minute = static_cast<uint8_t>(mi);
  dt.second = static_cast<uint8_t>(s);
  if (p == t.size()) return dt;
  if (t[p] == 'Z' && p + 1 == t.size()) {
    dt.utc_offset_seconds = 0;
    return dt;
  }
  if (t[p] != '+' && t[p] != '-') return std::nullopt;
  const int sign = t[p] == '-' ? -1 : 1;
  int oh, om, os = 0;
  if (!digits(p + 1, 2, oh)) return std::nullopt;
  p += 3;
  if (p < t.size() && t[p] == ':') ++p;
  if (!digits(p, 2, om)) return std::nullopt;
  p += 2;
  if (p < t.size() && t[p] == ':') {
    if (!digits(p + 1, 2, os)) return std::nullopt;
    p += 3;
  }
  if (p != t.size() || oh > 23 || om > 59) return std::nullopt;
  dt.utc_offset_seconds = sign * (oh * 3600 + om * 60 + os);
  return dt;
}

// ---- Map ----

bool value_internal::same_other_text(const char* a, const char* b, std::size_t n) noexcept {
  if (n > 16 && n <= 32)
    return same_ends<uint64_t>(a, b, 16) && same_ends<uint64_t>(a + n - 16, b + n - 16, 16);
  // 1 to 3 bytes: the first, middle and last cover them all.
  if (n < 4) return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
  return same_ends<uint64_t>(a, b, n) && std::memcmp(a, b, n) == 0;
}

namespace {
constexpr std::size_t kIndexThreshold = 12;

// Key positions by open addressing, for the look-up index and the duplicate check of decoded
// maps. A slot holds the upper half of the key's hash beside the position plus one (zero: an
// empty slot), so a probe reads a key only when the tags agree: about one cache miss per key,
// one allocation per table. Positions survive the entries' vector growing, views would not.
constexpr uint64_t kTagMask = 0xffffffff00000000ULL;
constexpr std::size_t kMostKeys = UINT32_MAX - 1;  // positions are 32 bits

uint64_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

std::size_t table_size(std::size_t keys) {
  std::size_t size = 16;
  while (size < 2 * keys) size *= 2;
  return size;
}

// The slot holding key, or the empty slot where it would go.
std::size_t probe(const uint64_t* slots, std::size_t mask, uint64_t h,
                  const std::vector<Map::Entry>& entries, std::string_view key) {
  for (std::size_t slot = static_cast<std::size_t>(h) & mask;; slot = (slot + 1) & mask) {
    const uint64_t held = slots[slot];
    if (held == 0 || ((held & kTagMask) == (h & kTagMask) &&
                      same_text(entries[(held & ~kTagMask) - 1].first, key)))
      return slot;
  }
}

uint64_t slot_value(uint64_t h, std::size_t pos) { return (h & kTagMask) | (pos + 1); }
}  // namespace

struct Map::Index {
  std::vector<uint64_t> slots;
  std::size_t used = 0;

  explicit Index(std::size_t keys) : slots(table_size(keys), 0) {}
  // Half full at most, so that probes stay short.
  bool has_room() const { return 2 * (used + 1) <= slots.size(); }
  std::size_t find(const std::vector<Entry>& entries, std::string_view key) const {
    const uint64_t held = slots[probe(slots.data(), slots.size() - 1, key_hash(key), entries, key)];
    return held == 0 ? Map::npos : static_cast<std::size_t>((held & ~kTagMask) - 1);
  }
  // The key must not be in the table yet.
  void insert(const std::vector<Entry>& entries, std::size_t pos) {
    const uint64_t h = key_hash(entries[pos].first);
    slots[probe(slots.data(), slots.size() - 1, h, entries, entries[pos].first)] =
        slot_value(h, pos);
    ++used;
  }
};

Map::Map() = default;
Map::Map(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) set(e.first, e.second);
}
Map::Map(const Map& other) : entries_(other.entries_) {}
// Moving and dropping own the map alone (no reader can be looking at it), and most maps never
// get an index: a plain load first spares them a locked exchange each.
Map::Map(Map&& other) noexcept : entries_(std::move(other.entries_)) {
  if (Index* idx = other.index_.load(std::memory_order_relaxed)) {
    other.index_.store(nullptr, std::memory_order_relaxed);
    index_.store(idx, std::memory_order_relaxed);
  }
}
Map& Map::operator=(const Map& other) {
  if (this != &other) {
    entries_ = other.entries_;
    drop_index();
  }
  return *this;
}
Map& Map::operator=(Map&& other) noexcept {
  if (this != &other) {
    drop_index();
    entries_ = std::move(other.entries_);
    if (Index* idx = other.index_.load(std::memory_order_relaxed)) {
      other.index_.store(nullptr, std::memory_order_relaxed);
      index_.store(idx, std::memory_order_relaxed);
    }
  }
  return *this;
}
Map::~Map() { drop_index(); }

const Map::Index* Map::index() const {
  if (const Index* built = index_.load(std::memory_order_acquire)) return built;
  auto fresh = std::make_unique<Index>(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) fresh->insert(entries_, i);
  // Two readers may build at once: the first to publish wins, the other's copy is dropped.
  Index* expected = nullptr;
  if (index_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
    return fresh.release();
  return expected;
}

void Map::drop_index() const {
  if (index_.load(std::memory_order_acquire))
    delete index_.exchange(nullptr, std::memory_order_acq_rel);
}

std::size_t Map::find_index(std::string_view key) const {
  if (entries_.size() < kIndexThreshold) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (same_text(entries_[i].first, key)) return i;
    return npos;
  }
  if (entries_.size() > kMostKeys) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (same_text(entries_[i].first, key)) return i;
    return npos;
  }
  return index()->find(entries_, key);
}

const Value* Map::find(std::string_view key) const {
  const std::size_t i = find_index(key);
  return i == npos ? nullptr : &entries_[i].second;
}

Value* Map::find(std::string_view key) {
  const std::size_t i = find_index(key);
  return i == npos ? nullptr : &entries_[i].second;
}

const Value& Map::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw KeyError(text_repr(key));
}

Value Map::get(std::string_view key, const Value& fallback) const {
  const Value* v = find(key);
  return v ? *v : fallback;
}

Value& Map::set(MapKey key, Value value) {
  const std::size_t i = find_index(key);
  if (i != npos) {
    entries_[i].second = std::move(value);
    return entries_[i].second;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  // A full table is dropped: the next look-up builds one twice the size.
  if (Index* idx = index_.load(std::memory_order_relaxed)) {
    if (idx->has_room() && entries_.size() <= kMostKeys)
      idx->insert(entries_, entries_.size() - 1);
    else
      drop_index();
  }
  return entries_.back().second;
}

Value& Map::operator[](std::string_view key) {
  const std::size_t i = find_index(key);
  if (i != npos) return entries_[i].second;
  return set(MapKey(key), Value());
}

void Map::erase_at(std::size_t i) {
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  drop_index();
}

bool Map::erase(std::string_view key) {
  const std::size_t i = find_index(key);
  if (i == npos) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  drop_index();
  return true;
}

std::optional<Value> Map::pop(std::string_view key) {
  const std::size_t i = find_index(key);
  if (i == npos) return std::nullopt;
  Value v = std::move(entries_[i].second);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  drop_index();
  return v;
}

void Map::clear() {
  entries_.clear();
  drop_index();
}

void Map::update(const Map& other) {
  for (const auto& [k, v] : other) set(k, v);
}

namespace {
// The keys of the last map of some size found free of repeats, when all of them were held in
// place (they own nothing, so keeping copies keeps no document's memory alive). The records of
// a decoded list repeat one set of keys in one order: a map with exactly the keys of the last
// one needs no check of its own.
thread_local std::vector<MapKey> t_checked_keys;
constexpr std::size_t kCheckedKeysFrom = 4;

bool keys_checked_before(const std::vector<Map::Entry>& entries) {
  const std::size_t n = entries.size();
  if (n < kCheckedKeysFrom || n != t_checked_keys.size()) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!(entries[i].first == t_checked_keys[i])) return false;
  return true;
}

void remember_checked_keys(const std::vector<Map::Entry>& entries) {
  if (entries.size() < kCheckedKeysFrom) return;
  for (const auto& e : entries)
    if (e.first.size() > MapKey::kInline) return;
  try {
    t_checked_keys.clear();
    for (const auto& e : entries) t_checked_keys.push_back(e.first);
  } catch (const std::bad_alloc&) {
    t_checked_keys.clear();  // only a saving: the next map is checked in full
  }
}
}  // namespace

Map Map::from_entries(std::vector<Entry> entries) {
  const std::size_t n = entries.size();
  bool duplicates = false;
  if (keys_checked_before(entries)) {
    Map m;
    m.entries_ = std::move(entries);
    return m;
  }
  if (n <= 16) {
    for (std::size_t i = 1; i < n && !duplicates; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (entries[i].first == entries[j].first) {
          duplicates = true;
          break;
        }
  } else if (n <= kMostKeys) {
    // Small tables are one scratch per thread (no allocation per map); a huge one is not kept
    // alive after the call.
    const std::size_t size = table_size(n);
    thread_local std::vector<uint64_t> scratch;
    std::vector<uint64_t> own;
    std::vector<uint64_t>& table = size <= 65536 ? scratch : own;
    if (table.size() < size) table.assign(size, 0);
    for (std::size_t i = 0; i < n && !duplicates; ++i) {
      const uint64_t h = key_hash(entries[i].first);
      const std::size_t slot = probe(table.data(), size - 1, h, entries, entries[i].first);
      if (table[slot] != 0)
        duplicates = true;
      else
        table[slot] = slot_value(h, i);
    }
    std::fill(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(size), 0);
  } else {
    duplicates = true;  // beyond the table's positions: take the checked path
  }
  Map m;
  if (!duplicates) {
    remember_checked_keys(entries);
    m.entries_ = std::move(entries);
    return m;
  }
  m.entries_.reserve(n);
  for (auto& [k, v] : entries) m.set(std::move(k), std::move(v));
  return m;
}

// ---- Value ----

namespace value_internal {
SharedText* SharedText::make(const char* p, std::size_t n) {
  // A block as lists and maps take theirs: a large document's texts come from its chunks.
  void* mem = allocate_block(sizeof(SharedText) + n + 1);
  auto* b = ::new (mem) SharedText{{1}, n};
  char* chars = const_cast<char*>(b->chars());
  std::memcpy(chars, p, n);
  chars[n] = '\0';
  return b;
}

void SharedText::drop(SharedText* b) noexcept {
  // An owner that sees a count of one is the last: nobody else can still take a copy. The
  // common case (a decoded text dropped with its message) so skips the locked decrement.
  if (b->owners.load(std::memory_order_acquire) == 1 ||
      b->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->~SharedText();
    free_block(b);
  }
}
}  // namespace value_internal

std::ostream& operator<<(std::ostream& os, const MapKey& key) { return os << key.view(); }

void Value::copy_from(const Value& o) {
  switch (o.tag()) {
    case Tag::HeapText:
      o.heap_text()->share();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      return;
    case Tag::Bytes:
      ::new (payload()) Bytes(o.at<Bytes>());
      break;
    case Tag::List:
      ::new (payload()) std::shared_ptr<List>(o.at<std::shared_ptr<List>>());
      break;
    case Tag::Map:
      ::new (payload()) std::shared_ptr<Map>(o.at<std::shared_ptr<Map>>());
      break;
    default:
      std::memcpy(raw_, o.raw_, sizeof raw_);
      return;
  }
  set_tag(o.tag());
}

void Value::move_from(Value&& o) noexcept {
  switch (o.tag()) {
    case Tag::Bytes:
      ::new (payload()) Bytes(std::move(o.at<Bytes>()));
      break;
    case Tag::List:
      ::new (payload()) std::shared_ptr<List>(std::move(o.at<std::shared_ptr<List>>()));
      break;
    case Tag::Map:
      ::new (payload()) std::shared_ptr<Map>(std::move(o.at<std::shared_ptr<Map>>()));
      break;
    default:
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.set_tag(Tag::Null);
      return;
  }
  set_tag(o.tag());
  o.release_owned();
  o.set_tag(Tag::Null);
}

namespace {
// Drops the items of a long list that nobody else holds, asking for what the items further on
// hold while the earlier ones go: the maps of a large document lie in memory that has long left
// the caches, and dropped one after the other each waited for its own lines (measured: a 100 MB
// list of records dropped in two thirds of the time).
void drop_items_looking_ahead(List& items) noexcept {
  constexpr std::size_t kNear = 4, kFar = 8;
  const std::size_t n = items.size();
  auto map_of = [](const Value& v) -> const Map* { return v.is_map() ? &v.as_map() : nullptr; };
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kFar < n)
      if (const Map* far = map_of(items[i + kFar])) __builtin_prefetch(far);
    if (i + kNear < n)
      if (const Map* near = map_of(items[i + kNear]); near && !near->empty()) {
        const char* entries = reinterpret_cast<const char*>(&near->at_index(0));
        __builtin_prefetch(entries);
        __builtin_prefetch(entries + 64);
      }
    items[i] = Value();
  }
}
constexpr std::size_t kLookAheadFrom = 64;
}  // namespace

void Value::release_owned() noexcept {
  switch (tag()) {
    case Tag::HeapText:
      TextBlock::drop(heap_text());
      break;
    case Tag::Bytes:
      at<Bytes>().~Bytes();
      break;
    case Tag::List: {
      auto& list = at<std::shared_ptr<List>>();
      if (list.use_count() == 1 && list->size() >= kLookAheadFrom) drop_items_looking_ahead(*list);
      list.~shared_ptr();
      break;
    }
    case Tag::Map:
      at<std::shared_ptr<Map>>().~shared_ptr();
      break;
    default:
      break;
  }
}

void Value::wrong_kind_text() const { wrong_kind(*this, "str"); }

const char* Value::type_name() const noexcept {
  static constexpr const char* names[] = {"NoneType", "bool", "int",   "int",  "float", "datetime",
                                          "str",      "str",  "bytes", "list", "dict"};
  return names[static_cast<uint8_t>(tag())];
}

bool Value::as_bool() const {
  if (tag() == Tag::Bool) return at<bool>();
  wrong_kind(*this, "bool");
}

int64_t Value::as_int() const {
  switch (tag()) {
    case Tag::Int:
      return at<int64_t>();
    case Tag::Bool:
      return at<bool>() ? 1 : 0;
    case Tag::UInt:
      throw TypeError("integer does not fit 64 bits");
    default:
      wrong_kind(*this, "int");
  }
}

uint64_t Value::as_uint() const {
  if (tag() == Tag::UInt) return at<uint64_t>();
  const int64_t i = as_int();
  if (i < 0) throw TypeError("negative integer where an unsigned one is needed");
  return static_cast<uint64_t>(i);
}

double Value::as_float() const {
  switch (tag()) {
    case Tag::Float:
      return at<double>();
    case Tag::UInt:
      return static_cast<double>(at<uint64_t>());
    case Tag::Int:
      return static_cast<double>(at<int64_t>());
    case Tag::Bool:
      return at<bool>() ? 1.0 : 0.0;
    default:
      wrong_kind(*this, "float");
  }
}

const Bytes& Value::as_bytes() const {
  if (tag() == Tag::Bytes) return at<Bytes>();
  wrong_kind(*this, "bytes");
}

Bytes& Value::as_bytes_mut() {
  if (tag() == Tag::Bytes) return at<Bytes>();
  wrong_kind(*this, "bytes");
}

Map* Value::unshared_map() noexcept {
  if (tag() != Tag::Map) return nullptr;
  auto& m = at<std::shared_ptr<Map>>();
  return m.use_count() == 1 ? m.get() : nullptr;
}

const List& Value::as_list() const {
  if (tag() == Tag::List) return *at<std::shared_ptr<List>>();
  wrong_kind(*this, "list");
}

const Map& Value::as_map() const {
  if (tag() == Tag::Map) return *at<std::shared_ptr<Map>>();
  wrong_kind(*this, "dict");
}

const DateTime& Value::as_datetime() const {
  if (tag() == Tag::DateTime) return at<DateTime>();
  wrong_kind(*this, "datetime");
}

List& Value::as_list_mut() {
  if (tag() != Tag::List) wrong_kind(*this, "list");
  auto& l = at<std::shared_ptr<List>>();
  if (l.use_count() > 1) l = std::make_shared<List>(*l);
  return *l;
}

Map& Value::as_map_mut() {
  if (tag() != Tag::Map) wrong_kind(*this, "dict");
  auto& m = at<std::shared_ptr<Map>>();
  if (m.use_count() > 1) m = std::make_shared<Map>(*m);
  return *m;
}

bool Value::truthy() const {
  switch (tag()) {
    case Tag::Null:
      return false;
    case Tag::Bool:
      return at<bool>();
    case Tag::Int:
      return at<int64_t>() != 0;
    case Tag::UInt:
      return true;
    case Tag::Float:
      return at<double>() != 0.0;
    case Tag::SmallText:
      return (raw_[1] & ~kCheckedUtf8) != 0;
    case Tag::HeapText:
      return true;  // longer than the inline room
    case Tag::Bytes:
      return !at<Bytes>().data.empty();
    case Tag::List:
      return !as_list().empty();
    case Tag::Map:
      return !as_map().empty();
    case Tag::DateTime:
      return true;
  }
  return true;
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  // Text is inline or on the heap by its length alone, so equal texts share a tag.
  if (a.tag() != b.tag()) return false;
  using Tag = Value::Tag;
  switch (a.tag()) {
    case Tag::Null:
      return true;
    case Tag::SmallText:
    case Tag::HeapText:
      return a.as_text() == b.as_text();
    case Tag::Bytes:
      return a.as_bytes() == b.as_bytes();
    case Tag::List: {
      const List& x = a.as_list();
      const List& y = b.as_list();
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case Tag::Map: {
      const Map& x = a.as_map();
      const Map& y = b.as_map();
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const Value* o = y.find(k);
        if (!o || !(v == *o)) return false;
      }
      return true;
    }
    case Tag::DateTime: {
      const DateTime& x = a.as_datetime();
      const DateTime& y = b.as_datetime();
      if (x.is_aware() != y.is_aware()) return false;
      return x.epoch_microseconds() == y.epoch_microseconds();
    }
    default:
      return false;
  }
}

std::size_t Value::hash() const {
  switch (tag()) {
    case Tag::Null:
      return 0x9e3779b97f4a7c15ULL;
    case Tag::Bool:
      return hash_int(at<bool>() ? 1 : 0);
    case Tag::Int:
      return hash_int(at<int64_t>());
    case Tag::UInt:
      return mix(static_cast<std::size_t>(at<uint64_t>()));
    case Tag::Float: {
      const double d = at<double>();
      if (std::isfinite(d) && d == std::trunc(d)) {
        if (d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
          return hash_int(static_cast<int64_t>(d));
        if (d >= 0 && d < 1.8446744073709552e19)
          return mix(static_cast<std::size_t>(static_cast<uint64_t>(d)));
      }
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return mix(static_cast<std::size_t>(bits) ^ 0x5555);
    }
    case Tag::SmallText:
    case Tag::HeapText:
      return std::hash<std::string_view>{}(as_text());
    case Tag::Bytes:
      return mix(std::hash<std::string_view>{}(at<Bytes>().data));
    case Tag::List: {
      std::size_t h = 0x1234;
      for (const auto& item : as_list()) h = mix(h * 31 + item.hash());
      return h;
    }
    case Tag::Map: {
      std::size_t h = 0x4321;
      for (const auto& [k, v] : as_map()) h ^= mix(std::hash<std::string_view>{}(k)*31 + v.hash());
      return h;
    }
    case Tag::DateTime:
    default: {
      const DateTime& d = as_datetime();
      return mix(static_cast<std::size_t>(d.epoch_microseconds()) ^ (d.is_aware() ? 7 : 0));
    }
  }
}

int Value::compare(const Value& other) const {
  if (is_number() && other.is_number()) {
    const int c = compare_numbers(*this, other);
    return c == 2 ? 1 : c;
  }
  if (is_text() && other.is_text()) {
    const int c = as_text().compare(other.as_text());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (tag() != other.tag()) not_orderable(*this, other);
  switch (tag()) {
    case Tag::Bytes: {
      const int c = at<Bytes>().data.compare(other.at<Bytes>().data);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Tag::List: {
      const List& x = as_list();
      const List& y = other.as_list();
      const std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (x[i] == y[i]) continue;
        return x[i].compare(y[i]);
      }
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    case Tag::DateTime: {
      const DateTime& x = as_datetime();
      const DateTime& y = other.as_datetime();
      if (x.is_aware() != y.is_aware())
        throw TypeError("can't compare offset-naive and offset-aware datetimes");
      const int64_t a = x.epoch_microseconds(), b = y.epoch_microseconds();
      return a < b ? -1 : (a > b ? 1 : 0);
    }
    default:
      not_orderable(*this, other);
  }
}

}  // namespace vemocommon
