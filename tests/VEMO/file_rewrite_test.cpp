// Rewrites through the file classes: the new text takes the old file's place whole, with the
// old file's mode, owner and group; whoever waited on the lock goes on with the new file; a
// writer that dies at its first write leaves the old file as it was.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/Util/File/changelog_file.hpp"
#include "VEMO/Util/File/dhcpd_conf_file.hpp"
#include "VEMO/Util/File/file.hpp"
#include "VEMO/Util/File/ini_file.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/first_write.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/atomic_file.hpp"

namespace {

using namespace VEMO::Util::File;
namespace fs = std::filesystem;

struct RewriteWriter {
  const char* name;
  std::string before;
  std::function<void(const std::string& path)> rewrite;
  std::string after;
};

std::vector<RewriteWriter> rewrite_writers() {
  return {
      {"ini", "[a]\nk = v\n\n",
       [](const std::string& p) {
         IniFile f(p);
         IniData data = f.parse();
         data.set("a", "k", "w");
         f.generate(data);
       },
       "[a]\nk = w\n\n"},
      {"host keys", "c1.x.org:0123456789abcdef0123456789abcdef\n",
       [](const std::string& p) {
         Vemo::HostKeyFile f(p);
         f.setVemoHostKey("c2.x.org", "fedcba9876543210fedcba9876543210");
         f.generate();
       },
       "c1.x.org:0123456789abcdef0123456789abcdef\nc2.x.org:fedcba9876543210fedcba9876543210\n"},
      {"dhcpd.conf", "host a {\n  fixed-address 10.0.0.1;\n}\n",
       [](const std::string& p) {
         DHCPDConfFile f(p);
         f.parse();
         f.generate();
       },
       ""},
      {"lines", "one\n",
       [](const std::string& p) {
         TextFile f(p);
         f.open("w");
         f.writelines({"two", "three"});
         f.close();
       },
       "two\nthree\n"},
      // Without a lock on the file, as configuration files and the PXE cache are written.
      {"replace", "old\n",
       [](const std::string& p) { vemocommon::utils::replace_file(p, std::string("new\n")); },
       "new\n"},
  };
}

std::size_t rewrite_entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Every writer replaces the file (a new inode), keeps mode, owner and group, and leaves nothing
// beside it.
TEST(FileRewrite, EveryWriterReplacesTheFileKeepingItsRights) {
  const bool root = ::geteuid() == 0;
  for (const auto& w : rewrite_writers()) {
    SCOPED_TRACE(w.name);
    support::TempDir dir;
    const auto path = dir / "f.conf";
    support::write_file(path, w.before);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
    }
    struct stat old {};
    ASSERT_EQ(::stat(path.c_str(), &old), 0);
    w.rewrite(path.string());
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, old.st_ino);
    EXPECT_EQ(now.st_mode & 07777, 0640u);
    EXPECT_EQ(now.st_uid, old.st_uid);
    EXPECT_EQ(now.st_gid, old.st_gid);
    if (!w.after.empty()) {
      EXPECT_EQ(support::read_file(path), w.after);
    }
    EXPECT_EQ(rewrite_entries(dir.path()), 1u);
  }
}

// A writer that the kernel stops at its first write to a file (a file-size limit of 0 bytes:
// SIGXFSZ) leaves the old file whole and readable; the next writer takes over what it left.
TEST(FileRewrite, WriterKilledAtItsFirstWriteLeavesTheOldFile) {
  for (const auto& w : rewrite_writers()) {
    SCOPED_TRACE(w.name);
    support::TempDir dir;
    const auto path = dir / "f.conf";
    support::write_file(path, w.before);
    EXPECT_EQ(support::signal_at_first_write([&] { w.rewrite(path.string()); }), SIGXFSZ);
    EXPECT_EQ(support::read_file(path), w.before);
    w.rewrite(path.string());
    if (!w.after.empty()) {
      EXPECT_EQ(support::read_file(path), w.after);
    }
    EXPECT_EQ(rewrite_entries(dir.path()), 1u);
  }
}

// A name that is a symbolic link stays one (the file it leads to is replaced). A file with a
// second hard link is replaced all the same, never written in place: the other name keeps the
// old text and stays where it is.
TEST(FileRewrite, LinksStayLinks) {
  support::TempDir dir;
  const auto real = dir / "real.conf";
  support::write_file(real, "old\n");
  fs::create_symlink(real, dir / "link.conf");
  TextFile through((dir / "link.conf").string());
  through.open("w");
  through.writelines({"via link"});
  through.close();
  EXPECT_TRUE(fs::is_symlink(dir / "link.conf"));
  EXPECT_EQ(support::read_file(real), "via link\n");

  fs::create_hard_link(real, dir / "second.conf");
  TextFile hard(real.string());
  hard.open("w");
  hard.writelines({"this name"});
  hard.close();
  EXPECT_EQ(support::read_file(real), "this name\n");
  EXPECT_EQ(support::read_file(dir / "second.conf"), "via link\n");
  EXPECT_EQ(fs::hard_link_count(real), 1u);
  EXPECT_EQ(fs::hard_link_count(dir / "second.conf"), 1u);
  EXPECT_EQ(rewrite_entries(dir.path()), 3u);
}

// Another descriptor's flock, as another process's would be: whether the lock is free now.
bool rewrite_lockable(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// How many descriptors of this process lead to the file at `path` now.
int rewrite_descriptors(const fs::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return 0;
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_ino == target.st_ino &&
        st.st_dev == target.st_dev)
      ++n;
  }
  return n;
}

// A writer that waited while another rewrote the file holds its lock on the new file (so a
// third party is kept out), and a reader that waited reads the new text.
TEST(FileRewrite, WhoWaitedOnTheLockGoesOnWithTheNewFile) {
  support::TempDir dir;
  const auto path = dir / "f";
  support::write_file(path, "old\n");
  LockableFile first(path.string());
  first.open("w").write("first\n");

  TextFile second(path.string(), 10000);
  std::jthread waiting([&] { second.open("w"); });
  ASSERT_TRUE(support::eventually([&] { return rewrite_descriptors(path) == 2; }));
  first.close();
  waiting.join();
  EXPECT_EQ(support::read_file(path), "first\n");
  EXPECT_FALSE(rewrite_lockable(path));

  std::string read;
  TextFile reader(path.string(), 10000);
  std::jthread reading([&] {
    const auto& lines = reader.readlines();
    for (const auto& l : lines) read += l;
  });
  ASSERT_TRUE(support::eventually([&] { return rewrite_descriptors(path) == 2; }));
  second.write("second\n");
  second.close();
  reading.join();
  EXPECT_EQ(read, "second\n");
  EXPECT_TRUE(rewrite_lockable(path));
}

// The process's file-creation mask, read without changing it.
mode_t rewrite_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A file that does not exist yet appears under its name only with all its text: a writer
// stopped at its first write leaves nothing there, and the next one makes it whole, with the
// mode asked for less the umask.
TEST(FileRewrite, NewFileAppearsOnlyWhole) {
  struct Maker {
    const char* name;
    std::function<void(const std::string& path)> write;
    std::string text;
    mode_t mode;
  };
  const std::vector<Maker> makers = {
      {"lines",
       [](const std::string& p) {
         TextFile f(p);
         f.open("w");
         f.writelines({"one", "two"});
         f.close();
       },
       "one\ntwo\n", 0666},
      {"ini",
       [](const std::string& p) {
         IniData data;
         data.addSection("a");
         data.set("a", "k", "v");
         IniFile(p).generate(data);
       },
       "[a]\nk = v\n\n", 0666},
      {"secret",
       [](const std::string& p) {
         LockableFile f(p);
         f.open("w", std::nullopt, "strict", 0600).write("key\n");
         f.close();
       },
       "key\n", 0600},
  };
  for (const auto& m : makers) {
    SCOPED_TRACE(m.name);
    support::TempDir dir;
    const auto path = dir / "f.conf";
    EXPECT_EQ(support::signal_at_first_write([&] { m.write(path.string()); }), SIGXFSZ);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    m.write(path.string());
    EXPECT_EQ(support::read_file(path), m.text);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, m.mode & ~rewrite_umask());
    EXPECT_EQ(rewrite_entries(dir.path()), 1u);
  }
}

// A name that leads through links to a missing file: where the last folder exists, the file is
// made there and the links stay; where it is missing, open fails with the not-found error
// within the lock time-out and nothing is made.
TEST(FileRewrite, LinkToAMissingFile) {
  struct Case {
    const char* name;
    const char* mode;
    bool found;  // whether the folder the links lead into exists
  };
  const std::vector<Case> cases = {
      {"rewrite, folder exists", "w", true},
      {"rewrite, folder missing", "w", false},
      {"append, folder missing", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    if (c.found) fs::create_directory(dir / "there");
    fs::create_symlink("there/f.conf", dir / "near.conf");
    fs::create_symlink(dir / "near.conf", dir / "chain.conf");
    // 0: as expected; 1: open went through; 2: another error; 3: past the lock time-out.
    const int ended = support::bounded_child([&] {
      const auto start = std::chrono::steady_clock::now();
      int err = 0;
      try {
        LockableFile f((dir / "chain.conf").string(), 2000);
        f.open(c.mode).write("made\n");
        f.close();
      } catch (const vemocommon::OSError& e) {
        err = e.error_number();
      }
      if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(2000)) return 3;
      if (c.found) return err == 0 ? 0 : 2;
      return err == 0 ? 1 : err == ENOENT ? 0 : 2;
    });
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "near.conf"));
    EXPECT_TRUE(fs::is_symlink(dir / "chain.conf"));
    if (c.found) {
      EXPECT_EQ(support::read_file(dir / "there" / "f.conf"), "made\n");
    } else {
      EXPECT_FALSE(fs::exists(dir / "there"));
    }
  }
}

// Names of 254 bytes, one short of the longest a folder entry may have: a file is made under
// such a name and every writer rewrites it, and nothing stays beside it.
TEST(FileRewrite, LongNamesAreMadeAndRewritten) {
  const std::string name = std::string(250, 'f') + ".ini";
  for (const auto& w : rewrite_writers()) {
    SCOPED_TRACE(w.name);
    support::TempDir dir;
    const auto path = dir / name;
    TextFile made(path.string());
    made.open("w");
    made.writelines({"made"});
    made.close();
    EXPECT_EQ(support::read_file(path), "made\n");
    support::write_file(path, w.before);
    w.rewrite(path.string());
    if (!w.after.empty()) {
      EXPECT_EQ(support::read_file(path), w.after);
    }
    EXPECT_EQ(rewrite_entries(dir.path()), 1u);
  }
}

// What a writer that makes a missing file does when another process gives the name a file
// before it is done: a rewrite puts its text in place of the other's; a change read from
// nothing (openForChange, or any rewrite while a change that found the file missing is under
// way, even one that opens after the other's file came) leaves the other's file as it is and
// fails with FileExistsError, so that it is made again.
TEST(FileRewrite, NameTakenWhileMaking) {
  struct Case {
    const char* name;
    bool change;  // openForChange instead of a plain rewrite
    bool scoped;  // within an OnlyIfMissing of the path
    bool early;   // the other's file comes before the open, not before close()
    bool theirs;  // whether the other's file stays
  };
  const std::vector<Case> cases = {
      {"rewrite", false, false, false, false},
      {"change", true, false, false, true},
      {"rewrite within a change of a missing file", false, true, false, true},
      {"rewrite within a change of a missing file, made before the open", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const auto path = dir / "f.conf";
    std::optional<OnlyIfMissing> scope;
    if (c.scoped) scope.emplace(path.string());
    TextFile file(path.string());
    if (c.early) {
      support::write_file(path, "theirs\n");
      EXPECT_THROW(file.open("w"), vemocommon::FileExistsError);
    } else {
      if (c.change) {
        EXPECT_EQ(file.openForChange(std::string("utf-8")), "");
      } else {
        file.open("w");
      }
      file.writelines({"ours"});
      support::write_file(path, "theirs\n");
      if (c.theirs) {
        EXPECT_THROW(file.close(), vemocommon::FileExistsError);
      } else {
        file.close();
      }
    }
    EXPECT_EQ(support::read_file(path), c.theirs ? "theirs\n" : "ours\n");
    if (scope) {
      EXPECT_TRUE(scope->lost());
    }
    EXPECT_EQ(rewrite_entries(dir.path()), 1u);
  }
}

// A new file, in an unnamed file or, as where the filesystem has none, under a temporary name:
// it appears only whole, with the mode asked for less the umask of the moment, never in place
// of a file that took the name meanwhile, and with nothing left beside it.
TEST(FileRewrite, NewFileOnEitherWay) {
  using vemocommon::utils::NewFile;
  using vemocommon::utils::NewFileOptions;
  const std::string long_name = std::string(250, 'n') + ".ini";
  for (const bool unnamed : {true, false}) {
    for (const mode_t mask : {mode_t(022), mode_t(077)}) {
      for (const std::string& name : {std::string("f.conf"), long_name}) {
        SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + ", umask " +
                     std::to_string(mask) + ", " + std::to_string(name.size()) + " bytes");
        support::TempDir dir;
        const auto path = dir / name;
        const mode_t old_mask = ::umask(mask);
        NewFile made(path.string(), NewFileOptions{.mode = 0664, .unnamed = unnamed});
        ::umask(old_mask);
        made.write("whole\n");
        EXPECT_FALSE(fs::exists(path));
        ASSERT_TRUE(made.commit());
        EXPECT_EQ(support::read_file(path), "whole\n");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0664 & ~mask);
        EXPECT_EQ(rewrite_entries(dir.path()), 1u);

        const auto taken = dir / ("t" + name.substr(1));
        NewFile late(taken.string(), NewFileOptions{.unnamed = unnamed});
        late.write("late\n");
        support::write_file(taken, "first\n");
        EXPECT_FALSE(late.commit());
        late.abandon();
        EXPECT_EQ(support::read_file(taken), "first\n");
        EXPECT_EQ(rewrite_entries(dir.path()), 2u);
      }
    }
  }
}

// Without unnamed files, one maker of a name at a time writes its temporary: another waits for
// it within its time-out and no longer, one killed in its write leaves the name empty, and the
// next maker takes its temporary over, leaving nothing beside the file.
TEST(FileRewrite, NewFileUnderATemporaryNameWhileAnotherMakerIsAtWork) {
  using vemocommon::utils::NewFile;
  using vemocommon::utils::NewFileOptions;
  support::TempDir dir;
  const auto path = dir / "f.conf";
  std::unique_ptr<NewFile> first;
  support::StoppedChild maker(support::stop_at_first_write(
      [&] { first->write("first\n"); },
      [&] { first = std::make_unique<NewFile>(path.string(), NewFileOptions{.unnamed = false}); }));
  ASSERT_GT(maker.pid(), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(NewFile(path.string(), NewFileOptions{.wait_millis = 300, .unnamed = false}),
               vemocommon::TimeoutError);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  maker.kill();
  EXPECT_FALSE(fs::exists(path));

  NewFile next(path.string(), NewFileOptions{.wait_millis = 300, .unnamed = false});
  next.write("next\n");
  ASSERT_TRUE(next.commit());
  EXPECT_EQ(support::read_file(path), "next\n");
  EXPECT_EQ(rewrite_entries(dir.path()), 1u);
}

// A process that holds `flock -x` on the folder and stands still keeps no maker of a new file
// in it waiting: no lock is taken on a folder.
TEST(FileRewrite, NoMakerWaitsForItsFolder) {
  const std::vector<RewriteWriter> makers = {
      {"lines", "",
       [](const std::string& p) {
         TextFile f(p);
         f.open("w");
         f.writelines({"made"});
         f.close();
       },
       "made\n"},
      {"change", "",
       [](const std::string& p) {
         TextFile f(p);
         f.openForChange(std::string("utf-8"));
         f.writelines({"changed"});
         f.close();
       },
       "changed\n"},
      {"create", "", [](const std::string& p) { LockableFile(p).create(); }, ""},
  };
  for (const auto& m : makers) {
    SCOPED_TRACE(m.name);
    support::TempDir dir;
    support::StoppedChild holder(support::stop_after([&] {
      const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("no lock");
    }));
    ASSERT_GT(holder.pid(), 0);
    const auto path = dir / "f.conf";
    // 0: made; 1: an error; 100 + SIGALRM: still waiting.
    const int ended = support::bounded_child(
        [&] {
          try {
            m.rewrite(path.string());
          } catch (const std::exception&) {
            return 1;
          }
          return 0;
        },
        20);
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(support::read_file(path), m.after);
  }
}

// The names in `dir` that begin with a point (temporaries), sorted.
std::vector<std::string> rewrite_hidden(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string()[0] == '.') out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The permission bits of what `path` names (not following a link).
mode_t rewrite_mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// The BLAKE3 digest of `text` in hex, as b3sum gives it.
std::string rewrite_b3sum(const std::string& text, const fs::path& dir) {
  const auto r = support::run({"b3sum", "--no-names"}, dir, text);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

// Where "." + name + suffix would not fit into a folder entry, a temporary of the file is named
// by the whole BLAKE3 digest of its name (as b3sum computes it, 256 bits): a new file's on the
// way of filesystems without unnamed files, a rewrite's under the file's lock, and a
// replacement's without one (with six random characters after it).
TEST(FileRewrite, LongNameTemporaryCarriesTheWholeDigestOfTheName) {
  using vemocommon::utils::FileReplacement;
  using vemocommon::utils::NewFile;
  using vemocommon::utils::NewFileOptions;
  support::TempDir dir;
  const std::string name = std::string(249, 'd') + ".conf";
  const std::string digest = rewrite_b3sum(name, dir.path());
  ASSERT_EQ(digest.size(), 64u);
  const auto path = dir / name;
  {
    NewFile made(path.string(), NewFileOptions{.unnamed = false});
    EXPECT_EQ(rewrite_hidden(dir.path()), std::vector<std::string>{"." + digest + ".new"});
  }
  support::write_file(path, "old\n");
  {
    LockableFile locked(path.string());
    locked.open("w").write("new\n");
    EXPECT_EQ(rewrite_hidden(dir.path()), std::vector<std::string>{"." + digest + ".tmp"});
    locked.abandon();
  }
  {
    FileReplacement unlocked(path.string());
    const auto hidden = rewrite_hidden(dir.path());
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].size(), 1 + 64 + 7u) << hidden[0];
    EXPECT_EQ(hidden[0].substr(0, 66), "." + digest + ".") << hidden[0];
  }
  EXPECT_EQ(rewrite_hidden(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(support::read_file(path), "old\n");
}

// Two names of 252 bytes whose 64-bit FNV-1a digests are equal (found by a rho search over their
// last 16 characters): writers of the two files side by side, each on its own file, neither
// wait for each other nor take over or rename away each other's temporary.
TEST(FileRewrite, LongNamesWithEqualShortDigestsShareNoTemporary) {
  using vemocommon::utils::NewFile;
  using vemocommon::utils::NewFileOptions;
  const std::string prefix = "collide-" + std::string(227, 'x') + "-";
  const std::string a = prefix + "4f771ae9933e601f";
  const std::string b = prefix + "0535cdadd105c272";
  const auto fnv1a = [](const std::string& text) {
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
  };
  ASSERT_EQ(fnv1a(a), fnv1a(b));
  ASSERT_NE(a, b);

  // New files, where the filesystem has no unnamed files: one maker of each name at work.
  {
    support::TempDir dir;
    NewFile first((dir / a).string(), NewFileOptions{.unnamed = false});
    std::unique_ptr<NewFile> second;
    ASSERT_NO_THROW(second = std::make_unique<NewFile>(
                        (dir / b).string(), NewFileOptions{.wait_millis = 0, .unnamed = false}));
    first.write("a\n");
    second->write("b\n");
    EXPECT_TRUE(first.commit());
    EXPECT_TRUE(second->commit());
    EXPECT_EQ(support::read_file(dir / a), "a\n");
    EXPECT_EQ(support::read_file(dir / b), "b\n");
    EXPECT_EQ(rewrite_hidden(dir.path()), std::vector<std::string>{});
  }
  // Rewrites, each under its own file's lock.
  {
    support::TempDir dir;
    support::write_file(dir / a, "old a\n");
    support::write_file(dir / b, "old b\n");
    LockableFile first((dir / a).string());
    LockableFile second((dir / b).string());
    first.open("w").write("new a\n");
    second.open("w").write("new b\n");
    EXPECT_NO_THROW(first.close());
    EXPECT_NO_THROW(second.close());
    EXPECT_EQ(support::read_file(dir / a), "new a\n");
    EXPECT_EQ(support::read_file(dir / b), "new b\n");
    EXPECT_EQ(rewrite_hidden(dir.path()), std::vector<std::string>{});
  }
}

// A temporary is its writer's alone (0600) until it takes the file's name, whatever mode the
// file is to have: another account can neither open it nor hold a lock on it. The file then has
// its mode: the one asked for less the umask for a new file, the old file's for a rewrite.
TEST(FileRewrite, TemporaryIsItsWritersAloneUntilInPlace) {
  using vemocommon::utils::FileReplacement;
  using vemocommon::utils::NewFile;
  using vemocommon::utils::NewFileOptions;
  struct Case {
    const char* name;
    bool exists;  // a rewrite of a file of mode 0664, not a new file
    // Starts the writer on `path` and hands back what ends it: true commits, false abandons.
    std::function<std::function<void(bool)>(const std::string& path)> start;
  };
  const std::vector<Case> cases = {
      {"new file under a temporary name", false,
       [](const std::string& path) -> std::function<void(bool)> {
         auto made =
             std::make_shared<NewFile>(path, NewFileOptions{.mode = 0664, .unnamed = false});
         made->write("text\n");
         return [made](bool keep) { keep ? (void)made->commit() : made->abandon(); };
       }},
      {"rewrite under the file's lock", true,
       [](const std::string& path) -> std::function<void(bool)> {
         auto file = std::make_shared<LockableFile>(path);
         file->open("w").write("text\n");
         return [file](bool keep) { keep ? file->close() : file->abandon(); };
       }},
      {"replacement without a lock", true,
       [](const std::string& path) -> std::function<void(bool)> {
         auto replacement = std::make_shared<FileReplacement>(path);
         replacement->write("text\n");
         return [replacement](bool keep) { keep ? replacement->commit() : replacement->abandon(); };
       }},
  };
  for (const auto& c : cases) {
    for (const bool keep : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (keep ? ", kept" : ", dropped"));
      support::TempDir dir;
      const auto path = dir / "f.conf";
      if (c.exists) {
        support::write_file(path, "old\n");
        ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
      }
      const mode_t old_mask = ::umask(022);
      const auto end = c.start(path.string());
      ::umask(old_mask);
      const auto hidden = rewrite_hidden(dir.path());
      ASSERT_EQ(hidden.size(), 1u);
      EXPECT_EQ(rewrite_mode(dir / hidden[0]), 0600u) << hidden[0];
      end(keep);
      EXPECT_EQ(rewrite_hidden(dir.path()), std::vector<std::string>{});
      if (keep || c.exists) {
        EXPECT_EQ(support::read_file(path), keep ? "text\n" : "old\n");
        EXPECT_EQ(rewrite_mode(path), c.exists ? 0664u : 0644u);
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
      }
    }
  }
}

// A file that a maker killed between giving it its name and dropping its temporary's name left
// with that second name: the next rewrite takes the second name away and replaces the file, so
// that one killed at its first write leaves the file as it was, never emptied, and the one after
// leaves it with its text under its one name.
TEST(FileRewrite, SecondNameLeftByAKilledMakerGoesAndNothingIsWrittenInPlace) {
  const std::string long_name = std::string(250, 's') + ".ini";
  for (const std::string& name : {std::string("f.conf"), long_name}) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    support::TempDir dir;
    const auto path = dir / name;
    const std::string left =
        name.size() < 250 ? "." + name + ".new" : "." + rewrite_b3sum(name, dir.path()) + ".new";
    support::write_file(path, "made\n");
    fs::create_hard_link(path, dir / left);
    const auto rewrite = [&](const std::string& text) {
      TextFile f(path.string());
      f.open("w");
      f.writelines({text});
      f.close();
    };
    EXPECT_EQ(support::signal_at_first_write([&] { rewrite("killed"); }), SIGXFSZ);
    EXPECT_EQ(support::read_file(path), "made\n");
    rewrite("again");
    EXPECT_EQ(support::read_file(path), "again\n");
    EXPECT_EQ(fs::hard_link_count(path), 1u);
    EXPECT_EQ(rewrite_hidden(dir.path()), std::vector<std::string>{});
  }
}

// A temporary that others may open (a maker killed in the instant between giving it the file's
// mode and giving it the name left it so) and whose lock another process keeps: a maker of the
// name waits for it no longer than its time-out, then drops it and makes the file.
TEST(FileRewrite, TemporaryThatOthersMayOpenDoesNotKeepMakersOut) {
  using vemocommon::utils::NewFile;
  using vemocommon::utils::NewFileOptions;
  support::TempDir dir;
  const auto path = dir / "f.conf";
  const auto left = dir / ".f.conf.new";
  support::write_file(left, "half");
  ASSERT_EQ(::chmod(left.c_str(), 0644), 0);
  support::StoppedChild holder(support::stop_after([&] {
    const int fd = ::open(left.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0) throw std::runtime_error("no lock");
  }));
  ASSERT_GT(holder.pid(), 0);
  std::unique_ptr<NewFile> made;
  ASSERT_NO_THROW(made = std::make_unique<NewFile>(
                      path.string(), NewFileOptions{.wait_millis = 100, .unnamed = false}));
  made->write("whole\n");
  ASSERT_TRUE(made->commit());
  EXPECT_EQ(support::read_file(path), "whole\n");
  EXPECT_EQ(rewrite_hidden(dir.path()), std::vector<std::string>{});
}

// Sets the steps of new files for the life of the guard (every maker then links its temporary
// to the name and unlinks it, as where the filesystem can do nothing better, or renames it
// without replacing where `naming` says so).
struct RewriteSteps {
  explicit RewriteSteps(
      std::function<void(std::string_view)> step,
      vemocommon::utils::NewFileNaming naming = vemocommon::utils::NewFileNaming::link) {
    vemocommon::utils::set_new_file_steps_for_tests(std::move(step), naming);
  }
  ~RewriteSteps() { vemocommon::utils::set_new_file_steps_for_tests({}); }
};

// Runs `write` in a child process (umask 022) whose makers name their files as `naming` says and
// that is killed (SIGKILL) right after the step `step`; whether it was.
bool rewrite_killed_after(std::string_view step, vemocommon::utils::NewFileNaming naming,
                          const std::function<void()>& write) {
  const pid_t maker = ::fork();
  if (maker == 0) {
    RewriteSteps kill(
        [step](std::string_view done) {
          if (done == step) ::raise(SIGKILL);
        },
        naming);
    ::umask(022);
    try {
      write();
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  return maker > 0 && ::waitpid(maker, &status, 0) == maker && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGKILL;
}

// Where the filesystem can neither make unnamed files nor rename without replacing, a maker
// killed (SIGKILL) after any step of its make leaves no file or the whole file, and a temporary
// it leaves is its own (0600) until the instant it takes the file's mode. The writers after it,
// one of them killed at its first write, never find the file empty, and the last one leaves it
// with one name and nothing beside it.
TEST(FileRewrite, MakerKilledAtEveryStepOfTheLinkingWay) {
  struct Step {
    const char* name;
    bool placed;  // whether the file has its name once the maker is killed after this step
  };
  const Step steps[] = {{"created", false}, {"opened", false},  {"synced", false}, {"moded", false},
                        {"linked", true},   {"unlinked", true}, {"placed", true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    support::TempDir dir;
    const auto path = dir / "f.conf";
    const auto write = [&](const std::string& text) {
      TextFile f(path.string());
      f.open("w");
      f.writelines({text});
      f.close();
    };
    ASSERT_TRUE(rewrite_killed_after(step.name, vemocommon::utils::NewFileNaming::link,
                                     [&] { write("made"); }));
    if (step.placed) {
      EXPECT_EQ(support::read_file(path), "made\n");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    }
    // Killed before the instant it gave its temporary the file's mode, the maker left it its own.
    if (std::string_view(step.name) == "created" || std::string_view(step.name) == "opened" ||
        std::string_view(step.name) == "synced") {
      const auto hidden = rewrite_hidden(dir.path());
      ASSERT_EQ(hidden.size(), 1u);
      EXPECT_EQ(rewrite_mode(dir / hidden[0]), 0600u) << hidden[0];
    }

    // The writers after it, on the same way.
    RewriteSteps linking([](std::string_view) {});
    EXPECT_EQ(support::signal_at_first_write([&] { write("killed"); }), SIGXFSZ);
    if (step.placed) {
      EXPECT_EQ(support::read_file(path), "made\n");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    }
    write("first");
    write("second");
    EXPECT_EQ(support::read_file(path), "second\n");
    EXPECT_EQ(fs::hard_link_count(path), 1u);
    EXPECT_EQ(rewrite_hidden(dir.path()), std::vector<std::string>{});
  }
}

// A maker of a new file in a child process, on the way of filesystems without unnamed files
// (naming its file as `naming` says), that stops with all it holds right after the step `hold`
// (the first time it gets there) and goes on once continued, as a maker that the scheduler or a
// slow disk holds up there. Or, given `write`, any writer of the file that reports these steps.
class RewriteHeldMaker {
 public:
  // How its make ended: its exit code.
  enum Ending { made = 0, taken = 1, timed_out = 2, failed = 3 };

  RewriteHeldMaker(const fs::path& path, const std::string& text,
                   vemocommon::utils::NewFileNaming naming, std::string_view hold)
      : RewriteHeldMaker(naming, hold, [&] {
          vemocommon::utils::NewFile file(path.string(), vemocommon::utils::NewFileOptions{
                                                             .wait_millis = 50, .unnamed = false});
          file.write(text);
          return file.commit() ? made : taken;
        }) {}

  RewriteHeldMaker(vemocommon::utils::NewFileNaming naming, std::string_view hold,
                   const std::function<Ending()>& write) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(60);
      ::umask(022);  // the file's mode lets others read it from the step "moded" on
      vemocommon::utils::set_new_file_steps_for_tests(
          [hold, stopped = false](std::string_view done) mutable {
            if (done != hold || stopped) return;
            stopped = true;
            ::raise(SIGSTOP);
          },
          naming);
      int code = failed;
      try {
        code = write();
      } catch (const vemocommon::TimeoutError&) {
        code = timed_out;
      } catch (...) {
      }
      ::_exit(code);
    }
    if (pid_ > 0 && ::waitpid(pid_, &status_, WUNTRACED) != pid_) pid_ = -1;
  }
  ~RewriteHeldMaker() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  RewriteHeldMaker(const RewriteHeldMaker&) = delete;
  RewriteHeldMaker& operator=(const RewriteHeldMaker&) = delete;

  bool started() const { return pid_ > 0; }
  bool held() const { return pid_ > 0 && WIFSTOPPED(status_); }
  // Lets a held maker go on and waits for its end: its Ending, or -1 when a signal ended it.
  int finish() {
    if (pid_ <= 0) return -1;
    if (WIFSTOPPED(status_)) {
      ::kill(pid_, SIGCONT);
      if (::waitpid(pid_, &status_, 0) != pid_) return -1;
    }
    pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// Two makers of one name where the filesystem has no unnamed files, on either way of naming the
// file, on the shared temporary's name or (a folder there sends them away) each on a name of its
// own: the first is held after each of its steps while the second runs up to each of its own (or
// to its end), then both go on. However long the first is held (past the second's wait, with a
// temporary that others may read once it has the file's mode), neither takes the other's
// temporary: from the moment the first has locked its temporary, the name stays while the second
// is at work (its look for what killed makers left included); exactly one answers that it made
// the file, the file holds that maker's text (never the other's, never nothing) under one name,
// and no temporary is left beside it (the folder aside).
TEST(FileRewrite, TwoLiveMakersHeldAtEveryStepNeverNameTheOthersFile) {
  using vemocommon::utils::NewFileNaming;
  struct Way {
    NewFileNaming naming;
    std::vector<std::string> steps;
  };
  const std::vector<Way> ways = {
      {NewFileNaming::rename, {"created", "opened", "synced", "moded", "renamed", "placed"}},
      {NewFileNaming::link,
       {"created", "opened", "synced", "moded", "linked", "unlinked", "placed"}},
  };
  // The steps after which the first holds the lock on a temporary that still has its name.
  const std::vector<std::string> holding = {"opened", "synced", "moded", "linked"};
  const char* const endings[] = {"made", "taken", "timed out", "failed"};
  const auto ending = [&](int e) -> std::string {
    return e >= 0 && e <= 3 ? endings[e] : "killed";
  };
  for (const bool own_names : {false, true}) {
    for (const auto& way : ways) {
      std::vector<std::string> second_holds = way.steps;
      second_holds.push_back("");  // never held: runs to its end
      for (const auto& first_hold : way.steps) {
        for (const auto& second_hold : second_holds) {
          SCOPED_TRACE(std::string(own_names ? "own names, " : "shared name, ") +
                       (way.naming == NewFileNaming::rename ? "rename" : "link") +
                       ", first held after " + first_hold + ", second after " +
                       (second_hold.empty() ? "nothing" : second_hold));
          support::TempDir dir;
          const auto path = dir / "f.conf";
          std::vector<std::string> planted;
          if (own_names) {
            fs::create_directory(dir / ".f.conf.new");
            planted.push_back(".f.conf.new");
          }
          RewriteHeldMaker first(path, "first\n", way.naming, first_hold);
          ASSERT_TRUE(first.held());
          std::vector<std::string> firsts = rewrite_hidden(dir.path());
          if (own_names) std::erase(firsts, ".f.conf.new");
          const bool locked =
              std::find(holding.begin(), holding.end(), first_hold) != holding.end();
          RewriteHeldMaker second(path, "second\n", way.naming, second_hold);
          ASSERT_TRUE(second.started());
          if (locked) {
            ASSERT_EQ(firsts.size(), 1u);
            EXPECT_TRUE(fs::exists(fs::symlink_status(dir / firsts[0]))) << firsts[0];
          }
          const int first_end = first.finish();
          const int second_end = second.finish();
          SCOPED_TRACE("first " + ending(first_end) + ", second " + ending(second_end));
          for (const int end : {first_end, second_end})
            EXPECT_TRUE(end == RewriteHeldMaker::made || end == RewriteHeldMaker::taken ||
                        end == RewriteHeldMaker::timed_out);
          ASSERT_EQ((first_end == RewriteHeldMaker::made) + (second_end == RewriteHeldMaker::made),
                    1);
          EXPECT_EQ(support::read_file(path),
                    first_end == RewriteHeldMaker::made ? "first\n" : "second\n");
          EXPECT_EQ(fs::hard_link_count(path), 1u);
          EXPECT_EQ(rewrite_hidden(dir.path()), planted);
        }
      }
    }
  }
}

// A maker killed (SIGKILL) after any of its steps on a name of its own (a folder at the shared
// temporary's name sends every maker to one), on either way of naming the file: what it left
// (its temporary, or the file's second name) is taken away by whoever comes next, making the
// file on either way (which makes it unless the killed one had placed it), rewriting or
// replacing it; nothing else is left but that folder. Where this process has
// looked through the folder before, a second name on the placed file goes all the same.
TEST(FileRewrite, WhatAMakerKilledOnANameOfItsOwnLeftGoesWithTheNextWriter) {
  using vemocommon::utils::NewFile;
  using vemocommon::utils::NewFileNaming;
  using vemocommon::utils::NewFileOptions;
  struct Step {
    const char* name;
    bool left;    // whether the maker leaves a name of its own once killed after this step
    bool placed;  // whether the file has its name then
  };
  struct Way {
    NewFileNaming naming;
    std::vector<Step> steps;
  };
  const std::vector<Way> ways = {
      {NewFileNaming::rename,
       {{"created", true, false},
        {"opened", true, false},
        {"synced", true, false},
        {"moded", true, false},
        {"renamed", false, true},
        {"placed", false, true}}},
      {NewFileNaming::link,
       {{"created", true, false},
        {"opened", true, false},
        {"synced", true, false},
        {"moded", true, false},
        {"linked", true, true},
        {"unlinked", false, true},
        {"placed", false, true}}},
  };
  struct Next {
    const char* name;
    std::function<void(const fs::path&)> write;
    // The text after it, given whether the killed maker had placed "made\n".
    std::function<std::string(bool placed)> text;
  };
  const auto make = [](bool unnamed) {
    return [unnamed](const fs::path& path) {
      NewFile next(path.string(), NewFileOptions{.unnamed = unnamed});
      next.write("next\n");
      const bool placed = fs::exists(fs::symlink_status(path));
      EXPECT_EQ(next.commit(), !placed);
    };
  };
  const auto made_unless_placed = [](bool placed) {
    return std::string(placed ? "made\n" : "next\n");
  };
  const std::vector<Next> nexts = {
      {"made on a name of its own", make(false), made_unless_placed},
      {"made unnamed", make(true), made_unless_placed},
      {"rewritten",
       [](const fs::path& path) {
         TextFile f(path.string());
         f.open("w");
         f.writelines({"next"});
         f.close();
       },
       [](bool) { return std::string("next\n"); }},
      {"replaced",
       [](const fs::path& path) { vemocommon::utils::replace_file(path, std::string("next\n")); },
       [](bool) { return std::string("next\n"); }},
  };
  const std::vector<std::string> planted = {".f.conf.new"};
  for (const bool looked_before : {false, true}) {
    for (const auto& way : ways) {
      for (const auto& step : way.steps) {
        // Once the folder was looked through, only what is left on the file is sure to go.
        if (looked_before && !step.placed) continue;
        for (const auto& next : nexts) {
          SCOPED_TRACE(std::string(looked_before ? "folder looked through before, " : "") +
                       (way.naming == NewFileNaming::rename ? "rename" : "link") +
                       ", killed after " + step.name + ", then " + next.name);
          support::TempDir dir;
          const auto path = dir / "f.conf";
          fs::create_directory(dir / planted[0]);
          if (looked_before) {
            NewFile other((dir / "other").string(), NewFileOptions{.unnamed = false});
            ASSERT_TRUE(other.commit());
          }
          ASSERT_TRUE(rewrite_killed_after(step.name, way.naming, [&] {
            NewFile made(path.string(), NewFileOptions{.unnamed = false});
            made.write("made\n");
            made.commit();
          }));
          ASSERT_EQ(rewrite_hidden(dir.path()).size(), step.left ? 2u : 1u);

          next.write(path);
          EXPECT_EQ(support::read_file(path), next.text(step.placed));
          EXPECT_EQ(fs::hard_link_count(path), 1u);
          EXPECT_EQ(rewrite_hidden(dir.path()), planted);
        }
      }
    }
  }
}

// Without unnamed files, a maker looks through its folder for what killed makers left once per
// process and folder (a thousand files there cost it no more entries than ten), and again only
// where it comes upon a temporary a killed maker left: then what other killed makers left goes
// too. Nor does a new file made unnamed, or a file rewritten, look again.
TEST(FileRewrite, MakersLookThroughTheirFolderOnceAndWhereAKilledMakerLeftATemporary) {
  using vemocommon::utils::new_file_entries_read;
  using vemocommon::utils::NewFile;
  using vemocommon::utils::NewFileOptions;
  const auto make = [](const fs::path& path, bool unnamed = false) {
    NewFile made(path.string(), NewFileOptions{.unnamed = unnamed});
    made.write("made\n");
    ASSERT_TRUE(made.commit());
  };
  for (const int files : {10, 1000}) {
    SCOPED_TRACE(std::to_string(files) + " files");
    support::TempDir dir;
    for (int i = 0; i < files; ++i) support::write_file(dir / ("old" + std::to_string(i)), "");
    uint64_t read = new_file_entries_read();
    make(dir / "first");
    EXPECT_GE(new_file_entries_read() - read, static_cast<uint64_t>(files));

    read = new_file_entries_read();
    for (int i = 0; i < 20; ++i) {
      make(dir / ("n" + std::to_string(i)));
      make(dir / ("u" + std::to_string(i)), true);
      TextFile rewrite((dir / ("old" + std::to_string(i))).string());
      rewrite.open("w");
      rewrite.writelines({"again"});
      rewrite.close();
    }
    EXPECT_EQ(new_file_entries_read() - read, 0u);

    // What makers killed since left: one on a name of its own, one at the shared name of "h".
    const auto own = dir / ".g.new.Ab3dE9";
    const auto shared = dir / ".h.new";
    for (const auto& left : {own, shared}) {
      support::write_file(left, "half");
      ASSERT_EQ(::chmod(left.c_str(), 0600), 0);
    }
    make(dir / "g");
    EXPECT_EQ(new_file_entries_read() - read, 0u);
    make(dir / "h");
    EXPECT_GE(new_file_entries_read() - read, static_cast<uint64_t>(files));
    EXPECT_EQ(rewrite_hidden(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(support::read_file(dir / "h"), "made\n");
  }
}

// A replacement without the file's lock that is held between making its temporary and locking
// it, while another such writer of the file takes that temporary for one a killed writer left
// and removes it: the first still replaces the file once it goes on, and nothing is left.
TEST(FileRewrite, ReplacementHeldBeforeLockingItsTemporaryStillReplacesTheFile) {
  support::TempDir dir;
  const auto path = dir / "f.conf";
  support::write_file(path, "old\n");
  RewriteHeldMaker first(vemocommon::utils::NewFileNaming::rename, "created", [&] {
    vemocommon::utils::replace_file(path.string(), std::string("first\n"));
    return RewriteHeldMaker::made;
  });
  ASSERT_TRUE(first.held());
  const auto made = rewrite_hidden(dir.path());
  ASSERT_EQ(made.size(), 1u);
  vemocommon::utils::replace_file(path.string(), std::string("second\n"));
  EXPECT_EQ(support::read_file(path), "second\n");
  // The interleaving this is about: the second writer swept the first's temporary away.
  ASSERT_EQ(rewrite_hidden(dir.path()), std::vector<std::string>{}) << made[0];
  EXPECT_EQ(first.finish(), RewriteHeldMaker::made);
  EXPECT_EQ(support::read_file(path), "first\n");
  EXPECT_EQ(rewrite_hidden(dir.path()), std::vector<std::string>{});
}

// A file of another account at a new file's temporary name, its owner's alone (0600) and held
// under its lock, in a folder that account may write: makers of the name do not wait for it,
// make the file all the same on either way of naming it, and leave that file as it was.
TEST(FileRewrite, TemporaryNameAnotherAccountHoldsDoesNotKeepMakersOut) {
  using vemocommon::utils::NewFile;
  using vemocommon::utils::NewFileNaming;
  using vemocommon::utils::NewFileOptions;
  if (::geteuid() != 0) GTEST_SKIP() << "only root can plant a file of another account";
  constexpr uid_t kOther = 65534;
  for (const NewFileNaming naming : {NewFileNaming::rename, NewFileNaming::link}) {
    SCOPED_TRACE(naming == NewFileNaming::rename ? "rename" : "link");
    support::TempDir dir("vemo", support::Reach::everyone);
    const auto folder = dir / "shared";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const auto path = folder / "f.conf";
    const auto planted = folder / ".f.conf.new";
    support::StoppedChild planter(support::stop_after([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0)
        throw std::runtime_error("no other account");
      const int fd = ::open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, "planted", 7) != 7 || ::flock(fd, LOCK_EX) != 0)
        throw std::runtime_error("not planted");
    }));
    ASSERT_GT(planter.pid(), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kOther);
    ASSERT_EQ(st.st_mode & 07777, 0600u);

    RewriteSteps steps([](std::string_view) {}, naming);
    for (const std::string text : {"one\n", "two\n"}) {
      std::unique_ptr<NewFile> made;
      ASSERT_NO_THROW(made = std::make_unique<NewFile>(
                          path.string(), NewFileOptions{.wait_millis = 200, .unnamed = false}));
      made->write(text);
      ASSERT_TRUE(made->commit());
      EXPECT_EQ(support::read_file(path), text);
      EXPECT_EQ(fs::hard_link_count(path), 1u);
      fs::remove(path);
    }
    EXPECT_EQ(rewrite_hidden(folder), std::vector<std::string>{".f.conf.new"});
    EXPECT_EQ(support::read_file(planted), "planted");
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
  }
}

}  // namespace
