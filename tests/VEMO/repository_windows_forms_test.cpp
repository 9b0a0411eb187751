// The Windows forms of the CIFS repository and the depot synchroniser, run here under the
// "windows" platform override: the share mounted as the first free network drive from "g"
// through the Windows layer (on the recording stand-in of the Windows API) and dropped again on
// disconnect; depot links turned into copies of their targets taken below the product
// directory, never of anything outside it.
#include <gtest/gtest.h>

#include <filesystem>

#include "VEMO/System/system.hpp"
#include "VEMO/Util/Repository/cifs_repository.hpp"
#include "VEMO/Util/Repository/depot_sync.hpp"
#include "VEMO/Util/Repository/file_repository.hpp"
#include "VEMO/Util/util.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/logging/secret.hpp"
#include "windows_layer_fixture.hpp"

namespace {

namespace R = VEMO::Util::Repository;
namespace fs = std::filesystem;
using vemocommon::Map;
using vemocommon::Value;

class CifsOnWindows : public WindowsLayerTest {
 protected:
  VEMO::System::ScopedPlatformOverride windows_{"windows"};
};

TEST_F(CifsOnWindows, MountsOnTheFirstFreeDriveFromGAndDropsItAgain) {
  api->drive_types = {{"g:", 4}, {"h:", 3}};
  {
    R::CIFSRepository repo("smb://srv/share/sub/dir/",
                           Map{{"username", Value("D\\u")}, {"password", Value("pw-cifs-w")}});
    EXPECT_EQ(repo.getMountPoint(), "i:");
    EXPECT_EQ(repo.basePath(), "i:/sub/dir");
    EXPECT_EQ(calls_of({"GetDriveType", "WNet"}),
              (std::vector<std::string>{"GetDriveType(g:)", "GetDriveType(h:)", "GetDriveType(i:)",
                                        "WNetCancelConnection2(i:,1,1)",
                                        "WNetAddConnection2(i:,\\\\srv\\share,0)"}));
    EXPECT_EQ(api->last_user, "D\\u");
    EXPECT_EQ(api->last_password, "pw-cifs-w");
    EXPECT_EQ(api->connections, (std::map<std::string, std::string>{{"i:", "\\\\srv\\share"}}));
    const auto secrets = vemocommon::logging::secret_filter().secrets();
    EXPECT_NE(std::find(secrets->begin(), secrets->end(), "pw-cifs-w"), secrets->end());
  }
  EXPECT_TRUE(api->connections.empty());
  EXPECT_EQ(calls_of({"WNetCancel"}).back(), "WNetCancelConnection2(i:,1,1)");
  // A drive letter is no directory of this system: none was made for it.
  EXPECT_FALSE(fs::exists("i:"));
}

TEST_F(CifsOnWindows, AGivenDriveTheDomainOptionAndTheUncForm) {
  {
    R::CIFSRepository repo(
        "cifs://srv/share",
        Map{{"mountPoint", Value("x:")},
            {"username", Value("bob")},
            {"mountOptions", Value(Map{{"domain", Value("CORP")}, {"vers", Value("3.0")}})}});
    EXPECT_EQ(repo.basePath(), "x:");
    EXPECT_EQ(api->last_user, "CORP\\bob");
    EXPECT_EQ(api->last_password, std::nullopt);
    EXPECT_EQ(calls_of({"GetDriveType"}).size(), 0u);
    repo.disconnect();
    EXPECT_TRUE(api->connections.empty());
  }
  api->calls.clear();
  R::CIFSRepository unc("smb://srv/share/a/b", Map{{"mount", Value(false)}});
  EXPECT_EQ(unc.basePath(), "\\\\srv\\share\\a\\b");
  EXPECT_TRUE(api->calls.empty());
}

TEST_F(CifsOnWindows, FailuresOfTheDriveAndOfOtherSystems) {
  for (char c = 'g'; c <= 'z'; ++c) api->drive_types[std::string(1, c) + ":"] = 3;
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([] { R::CIFSRepository("smb://s/x"); }),
            "No free drive available");
  api->drive_types.clear();
  api->fail_with["WNetAddConnection2"] = {53};
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([] { R::CIFSRepository("smb://s/x"); }),
            "Failed to mount '\\\\s\\x': [WinError 53] WNetAddConnection2 failed");
  EXPECT_TRUE(api->connections.empty());

  VEMO::System::ScopedPlatformOverride other("sunos");
  EXPECT_EQ(support::error_of<vemocommon::NotImplementedError>([] {
              R::CIFSRepository("smb://s/x", Map{{"mount", Value(false)}});
            }),
            "CIFSRepository not yet avaliable on os 'sunos'");  // (sic)
}

// A file depot whose product lists links; synchronised under the Windows override.
class LinksOnWindows : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path prod = depot_ / "prod";
    fs::create_directories(prod / "sub");
    fs::create_directories(prod / "a" / "b");
    put("big.bin", support::seeded_bytes(70000, 5));
    put("sub/small.txt", "small\n");
    fs::create_directories(outside_);
    support::write_file(outside_ / "v", "keep");
  }
  void put(const std::string& rel, const std::string& data) {
    support::write_file(depot_ / "prod" / rel, data);
    files_[rel] = data;
  }
  // The content file with the files, the directories and these links (each also listed by the
  // depot, as a WebDAV server shows a link: a plain entry).
  void links(const std::vector<std::pair<std::string, std::string>>& links) {
    std::string text = "d 'sub' 0 \nd 'a' 0 \nd 'a/b' 0 \n";
    for (const auto& [rel, data] : files_)
      text += "f '" + rel + "' " + std::to_string(data.size()) + " " +
              VEMO::Util::md5sum(depot_ / "prod" / rel) + "\n";
    for (const auto& [at, target] : links) {
      text += "l '" + at + "' 0 '" + target + "'\n";
      support::write_file(depot_ / "prod" / at, "");
    }
    support::write_file(depot_ / "prod" / "prod.files", text);
  }
  void sync() {
    R::FileRepository depot("file://" + depot_.string());
    R::DepotToLocalDirectorySychronizer(depot, local_.string(), {"prod"}).synchronize();
  }

  support::TempDir dir_{"winlinks"};
  fs::path depot_ = dir_ / "depot";
  fs::path local_ = dir_ / "local";
  fs::path outside_ = dir_ / "V";
  std::map<std::string, std::string> files_;
  VEMO::System::ScopedPlatformOverride windows_{"windows"};
};

TEST_F(LinksOnWindows, LinksBecomeCopiesOfTheirTargetsBelowTheProduct) {
  // Whatever stands at a link path goes first.
  const fs::path prod = local_ / "prod";
  fs::create_directories(prod / "tree");
  support::write_file(prod / "tree" / "old.txt", "old");
  links({{"a/b/c", "sub/small.txt"},  // the product's sub, not one beside a/b
         {"out", "../../V"},          // leads out: refused
         {"rooted", "/big.bin"},      // a leading "/" still means the product directory
         {"tree", "sub"}});           // a directory is copied whole
  for (int run = 0; run < 2; ++run) {
    sync();
    const struct {
      const char* at;
      std::string content;
    } copies[] = {
        {"a/b/c", "small\n"}, {"rooted", files_["big.bin"]}, {"tree/small.txt", "small\n"}};
    for (const auto& c : copies) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(prod / c.at))) << c.at;
      EXPECT_EQ(support::read_file(prod / c.at), c.content) << c.at;
    }
    EXPECT_EQ(support::directory_entries(prod / "tree"), std::vector<std::string>{"small.txt"});
    EXPECT_FALSE(fs::exists(fs::symlink_status(prod / "out")));
    EXPECT_EQ(support::directory_entries(outside_), std::vector<std::string>{"v"});
    EXPECT_EQ(support::read_file(outside_ / "v"), "keep");
  }
}

TEST_F(LinksOnWindows, AnAbsoluteTargetIsTakenBelowTheProduct) {
  // Below the product there is nothing at that path: the copy fails and ends the product, the
  // file outside stays where it is and is not copied.
  links({{"abs", (outside_ / "v").string()}});
  EXPECT_THROW(sync(), vemocommon::FileNotFoundError);
  EXPECT_FALSE(fs::exists(fs::symlink_status(local_ / "prod" / "abs")));
  EXPECT_FALSE(fs::exists(local_ / "prod" / "prod.files"));
}

}  // namespace
