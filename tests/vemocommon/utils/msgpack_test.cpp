#include "vemocommon/utils/msgpack.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using vemocommon::Bytes;
using vemocommon::DateTime;
using vemocommon::Value;
using vemocommon::utils::msgpack_decode;
using vemocommon::utils::msgpack_encode;

std::string unhex(std::string_view hex) {
  if (hex.size() % 2) throw std::invalid_argument("odd hex in test case");
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string error_of(std::string_view hex) {
  try {
    msgpack_decode(unhex(hex));
    return "no error";
  } catch (const vemocommon::ValueError& e) {
    return e.what();
  }
}

TEST(MsgPack, UnsignedValuesAboveInt64RoundTrip) {
  const Value big(uint64_t{18446744073709551615u});
  EXPECT_EQ(msgpack_encode(big), unhex("cfffffffffffffffff"));
  const Value back = msgpack_decode(msgpack_encode(big));
  EXPECT_TRUE(back.is_unsigned_int());
  EXPECT_EQ(back.as_uint(), 18446744073709551615u);
  EXPECT_EQ(msgpack_decode(unhex("cf7fffffffffffffff")), Value(INT64_MAX));
  EXPECT_EQ(msgpack_decode(unhex("d38000000000000000")), Value(INT64_MIN));
}

TEST(MsgPack, DateTimesEncodeAsIsoText) {
  const DateTime dt{2024, 1, 2, 3, 4, 5, 0, 0};
  EXPECT_EQ(msgpack_decode(msgpack_encode(Value(dt))), Value("2024-01-02T03:04:05+00:00"));
}

TEST(MsgPack, TimestampExtensionBecomesAUtcDateTime) {
  struct Case {
    const char* hex;
    const char* iso;
  } cases[] = {
      {"d6ff00000000", "1970-01-01T00:00:00+00:00"},
      {"d6ffffffffff", "2106-02-07T06:28:15+00:00"},
      // 64-bit: 999 ns are cut, 1000 ns are one microsecond
      {"d7ff00000f9c00000000", "1970-01-01T00:00:00+00:00"},
      {"d7ff00000fa000000000", "1970-01-01T00:00:00.000001+00:00"},
      // 96-bit: before the epoch, and the limits of the date-time range
      {"c70cff00000000ffffffffffffffff", "1969-12-31T23:59:59+00:00"},
      {"c70cff00000000fffffff1886e0900", "0001-01-01T00:00:00+00:00"},
      {"c70cff3b9ac9ff0000003afff4417f", "9999-12-31T23:59:59.999999+00:00"},
      // the length decides the form, whichever extension header carries it
      {"c704ff00000001", "1970-01-01T00:00:01+00:00"},
  };
  for (const auto& c : cases) {
    const Value v = msgpack_decode(unhex(c.hex));
    ASSERT_TRUE(v.is_datetime()) << c.hex;
    EXPECT_EQ(v.as_datetime().isoformat(), c.iso) << c.hex;
    EXPECT_EQ(v.as_datetime().utc_offset_seconds, 0);
  }
}

TEST(MsgPack, NonMinimalFormsAndFloat32Decode) {
  EXPECT_EQ(msgpack_decode(unhex("cd0001")), Value(1));
  EXPECT_EQ(msgpack_decode(unhex("d9026162")), Value("ab"));
  EXPECT_EQ(msgpack_decode(unhex("ca3fc00000")), Value(1.5));
  EXPECT_EQ(msgpack_decode(unhex("dc0001c0")), Value::list({Value()}));
  EXPECT_EQ(msgpack_decode(unhex("de0001a161c3")), Value::map({{"a", true}}));
  EXPECT_EQ(msgpack_decode(unhex("c403000102")), Value(Bytes(std::string("\0\1\2", 3))));
  // a repeated key keeps its first place and takes the last value
  const Value m = msgpack_decode(unhex("83a16101a16202a16103"));
  EXPECT_EQ(m.as_map().size(), 2u);
  EXPECT_EQ(m.as_map().at_index(0).first, "a");
  EXPECT_EQ(m.as_map().at_index(0).second, Value(3));
}

TEST(MsgPack, MalformedInputFailsWithAClearError) {
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {
      {"", "Invalid MessagePack: data is truncated"},
      {"c1", "Invalid MessagePack: reserved type byte 0xc1"},
      {"a2ff61", "Invalid MessagePack: str is not valid UTF-8"},
      {"a2c080", "Invalid MessagePack: str is not valid UTF-8"},
      {"a3eda080", "Invalid MessagePack: str is not valid UTF-8"},  // surrogate
      {"810102", "Invalid MessagePack: map keys must be str"},
      {"81c40161c0", "Invalid MessagePack: map keys must be str"},
      {"d40501", "Invalid MessagePack: unsupported extension type 5"},
      {"d5ff0001", "Invalid MessagePack: timestamp of 2 bytes"},
      {"d7ffffffffff00000000", "Invalid MessagePack: timestamp nanoseconds out of range"},
      {"c70cff000000007fffffffffffffff",
       "Invalid MessagePack: timestamp out of the date-time range"},
      {"c70cff00000000fffffff1886e08ff",
       "Invalid MessagePack: timestamp out of the date-time range"},
      {"c70cff000000000000003afff44180",
       "Invalid MessagePack: timestamp out of the date-time range"},
      {"0102", "Invalid MessagePack: 1 bytes of extra data after the value"},
      {"ddffffffff", "Invalid MessagePack: data is truncated"},
      {"dfffffffff01", "Invalid MessagePack: data is truncated"},
      {"dbffffffff61", "Invalid MessagePack: data is truncated"},
      {"cf0102", "Invalid MessagePack: data is truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.hex), c.text) << c.hex;
}

TEST(MsgPack, DeepNestingFailsInsteadOfExhaustingTheStack) {
  std::string deep(100000, '\x91');
  deep += '\xc0';
  EXPECT_THROW(msgpack_decode(deep), vemocommon::ValueError);
  std::string ok(1000, '\x91');
  ok += '\xc0';
  EXPECT_NO_THROW(msgpack_decode(ok));
}

// Decodes under an address-space limit a little above what the process already maps; exits 0
// when the input decodes or is refused with ValueError, 1 on anything else (bad_alloc).
[[noreturn]] void decode_with_little_memory(const std::string& data) {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{512} << 20);
  const rlimit rl{limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(2);
  try {
    msgpack_decode(data);
  } catch (const vemocommon::ValueError&) {
  } catch (...) {
    _exit(1);
  }
  _exit(0);
}

TEST(MsgPack, NestedHeadersCannotReserveMoreThanTheInputHolds) {
  // 1,000 nested 32-bit list headers, each claiming nearly all of a 64 KiB input, then nils:
  // reserving per header what the rest of the input could hold would take gigabytes.
  std::string data;
  for (int i = 0; i < 1000; ++i) data += unhex("dd0000ea60");  // 60,000 elements
  data.resize(64 * 1024, '\xc0');
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(decode_with_little_memory(data), ::testing::ExitedWithCode(0), "");
  std::string maps;
  for (int i = 0; i < 1000; ++i) maps += unhex("df00007530a0");  // 30,000 entries, key ""
  maps.resize(64 * 1024, '\xc0');
  EXPECT_EXIT(decode_with_little_memory(maps), ::testing::ExitedWithCode(0), "");
}

TEST(MsgPack, EveryTruncationFailsAndRandomBytesNeverCrash) {
  const Value v =
      Value::map({{"a", Value::list({1, -200, 70000, 1.5, "text", Value(), Value(Bytes("bin"))})},
                  {"\u00e4", Value::map({{"k", uint64_t{1} << 40}})}});
  const std::string packed = msgpack_encode(v);
  EXPECT_EQ(msgpack_decode(packed), v);
  for (std::size_t n = 0; n < packed.size(); ++n)
    EXPECT_THROW(msgpack_decode(packed.substr(0, n)), vemocommon::ValueError) << n;
  std::mt19937 gen(42);
  for (int round = 0; round < 20000; ++round) {
    std::string junk = packed;
    for (int k = 0; k < 3; ++k) junk[gen() % junk.size()] = static_cast<char>(gen());
    try {
      msgpack_decode(junk);
    } catch (const vemocommon::ValueError&) {
    }
  }
}

TEST(MsgPack, BrokenTextIsRefusedOnEncode) {
  EXPECT_THROW(msgpack_encode(Value(std::string("\xff"))), vemocommon::ValueError);
}

}  // namespace

namespace {

// A fresh encoding is sized before it is written: one allocation of about the output's size,
// never a regrown one (which would show as a capacity near twice the size). Each case sits at
// or past a boundary of its header's width, where a wrong width would under-size the output.
TEST(MsgPack, FreshOutputIsAllocatedOnceAtItsSize) {
  using vemocommon::List;
  using vemocommon::Map;
  const std::string pad(20, 'p');  // past the short-string buffer of the output
  const std::vector<Value> cases = {
      Value(pad + std::string(11, 'a')),  // 31 bytes: fixstr
      Value(std::string(32, 'a')),       // str8
      Value(std::string(255, 'a')),
      Value(std::string(256, 'a')),      // str16
      Value(std::string(65536, 'a')),    // str32
      Value(Bytes(std::string(255, 'b'))),
      Value(Bytes(std::string(256, 'b'))),
      Value(Bytes(std::string(65536, 'b'))),
      Value(List(15, Value(int64_t(127)))),   // fixarray of fixints
      Value(List(16, Value(int64_t(128)))),   // array16 of uint8
      Value(List(65536, Value(int64_t(-33)))),  // array32 of int8
      Value(List{Value(int64_t(-32)), Value(int64_t(-129)), Value(int64_t(-32769)),
                 Value(int64_t(INT32_MIN) - 1), Value(int64_t(0xffff)), Value(int64_t(0x10000)),
                 Value(int64_t(0xffffffff)), Value(int64_t(0x100000000)), Value(UINT64_MAX),
                 Value(1.5), Value(nullptr), Value(true), Value(pad)}),
      Value(List{Value(DateTime::from_epoch_microseconds(1700000000123456, 3600)), Value(pad)}),
  };
  for (const Value& v : cases) {
    const std::string out = msgpack_encode(v);
    EXPECT_GE(out.capacity(), out.size());
    EXPECT_LE(out.capacity(), out.size() + 64) << v.type_name() << " of " << out.size();
  }
  Map wide;
  for (int i = 0; i < 70000; ++i) wide.set("k" + std::to_string(i), Value(pad));
  const std::string out = msgpack_encode(Value(std::move(wide)));  // map32 of str keys
  EXPECT_LE(out.capacity(), out.size() + 64);
  vemocommon::utils::MsgpackEncodeOptions stamps;
  stamps.datetime_as_timestamp = true;
  const std::string stamped = vemocommon::utils::msgpack_encode(
      Value(List{Value(DateTime::from_epoch_microseconds(-1, 0)), Value(pad)}), stamps);
  EXPECT_LE(stamped.capacity(), stamped.size() + 64);
}

}  // namespace
