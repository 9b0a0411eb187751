#include "vemocommon/utils/open_beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vemocommon::utils::BeneathOptions;
using vemocommon::utils::open_beneath;
using vemocommon::utils::UniqueFd;

namespace {

struct BeneathCase {
  const char* path;
  bool no_symlinks;
  bool opens;
};

class OpenBeneath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "sub");
    std::ofstream(root() / "sub/file") << "inside";
    std::ofstream(dir_.path() / "secret") << "outside";
    fs::create_symlink("../secret", root() / "out_link");
    fs::create_symlink(dir_.path(), root() / "out_dir");
    fs::create_symlink("sub/file", root() / "in_link");
    fs::create_symlink((root() / "sub/file").string(), root() / "abs_in_link");
    root_fd_.reset(::open(root().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    ASSERT_GE(root_fd_.get(), 0);
  }
  fs::path root() const { return dir_.path() / "root"; }

  support::TempDir dir_{"beneath"};
  UniqueFd root_fd_;
};

TEST_F(OpenBeneath, OnlyWhatResolvesBelowTheRootOpens) {
  const BeneathCase cases[] = {
      {"sub/file", false, true},
      {"sub/../sub/file", false, true},
      {"in_link", false, true},
      {"in_link", true, false},  // a link, even one that stays inside
      {"../secret", false, false},
      {"sub/../../secret", false, false},
      {"out_link", false, false},
      {"out_dir/secret", false, false},  // a linked parent that leads out
      {"abs_in_link", false, false},     // absolute links are refused, even pointing inside
      {"/etc/passwd", false, false},
      {"missing", false, false},
  };
  for (const auto& c : cases) {
    const UniqueFd fd = open_beneath(root_fd_.get(), c.path, {O_RDONLY, 0, c.no_symlinks});
    EXPECT_EQ(fd.get() >= 0, c.opens) << c.path << " no_symlinks=" << c.no_symlinks;
  }
}

TEST_F(OpenBeneath, CreatesWithTheGivenModeAndRefusesToCreateOutside) {
  const mode_t old = ::umask(0);
  UniqueFd made = open_beneath(root_fd_.get(), "sub/new", {O_WRONLY | O_CREAT | O_EXCL, 0600});
  UniqueFd escaped =
      open_beneath(root_fd_.get(), "out_dir/planted", {O_WRONLY | O_CREAT | O_EXCL, 0600});
  ::umask(old);
  ASSERT_GE(made.get(), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(made.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_LT(escaped.get(), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "planted"));
}

}  // namespace
