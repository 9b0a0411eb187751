#include "vemocommon/system/info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::system;

TEST(OsRelease, QuotingAndEscapesRemoved) {
  auto m = parse_os_release(
      "# comment\nNAME=\"Debian GNU/Linux\"\nID=debian\nVERSION='12 (bookworm)'\n"
      "PRETTY=\"a \\\"q\\\" \\$x \\\\ b\"\nBAD KEY=1\n\nEMPTY=\n");
  EXPECT_EQ(m["NAME"], "Debian GNU/Linux");
  EXPECT_EQ(m["ID"], "debian");
  EXPECT_EQ(m["VERSION"], "12 (bookworm)");
  EXPECT_EQ(m["PRETTY"], "a \"q\" $x \\ b");
  EXPECT_EQ(m["EMPTY"], "");
  EXPECT_EQ(m.count("BAD KEY"), 0u);
}

TEST(DistroInfo, FamiliesAndLikeSearch) {
  struct Case {
    const char* text;
    bool deb, rpm, pacman;
  };
  const Case cases[] = {
      {"ID=opensuse-leap\nID_LIKE=\"suse opensuse\"\n", false, true, false},
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", true, false, false},
      {"ID=manjaro\nID_LIKE=arch\n", false, false, true},
      {"ID=univention\n", true, false, false},
      {"ID=gentoo\n", false, false, false},
  };
  for (const auto& c : cases) {
    DistroInfo d(parse_os_release(c.text));
    EXPECT_EQ(d.is_deb_based(), c.deb) << c.text;
    EXPECT_EQ(d.is_rpm_based(), c.rpm) << c.text;
    EXPECT_EQ(d.is_pacman_based(), c.pacman) << c.text;
  }
  DistroInfo leap(parse_os_release(cases[0].text));
  EXPECT_EQ(leap.id_like(), (std::set<std::string>{"opensuse-leap", "suse", "opensuse"}));
  EXPECT_TRUE(leap.id_like_contains({"suse"}));
  EXPECT_TRUE(leap.id_like_contains({"xyz", "leap"}));
  EXPECT_FALSE(leap.id_like_contains({"debian"}));
}

TEST(DistroInfo, MissingKeysAreLookupErrors) {
  DistroInfo arch(parse_os_release("ID=arch\nBUILD_ID=rolling\n"));
  EXPECT_EQ(arch.id_like(), std::set<std::string>{"arch"});
  try {
    arch.version();
    FAIL();
  } catch (const LookupError& e) {
    EXPECT_STREQ(e.what(), "'VERSION'");
  }
  EXPECT_THROW(arch.version_id(), KeyError);
  DistroInfo none(parse_os_release("NAME=x\n"));
  EXPECT_THROW(none.id_like(), KeyError);
}

TEST(OsRelease, FallbackFileAndMissingFiles) {
  auto dir =
      std::filesystem::temp_directory_path() / ("vemo-osrel-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "usr-os-release") << "ID=rocky\nVERSION_ID=\"9.3\"\n";
  auto m = read_os_release({(dir / "missing").string(), (dir / "usr-os-release").string()});
  EXPECT_EQ(m["VERSION_ID"], "9.3");
  EXPECT_THROW(read_os_release({(dir / "a").string(), (dir / "b").string()}), FileNotFoundError);
  std::ofstream(dir / "lsb") << "DISTRIB_ID=Univention\n";
  std::ofstream(dir / "lsb2") << "DISTRIB_ID=univention\n";
  EXPECT_TRUE(lsb_release_is_ucs((dir / "lsb").string()));
  EXPECT_FALSE(lsb_release_is_ucs((dir / "lsb2").string()));  // case as written
  EXPECT_FALSE(lsb_release_is_ucs(dir.string()));             // not a regular file
  std::filesystem::remove_all(dir);
}

TEST(Platform, RunningSystemFacts) {
  EXPECT_TRUE(is_linux());
  EXPECT_FALSE(is_windows());
  EXPECT_FALSE(is_macos());
  EXPECT_TRUE(is_posix() && is_unix());
  // The build machine runs Debian.
  EXPECT_EQ(linux_distro_id(), "debian");
  EXPECT_TRUE(is_deb_based());
  EXPECT_FALSE(is_rpm_based());
  EXPECT_TRUE(linux_distro_id_like_contains("deb"));
}

}  // namespace
