#include "vemocommon/logging/levels.hpp"

#include <gtest/gtest.h>

#include "vemocommon/exceptions/exceptions.hpp"

namespace lg = vemocommon::logging;

TEST(LogLevels, TablesHoldTheTenRowsInBothNumberings) {
  struct Row {
    int user;
    int internal;
    const char* name;
    const char* color;
  };
  const Row rows[] = {{0, 100, "NONE", nullptr},         {1, 90, "ESSENTIAL", "bold_cyan"},
                      {2, 80, "CRITICAL", "bold_red"},   {3, 70, "ERROR", "red"},
                      {4, 60, "WARNING", "bold_yellow"}, {5, 50, "NOTICE", "bold_green"},
                      {6, 40, "INFO", "bold_white"},     {7, 30, "DEBUG", "white"},
                      {8, 20, "TRACE", "thin_white"},    {9, 10, "SECRET", "thin_yellow"}};
  EXPECT_EQ(lg::LEVEL_TO_NAME.size(), 10u);
  EXPECT_EQ(lg::NAME_TO_LEVEL.size(), 10u);
  EXPECT_EQ(lg::LEVEL_TO_VEMO_LEVEL.size(), 10u);
  EXPECT_EQ(lg::VEMO_LEVEL_TO_LEVEL.size(), 10u);
  EXPECT_EQ(lg::LOG_COLORS.size(), 9u);
  for (const auto& r : rows) {
    EXPECT_EQ(lg::LEVEL_TO_NAME.at(r.internal), r.name);
    EXPECT_EQ(lg::NAME_TO_LEVEL.at(r.name), r.internal);
    EXPECT_EQ(lg::LEVEL_TO_VEMO_LEVEL.at(r.internal), r.user);
    EXPECT_EQ(lg::VEMO_LEVEL_TO_LEVEL.at(r.user), r.internal);
    EXPECT_EQ(lg::to_internal_level(r.user), r.internal);
    EXPECT_EQ(lg::to_vemo_level(r.internal), r.user);
    if (r.color)
      EXPECT_EQ(lg::LOG_COLORS.at(r.name), r.color);
    else
      EXPECT_FALSE(lg::LOG_COLORS.contains(r.name));
  }
  EXPECT_FALSE(lg::LEVEL_TO_NAME.contains(0));
}

// Every user-level constant and every alias must land on the level it names: through the
// user-level rule, back, and by the level's name.
TEST(LogLevels, ConstantsAndAliasesNameTheirLevels) {
  struct Case {
    const char* constant;
    int user;
    int internal;
    const char* name;
  } cases[] = {
      {"LOG_NONE", lg::LOG_NONE, lg::NONE, "NONE"},
      {"LOG_NOTSET", lg::LOG_NOTSET, lg::NONE, "NONE"},
      {"LOG_DEVEL", lg::LOG_DEVEL, lg::DEVEL, "ESSENTIAL"},
      {"LOG_COMMENT", lg::LOG_COMMENT, lg::COMMENT, "ESSENTIAL"},
      {"LOG_CRITICAL", lg::LOG_CRITICAL, lg::CRITICAL, "CRITICAL"},
      {"LOG_ERROR", lg::LOG_ERROR, lg::ERROR, "ERROR"},
      {"LOG_WARN", lg::LOG_WARN, lg::WARN, "WARNING"},
      {"LOG_NOTICE", lg::LOG_NOTICE, lg::NOTICE, "NOTICE"},
      {"LOG_INFO", lg::LOG_INFO, lg::INFO, "INFO"},
      {"LOG_DEBUG", lg::LOG_DEBUG, lg::DEBUG, "DEBUG"},
      {"LOG_DEBUG2", lg::LOG_DEBUG2, lg::DEBUG2, "TRACE"},
      {"LOG_CONFIDENTIAL", lg::LOG_CONFIDENTIAL, lg::CONFIDENTIAL, "SECRET"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lg::to_internal_level(c.user), c.internal) << c.constant;
    EXPECT_EQ(lg::to_vemo_level(c.internal), c.user) << c.constant;
    EXPECT_EQ(lg::level_name(c.internal), c.name) << c.constant;
  }
}

TEST(LogLevels, UserLevelRule) {
  EXPECT_EQ(lg::to_internal_level(0), 100);  // NONE, never NOTSET
  EXPECT_EQ(lg::to_internal_level(10), 10);
  EXPECT_EQ(lg::to_internal_level(45), 45);
  EXPECT_THROW(lg::to_internal_level(-1), vemocommon::LookupError);
  EXPECT_EQ(lg::to_vemo_level(45), 45);
  EXPECT_EQ(lg::to_vemo_level(0), 0);
  EXPECT_EQ(lg::to_vemo_level(5), 5);
  EXPECT_EQ(lg::level_name(45), "Level 45");
  EXPECT_EQ(lg::level_from_name("NOTICE"), 50);
  EXPECT_THROW(lg::level_from_name("notice"), vemocommon::ValueError);
}

TEST(LogLevels, ColourCodes) {
  EXPECT_EQ(lg::color_code("bold_cyan"), "\x1b[1;36m");
  EXPECT_EQ(lg::color_code("thin_yellow"), "\x1b[2;33m");
  EXPECT_EQ(lg::color_code("red"), "\x1b[31m");
  EXPECT_EQ(lg::color_code("bold_green"), "\x1b[1;32m");
  EXPECT_EQ(lg::color_code("white"), "\x1b[37m");
  EXPECT_EQ(lg::color_code("purple"), "");
}
