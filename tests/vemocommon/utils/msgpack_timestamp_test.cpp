// Date-times written as the MessagePack timestamp extension, read back by Debian's msgpack
// (timestamp=3 gives datetime objects) and by our own decoder.
#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/utils/msgpack.hpp"

namespace {

using namespace vemocommon;

TEST(MsgpackTimestamp, SmallestFormReadByThePeer) {
  struct Case {
    std::string iso, utc, head;
  } cases[] = {
      {"1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00+00:00", "d6ff00000000"},  // 32 bits
      {"2106-02-07T06:28:15+00:00", "2106-02-07T06:28:15+00:00", "d6ffffffffff"},
      {"2026-12-14T18:42:55.123456+00:00", "2026-12-14T18:42:55.123456+00:00", "d7ff"},  // 64
      {"2026-12-14T20:42:55+02:00", "2026-12-14T18:42:55+00:00", "d6ff"},
      {"2026-12-14T18:42:55", "2026-12-14T18:42:55+00:00", "d6ff"},  // naive counts as UTC
      {"1900-01-01T00:00:00.500000+00:00", "1900-01-01T00:00:00.500000+00:00", "c70cff"},  // 96
      {"2600-01-01T00:00:00+00:00", "2600-01-01T00:00:00+00:00", "c70cff"},
  };
  support::TempDir tmp("msgpack_ts");
  List values;
  for (const auto& c : cases) {
    const auto dt = DateTime::parse_iso(c.iso);
    ASSERT_TRUE(dt) << c.iso;
    const std::string one = utils::msgpack_encode(Value(*dt), {.datetime_as_timestamp = true});
    std::string hex;
    for (unsigned char ch : one.substr(0, c.head.size() / 2)) {
      static const char* digits = "0123456789abcdef";
      hex += digits[ch >> 4];
      hex += digits[ch & 15];
    }
    EXPECT_EQ(hex, c.head) << c.iso;
    EXPECT_EQ(utils::msgpack_decode(one).as_datetime().isoformat(), c.utc) << c.iso;
    values.push_back(Value(*dt));
  }
  // Without the option date-times stay ISO text, as the rest of the system sends them.
  EXPECT_TRUE(utils::msgpack_decode(utils::msgpack_encode(values.front())).is_text());

  support::write_file(tmp / "ts.msgpack",
                      utils::msgpack_encode(Value(values), {.datetime_as_timestamp = true}));
  const auto r =
      support::run({support::python(), "-c",
                    "import msgpack, sys\n"
                    "for d in msgpack.unpackb(open(sys.argv[1], 'rb').read(), timestamp=3):\n"
                    "    print(d.isoformat())\n",
                    (tmp / "ts.msgpack").string()},
                   tmp.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (const auto& c : cases) expected += c.utc + "\n";
  EXPECT_EQ(r.out, expected);
}

}  // namespace
