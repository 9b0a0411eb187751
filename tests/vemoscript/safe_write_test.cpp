// Edits keep what the file is: links stay links and their target changes, hard links stay
// joined, and a file in a directory its writer may not change is still written, whole or not
// at all as far as making the content goes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemoscript/file/safe_write.hpp"

namespace {

namespace fs = std::filesystem;
using vemoscript::file::write_file_safely;

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(SafeWrite, LinksAreFollowedAndStayLinks) {
  support::TempDir dir;
  fs::create_directory(dir / "etc");
  support::write_file(dir / "real.env", "A=1\n");
  ::chmod((dir / "real.env").c_str(), 0640);
  struct Case {
    std::string link, target;  // link name below dir, what it holds
  };
  // Relative, absolute, a chain through a directory, and a link to a file not there yet.
  const Case cases[] = {{"app.env", "real.env"},
                        {"abs.env", (dir / "real.env").string()},
                        {"etc/chain.env", "../app.env"},
                        {"dangling.env", "etc/new.env"}};
  for (const auto& c : cases) fs::create_symlink(c.target, dir / c.link);
  for (const auto& c : cases) {
    const std::string text = "from " + c.link + "\n";
    write_file_safely((dir / c.link).string(), text);
    EXPECT_TRUE(fs::is_symlink(dir / c.link)) << c.link;
    EXPECT_EQ(fs::read_symlink(dir / c.link).string(), c.target);
    EXPECT_EQ(support::read_file(fs::canonical(dir / c.link)), text) << c.link;
  }
  EXPECT_EQ(support::read_file(dir / "real.env"), "from etc/chain.env\n");
  EXPECT_EQ(stat_of(dir / "real.env").st_mode & 07777, 0640u);
  EXPECT_TRUE(fs::is_regular_file(dir / "etc" / "new.env"));

  fs::create_symlink("loop.b", dir / "loop.a");
  fs::create_symlink("loop.a", dir / "loop.b");
  EXPECT_THROW(write_file_safely((dir / "loop.a").string(), "x"), vemocommon::OSError);
  EXPECT_TRUE(fs::is_symlink(dir / "loop.a"));
}

TEST(SafeWrite, HardLinksStayJoinedAndAFailedProducerChangesNothing) {
  support::TempDir dir;
  const auto ini = dir / "app.ini";
  support::write_file(ini, "[a]\nx = 1\n");
  ::chmod(ini.c_str(), 0604);
  fs::create_hard_link(ini, dir / "other.ini");
  const auto inode = stat_of(ini).st_ino;

  write_file_safely(ini.string(), "[a]\n");
  EXPECT_EQ(support::read_file(dir / "other.ini"), "[a]\n");
  EXPECT_EQ(stat_of(ini).st_nlink, 2u);
  EXPECT_EQ(stat_of(ini).st_ino, inode);
  EXPECT_EQ(stat_of(ini).st_mode & 07777, 0604u);

  write_file_safely(ini.string(), "[a]\nlonger = than before\n");
  EXPECT_EQ(support::read_file(dir / "other.ini"), "[a]\nlonger = than before\n");

  // A producer that fails halfway (a character its encoding cannot hold) leaves the file as it
  // was, although it is written in place.
  EXPECT_THROW(write_file_safely(ini.string(),
                                 [](const std::function<void(std::string_view)>& sink) {
                                   sink("partial");
                                   throw std::runtime_error("unencodable");
                                 }),
               std::runtime_error);
  EXPECT_EQ(support::read_file(ini), "[a]\nlonger = than before\n");
  EXPECT_EQ(stat_of(ini).st_nlink, 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);
}

// A user who may write the file but not its directory: run as "nobody" in a child process.
TEST(SafeWrite, AFileInADirectoryTheWriterCannotChangeIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  support::TempDir dir("vemo", support::Reach::everyone);
  const auto file = dir / "settings.env";
  support::write_file(file, "A=1\n");
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  const auto inode = stat_of(file).st_ino;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    try {
      write_file_safely(file.string(), "A=2\n");
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(support::read_file(file), "A=2\n");
  EXPECT_EQ(stat_of(file).st_ino, inode);
  EXPECT_EQ(stat_of(file).st_uid, 65534u);
}

}  // namespace
