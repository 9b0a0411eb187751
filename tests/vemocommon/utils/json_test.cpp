#include "vemocommon/utils/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json_reader.hpp"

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

// Large arrays and objects take the streaming reader. Leading white space moves any document
// there without changing its meaning: both readers must agree on every value and every error.
std::string outcome_of(std::string_view text) {
  try {
    const Value v = json_decode(text);
    // display() tells 1 from 1.0 and text from bytes; the kinds of map values are in it too.
    return v.display();
  } catch (const vemocommon::ValueError& e) {
    return std::string("ValueError: ") + e.what();
  }
}

std::string streamed(std::string_view doc) {
  return std::string(vemocommon::utils::kJsonStreamingFrom, ' ') + std::string(doc);
}

TEST(Json, StreamingReaderGivesTheSameValues) {
  const char* docs[] = {
      "[]",
      "{}",
      "[[],{},[[]],{\"a\":{}}]",
      "[0,-0,1,-1,9223372036854775807,9223372036854775808,18446744073709551615,"
      "-9223372036854775808]",
      "[0.0,-0.0,1.0,1e2,1E+2,2.5e-3,1.7976931348623157e308,5e-324,0.1,-1.5E-7]",
      "[true,false,null,\"\",\"a\",\"\\u00e4\\ud83d\\ude00\",\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]",
      "{\"k\\u0041\":1,\"\\\"q\\\"\":2,\"\":3,\"\xc3\xa4\":\"\xc3\xa4\"}",
      "{\"a\":1,\"b\":2,\"a\":3}",
      "{\"a\":[1,{\"b\":[2,{\"c\":null}]}],\"d\":\"x\\\\\"}",
      " \t\r\n[ 1 , \"a\" , { \"b\" : 2 } ] \n",
      "[\"a string long enough to leave the inline buffer\",\"with \\\"escapes\\\" in it\"]",
  };
  for (const char* doc : docs) {
    const std::string small = outcome_of(doc);
    EXPECT_EQ(small.rfind("ValueError", 0), std::string::npos) << doc << ": " << small;
    EXPECT_EQ(outcome_of(streamed(doc)), small) << doc;
  }
  // Many keys: the duplicate check of large maps, over the streaming reader.
  std::string wide = "{";
  for (int i = 0; i < 5000; ++i)
    wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"k7\":\"again\"}";
  EXPECT_EQ(outcome_of(streamed(wide)), outcome_of(wide));
}

TEST(Json, StreamingReaderGivesTheSameErrors) {
  auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  const std::string deep = nested(1100);
  const std::string docs[] = {"[1,]",
                              "[1 2]",
                              "[,1]",
                              "{\"a\" 1}",
                              "{\"a\":}",
                              "{\"a\":1,}",
                              "{1:2}",
                              "{\"a\":1 \"b\":2}",
                              "[tru]",
                              "[nul]",
                              "[nulll]",
                              "[truex]",
                              "[falsey]",
                              "[1x]",
                              "[-]",
                              "[01]",
                              "[1.]",
                              "[1e]",
                              "[.5]",
                              "[18446744073709551616]",
                              "[-9223372036854775809]",
                              "[1e400]",
                              "[\"\\x\"]",
                              "[\"\\ud800\"]",
                              "[\"\\u12\"]",
                              "[\"a\x01\"]",
                              "[\"\xff\"]",
                              "[\"\xc0\x80\"]",
                              "[1] [2]",
                              "[1]x",
                              "{\"a\":1}}",
                              "[[]",
                              "[]]",
                              "[1}",
                              "{\"a\":1]",
                              "[\"abc]",
                              "[NaN]",
                              "[Infinity]",
                              "{\"a\":{\"b\":[1,2,{\"c\":\"d\"}]}",
                              "{\"\\x\":1}",
                              deep,
                              nested(1000),
                              nested(1023),
                              nested(1024),
                              nested(1025)};
  for (const std::string& doc : docs) {
    EXPECT_EQ(outcome_of(streamed(doc)), outcome_of(doc)) << doc;
  }
  EXPECT_EQ(outcome_of(streamed(deep)).rfind("ValueError", 0), 0u);
}

TEST(Json, EveryTruncationOfALargeDocumentFails) {
  const std::string docs[] = {
      "{\"a\":[1,{\"b\":\"x\\u00e4y\"},-2.5e3,null],\"c\":true}",
      "[{\"a\":[1,{\"b\":\"x\\u00e4y\"}]},[2,\"],\\\"\"],{},[-2.5e3,null,true]]",
  };
  for (const std::string& doc : docs) {
    const std::string big = streamed(doc);
    const std::size_t start = big.size() - doc.size();
    for (std::size_t n = start; n < big.size(); ++n)
      EXPECT_EQ(outcome_of(std::string_view(big).substr(0, n)).rfind("ValueError", 0), 0u)
          << doc.substr(0, n - start);
    EXPECT_EQ(outcome_of(big), outcome_of(doc));
  }
}

// Runs a test body on each way the list reader can scan (the processor's widest vector steps
// and the portable ones other processors take).
template <typename Body>
void on_every_scan(Body body) {
  for (const bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable scan" : "widest scan");
    vemocommon::utils::json_scan_portable_steps(portable);
    body();
  }
  vemocommon::utils::json_scan_portable_steps(false);
}

// A large list is read a piece at a time: runs of small items, and each large array or object
// by itself. The cuts between items must hold whatever their strings and nested containers
// hold, and the list's own punctuation is checked. Every case runs twice: ending where the text
// ends (the last item is read from a padded copy) and followed by white space (a large item is
// read where it is, with the text after it as padding).
TEST(Json, LargeListsAreCutBetweenTheirItems) {
  on_every_scan([&] {
    using vemocommon::utils::kJsonInPlaceFrom;
    // An object or array read by itself, with a string (or numbers) spanning the size.
    const std::string big_object = "{\"k\":\"" + std::string(kJsonInPlaceFrom, 'a') + "],\\\"\"}";
    std::string big_array = "[0";
    for (int i = 1; big_array.size() <= kJsonInPlaceFrom; ++i) big_array += "," + std::to_string(i);
    big_array += "]";
    std::vector<std::string> docs = {
        "[{\"a\":\"],[{\\\"\"},[\"\\\\\",\"}\"],{\"b\":\"\\\\\\\"\"}]",
        " [ {} , [ ] ,{\"x\":[1,[2,{}]]}\n]\t",
        "[{},1,\"a\",null,[true],-2.5e3,false]",
        "[[\"\xc3\xa4\",\"\\u00e4\"],{\"\\u0041\":\"]\"}]",
        "[]",
        "[1]",
        "[" + big_object + "]",
        "[" + big_object + ",1,{\"s\":\"],\"}," + big_array + " , " + big_object + "]",
        "[1,\"x\"," + big_array + "," + big_array + ",{}]",
    };
    // A closing quote or a backslash (escaping a quote or a backslash) at every position of a
    // 16-byte block.
    std::string shifted = "[";
    for (std::size_t i = 0; i < 40; ++i)
      shifted += "{\"" + std::string(i, 'k') + "\":[\"" + std::string(i, 'v') + "\\\\\",\"" +
                 std::string(i % 17, 'w') + "\\\"]\"]},";
    shifted += "[]]";
    docs.push_back(shifted);
    const std::string tail(100, ' ');
    for (const std::string& doc : docs) {
      const std::string small = outcome_of(doc);
      EXPECT_EQ(small.rfind("ValueError", 0), std::string::npos) << doc << ": " << small;
      EXPECT_EQ(outcome_of(streamed(doc)), small) << doc;
      EXPECT_EQ(outcome_of(streamed(doc) + tail), small) << doc;
      // Not left to the other readers.
      for (const std::string& text : {streamed(doc), streamed(doc) + tail}) {
        Value v;
        EXPECT_TRUE(vemocommon::utils::json_decode_list_items(text, v)) << doc;
        EXPECT_EQ(v.display(), small) << doc;
      }
    }
    const std::string bad[] = {"[{},]",
                               "[{}, ]",
                               "[,{}]",
                               "[{} {}]",
                               "[{},,{}]",
                               "[{\"a\":1}{\"b\":2}]",
                               "[1 2]",
                               "[{}]x",
                               "[{},{}]{}",
                               "[{}",
                               "[{},",
                               "[{}]]",
                               "[{}}",
                               "[{}}{}]",
                               "[[1,2}]",
                               "[{\"a\":[}]",
                               "[{\"a\":1]]",
                               "[{\"a\":\"x}]",
                               "[{\"a\":\"\\\"}]",
                               "[{\"a\":1},{\"b\":}]",
                               "[{},[\"\\u12\"]]",
                               "[{},[\"\xff\"]]",
                               "[{},[\"a\x01\"]]",
                               "[{},[01]]",
                               "[{},[1e400]]",
                               "[" + big_object + " {}]",
                               "[" + big_object + "}]",
                               "[" + big_object + "," + big_array + "}",
                               "[" + big_object + ",]",
                               "[" + big_array + "]x",
                               "[" + big_object.substr(0, big_object.size() - 1) + "]",
                               "[1," + big_array.substr(0, big_array.size() - 1) + "]"};
    for (const std::string& doc : bad) {
      const std::string small = outcome_of(doc);
      EXPECT_EQ(small.rfind("ValueError", 0), 0u) << doc;
      EXPECT_EQ(outcome_of(streamed(doc)), small) << doc;
      EXPECT_EQ(outcome_of(streamed(doc) + tail), outcome_of(doc + tail)) << doc;
      Value v;
      EXPECT_FALSE(vemocommon::utils::json_decode_list_items(streamed(doc), v)) << doc;
      EXPECT_FALSE(vemocommon::utils::json_decode_list_items(streamed(doc) + tail, v)) << doc;
    }
  });
}

// The cuts between items are found 64 bytes at a time from each item's start: escapes, quotes
// and brackets inside strings, and nesting, on every side of those blocks' edges.
TEST(Json, LargeListsAreCutRightAcrossEveryBlockEdge) {
  on_every_scan([&] {
    std::string doc = "[";
    for (std::size_t k = 0; k < 140; ++k) {
      const std::string pad(k, 'x');
      for (const std::string& item : {
               // An escaped quote, then brackets and commas, in a string.
               "{\"k\":\"" + pad + "\\\"],[{,\"}",
               // A string ending in an escaped backslash: the quote after it closes it.
               "{\"k\":\"" + pad + "\\\\\",\"n\":[1,{\"m\":2}]}",
               // Runs of four and five backslashes: the first ends the string at its quote, the
               // second escapes it (a run may straddle a block edge, or end on one).
               "[\"" + pad + "\\\\\\\\\",\"\\\\\\\\\\\",]\"]",
               // Strings as items of a list, with brackets and commas in them.
               "[\"" + pad + "\",\"],\",\"[{\",\"\\\\\\\"\"]",
               // Nesting that opens in one block and closes in another.
               "[[[" + std::string(k, ' ') + "1]],[{\"a\":[[]]}]]",
               // A scalar item: the cut is the comma.
               "\"" + pad + "]}\"",
           })
        doc += item + ",";
    }
    doc += "{}]";
    const std::string small = outcome_of(doc);
    ASSERT_EQ(small.rfind("ValueError", 0), std::string::npos) << small.substr(0, 200);
    Value v;
    ASSERT_TRUE(vemocommon::utils::json_decode_list_items(streamed(doc), v));
    EXPECT_EQ(v.display(), small);
    EXPECT_EQ(v.as_list().size(), 140u * 6 + 1);
  });
}

// A large list's room is reserved from its first piece read. Items that do not fit the guess,
// and a guess far larger than the list, must not show: the same items in their order, and
// little slack kept with the list.
TEST(Json, LargeListsTakeTheirRoomFromTheFirstPiece) {
  auto record = [](int i, std::size_t pad) {
    return "{\"id\":" + std::to_string(i) + ",\"s\":\"" + std::string(pad, 'r') + "\"}";
  };
  struct Case {
    const char* what;
    std::size_t first_pad;
    int first;
    std::size_t rest_pad;
    int rest;
  };
  const Case cases[] = {
      {"records alike", 200, 2000, 200, 0},
      {"smaller records after the first piece", 300, 400, 130, 3000},
      {"small items after the first piece", 300, 400, 1, 5000},
      {"items read alone after the first piece", 200, 400, 6000, 40},
      {"an item read alone first", 6000, 1, 150, 2000},
      {"small items only", 10, 5000, 10, 0},
  };
  for (const Case& c : cases) {
    std::string doc = "[";
    for (int i = 0; i < c.first + c.rest; ++i)
      doc += (i ? "," : "") + record(i, i < c.first ? c.first_pad : c.rest_pad);
    doc += "]";
    Value v;
    ASSERT_TRUE(vemocommon::utils::json_decode_list_items(doc, v)) << c.what;
    EXPECT_EQ(v.display(), outcome_of(doc)) << c.what;
    const List& items = v.as_list();
    EXPECT_EQ(items.size(), static_cast<std::size_t>(c.first + c.rest)) << c.what;
    EXPECT_LE(items.capacity(), items.size() + items.size() / 16 + 64) << c.what;
  }
}

// A large document of real content (a list of records), read back into what was written.
TEST(Json, LargeListOfRecordsRoundTrips) {
  List records;
  std::size_t bytes = 0;
  for (int i = 0; bytes < 2 * vemocommon::utils::kJsonStreamingFrom; ++i) {
    Map m;
    m.set("id", "host" + std::to_string(i) + ".example.org");
    m.set("n", i);
    m.set("f", i / 4.0);
    m.set("on", i % 2 == 0);
    m.set("none", Value());
    m.set("note", i % 3 ? "plain text long enough for the heap" : "quote \" and\nline");
    m.set("groups", Value::list({"a", Value::list({i}), Value(Map())}));
    records.push_back(Value(std::move(m)));
    bytes += 160;
  }
  const Value original(std::move(records));
  const std::string text = json_encode(original);
  ASSERT_GE(text.size(), vemocommon::utils::kJsonStreamingFrom);
  const Value back = json_decode(text);
  EXPECT_EQ(back, original);
  EXPECT_EQ(json_encode(back), text);
  EXPECT_EQ(back.as_list()[7].as_map().at("f").display(), "1.75");
  // Read in runs of items (many blocks of them), not left to the other readers.
  Value direct;
  ASSERT_TRUE(vemocommon::utils::json_decode_list_items(text, direct));
  EXPECT_EQ(direct, original);
}

}  // namespace
