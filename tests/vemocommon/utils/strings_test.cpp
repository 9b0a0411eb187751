#include "vemocommon/utils/strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vemocommon::utils::join;
using vemocommon::utils::join_path;
using vemocommon::utils::split;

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
