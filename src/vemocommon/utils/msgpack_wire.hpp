// MessagePack read one item at a time, every read checked against the end of the input. The
// codec's decoder sits on it, and so do the readers that take known records straight from the
// wire: all of them read the same forms the same way.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "vemocommon/utils/utf8_check.hpp"

namespace vemocommon::utils {

// Python's datetime range: 0001-01-01T00:00:00 to 9999-12-31T23:59:59.
inline constexpr int64_t kMsgpackMinSeconds = -62135596800;
inline constexpr int64_t kMsgpackMaxSeconds = 253402300799;

enum class MsgpackTimestamp : uint8_t { ok, bad_size, bad_nanoseconds, out_of_range };

// The data of a timestamp extension (-1) as microseconds since the epoch (sub-microsecond parts
// are cut off, as the service side does): 32 bits of seconds, 30 of nanoseconds and 34 of
// seconds, or 32 of nanoseconds and 64 of seconds.
inline MsgpackTimestamp msgpack_timestamp(std::string_view data, int64_t& microseconds) {
  const auto* b = reinterpret_cast<const uint8_t*>(data.data());
  auto read = [b](std::size_t off, std::size_t bytes) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | b[off + i];
    return v;
  };
  int64_t seconds = 0;
  uint64_t nanoseconds = 0;
  if (data.size() == 4) {
    seconds = static_cast<int64_t>(read(0, 4));
  } else if (data.size() == 8) {
    const uint64_t both = read(0, 8);
    nanoseconds = both >> 34;
    seconds = static_cast<int64_t>(both & 0x3ffffffffULL);
  } else if (data.size() == 12) {
    nanoseconds = read(0, 4);
    seconds = static_cast<int64_t>(read(4, 8));
  } else {
    return MsgpackTimestamp::bad_size;
  }
  if (nanoseconds > 999999999) return MsgpackTimestamp::bad_nanoseconds;
  if (seconds < kMsgpackMinSeconds || seconds > kMsgpackMaxSeconds)
    return MsgpackTimestamp::out_of_range;
  microseconds = seconds * 1000000 + static_cast<int64_t>(nanoseconds / 1000);
  return MsgpackTimestamp::ok;
}

// The head of one item: a scalar with its value, a str, bin or extension with its data, a list
// or map with its count.
struct MsgpackItem {
  enum class Kind : uint8_t {
    nil,
    boolean,
    integer,   // i
    unsigned_, // u: the unsigned forms, whatever their value
    real,      // f: float 32 or 64
    str,       // data (not checked for UTF-8)
    bin,       // data
    list,      // count
    map,       // count
    ext,       // ext_type, data
    reserved,  // the one unused type byte
    truncated, // the input ends inside the item's head or data
  };
  Kind kind = Kind::truncated;
  int8_t ext_type = 0;
  union {
    int64_t i = 0;
    uint64_t u;
    double f;
    uint64_t count;
    bool b;
  };
  std::string_view data{};
};

inline bool msgpack_is_str_tag(uint8_t tag) {
  return (tag & 0xe0) == 0xa0 || (tag >= 0xd9 && tag <= 0xdb);
}

class MsgpackCursor {
 public:
  explicit MsgpackCursor(std::string_view data)
      : p_(reinterpret_cast<const uint8_t*>(data.data())), end_(p_ + data.size()) {}

  bool at_end() const { return p_ == end_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  // The next type byte; the cursor must not be at the end.
  uint8_t peek() const { return *p_; }
  const char* position() const { return reinterpret_cast<const char*>(p_); }
  // The input from `from` (an earlier position) to here.
  std::string_view since(const char* from) const {
    return std::string_view(from, static_cast<std::size_t>(position() - from));
  }

  // Reads the head of the next item and moves past it: past the data of a str, bin or extension,
  // past the header alone of a list or map. A list claiming more items than bytes are left, or a
  // map more than half of them, is truncated (every item takes a byte at least). Truncated and
  // reserved leave the position where it was.
  // (Inline: a caller that reads the fields one by one keeps them out of memory.)
  [[gnu::always_inline]] MsgpackItem next() {
    MsgpackItem it;
    if (p_ == end_) return it;
    const uint8_t tag = *p_;
    // The forms of short messages first: small integers, short text, nil and booleans.
    if (tag < 0x80) {
      ++p_;
      it.kind = MsgpackItem::Kind::integer;
      it.i = tag;
      return it;
    }
    if ((tag & 0xe0) == 0xa0) {
      const std::size_t n = tag & 0x1f;
      if (static_cast<std::size_t>(end_ - p_) - 1 < n) return it;
      it.kind = MsgpackItem::Kind::str;
      it.data = std::string_view(reinterpret_cast<const char*>(p_ + 1), n);
      p_ += 1 + n;
      return it;
    }
    next_other(it, tag);
    return it;
  }

  // Typed reads: each is false, the position unchanged, when the next item is of another kind
  // or does not fit the input.
  bool nil() {
    if (p_ == end_ || *p_ != 0xc0) return false;
    ++p_;
    return true;
  }
  bool boolean(bool& b) {
    if (p_ == end_ || (*p_ != 0xc2 && *p_ != 0xc3)) return false;
    b = *p_++ == 0xc3;
    return true;
  }
  bool map_header(uint64_t& n) { return header(MsgpackItem::Kind::map, n); }
  bool list_header(uint64_t& n) { return header(MsgpackItem::Kind::list, n); }
  bool next_is_list() const {
    return p_ != end_ && ((*p_ & 0xf0) == 0x90 || *p_ == 0xdc || *p_ == 0xdd);
  }
  // A str as it is (callers that compare it to known text need no UTF-8 check).
  bool raw_text(std::string_view& s) {
    if (p_ == end_ || !msgpack_is_str_tag(*p_)) return false;
    return read_as(MsgpackItem::Kind::str, [&](const MsgpackItem& it) { s = it.data; });
  }
  // A str that is UTF-8.
  bool text(std::string_view& s) {
    const uint8_t* const start = p_;
    if (!raw_text(s)) return false;
    if (is_valid_utf8(s)) return true;
    p_ = start;
    return false;
  }
  // An integer of any form that int64 holds.
  bool integer(int64_t& i) {
    if (p_ == end_) return false;
    const uint8_t* const start = p_;
    const MsgpackItem it = next();
    if (it.kind == MsgpackItem::Kind::integer) {
      i = it.i;
      return true;
    }
    if (it.kind == MsgpackItem::Kind::unsigned_ && it.u <= static_cast<uint64_t>(INT64_MAX)) {
      i = static_cast<int64_t>(it.u);
      return true;
    }
    p_ = start;
    return false;
  }
  // A float 32 or 64.
  bool real(double& d) {
    return read_as(MsgpackItem::Kind::real, [&](const MsgpackItem& it) { d = it.f; });
  }
  // A timestamp extension in the date-time range, as microseconds since the epoch.
  bool timestamp(int64_t& microseconds) {
    const uint8_t* const start = p_;
    const MsgpackItem it = next();
    if (it.kind == MsgpackItem::Kind::ext && it.ext_type == -1 &&
        msgpack_timestamp(it.data, microseconds) == MsgpackTimestamp::ok)
      return true;
    p_ = start;
    return false;
  }
  // Moves past one whole item; false (position unspecified) for a truncated or reserved one or
  // containers nested more than `depth` levels below it.
  bool skip(int depth) {
    const MsgpackItem it = next();
    switch (it.kind) {
      case MsgpackItem::Kind::truncated:
      case MsgpackItem::Kind::reserved:
        return false;
      case MsgpackItem::Kind::list:
      case MsgpackItem::Kind::map: {
        if (depth <= 0) return false;
        const uint64_t n = it.kind == MsgpackItem::Kind::map ? 2 * it.count : it.count;
        for (uint64_t i = 0; i < n; ++i)
          if (!skip(depth - 1)) return false;
        return true;
      }
      default:
        return true;
    }
  }

 private:
  void next_other(MsgpackItem& it, uint8_t tag) {
    const uint8_t* const start = p_++;
    bool ok = true;
    if (tag >= 0xe0) {
      it.kind = MsgpackItem::Kind::integer;
      it.i = static_cast<int8_t>(tag);
    } else if ((tag & 0xf0) == 0x80) {
      ok = container(it, MsgpackItem::Kind::map, tag & 0x0f);
    } else if ((tag & 0xf0) == 0x90) {
      ok = container(it, MsgpackItem::Kind::list, tag & 0x0f);
    } else {
      ok = tagged(it, tag);
    }
    if (!ok) {
      p_ = start;
      it.kind = MsgpackItem::Kind::truncated;
    } else if (it.kind == MsgpackItem::Kind::reserved) {
      p_ = start;
    }
  }
  bool be(std::size_t bytes, uint64_t& v) {
    if (static_cast<std::size_t>(end_ - p_) < bytes) return false;
    switch (bytes) {
      case 1:
        v = p_[0];
        break;
      case 2: {
        uint16_t w;
        std::memcpy(&w, p_, 2);
        v = __builtin_bswap16(w);
        break;
      }
      case 4: {
        uint32_t w;
        std::memcpy(&w, p_, 4);
        v = __builtin_bswap32(w);
        break;
      }
      default: {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        v = __builtin_bswap64(w);
      }
    }
    p_ += bytes;
    return true;
  }
  bool payload(MsgpackItem& it, MsgpackItem::Kind kind, uint64_t n) {
    if (static_cast<uint64_t>(end_ - p_) < n) return false;
    it.kind = kind;
    it.data = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    p_ += n;
    return true;
  }
  bool sized(MsgpackItem& it, MsgpackItem::Kind kind, std::size_t len_bytes) {
    uint64_t n = 0;
    return be(len_bytes, n) && payload(it, kind, n);
  }
  bool container(MsgpackItem& it, MsgpackItem::Kind kind, uint64_t n) {
    const auto left = static_cast<uint64_t>(end_ - p_);
    if (kind == MsgpackItem::Kind::map ? n > left / 2 : n > left) return false;
    it.kind = kind;
    it.count = n;
    return true;
  }
  bool counted(MsgpackItem& it, MsgpackItem::Kind kind, std::size_t len_bytes) {
    uint64_t n = 0;
    return be(len_bytes, n) && container(it, kind, n);
  }
  bool ext(MsgpackItem& it, uint64_t n) {
    uint64_t type = 0;
    if (!be(1, type)) return false;
    it.ext_type = static_cast<int8_t>(static_cast<uint8_t>(type));
    return payload(it, MsgpackItem::Kind::ext, n);
  }
  bool sized_ext(MsgpackItem& it, std::size_t len_bytes) {
    uint64_t n = 0;
    return be(len_bytes, n) && ext(it, n);
  }
  bool number(MsgpackItem& it, MsgpackItem::Kind kind, std::size_t bytes) {
    uint64_t v = 0;
    if (!be(bytes, v)) return false;
    it.kind = kind;
    if (kind == MsgpackItem::Kind::integer) {
      const int shift = static_cast<int>(64 - 8 * bytes);
      it.i = static_cast<int64_t>(v << shift) >> shift;
    } else {
      it.u = v;
    }
    return true;
  }
  bool tagged(MsgpackItem& it, uint8_t tag) {
    using K = MsgpackItem::Kind;
    switch (tag) {
      case 0xc0:
        it.kind = K::nil;
        return true;
      case 0xc2:
      case 0xc3:
        it.kind = K::boolean;
        it.b = tag == 0xc3;
        return true;
      case 0xc4:
        return sized(it, K::bin, 1);
      case 0xc5:
        return sized(it, K::bin, 2);
      case 0xc6:
        return sized(it, K::bin, 4);
      case 0xc7:
        return sized_ext(it, 1);
      case 0xc8:
        return sized_ext(it, 2);
      case 0xc9:
        return sized_ext(it, 4);
      case 0xca: {
        uint64_t bits = 0;
        if (!be(4, bits)) return false;
        const auto bits32 = static_cast<uint32_t>(bits);
        float f;
        std::memcpy(&f, &bits32, sizeof f);
        it.kind = K::real;
        it.f = static_cast<double>(f);
        return true;
      }
      case 0xcb: {
        uint64_t bits = 0;
        if (!be(8, bits)) return false;
        it.kind = K::real;
        std::memcpy(&it.f, &bits, sizeof it.f);
        return true;
      }
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        return number(it, K::unsigned_, std::size_t(1) << (tag - 0xcc));
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3:
        return number(it, K::integer, std::size_t(1) << (tag - 0xd0));
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
        return ext(it, uint64_t(1) << (tag - 0xd4));
      case 0xd9:
        return sized(it, K::str, 1);
      case 0xda:
        return sized(it, K::str, 2);
      case 0xdb:
        return sized(it, K::str, 4);
      case 0xdc:
        return counted(it, K::list, 2);
      case 0xdd:
        return counted(it, K::list, 4);
      case 0xde:
        return counted(it, K::map, 2);
      case 0xdf:
        return counted(it, K::map, 4);
    }
    it.kind = K::reserved;
    return true;
  }
  template <typename Take>
  bool read_as(MsgpackItem::Kind kind, Take take) {
    const uint8_t* const start = p_;
    const MsgpackItem it = next();
    if (it.kind != kind) {
      p_ = start;
      return false;
    }
    take(it);
    return true;
  }
  bool header(MsgpackItem::Kind kind, uint64_t& n) {
    // (Checked before reading: a str or bin of the right length would be read for nothing.)
    if (p_ == end_) return false;
    const uint8_t tag = *p_;
    const bool fits = kind == MsgpackItem::Kind::map
                          ? ((tag & 0xf0) == 0x80 || tag == 0xde || tag == 0xdf)
                          : ((tag & 0xf0) == 0x90 || tag == 0xdc || tag == 0xdd);
    return fits && read_as(kind, [&](const MsgpackItem& it) { n = it.count; });
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace vemocommon::utils
