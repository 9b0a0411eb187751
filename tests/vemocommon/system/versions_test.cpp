#include "vemocommon/system/versions.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using vemocommon::system::compare_versions;
using vemocommon::system::LegacyVersion;
using Key = std::vector<std::string>;

std::string error_of(std::string_view v1, std::string_view cond, std::string_view v2) {
  try {
    return compare_versions(v1, cond, v2) ? "true" : "false";
  } catch (const vemocommon::ValueError& e) {
    return e.what();
  }
}

TEST(LegacyVersion, KeysOfTheDocumentedShapes) {
  EXPECT_EQ(LegacyVersion("1.0rc1").key(), (Key{"00000001", "*c", "00000001", "*final"}));
  EXPECT_EQ(LegacyVersion("1.0").key(), (Key{"00000001", "*final"}));
  EXPECT_EQ(LegacyVersion("1.0-1").key(), (Key{"00000001", "*final-", "00000001", "*final"}));
  EXPECT_EQ(LegacyVersion("1.0-rc1").key(), (Key{"00000001", "*c", "00000001", "*final"}));
  EXPECT_EQ(LegacyVersion("1_2").key(), (Key{"00000001", "*_", "00000002", "*final"}));
  EXPECT_EQ(LegacyVersion("123456789").key(), (Key{"123456789", "*final"}));
  EXPECT_EQ(LegacyVersion("1.0.dev1").key(), (Key{"00000001", "*@", "00000001", "*final"}));
  EXPECT_EQ(LegacyVersion("1.0A").text(), "1.0A");
}

TEST(LegacyVersion, OrderOfTheSample) {
  const std::vector<std::string> ordered{"1.0.dev1", "1.0a",  "1.0b", "1.0rc1", "1.0",
                                         "1.0-1",    "1.0-2", "1.1",  "1.10"};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(LegacyVersion(ordered[i]), LegacyVersion(ordered[i + 1])) << ordered[i];
    EXPECT_GT(LegacyVersion(ordered[i + 1]), LegacyVersion(ordered[i])) << ordered[i];
  }
  EXPECT_EQ(LegacyVersion("1.0rc1"), LegacyVersion("1.0pre1"));
  EXPECT_EQ(LegacyVersion("1.0"), LegacyVersion("1.0.0"));
  EXPECT_EQ(LegacyVersion("1.0"), LegacyVersion("1"));
  EXPECT_EQ(LegacyVersion("1.0A"), LegacyVersion("1.0a"));
  EXPECT_LT(LegacyVersion("1.0a"), LegacyVersion("1.0.1"));
  EXPECT_LT(LegacyVersion("100000000"), LegacyVersion("20000000"));  // longer runs: plain text
  std::unordered_set<LegacyVersion> set{LegacyVersion("1.0"), LegacyVersion("1.0.0")};
  EXPECT_EQ(set.size(), 1u);
}

// Thousands of generated texts (case, Unicode digits, separators, pre-release words) sorted by
// Debian's packaging LegacyVersion and by ours.
TEST(LegacyVersion, SortsGeneratedVersionsAsThePackagingPeer) {
  support::TempDir dir("versions");
  ASSERT_EQ(support::run({support::python(), support::source("tests/peers/legacy_versions.py"),
                          "5000", "5", dir / "in.txt", dir / "want.txt"}),
            0);
  ASSERT_EQ(support::run({support::probe(), "version-sort"},
                         {.in = dir / "in.txt", .out = dir / "got.txt"}),
            0);
  const auto want = support::read_lines(dir / "want.txt"),
             got = support::read_lines(dir / "got.txt");
  ASSERT_GT(want.size(), 5000u);
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(got[i], want[i]) << "first difference at line " << i;
}

TEST(CompareVersions, ConditionsAndCustomNames) {
  struct Case {
    const char *v1, *cond, *v2;
    bool want;
  } cases[] = {
      {"1.0-1", "<", "1.0-2", true},        {"1.0", "==", "1.0.0", true},
      {"1.0-1~custom", "=", "1.0-1", true}, {"1.0", "", "1.0", true},
      {"1.0", "<=", "1.0", true},           {"1.1", ">", "1.0-9", true},
      {"1.0", ">=", "1.1", false},          {"2.0", "<", "10.0", true},
      {"1.0-2", "==", "1.0-1", false},      {"1.0~a", "==", "1.0~b", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_versions(c.v1, c.cond, c.v2), c.want) << c.v1 << c.cond << c.v2;
}

TEST(CompareVersions, FailureTexts) {
  EXPECT_EQ(error_of("1.0-1-2", "<", "2.0"), "Bad package version provided: '1.0-1-2'");
  EXPECT_EQ(error_of("1.0", "!=", "2.0"), "Bad condition != provided to compare_versions");
  // the first version is checked first, and the condition only after both versions
  EXPECT_EQ(error_of("a b", "!=", "1-x-y"), "Bad package version provided: 'a b'");
  EXPECT_EQ(error_of("1.0", "!=", "1-x-y"), "Bad package version provided: '1-x-y'");
  // the custom name is cut off before the check; the message shows the cut version
  EXPECT_EQ(error_of("1.0-_~custom", "<", "2"), "Bad package version provided: '1.0-_'");
  EXPECT_EQ(error_of("1.0-", "<", "2"), "Bad package version provided: '1.0-'");
  EXPECT_EQ(error_of("1.0\n", "<", "2"), "Bad package version provided: '1.0\n'");
  EXPECT_EQ(error_of(std::string(33, '1'), "<", "2"),
            "Bad package version provided: '" + std::string(33, '1') + "'");
  EXPECT_EQ(error_of("1-" + std::string(17, '1'), "<", "2"),
            "Bad package version provided: '1-" + std::string(17, '1') + "'");
  EXPECT_EQ(error_of(std::string(32, '1') + "-" + std::string(16, '1'), "<", "2"), "false");
}

TEST(CompareVersions, LogsTheOutcomeAtDebugLevel) {
  auto& logger = vemocommon::logging::get_logger("vemocommon.general");
  const int level = logger.level();
  const bool propagate = logger.propagate();
  std::shared_ptr<void> restore(nullptr, [&](void*) {
    logger.set_level(level);
    logger.set_propagate(propagate);
  });
  support::IsolatedLogger log("vemocommon.general", vemocommon::logging::DEBUG);
  compare_versions("1.0-1~custom", "<", "1.0-2");
  compare_versions("2.0", "", "1.0");
  ASSERT_EQ(log.capture->records.size(), 2u);
  EXPECT_EQ(log.capture->records[0].levelno, vemocommon::logging::DEBUG);
  EXPECT_EQ(log.capture->records[0].get_message(), "Fullfilled condition: 1.0-1 < 1.0-2");
  EXPECT_EQ(log.capture->records[1].get_message(), "Unfulfilled condition: 2.0  1.0");
}

struct Product {
  std::string getProductVersion() const { return "4.2"; }
  vemocommon::Value getPackageVersion() const { return vemocommon::Value(3); }
};

TEST(CombineVersions, ProductAndPackageVersionJoinedByADash) {
  EXPECT_EQ(vemocommon::system::combine_versions(Product{}), "4.2-3");
}

}  // namespace
