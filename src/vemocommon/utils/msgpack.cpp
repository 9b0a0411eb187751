#include "vemocommon/utils/msgpack.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/value_arena.hpp"
#include "vemocommon/utils/msgpack_wire.hpp"
#include "vemocommon/utils/spare_memory.hpp"
#include "vemocommon/utils/utf8_check.hpp"

namespace vemocommon::utils {

namespace {

// ---- encoder ----

inline void put_be(std::string& out, uint8_t tag, uint64_t v, int bytes) {
  char buf[9];
  buf[0] = static_cast<char>(tag);
  for (int i = 0; i < bytes; ++i) buf[1 + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
  out.append(buf, static_cast<std::size_t>(bytes + 1));
}

void put_uint(std::string& out, uint64_t u) {
  if (u < 0x80)
    out += static_cast<char>(u);
  else if (u <= 0xff)
    put_be(out, 0xcc, u, 1);
  else if (u <= 0xffff)
    put_be(out, 0xcd, u, 2);
  else if (u <= 0xffffffffu)
    put_be(out, 0xce, u, 4);
  else
    put_be(out, 0xcf, u, 8);
}

void put_int(std::string& out, int64_t i) {
  if (i >= 0) return put_uint(out, static_cast<uint64_t>(i));
  const uint64_t bits = static_cast<uint64_t>(i);
  if (i >= -32)
    out += static_cast<char>(bits);
  else if (i >= INT8_MIN)
    put_be(out, 0xd0, bits, 1);
  else if (i >= INT16_MIN)
    put_be(out, 0xd1, bits, 2);
  else if (i >= INT32_MIN)
    put_be(out, 0xd2, bits, 4);
  else
    put_be(out, 0xd3, bits, 8);
}

void check_length(std::size_t n, const char* what) {
  if (n > 0xffffffffu) throw ValueError(std::string(what) + " is too large for MessagePack");
}

// Text known to be UTF-8 (see Value::utf8_text) goes without a check.
void put_str(std::string& out, std::string_view s, bool checked_utf8 = false) {
  if (!checked_utf8 && !is_valid_utf8(s)) throw ValueError("text is not valid UTF-8");
  const std::size_t n = s.size();
  check_length(n, "text");
  if (n < 32)
    out += static_cast<char>(0xa0 | n);
  else if (n <= 0xff)
    put_be(out, 0xd9, n, 1);
  else if (n <= 0xffff)
    put_be(out, 0xda, n, 2);
  else
    put_be(out, 0xdb, n, 4);
  out.append(s);
}

void put_bin(std::string& out, std::string_view b) {
  const std::size_t n = b.size();
  check_length(n, "bytes");
  if (n <= 0xff)
    put_be(out, 0xc4, n, 1);
  else if (n <= 0xffff)
    put_be(out, 0xc5, n, 2);
  else
    put_be(out, 0xc6, n, 4);
  out.append(b);
}

void put_container(std::string& out, std::size_t n, uint8_t fix, uint8_t tag16, uint8_t tag32,
                   const char* what) {
  check_length(n, what);
  if (n < 16)
    out += static_cast<char>(fix | n);
  else if (n <= 0xffff)
    put_be(out, tag16, n, 2);
  else
    put_be(out, tag32, n, 4);
}

// The timestamp extension in its smallest form: 32 bits of seconds, 64 bits of nanoseconds and
// seconds, or 96 bits for seconds outside 0..2^34.
void put_timestamp(std::string& out, const DateTime& dt) {
  const int64_t seconds = dt.epoch_seconds();
  const uint64_t nanoseconds = static_cast<uint64_t>(dt.microsecond) * 1000;
  if (nanoseconds == 0 && seconds >= 0 && seconds <= 0xffffffffLL) {
    out += '\xd6';
    put_be(out, 0xff, static_cast<uint64_t>(seconds), 4);
  } else if (seconds >= 0 && seconds < (int64_t(1) << 34)) {
    out += '\xd7';
    put_be(out, 0xff, (nanoseconds << 34) | static_cast<uint64_t>(seconds), 8);
  } else {
    out += "\xc7\x0c";
    put_be(out, 0xff, nanoseconds, 4);
    put_be(out, static_cast<uint8_t>(static_cast<uint64_t>(seconds) >> 56),
           static_cast<uint64_t>(seconds), 7);
  }
}

void encode(std::string& out, const Value& v, bool timestamps) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += '\xc0';
      break;
    case Value::Kind::Bool:
      out += v.as_bool() ? '\xc3' : '\xc2';
      break;
    case Value::Kind::Int:
      if (v.is_unsigned_int())
        put_uint(out, v.as_uint());
      else
        put_int(out, v.as_int());
      break;
    case Value::Kind::Float: {
      uint64_t bits;
      const double d = v.as_float();
      std::memcpy(&bits, &d, sizeof bits);
      put_be(out, 0xcb, bits, 8);
      break;
    }
    case Value::Kind::Text:
      put_str(out, v.as_text(), v.is_checked_utf8());
      break;
    case Value::Kind::Bytes:
      put_bin(out, v.as_bytes().data);
      break;
    case Value::Kind::DateTime:
      if (timestamps)
        put_timestamp(out, v.as_datetime());
      else
        put_str(out, v.as_datetime().isoformat(), true);
      break;
    case Value::Kind::List: {
      const auto& list = v.as_list();
      put_container(out, list.size(), 0x90, 0xdc, 0xdd, "list");
      for (const auto& item : list) encode(out, item, timestamps);
      break;
    }
    case Value::Kind::Map: {
      const auto& map = v.as_map();
      put_container(out, map.size(), 0x80, 0xde, 0xdf, "map");
      for (const auto& [k, item] : map) {
        put_str(out, k);
        encode(out, item, timestamps);
      }
      break;
    }
  }
}

// At least the size encode() writes for v (exact but for date-times written as text). A fresh
// output reserved to it is allocated once: grown step by step instead, a document of tens of
// megabytes goes through a chain of ever larger fresh mappings, each faulted in and copied.
std::size_t encoded_size(const Value& v, bool timestamps) {
  auto with_header = [](std::size_t n, std::size_t fix_limit) -> std::size_t {
    return n + (n < fix_limit ? 1 : n <= 0xff ? 2 : n <= 0xffff ? 3 : 5);
  };
  auto container = [](std::size_t n) -> std::size_t { return n < 16 ? 1 : n <= 0xffff ? 3 : 5; };
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
      return 1;
    case Value::Kind::Int: {
      uint64_t magnitude;
      if (v.is_unsigned_int()) {
        magnitude = v.as_uint();
      } else {
        const int64_t i = v.as_int();
        if (i < 0)
          return i >= -32 ? 1 : i >= INT8_MIN ? 2 : i >= INT16_MIN ? 3 : i >= INT32_MIN ? 5 : 9;
        magnitude = static_cast<uint64_t>(i);
      }
      return magnitude < 0x80           ? 1
             : magnitude <= 0xff        ? 2
             : magnitude <= 0xffff      ? 3
             : magnitude <= 0xffffffffu ? 5
                                        : 9;
    }
    case Value::Kind::Float:
      return 9;
    case Value::Kind::Text:
      return with_header(v.as_text().size(), 32);
    case Value::Kind::Bytes:
      return with_header(v.as_bytes().data.size(), 0);  // no fix form for bytes
    case Value::Kind::DateTime:
      return timestamps ? 15 : 64;
    case Value::Kind::List: {
      const auto& list = v.as_list();
      std::size_t n = container(list.size());
      for (const auto& item : list) n += encoded_size(item, timestamps);
      return n;
    }
    case Value::Kind::Map: {
      const auto& map = v.as_map();
      std::size_t n = container(map.size());
      for (const auto& [k, item] : map)
        n += with_header(k.size(), 32) + encoded_size(item, timestamps);
      return n;
    }
  }
  return 0;
}

// ---- decoder ----

constexpr int kMaxDepth = 1024;

class Decoder {
 public:
  Decoder(std::string_view data, value_internal::DocumentArena& arena)
      : in_(data), reservable_(data.size()), arena_(&arena) {}
  explicit Decoder(const MsgpackCursor& at) : in_(at), reservable_(at.left()) {}

  Value item(int depth) { return value(depth); }
  const MsgpackCursor& cursor() const { return in_; }

  Value document() {
    Value v = value(0);
    if (!in_.at_end())
      throw ValueError("Invalid MessagePack: " + std::to_string(in_.left()) +
                       " bytes of extra data after the value");
    return v;
  }

 private:
  using Kind = MsgpackItem::Kind;

  [[noreturn]] static void truncated() {
    throw ValueError("Invalid MessagePack: data is truncated");
  }

  // The checked text, still in the input: values and keys copy it where they keep it.
  static std::string_view text(std::string_view s) {
    if (!is_valid_utf8(s)) throw ValueError("Invalid MessagePack: str is not valid UTF-8");
    return s;
  }

  // Every element takes at least one byte, so a header claiming more than the rest of the input
  // is truncated. Nested headers each claim the same bytes again, though: reservations share
  // one budget of as many elements as the input has bytes, and past it a container grows only
  // as its elements actually arrive.
  std::size_t reservation(uint64_t n) {
    const std::size_t r = static_cast<std::size_t>(std::min<uint64_t>(n, reservable_));
    reservable_ -= r;
    return r;
  }

  Value list(uint64_t n, int depth) {
    List items;
    items.reserve(reservation(n));
    for (uint64_t i = 0; i < n; ++i) items.push_back(value(depth + 1));
    return Value(std::move(items));
  }

  Value map(uint64_t n, int depth) {
    std::vector<Map::Entry> entries;
    entries.reserve(reservation(n));
    for (uint64_t i = 0; i < n; ++i) {
      // A short key is made where it is to live: made aside and then moved there, its bytes
      // were read back right after being written piecemeal, which the processor cannot forward
      // from its pending stores (a stall on every entry). A long one may be the arena's.
      const std::string_view key = map_key();
      if (key.size() <= MapKey::kInline)
        entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                             std::forward_as_tuple(value(depth + 1)));
      else
        entries.emplace_back(arena_ ? arena_->key(key) : MapKey(key), value(depth + 1));
    }
    return Value(Map::from_entries(std::move(entries)));
  }

  // The text of the next key.
  std::string_view map_key() {
    if (in_.at_end()) truncated();
    if (!msgpack_is_str_tag(in_.peek()))
      throw ValueError("Invalid MessagePack: map keys must be str");
    const MsgpackItem it = in_.next();
    if (it.kind == Kind::truncated) truncated();
    return text(it.data);
  }

  static Value extension(int type, std::string_view data) {
    if (type != -1)
      throw ValueError("Invalid MessagePack: unsupported extension type " + std::to_string(type));
    int64_t us = 0;
    switch (msgpack_timestamp(data, us)) {
      case MsgpackTimestamp::ok:
        break;
      case MsgpackTimestamp::bad_size:
        throw ValueError("Invalid MessagePack: timestamp of " + std::to_string(data.size()) +
                         " bytes");
      case MsgpackTimestamp::bad_nanoseconds:
        throw ValueError("Invalid MessagePack: timestamp nanoseconds out of range");
      case MsgpackTimestamp::out_of_range:
        throw ValueError("Invalid MessagePack: timestamp out of the date-time range");
    }
    return Value(DateTime::from_epoch_microseconds(us, 0));
  }

  Value value(int depth) {
    if (depth > kMaxDepth) throw ValueError("Invalid MessagePack: nesting is too deep");
    const MsgpackItem it = in_.next();
    switch (it.kind) {
      case Kind::nil:
        return Value();
      case Kind::boolean:
        return Value(it.b);
      case Kind::integer:
        return Value(it.i);
      case Kind::unsigned_:
        return Value(it.u);
      case Kind::real:
        return Value(it.f);
      case Kind::str:
        return Value::utf8_text(text(it.data));
      case Kind::bin:
        return Value(Bytes(std::string(it.data)));
      case Kind::list:
        return list(it.count, depth);
      case Kind::map:
        return map(it.count, depth);
      case Kind::ext:
        return extension(it.ext_type, it.data);
      case Kind::reserved:
        throw ValueError("Invalid MessagePack: reserved type byte 0xc1");
      case Kind::truncated:
        break;
    }
    truncated();
  }

  MsgpackCursor in_;
  std::size_t reservable_;
  value_internal::DocumentArena* arena_ = nullptr;  // none: a piece of a document read alone
};

}  // namespace

void msgpack_encode_to(std::string& out, const Value& value) { encode(out, value, false); }

void msgpack_put_text(std::string& out, std::string_view text) { put_str(out, text); }

void msgpack_put_map_header(std::string& out, std::size_t n) {
  put_container(out, n, 0x80, 0xde, 0xdf, "map");
}

void msgpack_put_list_header(std::string& out, std::size_t n) {
  put_container(out, n, 0x90, 0xdc, 0xdd, "list");
}

std::string msgpack_encode(const Value& value) {
  return msgpack_encode(value, MsgpackEncodeOptions{});
}

std::string msgpack_encode(const Value& value, const MsgpackEncodeOptions& options) {
  std::string out;
  out.reserve(encoded_size(value, options.datetime_as_timestamp));
  value_internal::advise_huge_pages(out.data(), out.capacity());
  encode(out, value, options.datetime_as_timestamp);
  return out;
}

Value msgpack_decode(std::string_view data) {
  // The document's lists and maps come from chunks of its own (value_arena.hpp). The decoder
  // keeps no stacks: every container is made at its final size (but for a header claiming
  // more than the input holds, which grows as its items arrive).
  value_internal::DocumentArena arena(data.size());
  if (data.size() >= value_internal::DocumentArena::kSmallest) watch_spare_memory();
  value_internal::ArenaUse use(arena);
  return Decoder(data, arena).document();
}

Value msgpack_decode_next(MsgpackCursor& in, int depth) {
  Decoder d(in);
  Value v = d.item(depth);
  in = d.cursor();
  return v;
}

}  // namespace vemocommon::utils
