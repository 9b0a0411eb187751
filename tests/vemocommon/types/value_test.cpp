#include "vemocommon/types/value.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <vector>

#include "support/allocation_count.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using namespace vemocommon;

TEST(ValueDisplay, FloatsAtTheExponentSwitches) {
  const std::pair<double, const char*> cases[] = {
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e-5, "1e-05"},
      {1e-4, "0.0001"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e22, "1e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.00012345, "0.00012345"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(Value(d).display(), want) << want;
}

TEST(ValueDisplay, TextQuotingAndEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"tab\there\nnew\rline", "'tab\\there\\nnew\\rline'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      {"h\xc3\xa9llo", "'h\xc3\xa9llo'"},          // printable non-ASCII stays
      {"\xc2\xa0", "'\\xa0'"},                     // no-break space is a separator
      {"\xe2\x80\x8b", "'\\u200b'"},               // format character
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},       // tag character (format)
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},  // emoji is printable
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Value(in).display(), want) << want;
}

TEST(ValueDisplay, ContainersAndScalars) {
  Map m{{"b", 1}, {"a", Value::list({true, false, nullptr})}};
  m.set("c", Value::map({{"x", 1.0}}));
  EXPECT_EQ(Value(m).display(), "{'b': 1, 'a': [True, False, None], 'c': {'x': 1.0}}");
  EXPECT_EQ(Value(Bytes(std::string("a'\x00\xff", 4))).display(), "b\"a'\\x00\\xff\"");
  EXPECT_EQ(Value(uint64_t(18446744073709551615ULL)).display(), "18446744073709551615");
  EXPECT_EQ(Value(int64_t(-9223372036854775807LL - 1)).display(), "-9223372036854775808");
  EXPECT_EQ(Value(List{}).display(), "[]");
  EXPECT_EQ(Value(Map{}).display(), "{}");
  DateTime dt{2024, 1, 2, 3, 4, 5, 0, 0};
  EXPECT_EQ(Value(dt).display(),
            "datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)");
  EXPECT_EQ(Value(dt).text(), "2024-01-02 03:04:05+00:00");
  // text form differs from display only for text and date-times
  EXPECT_EQ(Value("x").text(), "x");
  EXPECT_EQ(Value(Value::list({"x"})).text(), "['x']");
}

TEST(ValueEquality, AcrossKindsAsPython) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_EQ(Value(1).hash(), Value(1.0).hash());
  EXPECT_EQ(Value(true).hash(), Value(1).hash());
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value("a"), Value(Bytes("a")));
  EXPECT_NE(Value(), Value(0));
  EXPECT_NE(Value(std::numeric_limits<double>::quiet_NaN()),
            Value(std::numeric_limits<double>::quiet_NaN()));
  // 2**63 as unsigned equals the float 2**63, and not INT64_MAX
  EXPECT_EQ(Value(uint64_t(1) << 63), Value(9223372036854775808.0));
  EXPECT_NE(Value(uint64_t(1) << 63), Value(INT64_MAX));
  // Whole floats beside integers that a double cannot hold compare exactly, as Python does.
  struct {
    Value i;
    double f;
    int want;  // the integer against the float
  } exact[] = {
      {Value(INT64_MAX), 9223372036854775808.0, -1},
      {Value(INT64_MIN), -9223372036854775808.0, 0},
      {Value(INT64_MIN), -9223372036854777856.0, 1},
      {Value(UINT64_MAX), 18446744073709551616.0, -1},
      {Value(UINT64_MAX), 18446744073709549568.0, 1},
      {Value(uint64_t(1) << 63), 9223372036854775808.0, 0},
      {Value(uint64_t(1) << 63), 9223372036854774784.0, 1},
      {Value(int64_t{9007199254740993}), 9007199254740992.0, 1},
      {Value(int64_t{-9007199254740993}), -9007199254740992.0, -1},
      {Value(5), 1e300, -1},
      {Value(UINT64_MAX), -1e300, 1},
  };
  for (const auto& c : exact) {
    EXPECT_EQ(c.i.compare(Value(c.f)), c.want) << c.i.display() << " " << c.f;
    EXPECT_EQ(Value(c.f).compare(c.i), -c.want) << c.i.display() << " " << c.f;
    EXPECT_EQ(c.i == Value(c.f), c.want == 0) << c.i.display() << " " << c.f;
  }
  // maps compare as sets of entries, hash independent of order
  Value a = Value::map({{"x", 1}, {"y", 2}});
  Value b = Value::map({{"y", 2.0}, {"x", true}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(Value::list({1, "a"}), Value::list({1.0, "a"}));
}

TEST(ValueOrdering, TypeErrorsForMixedKinds) {
  EXPECT_LT(Value(1).compare(Value(1.5)), 0);
  EXPECT_GT(Value("b").compare(Value("a")), 0);
  EXPECT_LT(Value("a").compare(Value("\xc3\xa9")), 0);  // code-point order
  try {
    (void)Value("a").compare(Value(1));
    FAIL() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "'<' not supported between instances of 'str' and 'int'");
  }
  EXPECT_THROW((void)Value().compare(Value()), TypeError);
  // Integers beyond 2**53 still order exactly against floats.
  EXPECT_LT(Value(int64_t(9007199254740993LL)).compare(Value(9007199254740994.0)), 0);
  EXPECT_GT(Value(int64_t(9007199254740993LL)).compare(Value(9007199254740992.0)), 0);
}

TEST(ValueMap, InsertionOrderAndLargeMaps) {
  Map m;
  for (int i = 0; i < 100000; ++i) m.set("k" + std::to_string(i), i);
  m.set("k5", "replaced");
  EXPECT_EQ(m.size(), 100000u);
  EXPECT_EQ(m.at_index(5).second, Value("replaced"));
  EXPECT_EQ(*m.find("k99999"), Value(99999));
  EXPECT_TRUE(m.erase("k0"));
  EXPECT_EQ(m.at_index(0).first, "k1");
  EXPECT_EQ(*m.find("k99999"), Value(99999));
  EXPECT_EQ(m.find("k0"), nullptr);
  EXPECT_THROW((void)m.at("missing"), KeyError);
}

// The look-up index is built on the first look-up, takes keys added later and is rebuilt larger
// when full: at every step every key present is found at its position and no other is.
TEST(ValueMap, LookUpsFollowEveryInsertionAndRemoval) {
  Map m;
  for (int i = 0; i < 300; ++i) {
    m.set("key" + std::to_string(i), i);
    for (int j = 0; j <= i; ++j) ASSERT_EQ(m.find_index("key" + std::to_string(j)), std::size_t(j));
    ASSERT_EQ(m.find("key" + std::to_string(i + 1)), nullptr);
    ASSERT_EQ(m.find("key"), nullptr);
  }
  ASSERT_TRUE(m.erase("key0"));
  for (int j = 1; j < 300; ++j)
    ASSERT_EQ(m.find_index("key" + std::to_string(j)), std::size_t(j - 1));
  EXPECT_EQ(m.find("key0"), nullptr);
  // Decoded maps get their index on first use too.
  std::vector<Map::Entry> entries;
  for (int i = 0; i < 100; ++i) entries.emplace_back("d" + std::to_string(i), i);
  entries.emplace_back("", -1);
  const Map d = Map::from_entries(std::move(entries));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(d.at("d" + std::to_string(i)), Value(i));
  EXPECT_EQ(d.at(""), Value(-1));
  EXPECT_EQ(d.find("d100"), nullptr);
}

// Removing by position keeps the order of the rest, and a map whose index was built before finds
// every remaining key at its new position afterwards (first, middle and last removed).
TEST(ValueMap, RemovalByPositionKeepsOrderAndLookUps) {
  for (std::size_t size : {3u, 14u, 40u}) {
    Map m;
    for (std::size_t i = 0; i < size; ++i) m.set("k" + std::to_string(i), static_cast<int>(i));
    ASSERT_EQ(m.find_index("k1"), 1u);  // builds the index where the map is large enough
    m.erase_at(size - 1);
    m.erase_at(size / 2);
    m.erase_at(0);
    std::vector<std::string> want;
    for (std::size_t i = 1; i + 1 < size; ++i)
      if (i != size / 2) want.push_back("k" + std::to_string(i));
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k.str());
    EXPECT_EQ(keys, want) << size;
    for (std::size_t j = 0; j < want.size(); ++j) EXPECT_EQ(m.find_index(want[j]), j) << size;
    for (const std::string& gone : std::vector<std::string>{"k0", "k" + std::to_string(size / 2),
                                                            "k" + std::to_string(size - 1)})
      EXPECT_EQ(m.find(gone), nullptr) << size << " " << gone;
  }
}

// Building a map key by key keeps its look-up index up to date rather than making it anew for
// each key, and never copies the entries it holds: ten times the keys allocate about ten times
// the bytes, where making the index anew for every key, or copying the map, allocates a hundred
// times as much. Counted in bytes, which follow from the keys alone, unlike a time. (The maps stay
// below a megabyte of entries, which the values' allocator would map past the count.)
TEST(ValueMap, LargeMapBuildsWithLinearWork) {
  const auto bytes_for = [](int keys) {
    Map m;
    const std::size_t bytes = support::bytes_allocated_by([&] {
      for (int i = 0; i < keys; ++i) m.set(std::to_string(i), i);
    });
    EXPECT_EQ(m.size(), static_cast<std::size_t>(keys));
    EXPECT_EQ(m.find_index(std::to_string(keys / 3)), static_cast<std::size_t>(keys / 3));
    return bytes;
  };
  const std::size_t small = bytes_for(1000), large = bytes_for(10000);
  ASSERT_GT(small, 1000u * sizeof(Map::Entry));  // the entries at least
  EXPECT_LT(large, support::TENFOLD_INPUT_LINEAR_BELOW * small)
      << small << " bytes for 1,000 keys, " << large << " for 10,000";

  // A look-up in a large map goes through the index, not through every key: a map made whole
  // (as decoders make them) has none, the first look-up makes it, in memory of about one slot per
  // key, and later ones use it.
  std::vector<Map::Entry> entries;
  for (int i = 0; i < 8000; ++i) entries.emplace_back(std::to_string(i), i);
  const Map whole = Map::from_entries(std::move(entries));
  const std::size_t first =
      support::bytes_allocated_by([&] { EXPECT_EQ(whole.find_index("1234"), 1234u); });
  const std::size_t later = support::bytes_allocated_by([&] {
    EXPECT_EQ(whole.find_index("8000"), Map::npos);
    EXPECT_EQ(whole.find_index("7999"), 7999u);
  });
  EXPECT_GE(first, 8000u * sizeof(uint32_t)) << "no index made for a map of 8,000 keys";
  EXPECT_EQ(later, 0u);
}

// Reading one shared map from many threads is allowed (values are passed between threads
// freely); the look-up index a large map builds on first use must not be built twice at once.
TEST(ValueMap, ConcurrentFirstLookUpsOfASharedMap) {
  for (int round = 0; round < 300; ++round) {
    // As a decoder makes it: no look-up yet, so no index.
    std::vector<Map::Entry> entries;
    for (int i = 0; i < 64; ++i) entries.emplace_back("k" + std::to_string(i), i);
    const Value shared(Map::from_entries(std::move(entries)));
    std::atomic<int> found{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < 64; ++i)
          if (const Value* v = shared.as_map().find("k" + std::to_string(i)); v && *v == Value(i))
            ++found;
      });
    go = true;
    for (auto& th : threads) th.join();
    ASSERT_EQ(found.load(), 6 * 64) << round;
  }
}

TEST(ValueCopyOnWrite, MutationDoesNotLeakIntoCopies) {
  Value a = Value::list({1, 2});
  Value b = a;
  b.as_list_mut().push_back(3);
  EXPECT_EQ(a.as_list().size(), 2u);
  EXPECT_EQ(b.as_list().size(), 3u);
  Value m = Value::map({{"k", 1}});
  Value n = m;
  n.as_map_mut().set("k", 2);
  EXPECT_EQ(m.as_map().at("k"), Value(1));
}

TEST(DateTimeIso, RoundTripAndRejects) {
  auto dt = DateTime::parse_iso("2024-02-29T23:59:58.5+01:30");
  ASSERT_TRUE(dt);
  EXPECT_EQ(dt->microsecond, 500000);
  EXPECT_EQ(*dt->utc_offset_seconds, 5400);
  EXPECT_EQ(dt->isoformat(), "2024-02-29T23:59:58.500000+01:30");
  EXPECT_FALSE(DateTime::parse_iso("2023-02-29"));
  EXPECT_FALSE(DateTime::parse_iso("2024-01-01T24:00:00"));
  EXPECT_FALSE(DateTime::parse_iso("2024-1-01"));
  auto z = DateTime::parse_iso("1969-12-31 23:59:59Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->epoch_seconds(), -1);
  EXPECT_EQ(DateTime::from_epoch_microseconds(-1).isoformat(), "1969-12-31T23:59:59.999999+00:00");
}

// Text is held in the Value up to kInlineText bytes and in one shared block beyond: every way
// of making text gives the same text on both sides of the boundary, copies of long text share
// its characters, and moves hand them over and leave the source null.
TEST(ValueText, InlineAndSharedStorageAcrossTheBoundary) {
  ASSERT_EQ(Value::kInlineText, 38u);
  for (std::size_t n : {0u, 1u, 15u, 16u, 37u, 38u, 39u, 40u, 100u, 5000u}) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    const std::string copy_of_s = s;
    const bool shared = n > Value::kInlineText;
    const Value made[] = {Value(s), Value(std::string_view(s)), Value(s.c_str()),
                          Value(std::string(s))};
    for (const Value& v : made) {
      ASSERT_TRUE(v.is_text()) << n;
      EXPECT_EQ(v.kind(), Value::Kind::Text) << n;
      EXPECT_STREQ(v.type_name(), "str") << n;
      EXPECT_EQ(v.as_text(), s) << n;
      EXPECT_EQ(v.truthy(), n > 0) << n;
      EXPECT_EQ(v.display(), "'" + s + "'") << n;
      EXPECT_EQ(v, made[0]) << n;
      EXPECT_EQ(v.hash(), made[0].hash()) << n;
      EXPECT_EQ(v.compare(made[0]), 0) << n;
      EXPECT_NE(v.as_text().data(), s.data()) << n;  // the Value owns its text
    }
    EXPECT_EQ(s, copy_of_s) << n;  // making text from an rvalue string elsewhere left s alone

    Value a(s);
    Value b = a;
    EXPECT_EQ(b.as_text(), s) << n;
    EXPECT_EQ(a.as_text().data() == b.as_text().data(), shared) << n;
    Value c;
    c = b;
    EXPECT_EQ(a.as_text().data() == c.as_text().data(), shared) << n;
    const char* chars = a.as_text().data();
    Value moved(std::move(a));
    EXPECT_TRUE(a.is_null()) << n;  // NOLINT(bugprone-use-after-move): documented
    EXPECT_EQ(moved.as_text(), s) << n;
    if (shared) {
      EXPECT_EQ(moved.as_text().data(), chars) << n;
    }
    Value assigned = 7;
    assigned = std::move(moved);
    EXPECT_TRUE(moved.is_null()) << n;  // NOLINT(bugprone-use-after-move): documented
    EXPECT_EQ(assigned.as_text(), s) << n;
    // Every owner but one gone: the text is still whole.
    b = Value();
    c = Value(1.5);
    EXPECT_EQ(assigned.as_text(), s) << n;
  }
}

// Pairs of texts on either side of a boundary between text held in place (up to `inline_max`
// bytes) and text held apart, with how the first orders against the second: the boundary must
// not enter comparisons.
namespace {
struct TextOrderCase {
  std::string x, y;
  int order;
};
std::vector<TextOrderCase> cases_across(std::size_t inline_max) {
  const std::string below(inline_max - 1, 'a'), at(inline_max, 'a'), above(inline_max + 1, 'a'),
      beyond(inline_max + 2, 'a');
  return {
      {at, above, -1},
      {above, at, 1},
      {below, at, -1},
      {above, beyond, -1},
      {at, at, 0},
      {above, above, 0},
      {"", above, -1},
      {"b", above, 1},
      {at + "b", above, 1},
      {below + "b", above, 1},
      {above, at + "b", -1},
      {"", "", 0},
      {above + "a", beyond, 0},
      {at + "\x01", above, -1},
      {"\xc3\xa9", above, 1},
      {"type", "typf", -1},
  };
}
}  // namespace

TEST(ValueText, EqualityHashAndOrderAcrossTheBoundary) {
  const std::string at_limit(Value::kInlineText, 'a'), past_limit(Value::kInlineText + 1, 'a'),
      two_past(Value::kInlineText + 2, 'a');
  for (const auto& c : cases_across(Value::kInlineText)) {
    const Value x(c.x), y(c.y);
    EXPECT_EQ(x.compare(y), c.order) << c.x.size() << " " << c.y.size();
    EXPECT_EQ(y.compare(x), -c.order) << c.x.size() << " " << c.y.size();
    EXPECT_EQ(x == y, c.order == 0) << c.x.size() << " " << c.y.size();
    EXPECT_EQ(x < y, c.order < 0) << c.x.size() << " " << c.y.size();
    if (c.order == 0) {
      EXPECT_EQ(x.hash(), y.hash()) << c.x.size();
    }
  }
  // Text never equals bytes or numbers on either side of the boundary.
  for (const std::string& s : {at_limit, past_limit}) {
    EXPECT_NE(Value(s), Value(Bytes(s)));
    EXPECT_THROW((void)Value(s).compare(Value(Bytes(s))), TypeError);
    EXPECT_THROW((void)Value(s).compare(Value(1)), TypeError);
  }
  // Inline and shared texts mixed as keys of a hash set and in a sorted list.
  std::unordered_set<Value> set{Value(at_limit), Value(past_limit), Value(at_limit),
                                Value(std::string(past_limit))};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.count(Value(past_limit)), 1u);
  std::vector<Value> sorted{Value(two_past), Value("b"), Value(at_limit), Value(""),
                            Value(past_limit)};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Value(List(sorted)), Value::list({"", at_limit, past_limit, two_past, "b"}));
}

// Text may hold NUL bytes anywhere; its length, not a terminator, bounds it.
TEST(ValueText, EmbeddedNulBytes) {
  for (std::size_t n : {1u, 5u, 37u, 38u, 39u, 60u}) {
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      std::string s(n, 'x');
      s[at] = '\0';
      const Value v(s);
      EXPECT_EQ(v.as_text().size(), n) << n << "@" << at;
      EXPECT_EQ(v.as_text(), s) << n << "@" << at;
      std::string other = s;
      other[n - 1 == at ? 0 : n - 1] = 'y';
      EXPECT_NE(v, Value(other)) << n << "@" << at;
      const Value copy = v;
      EXPECT_EQ(copy.as_text(), s) << n << "@" << at;
      EXPECT_NE(v.display().find("\\x00"), std::string::npos) << n << "@" << at;
    }
  }
  EXPECT_EQ(Value(std::string_view("a\0b", 3)).display(), "'a\\x00b'");
  EXPECT_EQ(Value(std::string("\0", 1)).truthy(), true);
}

// Assigning a Value to itself, or a part of itself to the whole, keeps the content whole.
TEST(ValueText, SelfAssignmentAndAssignmentFromOwnItems) {
  const std::string long_text(100, 'q');
  for (const Value& start : {Value("short"), Value(long_text), Value(Bytes("raw")),
                             Value::list({1, long_text}), Value::map({{"k", long_text}})}) {
    Value v = start;
    const Value& same = v;
    v = same;
    EXPECT_EQ(v, start) << start.display();
    v = std::move(v);  // NOLINT(clang-diagnostic-self-move): the case under test
    EXPECT_EQ(v, start) << start.display();
  }
  // The only owner of a list takes one of its own items: the item is taken before the list goes.
  Value v = Value::list({long_text, "x"});
  v = v.as_list()[0];
  EXPECT_EQ(v, Value(long_text));
  v = Value::list({Value::list({long_text})});
  v = std::move(v.as_list_mut()[0]);
  EXPECT_EQ(v, Value::list({long_text}));
  v = Value::map({{"k", long_text}});
  v = v.as_map().at("k");
  EXPECT_EQ(v.as_text(), long_text);
}

// Long text is held once however many copies there are, and given back when the last owner
// goes, on any path of copying, moving and assigning. The heap's own count of bytes in use
// shows both (a build whose allocator the count does not see skips: its leak check covers it).
TEST(ValueText, SharedTextIsHeldOnceAndFreedByItsLastOwner) {
  constexpr std::size_t kTexts = 2000, kSize = 1000;
  const auto in_use = [] { return static_cast<long long>(mallinfo2().uordblks); };
  std::vector<Value> first, second, third;
  first.reserve(kTexts);
  second.reserve(kTexts);
  third.reserve(kTexts);
  const long long before = in_use();
  for (std::size_t i = 0; i < kTexts; ++i) {
    first.emplace_back(std::string(kSize, static_cast<char>('a' + i % 26)));
    Value copy = first.back();
    second.push_back(copy);
    third.push_back(std::move(copy));
  }
  const long long held = in_use() - before;
  if (held < static_cast<long long>(kTexts * kSize))
    GTEST_SKIP() << "the allocator's count does not see this build's allocations";
  EXPECT_LT(held, static_cast<long long>(kTexts * kSize * 3 / 2)) << "copies hold their own text";
  first.clear();
  for (auto& v : second) v = Value(1);
  EXPECT_GT(in_use() - before, static_cast<long long>(kTexts * kSize)) << "freed too early";
  for (std::size_t i = 0; i < kTexts; ++i)
    ASSERT_EQ(third[i].as_text(), std::string(kSize, static_cast<char>('a' + i % 26)));
  third.clear();
  second.clear();
  EXPECT_LT(in_use() - before, 64 * 1024) << "text blocks not given back";
}

// Copies of one shared text made and dropped in several threads at once: the owners' count
// stays exact, every copy reads the one block throughout, and the block is given back once at
// the end. The text is large so that a block kept by a lost decrement shows in the heap's count
// of bytes in use. `view` reads a holder's text.
template <typename Shared, typename View>
void expect_exact_owners_across_threads(const std::string& text, View view) {
  const auto round = [&text, &view] {
    const Shared shared(text);
    const std::string_view block = view(shared);
    std::atomic<bool> go{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        std::vector<Shared> mine;
        for (int i = 0; i < 20000; ++i) {
          mine.push_back(shared);
          Shared other = mine.back();
          const std::string_view seen = view(other);
          if (seen.data() != block.data() || seen.size() != text.size() ||
              seen.back() != text.back())
            ++bad;
          if (mine.size() == 8) mine.clear();
        }
      });
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(view(shared), text);
  };
  round();  // the threads' heap arenas exist from here on
  const long long before = static_cast<long long>(mallinfo2().uordblks);
  round();
  EXPECT_LT(static_cast<long long>(mallinfo2().uordblks) - before, 32 * 1024);
}

TEST(ValueText, CopiesAcrossThreads) {
  expect_exact_owners_across_threads<Value>(std::string(100000, 'm'),
                                            [](const Value& v) { return v.as_text(); });
}

// Map keys: text in place up to the boundary, a shared block past it; both read as the text.
TEST(MapKeyText, InlineAndSharedStorageAcrossTheBoundary) {
  ASSERT_EQ(MapKey::kInline, 15u);
  for (std::size_t n : {0u, 1u, 7u, 8u, 14u, 15u, 16u, 17u, 23u, 24u, 100u, 5000u}) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    const bool shared = n > MapKey::kInline;
    const MapKey made[] = {MapKey(s), MapKey(std::string_view(s)), MapKey(s.c_str())};
    for (const MapKey& k : made) {
      EXPECT_EQ(k.size(), n) << n;
      EXPECT_EQ(k.empty(), n == 0) << n;
      EXPECT_EQ(k.view(), s) << n;
      EXPECT_EQ(std::string_view(k), s) << n;
      EXPECT_EQ(k.str(), s) << n;
      EXPECT_EQ(std::strlen(k.c_str()), n) << n;  // terminated in place and in a block alike
      EXPECT_NE(k.data(), s.data()) << n;         // the key owns its text
      EXPECT_EQ(std::string(k.begin(), k.end()), s) << n;
    }
    MapKey a(s);
    MapKey b = a;
    EXPECT_EQ(b.view(), s) << n;
    EXPECT_EQ(a.data() == b.data(), shared) << n;
    MapKey c("other");
    c = b;
    EXPECT_EQ(c.view(), s) << n;
    EXPECT_EQ(a.data() == c.data(), shared) << n;
    const char* chars = a.data();
    MapKey moved(std::move(a));
    EXPECT_TRUE(a.empty()) << n;  // NOLINT(bugprone-use-after-move): documented
    EXPECT_EQ(moved.view(), s) << n;
    if (shared) {
      EXPECT_EQ(moved.data(), chars) << n;
    }
    MapKey assigned(std::string(40, 'z'));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view(), s) << n;
    const MapKey& same = assigned;
    assigned = same;
    EXPECT_EQ(assigned.view(), s) << n;
    // Every owner but one gone: the text is still whole.
    b = MapKey();
    c = MapKey("x");
    EXPECT_EQ(assigned.view(), s) << n;
    // NUL bytes inside are text like any other: the size, not a terminator, bounds the key.
    if (n > 2) {
      std::string with_nul = s;
      with_nul[n / 2] = '\0';
      const MapKey k(with_nul);
      EXPECT_EQ(k.size(), n) << n;
      EXPECT_EQ(k, with_nul) << n;
      EXPECT_NE(k, s) << n;
    }
  }
}

// Keys compare with every kind of text by content on either side of the boundary, order as the
// text does, and hash as the text does (look-ups with a view find a key).
TEST(MapKeyText, EqualityOrderAndHashAsTheText) {
  const std::string past_inline(MapKey::kInline + 1, 'a');
  const auto sign = [](std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; };
  for (const auto& c : cases_across(MapKey::kInline)) {
    const MapKey x(c.x), y(c.y);
    const std::string_view yv(c.y);
    EXPECT_EQ(sign(x <=> y), c.order) << c.x << " " << c.y;
    EXPECT_EQ(sign(x <=> yv), c.order) << c.x << " " << c.y;
    EXPECT_EQ(sign(x <=> c.y), c.order) << c.x << " " << c.y;
    EXPECT_EQ(sign(x <=> c.y.c_str()), c.order) << c.x << " " << c.y;
    EXPECT_EQ(sign(c.y <=> x), -c.order) << c.x << " " << c.y;
    EXPECT_EQ(x == y, c.order == 0) << c.x << " " << c.y;
    EXPECT_EQ(x == yv, c.order == 0) << c.x << " " << c.y;
    EXPECT_EQ(c.y == x, c.order == 0) << c.x << " " << c.y;
    EXPECT_EQ(x != c.y.c_str(), c.order != 0) << c.x << " " << c.y;
    EXPECT_EQ(x < y, c.order < 0) << c.x << " " << c.y;
    EXPECT_EQ(std::hash<MapKey>{}(x), std::hash<std::string_view>{}(c.x)) << c.x;
    if (c.order == 0) {
      EXPECT_EQ(std::hash<MapKey>{}(x), std::hash<MapKey>{}(y)) << c.x;
    }
  }
  // Joined with text as a std::string would be.
  const MapKey k(past_inline);
  EXPECT_EQ("<" + k + ">", "<" + past_inline + ">");
  EXPECT_EQ(std::string("p.") + MapKey("q"), "p.q");
  EXPECT_EQ(MapKey("q") + std::string(".r"), "q.r");
  std::ostringstream shown;
  shown << k;
  EXPECT_EQ(shown.str(), past_inline);
}

// Text compared by words from both ends must still see every byte: for each length around the
// word sizes, a change at any single place makes it unequal, and the bytes beyond either end
// (which the words must not reach past) never count.
TEST(SameText, EveryPlaceOfEveryLengthCounts) {
  for (std::size_t n = 0; n <= 40; ++n) {
    // Each text sits inside a larger buffer whose bytes around it differ between the two.
    std::string a_buf(n + 16, '<'), b_buf(n + 16, '>');
    for (std::size_t i = 0; i < n; ++i)
      a_buf[8 + i] = b_buf[8 + i] = static_cast<char>('a' + i % 26);
    const std::string_view a(a_buf.data() + 8, n), b(b_buf.data() + 8, n);
    EXPECT_TRUE(same_text(a, b)) << n;
    EXPECT_FALSE(same_text(a, std::string_view(b_buf.data() + 8, n + 1))) << n;
    if (n > 0) {
      EXPECT_FALSE(same_text(a, std::string_view(b_buf.data() + 8, n - 1))) << n;
    }
    for (std::size_t i = 0; i < n; ++i) {
      b_buf[8 + i] ^= 0x01;
      EXPECT_FALSE(same_text(a, b)) << "length " << n << ", place " << i;
      EXPECT_FALSE(same_text(b, a)) << "length " << n << ", place " << i;
      b_buf[8 + i] ^= 0x01;
    }
  }
}

// The bulk build's duplicate check compares whole keys: keys of one length that differ only in
// the middle stay two entries, a repeated one (in place or shared) is one.
TEST(SameText, BulkBuildTellsKeysApartByEveryByte) {
  const std::string k17a = "broker_ws_receive", k17b = "broker_wx_receive";
  const std::string long_a(30, 'k'), long_b = std::string(15, 'k') + "j" + std::string(14, 'k');
  std::vector<Map::Entry> entries;
  entries.emplace_back(MapKey(k17a), Value(1));
  entries.emplace_back(MapKey(k17b), Value(2));
  entries.emplace_back(MapKey(long_a), Value(3));
  entries.emplace_back(MapKey(long_b), Value(4));
  entries.emplace_back(MapKey("id"), Value(5));
  entries.emplace_back(MapKey("ie"), Value(6));
  const Map distinct = Map::from_entries(std::move(entries));
  ASSERT_EQ(distinct.size(), 6u);
  EXPECT_EQ(distinct.at(k17b), Value(2));
  EXPECT_EQ(distinct.at(long_b), Value(4));
  EXPECT_EQ(distinct.at("ie"), Value(6));

  std::vector<Map::Entry> repeated;
  repeated.emplace_back(MapKey(k17a), Value(1));
  repeated.emplace_back(MapKey(long_a), Value(2));
  repeated.emplace_back(MapKey(k17a), Value(3));
  repeated.emplace_back(MapKey(long_a), Value(4));
  const Map once = Map::from_entries(std::move(repeated));
  ASSERT_EQ(once.size(), 2u);
  EXPECT_EQ(once.at_index(0).first, k17a);
  EXPECT_EQ(once.at(k17a), Value(3));
  EXPECT_EQ(once.at(long_a), Value(4));
}

// Decoders build map after map with the same keys: a map built right after one like it, but
// with a key repeated, reordered or changed, is still checked in full (one key kept, in its
// first position, with its last value), as Map::set would build it.
TEST(SameText, BulkBuildChecksEveryMapAfterOneLikeIt) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("key" + std::to_string(i));
  std::vector<std::string> twenty_repeated = twenty;
  twenty_repeated[19] = "key3";
  const std::vector<std::vector<std::string>> builds = {
      {"a", "b", "c", "d"},
      {"a", "b", "c", "a"},
      {"a", "b", "c", "d"},
      {"a", "b", "c", "d"},
      {"a", "b", "d", "c"},
      {"a", "b", "c", "c"},
      {"hardwareAddress", "ipAddress", "notes", "type"},
      {"hardwareAddress", "ipAddress", "notes", "hardwareAddress"},
      twenty,
      twenty,
      twenty_repeated,
      twenty,
      {std::string(20, 'L'), "b", "c", "d"},
      {std::string(20, 'L'), "b", "c", std::string(20, 'L')},
  };
  for (std::size_t b = 0; b < builds.size(); ++b) {
    std::vector<Map::Entry> entries;
    Map expected;
    for (std::size_t i = 0; i < builds[b].size(); ++i) {
      entries.emplace_back(MapKey(builds[b][i]), Value(static_cast<int>(i)));
      expected.set(MapKey(builds[b][i]), Value(static_cast<int>(i)));
    }
    const Map built = Map::from_entries(std::move(entries));
    EXPECT_EQ(Value(built).display(), Value(expected).display()) << "build " << b;
    EXPECT_EQ(built.size(), expected.size()) << "build " << b;
  }
}

// Entries under keys on both sides of the boundary: found, replaced in place, removed, and a key
// given twice to the decoders' bulk build keeps its first position and its last value.
TEST(MapKeyText, MapsUnderKeysOfEveryLength) {
  std::vector<std::string> keys;
  for (std::size_t n : {1u, 17u, 22u, 23u, 24u, 40u}) keys.push_back(std::string(n, 'k'));
  keys.push_back(std::string(23, 'k') + "x");  // shares its first 23 bytes with a key in place
  Map m;
  for (std::size_t i = 0; i < keys.size(); ++i) m.set(keys[i], Value(static_cast<int>(i)));
  ASSERT_EQ(m.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_NE(m.find(keys[i]), nullptr) << keys[i].size();
    EXPECT_EQ(*m.find(keys[i]), Value(static_cast<int>(i))) << keys[i].size();
    EXPECT_EQ(m.at_index(i).first, keys[i]);
  }
  m.set(keys[3], Value("again"));
  EXPECT_EQ(m.at_index(3).first, keys[3]);
  EXPECT_EQ(m.at(keys[3]), Value("again"));
  EXPECT_TRUE(m.erase(keys[4]));
  EXPECT_EQ(m.find(keys[4]), nullptr);
  EXPECT_NE(m.find(keys[6]), nullptr);

  std::vector<Map::Entry> entries;
  entries.emplace_back(keys[5], Value(1));
  entries.emplace_back(keys[2], Value(2));
  entries.emplace_back(std::string(40, 'k'), Value(3));
  const Map built = Map::from_entries(std::move(entries));
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built.at_index(0).first, keys[5]);
  EXPECT_EQ(built.at_index(0).second, Value(3));
  EXPECT_EQ(built.at_index(1).first, keys[2]);
}

// A map read by several threads hands its keys out so.
TEST(MapKeyText, CopiesAcrossThreads) {
  expect_exact_owners_across_threads<MapKey>(std::string(100000, 'n'),
                                             [](const MapKey& k) { return k.view(); });
}
