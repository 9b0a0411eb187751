// The macOS layer with its mount programs served by fakes on PATH: small Python programs that
// record their arguments and what they read from their terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "VEMO/System/Darwin/darwin.hpp"
#include "VEMO/System/Darwin/pty_driver.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/mount.hpp"
#include "VEMO/System/system.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

namespace fs = std::filesystem;
namespace D = VEMO::System::Darwin;
namespace P = VEMO::System::Posix;
using vemocommon::Value;

// What a fake mount program does on its terminal, step by step: "prompt:<text>" writes the
// prompt and records the line it reads, "say:<text>" writes a line, "mark" creates the file
// "waiting" (the test's event that the next read blocks), "exit:<n>" ends with that status.
std::string darwin_fake_script(const fs::path& dir, const std::string& name,
                               const std::vector<std::string>& steps) {
  std::string py =
      "#!/usr/bin/python3\n"
      "import json, os, sys\n"
      "d = " +
      ("'" + dir.string() + "'") +
      "\n"
      "with open(os.path.join(d, '" +
      name +
      ".argv'), 'w') as f: json.dump(sys.argv[1:], f)\n"
      "steps = " +
      [&] {
        std::string list = "[";
        for (const auto& s : steps) list += "'" + s + "',";
        return list + "]";
      }() +
      "\n"
      "for s in steps:\n"
      "    kind, _, arg = s.partition(':')\n"
      "    if kind == 'prompt':\n"
      "        sys.stdout.write(arg); sys.stdout.flush()\n"
      "        line = sys.stdin.readline()\n"
      "        with open(os.path.join(d, '" +
      name +
      ".read'), 'a') as f: f.write(line)\n"
      "    elif kind == 'say':\n"
      "        print(arg); sys.stdout.flush()\n"
      "    elif kind == 'mark':\n"
      "        open(os.path.join(d, 'waiting'), 'w').close()\n"
      "    elif kind == 'exit':\n"
      "        sys.exit(int(arg))\n";
  return py;
}

class DarwinLayer : public testing::Test {
 protected:
  DarwinLayer()
      : bin_(dir_.path() / "bin"),
        path_("PATH", (dir_.path() / "bin").string() + ":" +
                          vemocommon::utils::get_env_or("PATH", "/usr/bin:/bin")) {
    fs::create_directories(bin_);
    VEMO::System::Posix::clear_which_cache();
    listing({"/dev/disk1s1 on / (apfs, local, journaled)"});
  }
  ~DarwinLayer() override { VEMO::System::Posix::clear_which_cache(); }

  void fake(const std::string& name, const std::vector<std::string>& steps) {
    const auto path = bin_ / name;
    support::write_file(path, darwin_fake_script(dir_.path(), name, steps));
    ::chmod(path.c_str(), 0755);
  }
  // The `mount` listing the fake answers with.
  void listing(const std::vector<std::string>& lines) {
    std::vector<std::string> steps;
    for (const auto& l : lines) steps.push_back("say:" + l);
    fake("mount", steps);
  }
  std::string argv_of(const std::string& name) { return read(name + ".argv"); }
  std::string read_by(const std::string& name) { return read(name + ".read"); }
  std::string read(const std::string& file) {
    const auto p = dir_.path() / file;
    return fs::exists(p) ? support::read_file(p) : "<none>";
  }
  std::string mountpoint() const { return (dir_.path() / "mnt").string(); }

  support::TempDir dir_{"darwin"};
  fs::path bin_;
  vemocommon::utils::ScopedEnv path_;
  // The macOS layer fills the POSIX base's table: its umount asks the macOS is_mounted.
  VEMO::System::ScopedPlatformOverride platform_{"darwin"};
};

TEST_F(DarwinLayer, MountsThroughTheMountProgramsAnsweringTheirPrompts) {
  struct Case {
    std::string source, user, password;
    std::string program;
    std::vector<std::string> steps;
    std::string argv;  // JSON as the fake recorded it, {mp} for the mount point
    std::string read;
  };
  const std::vector<Case> cases = {
      {"smb://fileserver/share/sub",
       "CORP\\\\user1",
       "pw1",
       "mount_smbfs",
       {"prompt:Password for fileserver: ", "say:done"},
       R"(["//CORP;user1@fileserver/share/sub", "{mp}"])",
       "pw1\n"},
      {"CIFS://srv/a b",
       "",
       "p w",
       "mount_smbfs",
       {"prompt:Password: "},
       R"(["//guest@srv/a b", "{mp}"])",
       "p w\n"},
      {"webdavs://depot/repo",
       "D\\u",
       "secret",
       "mount_webdav",
       {"prompt:Username for depot: ", "prompt:Password: "},
       R"(["-i", "https://depot/repo", "{mp}"])",
       "D;u\nsecret\n"},
      {"webdav://depot/r",
       "u",
       "",
       "mount_webdav",
       {"prompt:Username: ", "prompt:Password: "},
       R"(["-i", "http://depot/r", "{mp}"])",
       "u\n\n"},
      // a guest share asks for nothing and is sent nothing
      {"smb://srv/public",
       "",
       "unused",
       "mount_smbfs",
       {"say:mounted"},
       R"(["//guest@srv/public", "{mp}"])",
       "<none>"},
  };
  for (const auto& c : cases) {
    fs::remove(dir_.path() / (c.program + ".read"));
    fake(c.program, c.steps);
    D::MountOptions options;
    if (!c.user.empty()) options.username = Value(c.user);
    options.password = Value(c.password);
    D::mount(Value(c.source), Value(mountpoint()), options);
    std::string argv = c.argv;
    argv.replace(argv.find("{mp}"), 4, mountpoint());
    EXPECT_EQ(argv_of(c.program), argv) << c.source;
    EXPECT_EQ(read_by(c.program), c.read) << c.source;
    EXPECT_TRUE(fs::is_directory(mountpoint()));
  }
}

TEST_F(DarwinLayer, RefusesBadSourcesAndLineBreaksBeforeStartingAnything) {
  fake("mount_smbfs", {"prompt:Password: "});
  struct Case {
    std::string source, user, password, error;
  };
  const std::vector<Case> cases = {
      {"smb://fileserver", "", "", "Bad smb uri 'smb://fileserver'"},
      {"SMB://srv//abs", "", "", "Bad SMB uri 'SMB://srv//abs'"},
      {"https://srv/", "", "", "Bad https uri 'https://srv/'"},
      {"nfs://x/y", "", "", "Cannot mount unknown fs type 'nfs://x/y'"},
      {"/dev/disk2", "", "", "Cannot mount unknown fs type '/dev/disk2'"},
      {"smb://srv/share", "", "a\nb", "The password must not hold a line break"},
      {"smb://srv/share", "", "a\rb", "The password must not hold a line break"},
      {"smb://srv/share", "u\nv", "", "The user name must not hold a line break"},
  };
  for (const auto& c : cases) {
    D::MountOptions options;
    if (!c.user.empty()) options.username = Value(c.user);
    options.password = Value(c.password);
    try {
      D::mount(Value(c.source), Value(mountpoint()), options);
      ADD_FAILURE() << c.source << " mounted";
    } catch (const vemocommon::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_EQ(argv_of("mount_smbfs"), "<none>");
  EXPECT_FALSE(fs::exists(mountpoint()));
}

TEST_F(DarwinLayer, FailuresBecomeOneMountError) {
  fake("mount_smbfs", {"prompt:Password: ", "say:mount error: access denied", "exit:68"});
  try {
    D::mount(Value("smb://srv/share"), Value(mountpoint()), {.password = Value("Zq9secret")});
    ADD_FAILURE() << "mounted";
  } catch (const vemocommon::RuntimeError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Failed to mount 'smb://srv/share': Command \"mount_smbfs "
                         "'//guest@srv/share' '" +
                             mountpoint() + "'\" failed with exit code 68: ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("mount error: access denied"), std::string::npos) << text;
    EXPECT_EQ(text.find("Zq9secret"), std::string::npos) << text;  // only what followed it
  }
  fs::remove(bin_ / "mount_smbfs");
  VEMO::System::Posix::clear_which_cache();
  try {
    D::mount(Value("smb://srv/share"), Value(mountpoint()));
    ADD_FAILURE() << "mounted without a program";
  } catch (const vemocommon::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to mount 'smb://srv/share': Command 'mount_smbfs' not found in PATH");
  }
}

TEST_F(DarwinLayer, ProgramThatKeepsAskingTimesOutOnTheClock) {
  const std::vector<std::vector<std::string>> programs = {
      {"prompt:Password: ", "mark", "prompt:Password again: "},  // prompts twice
      {"mark", "prompt:"},                                       // never prompts, never ends
  };
  for (const auto& steps : programs) {
    fs::remove(dir_.path() / "waiting");
    fake("mount_smbfs", steps);
    auto clock = std::make_shared<vemocommon::utils::ManualClock>();
    vemocommon::utils::ScopedClock scoped(clock);
    auto result = std::async(std::launch::async, [&] {
      D::mount(Value("smb://srv/share"), Value(mountpoint()), {.password = Value("pw")});
    });
    ASSERT_TRUE(support::eventually([&] { return fs::exists(dir_.path() / "waiting"); }));
    // 29 s are not enough; the driver gives up after 30
    clock->advance(std::chrono::seconds(29));
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // The driver's 30 s start when it begins to wait, which on a busy machine can come after the
    // first step of the clock: step on until it gives up, at most 30 s more.
    for (int step = 0;
         step < 16 && result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
         ++step)
      clock->advance(std::chrono::seconds(2));
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "the driver did not give up within 61 s of the clock";
      clock->advance(std::chrono::hours(1));  // so that the mount ends and the test with it
    }
    try {
      result.get();
      ADD_FAILURE() << "mounted";
    } catch (const vemocommon::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to mount 'smb://srv/share': Timeout", 0), 0u)
          << e.what();
    }
  }
}

TEST_F(DarwinLayer, IsMountedComparesInLowerCase) {
  listing({"/dev/disk1s1 on / (apfs, local, journaled)",
           "//GUEST@Srv/Share on /Volumes/Share (smbfs, nodev, nosuid, mounted by admin)",
           "map auto_home on /System/Volumes/Data/home (autofs, automounted)",
           "no options here on /Volumes/Plain"});
  const std::vector<std::pair<std::string, bool>> cases = {{"/volumes/share", true},
                                                           {"/Volumes/Share", true},
                                                           {"//guest@srv/share", true},
                                                           {"map auto_home", true},
                                                           {"/", true},
                                                           {"/Volumes", false},
                                                           {"/volumes/plain", false},
                                                           {"smbfs", false},
                                                           {"/Volumes/Share/sub", false}};
  for (const auto& [what, mounted] : cases) EXPECT_EQ(D::is_mounted(Value(what)), mounted) << what;
}

TEST_F(DarwinLayer, MountedMountPointIsUnmountedFirst) {
  listing({"//u@srv/share on " + mountpoint() + " (smbfs)"});
  fake("umount", {"exit:0"});
  fake("mount_smbfs", {"say:ok"});
  D::mount(Value("smb://srv/share"), Value(mountpoint()));
  EXPECT_EQ(argv_of("umount"), "[\"" + mountpoint() + "\"]");
  EXPECT_EQ(argv_of("mount_smbfs"), "[\"//guest@srv/share\", \"" + mountpoint() + "\"]");
}

TEST_F(DarwinLayer, UmountRetriesThreeSecondsApartOnTheClock) {
  listing({"/dev/disk3 on /Volumes/X (hfs)"});
  fake("umount", {"say:busy", "exit:1"});
  auto clock = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  const auto start = clock->monotonic();
  try {
    P::umount(Value("/Volumes/X"), Value(3));
    ADD_FAILURE() << "unmounted";
  } catch (const vemocommon::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to umount '/Volumes/X': ", 0), 0u) << e.what();
  }
  EXPECT_EQ(clock->monotonic() - start, std::chrono::seconds(6));
  // nothing mounted: no program runs
  fs::remove(dir_.path() / "umount.argv");
  P::umount(Value("/Volumes/Other"));
  EXPECT_EQ(argv_of("umount"), "<none>");
}

TEST_F(DarwinLayer, OneSession) { EXPECT_EQ(D::getActiveSessionIds(), std::vector<int64_t>{1}); }

TEST_F(DarwinLayer, PasswordReachesOnlyTheTerminalThroughTheProbe) {
  fake("mount_smbfs", {"prompt:Password: ", "say:mounted"});
  const auto r = support::run({support::probe(), "mac", "mount", "smb://srv/share", mountpoint(),
                               "--username", "DOM\\u", "--password", "p w"},
                              dir_.path(), "", {"PATH=" + bin_.string() + ":/usr/bin:/bin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "mounted\n");
  EXPECT_EQ(read_by("mount_smbfs"), "p w\n");
  const std::string argv = argv_of("mount_smbfs");
  EXPECT_NE(argv.find("DOM;u@srv/share"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("p w"), std::string::npos) << argv;
  EXPECT_NE(r.err.find("Executing: mount_smbfs"), std::string::npos) << r.err;  // the log is on
  EXPECT_EQ(r.err.find("p w"), std::string::npos) << r.err;
}

TEST(PtyDriver, OutputAfterTheLastAnsweredPromptWithoutEcho) {
  support::TempDir dir("pty");
  const auto r = std::make_unique<D::PtyDriver>(std::vector<std::string>{
      "/usr/bin/python3", "-c",
      "import sys\nprint('banner')\nsys.stdout.write('Name: '); sys.stdout.flush()\n"
      "n = sys.stdin.readline().strip()\nprint('hello ' + n)\nsys.exit(3)\n"});
  EXPECT_EQ(r->expect({"Nothing: ", "Name: "}), 1);
  r->sendLine("abc");
  r->expectEnd();
  EXPECT_EQ(r->pending(), "hello abc\r\n");  // the answer itself is not echoed
  EXPECT_EQ(r->close(), 3);
  EXPECT_EQ(r->close(), 3);
}

}  // namespace
