#include "vemocommon/utils/strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vemocommon::utils::join;
using vemocommon::utils::join_path;
using vemocommon::utils::split;
using vemocommon::utils::split_words;

TEST(StringsJoin, PutsTheSeparatorBetweenEachTwoParts) {
  struct Case {
    std::vector<std::string> parts;
    std::string sep, joined;
  };
  const Case cases[] = {
      {{}, ",", ""},
      {{"a"}, ",", "a"},
      {{"a", "b", "c"}, ",", "a,b,c"},
      {{"a", "b"}, "", "ab"},
      {{"usr", "lib", "x"}, " / ", "usr / lib / x"},
      // Empty parts keep their separators: what split gives back joins to the same text.
      {{"", "a", "", "b", ""}, "/", "/a//b/"},
      {{"", ""}, ";", ";"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join(c.parts, c.sep), c.joined) << c.joined;
    if (c.sep.size() == 1 && !c.parts.empty()) {
      EXPECT_EQ(split(c.joined, c.sep[0]), c.parts) << c.joined;
    }
  }
}

TEST(StringsSplitWords, WordsBetweenRunsOfAsciiWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"/etc/init.d/isc-dhcp-server restart", {"/etc/init.d/isc-dhcp-server", "restart"}},
      {"  a\t\tb \r\n c\f\vd  ", {"a", "b", "c", "d"}},
      {"ethernet 00:11:22:33:44:55", {"ethernet", "00:11:22:33:44:55"}},
      // Only ASCII white space cuts: a non-breaking space stays inside its word.
      {"a\xc2\xa0"
       "b c",
       {"a\xc2\xa0"
        "b",
        "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_words(c.text), c.words) << c.text;
}

TEST(StringsJoinPath, OneSlashBetweenDirectoryAndName) {
  struct Case {
    std::string dir, name, path;
  };
  const Case cases[] = {
      {"/srv/depot", "file", "/srv/depot/file"},
      {"/srv/depot/", "file", "/srv/depot/file"},
      {"/", "etc", "/etc"},
      {"", "etc", "/etc"},
      {"relative", "x y", "relative/x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.dir, c.name), c.path) << c.dir;
}

}  // namespace
