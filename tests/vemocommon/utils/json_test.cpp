#include "vemocommon/utils/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using vemocommon::Bytes;
using vemocommon::DateTime;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::json_decode;
using vemocommon::utils::json_encode;

TEST(Json, CompactOutputWithUtf8Text) {
  EXPECT_EQ(json_encode(Value::map({{"a", Value::list({1, 2})}})), "{\"a\":[1,2]}");
  EXPECT_EQ(json_encode(Value::map({{"a", Value::list({1, 2})}})).size(), 11u);
  EXPECT_EQ(json_encode(Value("\u00e4")), "\"\xc3\xa4\"");
  EXPECT_EQ(json_encode(Value("\"\\\b\f\n\r\t\x01\x1f\x7f")),
            "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"");
  EXPECT_EQ(json_encode(Value(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(json_encode(Value(1e16)), "1e+16");
}

TEST(Json, DateTimesAreIsoTextAndBytesAreRefused) {
  DateTime dt{2024, 1, 2, 3, 4, 5, 6, 0};
  EXPECT_EQ(json_encode(Value(dt)), "\"2024-01-02T03:04:05.000006+00:00\"");
  dt.microsecond = 0;
  dt.utc_offset_seconds.reset();
  EXPECT_EQ(json_encode(Value(dt)), "\"2024-01-02T03:04:05\"");
  try {
    json_encode(Value(Bytes("x")));
    FAIL();
  } catch (const vemocommon::TypeError& e) {
    EXPECT_STREQ(e.what(), "Object of type bytes is not JSON serializable");
  }
}

TEST(Json, NonFiniteFloatsAndBrokenTextAreRefused) {
  for (double d :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    try {
      json_encode(Value::list({Value(d)}));
      FAIL();
    } catch (const vemocommon::ValueError& e) {
      EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
    }
  }
  EXPECT_THROW(json_encode(Value(std::string("a\xff"))), vemocommon::ValueError);
  EXPECT_THROW(json_encode(Value::map({{std::string("\xc0\x80"), 1}})), vemocommon::ValueError);
}

TEST(Json, DecodeKeepsTheKindOfEveryNumber) {
  const Value v = json_decode("{\"k\":\"\u00e4\",\"n\":[1,2.5,null,true]}");
  EXPECT_EQ(v.as_map().at("k").as_text(), "\u00e4");
  EXPECT_TRUE(v.as_map().at("n").as_list()[0].is_int());
  EXPECT_TRUE(v.as_map().at("n").as_list()[1].is_float());
}

TEST(Json, BadInputIsAValueErrorNeverAChangedValue) {
  for (const char* bad : {"", "{", "[1,2", "{\"a\":}", "tru", "\"abc", "1 2", "NaN", "Infinity",
                          "[1,]", "01", "18446744073709551616", "-9223372036854775809", "1e400",
                          "\"\\ud800\"", "\"a\x01\"", "\"\xff\"", "{\"a\" 1}", "[\"\xc0\x80\"]"}) {
    EXPECT_THROW(json_decode(bad), vemocommon::ValueError) << bad;
  }
  EXPECT_EQ(json_decode("18446744073709551615").as_uint(), 18446744073709551615u);
  EXPECT_EQ(json_decode("-9223372036854775808").as_int(), std::numeric_limits<int64_t>::min());
}

TEST(Json, EveryTruncationOfADocumentFails) {
  const std::string doc = "{\"a\":[1,{\"b\":\"x\\u00e4y\"},-2.5e3,null],\"c\":true}";
  for (std::size_t n = 0; n < doc.size(); ++n)
    EXPECT_THROW(json_decode(doc.substr(0, n)), vemocommon::ValueError) << doc.substr(0, n);
  EXPECT_NO_THROW(json_decode(doc));
}

// The parser may read a little past the end of the text where that memory is readable; what
// lies there must never change a result or an error.
TEST(Json, BytesAfterTheEndOfTheTextChangeNothing) {
  const std::string doc = "{\"a\":[1,{\"b\":\"x\\u00e4y\"},-2.5e3,null,tru],\"c\":true} ";
  auto outcome = [](std::string_view text) {
    try {
      return json_decode(text).display();
    } catch (const vemocommon::ValueError& e) {
      return std::string("!") + e.what();
    }
  };
  for (std::size_t n = 0; n <= doc.size(); ++n) {
    const std::string alone = doc.substr(0, n);
    const std::string expected = outcome(alone);
    for (const char* filler : {"0", "e", " ", "\"", "]", "}", "\\", "a"}) {
      std::string buffer = alone;
      for (int i = 0; i < 100; ++i) buffer += filler;
      EXPECT_EQ(outcome(std::string_view(buffer).substr(0, n)), expected)
          << alone << " followed by " << filler;
    }
  }
}

TEST(Json, LargeObjectKeepsOrderAndLastDuplicateWinsInPlace) {
  std::string doc = "{";
  for (int i = 0; i < 100000; ++i)
    doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  doc += "\"k0\":\"last\"}";
  const Value v = json_decode(doc);
  const Map& m = v.as_map();
  ASSERT_EQ(m.size(), 100000u);
  EXPECT_EQ(m.at_index(0).first, "k0");
  EXPECT_EQ(m.at_index(0).second, Value("last"));
  EXPECT_EQ(m.at_index(99999).first, "k99999");
  EXPECT_EQ(m.at("k54321"), Value(54321));
}

TEST(Json, RepeatedKeysInMapsOfEverySize) {
  // small maps are checked pairwise, larger ones through a hash table
  for (int n : {2, 16, 17, 40, 70000}) {
    std::string doc = "{";
    for (int i = 0; i < n; ++i) doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    doc += "\"k1\":\"again\",\"k" + std::to_string(n) + "\":0}";
    const Value v = json_decode(doc);
    const Map& m = v.as_map();
    ASSERT_EQ(m.size(), static_cast<std::size_t>(n + 1)) << n;
    EXPECT_EQ(m.at_index(1).second, Value("again")) << n;
    EXPECT_EQ(m.at("k1"), Value("again")) << n;
    EXPECT_EQ(m.at_index(static_cast<std::size_t>(n)).first, "k" + std::to_string(n)) << n;
  }
}

TEST(Json, DeepNestingFailsCleanly) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_THROW(json_decode(deep), vemocommon::ValueError);
}

}  // namespace
