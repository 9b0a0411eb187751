// The CIFS repository over a recording `mount`: the share mounted on a private mount point and
// read as a local directory below it, the UNC form without mounting, bad URLs, and a failed
// mount that leaves no directory behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/mount.hpp"
#include "VEMO/Util/Repository/cifs_repository.hpp"
#include "VEMO/Util/Repository/factory.hpp"
#include "VEMO/Util/util.hpp"
#include "support/error_of.hpp"
#include "support/fake_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/utils/random.hpp"

namespace {

namespace fs = std::filesystem;
using VEMO::Util::Repository::CIFSRepository;
using VEMO::Util::Repository::RepositoryError;
using vemocommon::Map;
using vemocommon::Value;

struct CifsRepo : testing::Test {
  support::TempDir dir{"cifs"};
  // The mount's credentials file goes below the test's folder.
  support::ScopedTempBase temp_base{dir.path() / "tmp"};
  std::string table = (dir.path() / "mounts").string();
  VEMO::System::Posix::ScopedMountTable scoped{table};
  support::FakeTools tools;
  // The paths of `mount` and `umount` are remembered per process: each test finds its own fakes.
  CifsRepo() {
    support::write_file(table, "");
    tools.add("mount", {""});
    tools.add("umount", {""});
    VEMO::System::Posix::clear_which_cache();
  }
  ~CifsRepo() override { VEMO::System::Posix::clear_which_cache(); }
  std::string calls(const std::string& tool) const {
    const fs::path record = tools.dir() / (tool + ".record");
    return fs::exists(record) ? support::read_file(record) : "";
  }
};

TEST_F(CifsRepo, MountsTheShareAndServesWhatLiesBelowTheMountPoint) {
  const fs::path mp = dir.path() / "mp";
  {
    CIFSRepository repo("smb://srv/share/sub/dir/", Map{{"mountPoint", Value(mp.string())},
                                                        {"username", Value("u")},
                                                        {"password", Value("pw")}});
    EXPECT_EQ(repo.getMountPoint(), mp.string());
    EXPECT_EQ(repo.basePath(), mp.string() + "/sub/dir");
    EXPECT_NE(calls("mount").find("//srv/share " + mp.string()), std::string::npos)
        << calls("mount");
    // What the share holds, as the repository reads it.
    fs::create_directories(mp / "sub" / "dir");
    support::write_file(mp / "sub" / "dir" / "f.txt", "data");
    EXPECT_TRUE(repo.isfile("f.txt"));
    EXPECT_EQ(repo.fileInfo("f.txt").at("size"), Value(4));
    // The share is in the table now, so disconnecting unmounts it.
    support::write_file(table, "//srv/share " + mp.string() + " cifs rw 0 0\n");
  }
  EXPECT_EQ(calls("umount"), mp.string() + "\n");
}

TEST_F(CifsRepo, WithoutMountingTheBaseIsTheUncPath) {
  CIFSRepository repo("cifs://srv/share/a/b", Map{{"mount", Value(false)}});
  EXPECT_EQ(repo.basePath(), "\\\\srv\\share\\a\\b");
  EXPECT_EQ(calls("mount"), "");
  EXPECT_EQ(repo.getClass(), "CIFSRepository");
}

TEST_F(CifsRepo, BadUrlsAreRefused) {
  for (const char* url : {"smb://srv", "smb:///share", "smb://srv/", "cifs:/srv/share"}) {
    EXPECT_EQ(support::error_of<RepositoryError>([&] {
                CIFSRepository(url, Map{{"mount", Value(false)}});
              }),
              std::string("Repository error: Bad smb/cifs url: '") + url + "'");
  }
  EXPECT_EQ(support::error_of<RepositoryError>([&] {
              VEMO::Util::Repository::getRepository("smb://srv", Map{{"mount", Value(false)}});
            }),
            "Repository error: Bad smb/cifs url: 'smb://srv'");
}

TEST_F(CifsRepo, AFailedMountLeavesNoMountPointBehind) {
  support::FakeTools failing;
  failing.add("mount", {"mount error(13): Permission denied\n"}, 32);
  VEMO::System::Posix::clear_which_cache();
  // The drawn name is known from the seeded random source; the directory must go again.
  vemocommon::utils::set_random_seed(4321);
  const fs::path drawn = fs::path("/tmp") / (".cifs-mount." + VEMO::Util::randomString(5));
  vemocommon::utils::set_random_seed(4321);
  // Refused by the failing fake itself, not by a `mount` that could not be found.
  const std::string error =
      support::error_of<std::exception>([] { CIFSRepository("smb://srv/share"); });
  EXPECT_NE(error.find("' failed (32)"), std::string::npos) << error;
  vemocommon::utils::set_random_seed(std::nullopt);
  EXPECT_FALSE(fs::exists(drawn)) << drawn;
}

TEST_F(CifsRepo, ADrawnMountPointIsPrivateAndRemovedAfterUse) {
  fs::path made;
  {
    CIFSRepository repo("smb://srv/share");
    made = repo.getMountPoint();
    EXPECT_TRUE(made.filename().string().starts_with(".cifs-mount."));
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(repo.basePath(), made.string());
    support::write_file(table, "//srv/share " + made.string() + " cifs rw 0 0\n");
  }
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
