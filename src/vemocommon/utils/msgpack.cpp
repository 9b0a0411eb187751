#include "vemocommon/utils/msgpack.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "vemocommon/exceptions/exceptions.hpp"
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

void put_str(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) throw ValueError("text is not valid UTF-8");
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
      put_str(out, v.as_text());
      break;
    case Value::Kind::Bytes:
      put_bin(out, v.as_bytes().data);
      break;
    case Value::Kind::DateTime:
      if (timestamps)
        put_timestamp(out, v.as_datetime());
      else
        put_str(out, v.as_datetime().isoformat());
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

// ---- decoder ----

constexpr int kMaxDepth = 1024;
// Python's datetime range: 0001-01-01T00:00:00 to 9999-12-31T23:59:59.
constexpr int64_t kMinSeconds = -62135596800;
constexpr int64_t kMaxSeconds = 253402300799;

class Decoder {
 public:
  explicit Decoder(std::string_view data)
      : p_(reinterpret_cast<const uint8_t*>(data.data())),
        end_(p_ + data.size()),
        reservable_(data.size()) {}

  Value document() {
    Value v = value(0);
    if (p_ != end_)
      throw ValueError("Invalid MessagePack: " + std::to_string(end_ - p_) +
                       " bytes of extra data after the value");
    return v;
  }

 private:
  [[noreturn]] static void truncated() {
    throw ValueError("Invalid MessagePack: data is truncated");
  }

  void need(std::size_t n) const {
    if (static_cast<std::size_t>(end_ - p_) < n) truncated();
  }
  uint64_t be(int bytes) {
    need(static_cast<std::size_t>(bytes));
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p_[i];
    p_ += bytes;
    return v;
  }
  std::string_view raw(uint64_t n) {
    if (static_cast<uint64_t>(end_ - p_) < n) truncated();
    std::string_view s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    p_ += n;
    return s;
  }
  std::string text(uint64_t n) {
    std::string_view s = raw(n);
    if (!is_valid_utf8(s)) throw ValueError("Invalid MessagePack: str is not valid UTF-8");
    return std::string(s);
  }
  static Value signed_value(uint64_t bits, int bytes) {
    const int shift = 64 - 8 * bytes;
    return Value(static_cast<int64_t>(bits << shift) >> shift);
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
    if (n > static_cast<uint64_t>(end_ - p_)) truncated();
    List items;
    items.reserve(reservation(n));
    for (uint64_t i = 0; i < n; ++i) items.push_back(value(depth + 1));
    return Value(std::move(items));
  }

  Value map(uint64_t n, int depth) {
    if (n > static_cast<uint64_t>(end_ - p_) / 2) truncated();
    std::vector<Map::Entry> entries;
    entries.reserve(reservation(n));
    for (uint64_t i = 0; i < n; ++i) {
      std::string key = map_key();
      entries.emplace_back(std::move(key), value(depth + 1));
    }
    return Value(Map::from_entries(std::move(entries)));
  }

  std::string map_key() {
    need(1);
    const uint8_t tag = *p_++;
    if ((tag & 0xe0) == 0xa0) return text(tag & 0x1f);
    switch (tag) {
      case 0xd9:
        return text(be(1));
      case 0xda:
        return text(be(2));
      case 0xdb:
        return text(be(4));
    }
    throw ValueError("Invalid MessagePack: map keys must be str");
  }

  Value extension(int64_t type, uint64_t n) {
    std::string_view data = raw(n);
    if (type != -1)
      throw ValueError("Invalid MessagePack: unsupported extension type " + std::to_string(type));
    const auto* b = reinterpret_cast<const uint8_t*>(data.data());
    auto read = [b](int off, int bytes) {
      uint64_t v = 0;
      for (int i = 0; i < bytes; ++i) v = (v << 8) | b[off + i];
      return v;
    };
    int64_t seconds = 0;
    uint64_t nanoseconds = 0;
    if (n == 4) {
      seconds = static_cast<int64_t>(read(0, 4));
    } else if (n == 8) {
      const uint64_t both = read(0, 8);
      nanoseconds = both >> 34;
      seconds = static_cast<int64_t>(both & 0x3ffffffffULL);
    } else if (n == 12) {
      nanoseconds = read(0, 4);
      seconds = static_cast<int64_t>(read(4, 8));
    } else {
      throw ValueError("Invalid MessagePack: timestamp of " + std::to_string(n) + " bytes");
    }
    if (nanoseconds > 999999999)
      throw ValueError("Invalid MessagePack: timestamp nanoseconds out of range");
    if (seconds < kMinSeconds || seconds > kMaxSeconds)
      throw ValueError("Invalid MessagePack: timestamp out of the date-time range");
    // Sub-microsecond parts are cut off, as the service side does.
    return Value(DateTime::from_epoch_microseconds(
        seconds * 1000000 + static_cast<int64_t>(nanoseconds / 1000), 0));
  }

  Value value(int depth) {
    if (depth > kMaxDepth) throw ValueError("Invalid MessagePack: nesting is too deep");
    need(1);
    const uint8_t tag = *p_++;
    if (tag < 0x80) return Value(static_cast<int64_t>(tag));
    if (tag >= 0xe0) return Value(static_cast<int64_t>(static_cast<int8_t>(tag)));
    if ((tag & 0xf0) == 0x80) return map(tag & 0x0f, depth);
    if ((tag & 0xf0) == 0x90) return list(tag & 0x0f, depth);
    if ((tag & 0xe0) == 0xa0) return Value(text(tag & 0x1f));
    switch (tag) {
      case 0xc0:
        return Value();
      case 0xc2:
        return Value(false);
      case 0xc3:
        return Value(true);
      case 0xc4:
        return Value(Bytes(std::string(raw(be(1)))));
      case 0xc5:
        return Value(Bytes(std::string(raw(be(2)))));
      case 0xc6:
        return Value(Bytes(std::string(raw(be(4)))));
      case 0xc7: {
        const uint64_t n = be(1);
        return extension(signed_value(be(1), 1).as_int(), n);
      }
      case 0xc8: {
        const uint64_t n = be(2);
        return extension(signed_value(be(1), 1).as_int(), n);
      }
      case 0xc9: {
        const uint64_t n = be(4);
        return extension(signed_value(be(1), 1).as_int(), n);
      }
      case 0xca: {
        const uint32_t bits = static_cast<uint32_t>(be(4));
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return Value(static_cast<double>(f));
      }
      case 0xcb: {
        const uint64_t bits = be(8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return Value(d);
      }
      case 0xcc:
        return Value(be(1));
      case 0xcd:
        return Value(be(2));
      case 0xce:
        return Value(be(4));
      case 0xcf:
        return Value(be(8));
      case 0xd0:
        return signed_value(be(1), 1);
      case 0xd1:
        return signed_value(be(2), 2);
      case 0xd2:
        return signed_value(be(4), 4);
      case 0xd3:
        return signed_value(be(8), 8);
      case 0xd4:
        return extension(signed_value(be(1), 1).as_int(), 1);
      case 0xd5:
        return extension(signed_value(be(1), 1).as_int(), 2);
      case 0xd6:
        return extension(signed_value(be(1), 1).as_int(), 4);
      case 0xd7:
        return extension(signed_value(be(1), 1).as_int(), 8);
      case 0xd8:
        return extension(signed_value(be(1), 1).as_int(), 16);
      case 0xd9:
        return Value(text(be(1)));
      case 0xda:
        return Value(text(be(2)));
      case 0xdb:
        return Value(text(be(4)));
      case 0xdc:
        return list(be(2), depth);
      case 0xdd:
        return list(be(4), depth);
      case 0xde:
        return map(be(2), depth);
      case 0xdf:
        return map(be(4), depth);
    }
    throw ValueError("Invalid MessagePack: reserved type byte 0xc1");
  }

  const uint8_t* p_;
  const uint8_t* end_;
  std::size_t reservable_;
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
  std::string out;
  encode(out, value, false);
  return out;
}

std::string msgpack_encode(const Value& value, const MsgpackEncodeOptions& options) {
  std::string out;
  encode(out, value, options.datetime_as_timestamp);
  return out;
}

Value msgpack_decode(std::string_view data) { return Decoder(data).document(); }

}  // namespace vemocommon::utils
