#include <gtest/gtest.h>

#include "VEMO/System/system.hpp"
#include "VEMO/Util/file_size.hpp"
#include "VEMO/exceptions.hpp"
#include "VEMO/logger.hpp"
#include "VEMO/version.hpp"

namespace {

TEST(FormatFileSize, RowByUnroundedSizeAndHalfToEven) {
  struct Case {
    int64_t size;
    int base;
    const char* text;
  } const cases[] = {
      {0, 2, "0B"},
      {1023, 2, "1023B"},
      {1024, 2, "1KiB"},
      {1536, 2, "2KiB"},
      {2560, 2, "2KiB"},
      {3584, 2, "4KiB"},
      {1048575, 2, "1024KiB"},
      {1048576, 2, "1MiB"},
      {1073741824, 2, "1GiB"},
      {1099511627776, 2, "1TiB"},
      {5 * 1099511627776LL, 2, "5TiB"},
      {1500, 10, "2kB"},
      {2500, 10, "2kB"},
      {999, 10, "999B"},
      {999999, 10, "1000kB"},
      {1000000, 10, "1MB"},
      {999999999999, 10, "1000GB"},
      {1000000000000, 10, "1TB"},
      {1536, 16, "2KiB"},
      {1500, 16, "1KiB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VEMO::Util::formatFileSize(c.size, c.base), c.text) << c.size << " base " << c.base;
}

TEST(LibraryHead, VersionErrorAndColours) {
  EXPECT_STREQ(VEMO::VERSION, "4.3.10.8");
  const VEMO::CommandNotFoundException e("Command 'x' not found");
  EXPECT_STREQ(e.what(), "Command 'x' not found");
  EXPECT_STREQ(e.class_name(), "CommandNotFoundException");
  EXPECT_NE(dynamic_cast<const vemocommon::RuntimeError*>(&e), nullptr);

  const auto c = VEMO::Logger::colors();
  EXPECT_EQ(c.NORMAL, "\x1b[0;0;0m");
  EXPECT_EQ(c.RED, "\x1b[0;31;40m");
  EXPECT_EQ(c.LIGHT_WHITE, "\x1b[1;37;40m");
  const auto all = c.available();
  EXPECT_EQ(all[1], "\x1b[0;30;40m");
  EXPECT_EQ(all[9], "\x1b[1;30;40m");
  EXPECT_EQ(all[16], c.LIGHT_WHITE);
  EXPECT_EQ(c.comment(), c.LIGHT_CYAN);
  EXPECT_EQ(c.info(), c.LIGHT_WHITE);

  VEMO::System::ScopedPlatformOverride windows("windows");
  for (const auto& colour : VEMO::Logger::colors().available()) EXPECT_EQ(colour, "");
}

TEST(TruncateLogData, CutsAtALineStartWithinTheLimit) {
  // Line feeds after characters 30 and 70 of 100: the text after the second one (29 characters).
  std::string text(30, 'a');
  text += '\n' + std::string(39, 'b') + '\n' + std::string(29, 'c');
  ASSERT_EQ(text.size(), 100u);
  EXPECT_EQ(VEMO::Util::Log::truncateLogData(text, 50), std::string(29, 'c'));
  // No line feed in range: the last maxSize characters, leading white space removed.
  EXPECT_EQ(VEMO::Util::Log::truncateLogData("0123456789  xyz", 5), "xyz");
  EXPECT_EQ(VEMO::Util::Log::truncateLogData("short", 5), "short");
  // Characters, not bytes: four two-byte characters then "ab".
  EXPECT_EQ(VEMO::Util::Log::truncateLogData("\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f"
                                             "ab",
                                             3),
            "\xc3\x9f"
            "ab");
  EXPECT_THROW(VEMO::Util::Log::truncateLogData("abc", "x"), vemocommon::ValueError);
}

TEST(Platform, LayerFollowsThePlatformAndUnknownOnesFail) {
  EXPECT_EQ(VEMO::System::platformName(), "linux");
  EXPECT_STREQ(VEMO::System::layer().platform(), "linux");
  {
    VEMO::System::ScopedPlatformOverride darwin("darwin");
    EXPECT_NE(dynamic_cast<VEMO::System::PosixLayer*>(&VEMO::System::layer()), nullptr);
    EXPECT_STREQ(VEMO::System::layer().platform(), "darwin");
  }
  {
    VEMO::System::ScopedPlatformOverride windows("windows");
    EXPECT_EQ(dynamic_cast<VEMO::System::PosixLayer*>(&VEMO::System::layer()), nullptr);
  }
  VEMO::System::ScopedPlatformOverride other("plan9");
  try {
    VEMO::System::layer();
    FAIL() << "no error";
  } catch (const vemocommon::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Unable to import System library for system plan9");
  }
}

}  // namespace

#include "VEMO/System/root.hpp"

namespace {

TEST(RootPrefix, FixedPathsMoveBelowAFixtureTree) {
  EXPECT_EQ(VEMO::System::rootPath("/proc/cpuinfo"), "/proc/cpuinfo");
  {
    VEMO::System::ScopedRootPrefix fixture("/tmp/fixture");
    EXPECT_EQ(VEMO::System::rootPath("/proc/cpuinfo"), "/tmp/fixture/proc/cpuinfo");
    VEMO::System::ScopedRootPrefix slash("/tmp/other/");
    EXPECT_EQ(VEMO::System::rootPath("/etc/os-release"), "/tmp/other/etc/os-release");
  }
  EXPECT_EQ(VEMO::System::rootPath("/sys/firmware/efi"), "/sys/firmware/efi");
}

}  // namespace
