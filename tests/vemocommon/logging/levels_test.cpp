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

TEST(LogLevels, ConstantsAndAliases) {
  EXPECT_EQ(lg::CONFIDENTIAL, 10);
  EXPECT_EQ(lg::DEBUG2, 20);
  EXPECT_EQ(lg::WARN, 60);
  EXPECT_EQ(lg::DEVEL, 90);
  EXPECT_EQ(lg::COMMENT, 90);
  EXPECT_EQ(lg::LOG_NOTSET, 0);
  EXPECT_EQ(lg::LOG_DEVEL, 1);
  EXPECT_EQ(lg::LOG_COMMENT, 1);
  EXPECT_EQ(lg::LOG_WARN, 4);
  EXPECT_EQ(lg::LOG_DEBUG2, 8);
  EXPECT_EQ(lg::LOG_CONFIDENTIAL, 9);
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
