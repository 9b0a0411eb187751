// Temporary files and directories: unguessable names, owner-only modes, exact content, never
// written through an entry that was there first, removal that tolerates a missing entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemoscript/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vemoscript;

// Every entry of the test goes below a private directory (TMPDIR).
struct TempFilesTest : ::testing::Test {
  support::TempDir dir{"vemoscript-temp"};
  std::optional<std::string> saved = vemocommon::utils::get_env("TMPDIR");
  mode_t saved_mask = ::umask(022);
  TempFilesTest() { vemocommon::utils::set_env("TMPDIR", dir.path().string()); }
  ~TempFilesTest() override {
    ::umask(saved_mask);
    if (saved)
      vemocommon::utils::set_env("TMPDIR", *saved);
    else
      vemocommon::utils::unset_env("TMPDIR");
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

TEST_F(TempFilesTest, NamesAndModes) {
  struct Case {
    std::string extension;
    std::string pattern;
  };
  const Case cases[] = {{"ps1", R"(vemoscript_temp_[a-z0-9]{8}\.ps1)"},
                        {"tmp", R"(vemoscript_temp_[a-z0-9]{8}\.tmp)"},
                        {"", R"(vemoscript_temp_[a-z0-9]{8}\.)"}};
  for (const auto& c : cases) {
    TempFile file(std::nullopt, c.extension);
    EXPECT_FALSE(fs::exists(file.path()));  // constructing makes nothing
    file.create();
    const fs::path p(file.path());
    EXPECT_EQ(p.parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(c.pattern))) << p;
    EXPECT_EQ(mode_of(file.path()), 0600u);
    EXPECT_EQ(support::read_file(file.path()), "");
    file.remove();
    EXPECT_FALSE(fs::exists(p));
  }
  TempDir d;
  d.create();
  EXPECT_TRUE(std::regex_match(fs::path(d.path()).filename().string(),
                               std::regex("vemoscript_temp_[a-z0-9]{8}")));
  EXPECT_EQ(mode_of(d.path()), 0700u);
  d.remove();
}

TEST_F(TempFilesTest, NamesDoNotRepeat) {
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) names.insert(temp_file_path("tmp"));
  EXPECT_EQ(names.size(), 200u);
}

TEST_F(TempFilesTest, ContentIsWrittenUnchanged) {
  const std::string content = std::string("a\r\nb\0\xff", 6);
  const std::string path = create_temp_file(content);
  EXPECT_EQ(support::read_file(path), content);
  EXPECT_TRUE(fs::exists(path));  // the caller's to delete
  fs::remove(path);
}

TEST_F(TempFilesTest, AnEntryPlacedFirstIsNeverWrittenThrough) {
  TempFile file(std::string("secret"), "tmp", no_retry());
  const std::string target = (dir.path() / "target").string();
  support::write_file(target, "original");
  fs::create_symlink(target, file.path());
  EXPECT_THROW(file.create(), vemocommon::FileExistsError);
  EXPECT_EQ(support::read_file(target), "original");

  TempDir d(no_retry());
  fs::create_directory(d.path());
  EXPECT_THROW(d.create(), vemocommon::FileExistsError);
}

TEST_F(TempFilesTest, RemovalToleratesAMissingEntryAndTakesTheTree) {
  TempFile file;
  file.create();
  fs::remove(file.path());
  EXPECT_NO_THROW(file.remove());

  TempDir d;
  d.create();
  const std::string outside = (dir.path() / "outside").string();
  support::write_file(outside, "keep");
  fs::create_directories(fs::path(d.path()) / "a" / "b");
  support::write_file((fs::path(d.path()) / "a" / "b" / "f").string(), "x");
  fs::create_symlink(outside, fs::path(d.path()) / "link");
  d.remove();
  EXPECT_FALSE(fs::exists(d.path()));
  EXPECT_EQ(support::read_file(outside), "keep");  // links are removed, not followed
  EXPECT_NO_THROW(d.remove());
}

}  // namespace
