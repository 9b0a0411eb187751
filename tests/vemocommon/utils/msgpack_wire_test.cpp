#include "vemocommon/utils/msgpack_wire.hpp"

#include <gtest/gtest.h>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/msgpack.hpp"

#include <functional>
#include <string>

namespace {

using vemocommon::utils::MsgpackCursor;
using vemocommon::utils::MsgpackItem;
using Kind = vemocommon::utils::MsgpackItem::Kind;

std::string wire_unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// One item of every form: what the head says, and how many bytes next() and skip() take.
struct WireForm {
  const char* hex;
  Kind kind;
  int64_t number;   // integer, unsigned, bool, count, ext type, or the data's size
  std::size_t head;  // bytes next() moves past
};

const WireForm kForms[] = {
    {"00", Kind::integer, 0, 1},
    {"7f", Kind::integer, 127, 1},
    {"e0", Kind::integer, -32, 1},
    {"ff", Kind::integer, -1, 1},
    {"c0", Kind::nil, 0, 1},
    {"c2", Kind::boolean, 0, 1},
    {"c3", Kind::boolean, 1, 1},
    {"cc80", Kind::unsigned_, 128, 2},
    {"cd0100", Kind::unsigned_, 256, 3},
    {"ce00010000", Kind::unsigned_, 65536, 5},
    {"cf0000000100000000", Kind::unsigned_, 4294967296, 9},
    {"d080", Kind::integer, -128, 2},
    {"d18000", Kind::integer, -32768, 3},
    {"d280000000", Kind::integer, INT32_MIN, 5},
    {"d38000000000000000", Kind::integer, INT64_MIN, 9},
    {"ca3fc00000", Kind::real, 0, 5},
    {"cb3ff8000000000000", Kind::real, 0, 9},
    {"a3616263", Kind::str, 3, 4},
    {"d903616263", Kind::str, 3, 5},
    {"da0003616263", Kind::str, 3, 6},
    {"db00000003616263", Kind::str, 3, 8},
    {"c4020102", Kind::bin, 2, 4},
    {"c500020102", Kind::bin, 2, 5},
    {"c6000000020102", Kind::bin, 2, 7},
    {"d4050a", Kind::ext, 5, 3},
    {"d5050a0b", Kind::ext, 5, 4},
    {"d6ff00000000", Kind::ext, -1, 6},
    {"d7ff0000000000000000", Kind::ext, -1, 10},
    {"d805" "00000000000000000000000000000000", Kind::ext, 5, 18},
    {"c703050a0b0c", Kind::ext, 5, 6},
    {"c80003050a0b0c", Kind::ext, 5, 7},
    {"c900000003050a0b0c", Kind::ext, 5, 9},
    {"9201a0", Kind::list, 2, 1},
    {"dc000201a0", Kind::list, 2, 3},
    {"dd0000000201a0", Kind::list, 2, 5},
    {"81a0c0", Kind::map, 1, 1},
    {"de0001a0c0", Kind::map, 1, 3},
    {"df00000001a0c0", Kind::map, 1, 5},
};

TEST(MsgpackCursor, EveryFormReadsItsHeadAndSkipsWhole) {
  for (const auto& f : kForms) {
    SCOPED_TRACE(f.hex);
    const std::string item = wire_unhex(f.hex);
    // A byte after the item shows where each read stops.
    const std::string data = item + "\x05";
    MsgpackCursor in(data);
    const MsgpackItem it = in.next();
    ASSERT_EQ(it.kind, f.kind);
    EXPECT_EQ(in.left(), data.size() - f.head);
    switch (f.kind) {
      case Kind::integer:
        EXPECT_EQ(it.i, f.number);
        break;
      case Kind::unsigned_:
        EXPECT_EQ(it.u, static_cast<uint64_t>(f.number));
        break;
      case Kind::boolean:
        EXPECT_EQ(it.b, f.number != 0);
        break;
      case Kind::real:
        EXPECT_EQ(it.f, 1.5);
        break;
      case Kind::list:
      case Kind::map:
        EXPECT_EQ(it.count, static_cast<uint64_t>(f.number));
        break;
      case Kind::ext:
        EXPECT_EQ(it.ext_type, f.number);
        EXPECT_EQ(it.data.data() + it.data.size(), data.data() + item.size());
        break;
      case Kind::str:
        EXPECT_EQ(it.data, "abc");
        break;
      case Kind::bin:
        EXPECT_EQ(it.data, std::string("\x01\x02"));
        break;
      default:
        break;
    }
    MsgpackCursor whole(data);
    ASSERT_TRUE(whole.skip(4));
    EXPECT_EQ(whole.left(), 1u);
    // Cut anywhere inside, the item is truncated and nothing is taken.
    for (std::size_t cut = 0; cut < item.size(); ++cut) {
      SCOPED_TRACE(cut);
      const std::string part = item.substr(0, cut);
      MsgpackCursor short_in(part);
      if (cut < f.head || (f.kind != Kind::list && f.kind != Kind::map)) {
        EXPECT_EQ(short_in.next().kind, Kind::truncated);
        EXPECT_EQ(short_in.left(), part.size());
      }
      MsgpackCursor short_skip(part);
      EXPECT_FALSE(short_skip.skip(4));
    }
  }
}

TEST(MsgpackCursor, ReservedByteAndImplausibleCounts) {
  const struct {
    const char* hex;
    Kind kind;
  } cases[] = {
      {"c1", Kind::reserved},
      // More items than bytes left, or map entries than pairs of bytes left.
      {"93c0c0", Kind::truncated},
      {"dc0004c0c0c0", Kind::truncated},
      {"82c0c0c0", Kind::truncated},
      {"df00000002a0c0a0", Kind::truncated},
      {"92c0c0", Kind::list},
      {"81a0c0", Kind::map},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string data = wire_unhex(c.hex);
    MsgpackCursor in(data);
    const Kind kind = in.next().kind;
    EXPECT_EQ(kind, c.kind);
    if (kind == Kind::reserved || kind == Kind::truncated) {
      EXPECT_EQ(in.left(), data.size());
    }
  }
}

TEST(MsgpackCursor, SkipStopsAtTheDepthGiven) {
  // [[[1]]]: three levels of lists.
  const std::string nested = wire_unhex("91919101");
  for (int depth = 0; depth <= 4; ++depth) {
    MsgpackCursor in(nested);
    EXPECT_EQ(in.skip(depth), depth >= 3) << depth;
  }
  const std::string broken = wire_unhex("9201c1");
  MsgpackCursor in(broken);
  EXPECT_FALSE(in.skip(8));
}

// Each typed read takes the item it is made for and leaves any other where it is.
TEST(MsgpackCursor, TypedReadsTakeTheirKindOnly) {
  using Read = std::function<bool(MsgpackCursor&)>;
  std::string_view s;
  int64_t i = 0;
  double d = 0;
  bool b = false;
  uint64_t n = 0;
  const struct {
    const char* name;
    Read read;
    std::vector<const char*> takes, refuses;
  } reads[] = {
      {"nil", [](MsgpackCursor& c) { return c.nil(); }, {"c0"}, {"c2", "00", "a0", ""}},
      {"boolean", [&](MsgpackCursor& c) { return c.boolean(b); }, {"c2", "c3"}, {"c0", "01", ""}},
      {"map header",
       [&](MsgpackCursor& c) { return c.map_header(n); },
       {"80", "81a0c0", "de0000"},
       {"90", "a0", "c400", "82a0c0", ""}},
      {"list header",
       [&](MsgpackCursor& c) { return c.list_header(n); },
       {"90", "91c0", "dc0000"},
       {"80", "a0", "c400", "92c0", ""}},
      {"raw text",
       [&](MsgpackCursor& c) { return c.raw_text(s); },
       {"a0", "a2fffe", "d90161"},
       {"c40161", "c0", "a261", ""}},
      {"text",
       [&](MsgpackCursor& c) { return c.text(s); },
       {"a0", "a2c3a9", "da000161"},
       {"a2fffe", "c40161", "a3c3a9"}},
      {"integer",
       [&](MsgpackCursor& c) { return c.integer(i); },
       {"05", "f0", "cf7fffffffffffffff", "d3ffffffffffffffff", "cd0100"},
       {"cf8000000000000000", "cb3ff0000000000000", "c3", "a131", "cd01"}},
      {"real",
       [&](MsgpackCursor& c) { return c.real(d); },
       {"ca3fc00000", "cb3ff8000000000000"},
       {"01", "cb3ff8", "c0"}},
      {"timestamp",
       [&](MsgpackCursor& c) { return c.timestamp(i); },
       {"d6ff00000000", "d7ff0000000000000000", "c70cff000000000000000000000000"},
       // another extension, nanoseconds beyond a second, beyond the year 9999, wrong size
       {"d60500000000", "d7fffffffffc00000000", "c70cff00000000000000ff00000000",
        "d5ff0000", "c0"}},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    for (const char* hex : r.takes) {
      const std::string data = wire_unhex(hex) + "\x05";
      MsgpackCursor in(data);
      EXPECT_TRUE(r.read(in)) << hex;
      EXPECT_LT(in.left(), data.size()) << hex;
    }
    for (const char* hex : r.refuses) {
      const std::string data = wire_unhex(hex);
      MsgpackCursor in(data);
      EXPECT_FALSE(r.read(in)) << hex;
      EXPECT_EQ(in.left(), data.size()) << hex;
    }
  }
}

TEST(MsgpackCursor, ReadValuesOfScalarsAndTimestamps) {
  const std::string data = wire_unhex("a2c3a9d3ffffffffffffff85cb4004000000000000d7ff00000fa000000001");
  MsgpackCursor in(data);
  std::string_view s;
  int64_t i = 0, us = 0;
  double d = 0;
  ASSERT_TRUE(in.text(s));
  EXPECT_EQ(s, "\xc3\xa9");
  ASSERT_TRUE(in.integer(i));
  EXPECT_EQ(i, -123);
  ASSERT_TRUE(in.real(d));
  EXPECT_EQ(d, 2.5);
  // 1000 ns and one second: the nanoseconds cut to a microsecond.
  ASSERT_TRUE(in.timestamp(us));
  EXPECT_EQ(us, 1000001);
  EXPECT_TRUE(in.at_end());
}

TEST(MsgpackCursor, DecoderReadsOneValueAtTheCursorAsDeepAsItSits) {
  using vemocommon::Value;
  using vemocommon::utils::msgpack_decode_next;
  const std::string data = wire_unhex("0181a161a162d6ff00000000");
  MsgpackCursor in(data);
  EXPECT_EQ(msgpack_decode_next(in, 0), Value(1));
  EXPECT_EQ(msgpack_decode_next(in, 0), Value::map({{"a", "b"}}));
  EXPECT_TRUE(msgpack_decode_next(in, 0).is_datetime());
  EXPECT_TRUE(in.at_end());
  // 1024 levels below the document: the innermost item is as deep as the decoder goes.
  const std::string nested = std::string(1024, '\x91') + "\x01";
  MsgpackCursor top(nested), below(nested);
  EXPECT_EQ(msgpack_decode_next(top, 0).as_list().size(), 1u);
  try {
    msgpack_decode_next(below, 1);
    ADD_FAILURE() << "read one level too deep";
  } catch (const vemocommon::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid MessagePack: nesting is too deep");
  }
  const std::string reserved = wire_unhex("91c1");
  MsgpackCursor bad(reserved);
  EXPECT_THROW(msgpack_decode_next(bad, 0), vemocommon::ValueError);
}

}  // namespace
