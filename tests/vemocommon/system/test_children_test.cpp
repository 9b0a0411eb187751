// Where the programs a test starts run: in a scratch folder of the test's, never in the test's
// own working directory (the build folder). What a tool leaves beside its work (zsync's
// rcksum-XXXXXX) would pile up there, and lie on another file system than TMPDIR, so that the
// tool's rename into the test's folder fails wherever TMPDIR is a tmpfs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(TestChildren, RunInAScratchFolderOfTheTest) {
  support::TempDir dir("children");
  const fs::path here = fs::canonical(dir.path());
  const std::vector<std::string> pwd = {"/bin/sh", "-c", "pwd -P && : > dropped"};

  // The folder that takes the output is the one the child works in.
  const auto r = support::run(pwd, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, here.string() + "\n");
  EXPECT_TRUE(fs::exists(dir / "dropped"));

  // A folder named for it wins.
  fs::create_directory(dir / "named");
  ASSERT_EQ(support::run(pwd, {.out = dir / "named.out", .cwd = dir / "named"}), 0);
  EXPECT_EQ(support::read_file(dir / "named.out"), (here / "named").string() + "\n");
  EXPECT_TRUE(fs::exists(dir / "named" / "dropped"));

  // With none named, a folder of the child's own below TMPDIR, gone with the child.
  ASSERT_EQ(support::run(pwd, {.out = dir / "own.out"}), 0);
  std::string own = support::read_file(dir / "own.out");
  ASSERT_TRUE(own.ends_with("\n")) << own;
  own.pop_back();
  EXPECT_NE(fs::path(own), fs::canonical(fs::current_path()));
  EXPECT_EQ(fs::path(own).parent_path(), fs::canonical(fs::temp_directory_path()));
  EXPECT_FALSE(fs::exists(own));
}

}  // namespace
