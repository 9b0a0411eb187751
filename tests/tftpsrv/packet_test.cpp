// Packets, request bodies and option parsers against the wire bytes written out by hand.
#include <gtest/gtest.h>

#include <string>

#include "support/allocation_count.hpp"
#include "tftpsrv/exceptions.hpp"
#include "tftpsrv/tftp_packet.hpp"
#include "tftpsrv/tftp_parsing.hpp"
#include "vemocommon/logging/logger.hpp"

using namespace tftpsrv;
using namespace std::string_literals;

namespace {

// The whole literal, NUL bytes included.
template <std::size_t N>
std::string s(const char (&a)[N]) {
  return std::string(a, N - 1);
}

const TFTPRequestPacket& as_request(const std::unique_ptr<BaseTFTPPacket>& p) {
  return dynamic_cast<const TFTPRequestPacket&>(*p);
}

}  // namespace

TEST(ParseReq, NameModeAndOptionsSkippingEmptyFields) {
  auto r = parse_req(s("a\0\0octet\0"));
  EXPECT_EQ(r.fname, "a");
  EXPECT_EQ(r.mode, "octet");
  EXPECT_TRUE(r.options.empty());
}

TEST(ParseReq, SingleFieldIsRefusedWithTheBody) {
  try {
    parse_req(s("lonely\0"));
    FAIL() << "no error";
  } catch (const BadRequest& e) {
    EXPECT_EQ(std::string(e.what()), "Could not parse request: b'lonely\\x00'");
  }
  EXPECT_THROW(parse_req(""), BadRequest);
}

TEST(ParseReq, DanglingNameDroppedRepeatedOptionKeepsFirstPlaceLastValue) {
  auto r =
      parse_req(s("f\0octet\0blksize\0"
                  "100\0tsize\0000\0blksize\0"
                  "200\0timeout\0"));
  ASSERT_EQ(r.options.size(), 2u);
  auto it = r.options.begin();
  EXPECT_EQ(it->first, "blksize");
  EXPECT_EQ(it->second, "200");
  ++it;
  EXPECT_EQ(it->first, "tsize");
  EXPECT_EQ(it->second, "0");
}

namespace {

// A read request with `n` distinct option names (and the supported ones among them, repeated at
// the end) as one datagram.
std::string many_options(std::size_t n) {
  std::string d = s("\0\1f\0octet\0blksize\0") + "100" + '\0';
  for (std::size_t i = 0; i < n; ++i) d += "o" + std::to_string(i) + '\0' + "v" + '\0';
  return d + s("tsize\0") + "0" + '\0' + s("blksize\0") + "200" + '\0';
}

}  // namespace

TEST(ParseReq, ManyOptionNamesKeepOrderAndParseWithLinearWork) {
  auto r = parse_req(many_options(100).substr(2));
  ASSERT_EQ(r.options.size(), 102u);
  auto it = r.options.begin();
  EXPECT_EQ(it->first, "blksize");
  EXPECT_EQ(it->second, "200");  // its first place, its last value, also past the index's start
  EXPECT_EQ((++it)->first, "o0");
  EXPECT_EQ(r.options.find("o99") ? *r.options.find("o99") : "", "v");
  EXPECT_EQ(r.options.find("o100"), nullptr);

  const TFTPPacketFactory factory(all_supported_options());
  const auto small = many_options(5000), large = many_options(50000);
  const auto& req = dynamic_cast<const TFTPRequestPacket&>(*factory.from_bytes(large));
  EXPECT_EQ(req.r_opts, [] {
    OptionMap m;
    m.set("blksize", int64_t{200});
    m.set("tsize", int64_t{0});
    return m;
  }());
  // Ten times the names cost about ten times the bytes allocated (a copy of the rest of the
  // request for each name costs a hundred times), counted at the server's own log level. The
  // names are looked up through an index; how that grows, which no count here sees, is
  // bench_growth's to show.
  auto& log = vemocommon::logging::get_logger();
  const int level = log.level();
  log.set_level(vemocommon::logging::INFO);
  const auto bytes_to_parse = [&](const std::string& datagram) {
    return support::bytes_allocated_by([&] { factory.from_bytes(datagram); });
  };
  const std::size_t b_small = bytes_to_parse(small), b_large = bytes_to_parse(large);
  log.set_level(level);
  EXPECT_LT(b_large, support::TENFOLD_INPUT_LINEAR_BELOW * b_small)
      << b_small << " bytes for 5,000 names, " << b_large << " for 50,000";
}

struct OptionCase {
  const char* name;
  const char* value;
  bool acknowledged;
  std::string written;  // the value as the OACK writes it
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name << "=" << c.value; }

class OptionParsers : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionParsers, AcknowledgeOrLeaveOut) {
  const auto& c = GetParam();
  RawOptions raw;
  raw.set(c.name, c.value);
  auto v = validate_req("f", "octet", raw, all_supported_options());
  ASSERT_EQ(v.options.contains(c.name), c.acknowledged) << c.name << "=" << c.value;
  if (c.acknowledged) {
    EXPECT_EQ(option_text(*v.options.find(c.name)), c.written);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OptionParsers,
    ::testing::Values(
        OptionCase{"blksize", "65535", true, "65464"}, OptionCase{"blksize", "1428", true, "1428"},
        OptionCase{"blksize", "8", true, "8"}, OptionCase{"blksize", "4", false, ""},
        OptionCase{"blksize", "big", false, ""},
        OptionCase{"blksize", "99999999999999999999999", true, "65464"},
        OptionCase{"timeout", "0", false, ""}, OptionCase{"timeout", "256", false, ""},
        OptionCase{"timeout", "255", true, "255"}, OptionCase{"timeout", "1", true, "1"},
        OptionCase{"timeout", "5", true, "5"}, OptionCase{"timeout", "5.0", true, "5"},
        OptionCase{"timeout", "2.5", true, "2.5"}, OptionCase{"timeout", "nan", false, ""},
        OptionCase{"timeout", "inf", false, ""}, OptionCase{"timeout", "0x10", false, ""},
        OptionCase{"timeout", "soon", false, ""}, OptionCase{"tsize", "0", true, "0"},
        OptionCase{"tsize", "123456789012", true, "123456789012"},
        OptionCase{"tsize", "x1", false, ""}, OptionCase{"windowsize", "0", false, ""},
        OptionCase{"windowsize", "1", true, "1"}, OptionCase{"windowsize", "65536", true, "65535"},
        OptionCase{"windowsize", "1000000", true, "65535"},
        OptionCase{"BLKSIZE", "1024", false, ""}, OptionCase{"Timeout", "5", false, ""},
        OptionCase{"multicast", "1", false, ""}));

TEST(OptionParsers, RefusalTexts) {
  try {
    blksize_parser("4");
    FAIL();
  } catch (const UnacknowledgedOption& e) {
    EXPECT_STREQ(e.what(), "Requested blksize \"4\" below RFC-spec limit (8)");
  }
  try {
    timeout_parser("256");
    FAIL();
  } catch (const UnacknowledgedOption& e) {
    EXPECT_STREQ(e.what(), "Requested timeout \"256\" outside of RFC-spec range (1 - 255)");
  }
  try {
    windowsize_parser("0");
    FAIL();
  } catch (const UnacknowledgedOption& e) {
    EXPECT_STREQ(e.what(), "Requested windowsize \"0\" below RFC-spec limit (1)");
  }
  EXPECT_THROW(tsize_parser("many"), vemocommon::ValueError);
}

TEST(ValidateReq, NonAsciiNameIsADecodeError) {
  EXPECT_THROW(validate_req("caf\xc3\xa9", "octet", {}, all_supported_options()),
               vemocommon::ValueError);
  TFTPPacketFactory factory;
  EXPECT_THROW(factory.from_bytes(s("\0\1caf\xe9\0octet\0")), vemocommon::ValueError);
}

TEST(Factory, UnknownOpcodesAndShortDatagrams) {
  TFTPPacketFactory factory;
  for (const auto& bad : {""s, s("\0"), s("\0\7"), s("\0\0"), s("\1\1")}) {
    try {
      factory.from_bytes(bad);
      FAIL() << "parsed " << bad.size() << " bytes";
    } catch (const BadPacketType& e) {
      EXPECT_STREQ(e.what(), "Cannot create packet from raw bytes, unknown packet type.");
    }
  }
  try {
    factory.create_packet("XYZ", {});
    FAIL();
  } catch (const BadPacketType& e) {
    EXPECT_STREQ(e.what(), "Unknown packet type - \"XYZ\"");
  }
}

TEST(Factory, ParsesEachKind) {
  TFTPPacketFactory factory(all_supported_options());
  auto rrq = factory.from_bytes(s("\0\1dir/f\0Octet\0blksize\0001024\0tsize\0000\0"));
  ASSERT_TRUE(rrq->is_rrq());
  EXPECT_EQ(as_request(rrq).fname, "dir/f");
  EXPECT_EQ(as_request(rrq).mode, "Octet");  // not case-folded
  EXPECT_EQ(as_request(rrq).r_opts.size(), 2u);

  auto ack = factory.from_bytes(s("\0\4\xff\xff"));
  ASSERT_TRUE(ack->is_ack());
  EXPECT_TRUE(ack->is_correct_sequence(65535));
  EXPECT_EQ(factory.from_bytes(s("\0\4"))->block_number(), 0);

  auto dat = factory.from_bytes(s("\0\3\0\2abc"));
  ASSERT_TRUE(dat->is_data());
  EXPECT_EQ(dynamic_cast<TFTPDatPacket&>(*dat).data, "abc");
  EXPECT_TRUE(dat->is_correct_sequence(2));
  EXPECT_FALSE(dat->is_correct_sequence(3));

  // the message of a parsed ERROR keeps its terminating NUL
  auto err = factory.from_bytes(s("\0\5\0\1nope\0"));
  ASSERT_TRUE(err->is_err());
  EXPECT_EQ(dynamic_cast<TFTPErrPacket&>(*err).code, 1);
  EXPECT_EQ(dynamic_cast<TFTPErrPacket&>(*err).msg, s("nope\0"));
  EXPECT_FALSE(err->is_correct_sequence(0));
}

TEST(Serialise, WireBytes) {
  EXPECT_EQ(TFTPPacketFactory::err_file_not_found().to_bytes(), s("\0\5\0\1File not found\0"));
  EXPECT_EQ(TFTPPacketFactory::err_unknown_tid().to_bytes(), s("\0\5\0\5Unknown transfer id\0"));
  OptionMap opts;
  opts.set("blksize", int64_t{1024});
  opts.set("tsize", int64_t{2048});
  const std::string oack = TFTPOckPacket(opts).to_bytes();
  EXPECT_EQ(oack, s("\0\6blksize\0001024\0tsize\0002048\0"));
  EXPECT_EQ(TFTPOckPacket(opts).size(), 26u);
  OptionMap t;
  t.set("timeout", 5.0);
  EXPECT_EQ(TFTPOckPacket(t).to_bytes(), s("\0\6timeout\0005\0"));
  EXPECT_EQ(TFTPAckPacket(65535).to_bytes(), s("\0\4\xff\xff"));
  EXPECT_EQ(TFTPDatPacket(1, "xy").to_bytes(), s("\0\3\0\1xy"));
  EXPECT_EQ(TFTPRequestPacket("rrq", "f", "octet").to_bytes(), s("\0\1f\0octet\0"));
  EXPECT_EQ(TFTPRequestPacket("WRQ", "f", "", opts).pkt_type(), "WRQ");
  EXPECT_THROW(TFTPErrPacket(0, "d\xc3\xa9j\xc3\xa0").to_bytes(), vemocommon::ValueError);
  EXPECT_EQ(BaseTFTPPacket::pack_short(258), s("\1\2"));
  EXPECT_EQ(BaseTFTPPacket::unpack_short(s("\1\2")), 258);
}

TEST(Serialise, RoundTripThroughTheFactory) {
  TFTPPacketFactory factory(all_supported_options());
  OptionMap opts;
  opts.set("windowsize", int64_t{8});
  opts.set("timeout", 2.5);
  const std::string wire = TFTPRequestPacket("WRQ", "up.bin", "octet", opts).to_bytes();
  auto back = factory.from_bytes(wire);
  ASSERT_TRUE(back->is_wrq());
  EXPECT_EQ(as_request(back).r_opts, opts);
  EXPECT_EQ(back->to_bytes(), wire);
}
