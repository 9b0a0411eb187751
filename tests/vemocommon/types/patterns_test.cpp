#include "vemocommon/types/patterns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/regex.hpp"

namespace {

using vemocommon::types::Regex;
namespace t = vemocommon::types;
using Groups = std::vector<std::optional<std::string>>;

std::optional<Groups> groups_of(const Regex& re, const std::string& text) {
  auto m = re.match(text);
  if (!m) return std::nullopt;
  return Groups(m->groups().begin() + 1, m->groups().end());
}

TEST(Patterns, TextsAreKeptExactlyAsStored) {
  EXPECT_EQ(t::USERNAME_REGEX.pattern(), "^[a-z0-9\\-_\\.@\\\\]{1,64}$");
  EXPECT_EQ(t::URL_REGEX.pattern(), "^[a-z0-9]+:\\/\\/[/a-zA-Z0-9@:%._\\+~#?&=\\[\\]]+");
  EXPECT_EQ(t::all_patterns().size(), 25u);
  EXPECT_EQ(t::find_pattern("FQDN_REGEX"), &t::FQDN_REGEX);
  EXPECT_EQ(t::find_pattern("_FQDN_REGEX"), nullptr);
}

TEST(Patterns, DollarIsTheEndOfTheTextOnly) {
  EXPECT_TRUE(t::FQDN_REGEX.matches("a.b.cc"));
  EXPECT_FALSE(t::FQDN_REGEX.matches("a.b.cc\n"));
  EXPECT_FALSE(t::VEMO_HOST_KEY_REGEX.matches("0123456789abcdef0123456789abcdef\n"));
  EXPECT_FALSE(t::ARCHITECTURE_REGEX.matches("x64\n"));
  EXPECT_FALSE(t::PRODUCT_ID_REGEX.matches("prod\n"));
}

TEST(Patterns, LanguageTagsSettleOptionalGroupsByBacktracking) {
  const std::optional<std::string> none;
  struct Case {
    std::string text;
    std::optional<Groups> want;
  } cases[] = {
      {"de", Groups{"de", none, none}},           {"de_de", Groups{"de", none, "de"}},
      {"zh-hant-tw", Groups{"zh", "hant", "tw"}}, {"deat", Groups{"de", none, "at"}},
      {"german", Groups{"ge", "rman", none}},     {"d", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(groups_of(t::LANGUAGE_CODE_REGEX, c.text), c.want) << c.text;
}

TEST(Patterns, AcceptAndRefuseTheDocumentedForms) {
  struct Case {
    const Regex& re;
    std::string text;
    bool match;
  } cases[] = {
      {t::FQDN_REGEX, "host.domain.tld", true},
      {t::FQDN_REGEX, "h.dom--ain.tld", true},
      {t::FQDN_REGEX, "h.d.tld.", true},
      {t::FQDN_REGEX, "host.local", false},
      {t::FQDN_REGEX, "a.b.c", false},
      {t::FQDN_REGEX, "_h.domain.tld", false},
      {t::DOMAIN_REGEX, "domain.tld", true},
      {t::DOMAIN_REGEX, "a-b.cd", true},
      {t::DOMAIN_REGEX, "domain", false},
      {t::DOMAIN_REGEX, "a.b.c.d", false},
      {t::DOMAIN_REGEX, "d\u00e4n.t\u00e4ld", true},  // word characters are Unicode letters
      {t::HARDWARE_ID_REGEX, "aB0f", true},
      {t::HARDWARE_ID_REGEX, "aB0", false},
      {t::HARDWARE_ADDRESS_REGEX, "00:11:22:aa:bb:cc", true},
      {t::HARDWARE_ADDRESS_REGEX, "00-11-22-aa-bb-cc", true},
      {t::HARDWARE_ADDRESS_REGEX, "001122aabbcc", true},
      {t::HARDWARE_ADDRESS_REGEX, "00:11-22aa:bb-cc", true},
      {t::HARDWARE_ADDRESS_REGEX, "0011.22aa.bbcc", false},
      {t::HARDWARE_ADDRESS_REGEX, "00:11:22:AA:BB:CC", false},
      {t::URL_REGEX, "https://x", true},
      {t::URL_REGEX, "https://x whatever follows", true},
      {t::URL_REGEX, "HTTPS://x", false},
      {t::URL_REGEX, "https://", false},
      {t::URL_REGEX, "https:// x", false},
      {t::EMAIL_REGEX, "user@", true},
      {t::EMAIL_REGEX, "us..er@domain.tld", true},
      {t::EMAIL_REGEX, ".user@domain.tld", false},
      {t::EMAIL_REGEX, "user_@domain.tld", false},
      {t::NETMASK_REGEX, "255.255.0.010", true},
      {t::NETMASK_REGEX, "255.256.0.0", false},
      {t::PRODUCT_ID_REGEX, "a-b_c.d", true},
      {t::PRODUCT_ID_REGEX, "A", false},
      {t::PRODUCT_ID_REGEX, std::string(129, 'a'), false},
      {t::USERNAME_REGEX, "dom\\user@x", true},
      {t::CONFIG_ID_REGEX, "a\u00a0b", false},  // no-break space is white space
      {t::CONFIG_ID_REGEX,
       "a\x1c"
       "b",
       false},  // so are the information separators
      {t::CONFIG_ID_REGEX,
       "a\u180e"
       "b",
       true},  // the Mongolian vowel separator is not
      {t::ARCHITECTURE_REGEX, "arm", false},
      {t::ARCHITECTURE_REGEX, "arm64", true},
      {t::PRODUCT_ID_REGEX, "\xff", false},  // not UTF-8: no match, no error
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.re.matches(c.text), c.match) << c.re.pattern() << " / " << c.text;
}

TEST(Patterns, TimestampFormsCaptureTheSameSixNumbers) {
  const Groups want{"2024", "01", "02", "03", "04", "05"};
  for (const char* text : {"2024-01-02 03:04:05", "20240102030405", "2024-01-0203:04:05",
                           "2024-01-02 03:04:05.123456", "2024-01-02\u200303:04:05"})
    EXPECT_EQ(groups_of(t::VEMO_TIMESTAMP_REGEX, text), want) << text;
  EXPECT_FALSE(t::VEMO_TIMESTAMP_REGEX.matches("2024-01-02T03:04:05"));
  EXPECT_TRUE(t::VEMO_TIMESTAMP_REGEX.matches("2024-13-02 03:04:05"));  // no range check
  EXPECT_TRUE(t::VEMO_TIMESTAMP_REGEX.matches("\u0662\u0660\u0662\u0664-01-02 03:04:05"));
}

// Thousands of labels mean thousands of backtracking points: more than the JIT's fixed stack
// holds. The text must still be judged as the service side judges it, not fail with an error.
TEST(Patterns, LongTextsWithManyBacktrackingPointsAreJudged) {
  std::string labels = "a";
  for (int i = 0; i < 20000; ++i) labels += ".a";
  EXPECT_TRUE(t::FQDN_REGEX.matches(labels + ".cc"));
  EXPECT_FALSE(t::FQDN_REGEX.matches(labels + "!"));
  EXPECT_TRUE(t::DOMAIN_REGEX.matches(labels + ".cc"));
  EXPECT_FALSE(t::DOMAIN_REGEX.matches(labels + ".c"));
  EXPECT_TRUE(t::EMAIL_REGEX.matches(labels + "@" + labels));
}

// A few megabytes of labels arrive from the network as easily as a short name. Without bounds
// they cost seconds and hundreds of megabytes (and, judged to the end, match); with them the
// match gives up early and the text is judged not to match.
TEST(Patterns, HostileLongDottedTextsAreRefusedWithinTheBounds) {
  std::string hostile = "a";
  for (int i = 0; i < 1000000; ++i) hostile += "a.";
  hostile += "aa";
  EXPECT_FALSE(t::FQDN_REGEX.matches(hostile));
  EXPECT_FALSE(t::DOMAIN_REGEX.matches(hostile));
  EXPECT_FALSE(t::EMAIL_REGEX.matches(hostile + "@" + hostile));
}

TEST(Regex, LongestMatchBoundCountsCharactersAndRefusesLongerTexts) {
  const Regex digits(R"(^\d+$)", {.max_length = 2});
  EXPECT_TRUE(digits.matches("\u0662\u0660"));  // two characters in four bytes
  EXPECT_FALSE(digits.matches("123"));          // the pattern alone would take it
  EXPECT_EQ(Regex(R"(^\d+$)").max_length(), std::string::npos);
}

TEST(Regex, BadPatternIsAValueError) { EXPECT_THROW(Regex("(unclosed"), vemocommon::ValueError); }

// A pattern compiled on first use is only checked there, and raises on every use, not once.
TEST(Regex, PatternCompiledOnFirstUseRaisesOnEachUse) {
  const Regex bad("(unclosed", {.max_length = 3, .compile_on_first_use = true});
  EXPECT_THROW(bad.matches("abc"), vemocommon::ValueError);
  EXPECT_THROW(bad.matches("longer than the bound"), vemocommon::ValueError);
  EXPECT_THROW(bad.search("abc"), vemocommon::ValueError);
}

// Threads that meet a pattern first at the same moment compile it once and all get answers.
TEST(Regex, PatternCompiledOnFirstUseServesThreadsThatUseItAtOnce) {
  const Regex re(R"(^(\d+)-(\w+)$)", {.compile_on_first_use = true});
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const auto m = re.match(std::to_string(t) + "-x" + std::to_string(t));
      if (m && m->group(1) == std::to_string(t) && m->group(2) == "x" + std::to_string(t)) ++right;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), 8);
  EXPECT_FALSE(re.matches("1-"));
}

TEST(Regex, SearchFindsAMatchAnywhereAndCaselessIsAnOption) {
  Regex re("b+", {.ignore_case = true});
  EXPECT_FALSE(re.match("aBBc"));
  auto m = re.search("aBBc");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(0), "BB");
}

TEST(Regex, PatternsWithManyGroupsReportEveryGroup) {
  std::string pattern, text;
  for (int i = 0; i < 40; ++i) pattern += "(x" + std::to_string(i) + ")?-";
  for (int i = 0; i < 40; i += 2) text += "x" + std::to_string(i) + "--";
  const Regex re(pattern);
  const auto m = re.match(text);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->group_count(), 40u);
  EXPECT_EQ(m->group(40), std::nullopt);  // x39 is not in the text
  EXPECT_EQ(m->group(39), std::optional<std::string>("x38"));
  const auto found = re.search("zz" + text);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->group(1), std::optional<std::string>("x0"));
}

// The service side's matcher (Python's re, "$" read as end of text) over mutated texts of every
// pattern, Unicode digits, letters and spaces included.
TEST(PatternsPeer, EveryPatternAgreesWithPythonOnAGeneratedCorpus) {
  support::TempDir dir("patterns");
  const auto corpus = dir / "corpus.jsonl", want = dir / "want.jsonl", got = dir / "got.jsonl";
  ASSERT_EQ(support::run({support::python(), support::source("tests/peers/patterns_corpus.py"),
                          support::source("src/vemocommon/types/patterns.cpp"), "400", "7",
                          corpus.string(), want.string()}),
            0);
  ASSERT_EQ(support::run({support::probe(), "regex-match"}, {.in = corpus, .out = got}), 0);
  const auto in = support::read_lines(corpus), expected = support::read_lines(want),
             actual = support::read_lines(got);
  ASSERT_GT(expected.size(), 25u * 400);
  ASSERT_EQ(expected.size(), actual.size());
  int shown = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (expected[i] != actual[i] && ++shown <= 10)
      ADD_FAILURE() << in[i] << "\n  python: " << expected[i] << "\n  ours:   " << actual[i];
}

}  // namespace

namespace {

// The bounds of the table against Python's own pattern parser: a bound below the longest match
// would refuse good identifiers, and a bounded pattern without one is judged the slow way.
TEST(PatternsPeer, LengthBoundsAreThoseOfThePatterns) {
  support::TempDir dir("pattern_widths");
  const auto out = dir / "widths.txt";
  ASSERT_EQ(support::run({support::python(), support::source("tests/peers/pattern_widths.py"),
                          support::source("src/vemocommon/types/patterns.cpp")},
                         {.out = out}),
            0);
  const auto lines = support::read_lines(out);
  ASSERT_EQ(lines.size(), t::all_patterns().size());
  for (const auto& line : lines) {
    const auto blank = line.find(' ');
    const Regex* re = t::find_pattern(line.substr(0, blank));
    ASSERT_NE(re, nullptr) << line;
    const std::string widest = line.substr(blank + 1);
    const std::size_t want = widest == "unbounded" ? std::string::npos : std::stoul(widest);
    EXPECT_EQ(re->max_length(), want) << line;
  }
}

}  // namespace

namespace {

// The same pattern text without any shortcut: every text goes through the pattern itself.
const Regex& plain_twin(const Regex& re) {
  static std::vector<std::unique_ptr<Regex>> twins;
  static std::vector<const Regex*> of;
  for (std::size_t i = 0; i < of.size(); ++i)
    if (of[i] == &re) return *twins[i];
  twins.push_back(std::make_unique<Regex>(re.pattern(), Regex::Options{.max_length = re.max_length()}));
  of.push_back(&re);
  return *twins.back();
}

void expect_same_verdict(const Regex& re, const std::string& text) {
  const Regex& twin = plain_twin(re);
  EXPECT_EQ(re.matches(text), twin.matches(text)) << re.pattern() << " / " << text;
  const auto a = re.match(text), b = twin.match(text);
  ASSERT_EQ(a.has_value(), b.has_value()) << re.pattern() << " / " << text;
  if (a) {
    EXPECT_EQ(a->groups(), b->groups()) << re.pattern() << " / " << text;
  }
}

// Texts at the edges the shortcuts decide: lengths at the bounds, the first character, the
// members of each class and their neighbours, white space of both kinds, non-ASCII text (which
// the shortcuts pass on), and the joints of host names.
TEST(PatternShortcuts, AgreeWithThePatternOnEdgeCases) {
  std::vector<std::string> texts = {
      "", "a", "A", "0", "-", "_", ".", " ", ":", "@", "\\", "\t", "\x1c", "\x1f", "\x7f",
      std::string(1, '\0'), "a b", "a:b", "a\x1c" "b", "a\x0b" "b", "ab\n", "\u00e4", "a\u00a0b",
      "a\u180e" "b", "\xff", "a\xff", "8086", "aBcD", "aB0", "12345", "0123456789abcdef0123456789abcdef",
      "0123456789abcdef0123456789abcdeF", "1.0", "1.0a", "my-prod_1.0", "Prod", "-prod", "prod-",
      "prod.", "p rod", "adm\\user", "a@b.c", "custom1", "a-b", "contract: 1", ":x", "host-1",
      "host.domain.tld", "a.b.cc", "h.dom--ain.tld", "h.d.tld.", "h.d.tld..", "host.local",
      "a.b.c", "_h.d.tld", "a.b.cc\n", "a.-b.cc", "a.b-.cc", "a.b--c.dd", "a.b-c.d-d",
      "a._b.cc", "a.B.CC", "A.b.cc", "a-.b.cc", "a..b.cc", "a.b..cc", ".a.b.cc", "a.b.cc-",
      "a.b.c_", "x.y.z" + std::string(16, 'q'), "x.y.z" + std::string(17, 'q'),
      "x." + std::string(63, 'y') + ".zz", "x." + std::string(64, 'y') + ".zz",
      std::string(64, 'x') + ".y.zz", std::string(65, 'x') + ".y.zz", "h.d\u00e4.tld",
  };
  // Runs of one character at and around every length bound.
  for (const char* unit : {"a", "A", "0", ".", "-", "_", " ", "f", "\u00e4"})
    for (std::size_t n : {3u, 4u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u,
                          129u, 200u})
      for (const std::string& lead : {std::string(), std::string("a")}) {
        std::string s = lead;
        for (std::size_t i = 0; i < n; ++i) s += unit;
        texts.push_back(s);
      }
  for (const auto& [name, re] : t::all_patterns())
    for (const auto& text : texts) expect_same_verdict(*re, text);
}

// Random texts grown from a good text of each kind by mutations, over an alphabet of the
// characters the classes name, their neighbours and some non-ASCII ones.
TEST(PatternShortcuts, AgreeWithThePatternOnRandomTexts) {
  const std::vector<std::string> alphabet = {
      "a", "b", "f", "g", "z", "A", "F", "G", "Z", "0", "9", "-", "_", ".", " ", ":", "@", "\\",
      "/", "`", "{", "[", "\t", "\n", "\x1c", "\x1f", "\x7f", "\u00e4", "\u00a0", "\u3000",
      "\u0663", "\xff"};
  const std::vector<std::string> seeds = {
      "host.domain.tld", "client1.example.org", "a.b.cc", "h.dom--ain.tld", "h.d.tld.",
      "my-prod_1.0", "1.2.3", "4", "8086", "0123456789abcdef0123456789abcdef", "adm\\user",
      "custom1", "prop", "my group", "contract: 1", "host-1"};
  std::mt19937 rng(20261215);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::size_t compared = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    const std::size_t edits = pick(4);
    for (std::size_t e = 0; e < edits; ++e) {
      const std::size_t at = text.empty() ? 0 : pick(text.size() + 1);
      const std::string& ch = alphabet[pick(alphabet.size())];
      switch (pick(4)) {
        case 0:
          text.insert(at, ch);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 2:
          if (at < text.size()) text.replace(at, 1, ch);
          break;
        default:
          text += text.substr(at);  // repeat a tail: longer labels and runs
      }
    }
    for (const auto& [name, re] : t::all_patterns()) {
      expect_same_verdict(*re, text);
      ++compared;
    }
  }
  EXPECT_EQ(compared, 6000u * t::all_patterns().size());
}

// The host name shortcut leaves texts longer than any DNS name to the pattern, whose bounds
// decide hostile lengths; a DNS name at the longest is still judged by the shortcut the same way.
TEST(PatternShortcuts, LongestHostNamesAgreeAndLongerOnesGoToThePattern) {
  std::string name = "a";
  while (name.size() < 250) name += ".b";
  for (const std::string& tail : {std::string(".cc"), std::string(".cc."), std::string(".c")}) {
    for (std::size_t cut : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) {
      const std::string text = name.substr(0, name.size() - cut) + tail;
      expect_same_verdict(t::FQDN_REGEX, text);
    }
  }
}

}  // namespace
