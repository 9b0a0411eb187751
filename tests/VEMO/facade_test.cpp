#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "VEMO/System/system.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

namespace fs = std::filesystem;
namespace Sys = VEMO::System;
using VEMO::System::Posix::HookArg;
using VEMO::System::Posix::HookArgs;
using VEMO::System::Posix::HookOperation;
using vemocommon::Value;

void write(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(size, 'x');
}

std::string text_of(const HookArg& a) {
  if (const auto* v = std::get_if<Value>(&a))
    return v->is_text() ? std::string(v->as_text()) : v->display();
  return std::get_if<VEMO::System::Posix::Harddisk*>(&a) ? "<harddisk>" : "<subject>";
}

// Records every hook call; optionally appends a suffix to the path in pre_getSize, or adds to
// every getSize result.
struct Recorder : Sys::SystemHook {
  std::vector<std::string> calls;
  std::string suffix;
  std::string suffix_op = "getSize";
  int64_t add = 0;
  std::vector<HookArg> pre(const HookOperation& op, const HookArgs& args) override {
    std::string line = "pre_" + op.name;
    for (const auto& [k, v] : args.items) line += " " + text_of(v);
    calls.push_back(line);
    auto out = SystemSpecificHook::pre(op, args);
    if (!suffix.empty() && op.name == suffix_op) out[0] = Value(text_of(out[0]) + suffix);
    return out;
  }
  HookArg post(const HookOperation& op, const HookArgs& args, const HookArg& result) override {
    std::string line = "post_" + op.name;
    for (const auto& [k, v] : args.items) line += " " + text_of(v);
    calls.push_back(line);
    if (add && op.name == "getSize") return Value(std::get<Value>(result).as_int() + add);
    return result;
  }
  void error(const HookOperation& op, const HookArgs& args, const std::exception& e) override {
    std::string line = "error_" + op.name;
    for (const auto& [k, v] : args.items) line += " " + text_of(v);
    calls.push_back(line + " " + e.what());
  }
};

class Facade : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& h : registered_) Sys::removeSystemHook(h);
  }
  std::shared_ptr<Recorder> hook() {
    auto h = std::make_shared<Recorder>();
    Sys::addSystemHook(h);
    registered_.push_back(h);
    return h;
  }
  support::TempDir dir_{"facade"};
  fs::path T() const { return dir_.path() / "T"; }
  // T: a (3 bytes), sub/b (5), sub/c (7), empty/, link_a -> a, loop -> . (inside sub)
  void make_tree() {
    write(T() / "a", 3);
    write(T() / "sub/b", 5);
    write(T() / "sub/c", 7);
    fs::create_directories(T() / "empty");
    fs::create_symlink("a", T() / "link_a");
    fs::create_symlink("..", T() / "sub/loop");
  }
  std::vector<std::shared_ptr<Recorder>> registered_;
};

TEST_F(Facade, HookListKeepsEachObjectOnceInOrder) {
  auto a = hook();
  auto b = hook();
  Sys::addSystemHook(a);
  ASSERT_EQ(Sys::hooks().size(), 2u);
  EXPECT_EQ(Sys::hooks()[0], a);
  Sys::removeSystemHook(std::make_shared<Recorder>());
  EXPECT_EQ(Sys::hooks().size(), 2u);
  Sys::removeSystemHook(a);
  EXPECT_EQ(Sys::hooks(), std::vector<std::shared_ptr<Sys::SystemSpecificHook>>{b});
}

TEST_F(Facade, SizesCountsAndLinks) {
  make_tree();
  EXPECT_EQ(Sys::getSize(T().string()), 15);
  EXPECT_EQ(Sys::countFiles(T().string()), 3);
  EXPECT_EQ(Sys::getDirectorySize(T().string()), 15);
  EXPECT_EQ(Sys::getSize((T() / "link_a").string()), 0);
  EXPECT_EQ(Sys::countFiles((T() / "link_a").string()), 0);
  EXPECT_EQ(Sys::getCountAndSize((T() / "link_a").string()), (std::pair<int64_t, int64_t>{1, 3}));
  // Links followed (link_a counts again), the loop back to T not entered again.
  EXPECT_EQ(Sys::getCountAndSize(T().string()), (std::pair<int64_t, int64_t>{4, 18}));
  // A dangling link and a missing path count nothing and raise nothing.
  fs::create_symlink("nowhere", T() / "dangling");
  EXPECT_EQ(Sys::getCountAndSize((T() / "dangling").string()), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(Sys::getSize((T() / "missing").string()), 0);
  EXPECT_EQ(Sys::getCountAndSize(T().string()), (std::pair<int64_t, int64_t>{4, 18}));
}

TEST_F(Facade, NestedPathsRunTheHooksAndPreHooksChainInOrder) {
  make_tree();
  auto first = hook();
  auto second = hook();
  first->add = 100;
  EXPECT_EQ(Sys::getSize((T() / "a").string()), 103);
  // One pre per path: T, then its four entries and the two files and the link of sub.
  first->calls.clear();
  const int64_t total = Sys::getSize(T().string());
  int pre = 0;
  for (const auto& c : first->calls) pre += c.rfind("pre_getSize", 0) == 0;
  EXPECT_EQ(pre, 8);
  // Every nested result was raised by 100 on its way up, and so was the top one.
  EXPECT_GT(total, 15 + 100);

  first->add = 0;
  first->suffix = "-one";
  second->suffix = "-two";
  second->calls.clear();
  EXPECT_EQ(Sys::getSize((T() / "a").string()), 0);  // "a-one-two" does not exist
  EXPECT_EQ(second->calls.front(), "pre_getSize " + (T() / "a-one").string());
  EXPECT_EQ(second->calls.back(), "post_getSize " + (T() / "a-one-two").string() + " 0");
}

TEST_F(Facade, DirectorySizeOfAFileFailsAfterTheErrorHooks) {
  write(T() / "a", 3);
  auto h = hook();
  EXPECT_THROW(Sys::getDirectorySize((T() / "a").string()), vemocommon::OSError);
  ASSERT_EQ(h->calls.size(), 2u);
  EXPECT_EQ(h->calls[1].rfind("error_getDirectorySize " + (T() / "a").string() + " 0 ", 0), 0u)
      << h->calls[1];
}

// A chain of `depth` directories below T, each holding one file of `depth` - level bytes and a
// link back to T; the paths of every entry below T, in no order.
std::set<std::string> make_deep_tree(const fs::path& top, int depth) {
  std::set<std::string> paths;
  fs::path at = top;
  for (int level = 0; level < depth; ++level) {
    at /= "d";
    write(at / "f", static_cast<std::size_t>(depth - level));
    fs::create_symlink(top, at / "up");
    for (const char* name : {"", "f", "up"}) paths.insert((*name ? at / name : at).string());
  }
  return paths;
}

std::set<std::string> pre_paths(const Recorder& h, const std::string& op) {
  std::set<std::string> out;
  const std::string prefix = "pre_" + op + " ";
  for (const auto& c : h.calls)
    if (c.rfind(prefix, 0) == 0) out.insert(c.substr(prefix.size()));
  return out;
}

TEST_F(Facade, CountAndSizeOfADeepTreeWithLinksBackToTheTop) {
  // Deeper than the directories one count holds open at once: the deepest levels are counted
  // by path, and still every level's file counts once and no link back up is entered.
  const int depth = 150;
  const auto paths = make_deep_tree(T(), depth);
  EXPECT_EQ(Sys::getCountAndSize(T().string()),
            (std::pair<int64_t, int64_t>{depth, depth * (depth + 1) / 2}));
  // Under a hook: one pre per nested path, each named in full, the top one as given.
  auto h = hook();
  EXPECT_EQ(Sys::getCountAndSize(T().string() + "/./d/.."),
            (std::pair<int64_t, int64_t>{depth, depth * (depth + 1) / 2}));
  auto seen = pre_paths(*h, "getCountAndSize");
  EXPECT_EQ(seen.erase(T().string()), 1u);
  EXPECT_EQ(seen, paths);
}

TEST_F(Facade, CountAndSizeFollowsAPathAPreHookChose) {
  make_tree();
  write(T() / "sub-x/big", 1000);
  auto h = hook();
  h->suffix = "-x";
  h->suffix_op = "getCountAndSize";
  // "T/sub" becomes "T/sub-x", whose one file is counted in its place; the top becomes "T-x",
  // which does not exist.
  EXPECT_EQ(Sys::getCountAndSize(T().string()), (std::pair<int64_t, int64_t>{0, 0}));
  Sys::removeSystemHook(h);
  // Only nested "sub" is redirected: a hook that renames it alone.
  struct SubOnly : Recorder {
    std::vector<HookArg> pre(const HookOperation& op, const HookArgs& args) override {
      auto out = SystemSpecificHook::pre(op, args);
      const std::string p = text_of(out[0]);
      if (p.size() > 4 && p.compare(p.size() - 4, 4, "/sub") == 0) out[0] = Value(p + "-x");
      return out;
    }
  };
  auto sub_only = std::make_shared<SubOnly>();
  Sys::addSystemHook(sub_only);
  registered_.push_back(sub_only);
  // a (3), link_a (3), sub-x/big (1000) in place of sub, sub-x/big once more as an entry of T.
  EXPECT_EQ(Sys::getCountAndSize(T().string()), (std::pair<int64_t, int64_t>{4, 2006}));
}

TEST_F(Facade, CountAndSizeOutOfDescriptorsFailsNamingTheDirectoryAndLeaksNone) {
  const auto paths = make_deep_tree(T(), 20);
  auto h = hook();
  const auto open_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto before = open_fds();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Room for a few more descriptors, not for twenty directories: new ones take the lowest free
  // numbers, which must stay below the limit.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest_free + 5);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string what;
  int err = 0;
  try {
    Sys::getCountAndSize(T().string());
  } catch (const vemocommon::OSError& e) {
    what = e.what();
    err = e.error_number();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(err, EMFILE) << what;
  EXPECT_NE(what.find(T().string() + "/d/d"), std::string::npos) << what;
  EXPECT_EQ(open_fds(), before);
  // The error hooks ran for the failing path and every level above it, up to the top.
  int errors = 0;
  for (const auto& c : h->calls) errors += c.rfind("error_getCountAndSize ", 0) == 0;
  EXPECT_GT(errors, 2);
  EXPECT_NE(h->calls.back().find("error_getCountAndSize " + T().string() + " "), std::string::npos)
      << h->calls.back();
  EXPECT_EQ(Sys::getCountAndSize(T().string()), (std::pair<int64_t, int64_t>{20, 210}));
}

TEST_F(Facade, MkdirCreatesEveryLevelWithTheModeDespiteTheUmask) {
  fs::create_directories(dir_.path() / "one");
  const mode_t old = ::umask(077);
  Sys::mkdir((dir_.path() / "one/two/three").string(), 0750);
  Sys::mkdir((dir_.path() / "one").string(), 0700);  // existing: left as it is
  ::umask(old);
  for (const char* level : {"one/two", "one/two/three"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() / level).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << level;
  }
  write(dir_.path() / "file", 1);
  try {
    Sys::mkdir((dir_.path() / "file").string());
    FAIL();
  } catch (const vemocommon::OSError& e) {
    EXPECT_EQ(std::string(e.what()), "A file with the same name as the desired dir, '" +
                                         (dir_.path() / "file").string() + "', already exists.");
  }
}

TEST_F(Facade, CopyRules) {
  write(dir_.path() / "x/f", 4);
  write(dir_.path() / "file", 2);
  fs::create_directories(dir_.path() / "y");
  fs::create_directories(dir_.path() / "emptydir");
  const auto P = [&](const char* p) { return (dir_.path() / p).string(); };
  Sys::copy(P("x/*"), P("new"));  // contents into a missing target
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "new/f"));
  Sys::copy(P("x"), P("y"));  // a directory into an existing one lands inside
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "y/x/f"));
  Sys::copy(P("emptydir"), P("y"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "y/emptydir"));
  Sys::copy(P("file"), P("y"));  // a file onto a directory lands inside
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "y/file"));
  Sys::copy(P("file"), P("deep/er/f2"));  // missing parents are made
  EXPECT_EQ(fs::file_size(dir_.path() / "deep/er/f2"), 2u);
  Sys::copy(P("missing"), P("nowhere"));  // nothing, no error
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
  EXPECT_THROW(Sys::copy(P("missing/*"), P("nowhere")), vemocommon::OSError);
  EXPECT_THROW(Sys::copy(P("x"), P("file")), vemocommon::OSError);  // a directory onto a file
}

// Copies are made by the copying process (root here), so a set-id bit kept from a file that
// someone else owns would make a set-id program of theirs run as root.
TEST_F(Facade, CopyKeepsSetIdBitsOnlyWhereOwnerAndGroupStay) {
  ASSERT_EQ(::geteuid(), 0u) << "the copy must be made by root to show the owner change";
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    mode_t copied;
  };
  const Case cases[] = {
      {0, 0, 06755, 06755},        // owner and group stay: kept as they are
      {4321, 0, 04755, 0755},      // another user's setuid program
      {4321, 0, 02750, 0750},      // the group stays, the owner does not: both bits go
      {0, 4321, 02755, 0755},      // another group's setgid program
      {4321, 4321, 07775, 01775},  // the sticky bit and every rwx bit are kept
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto src = dir_.path() / ("src" + std::to_string(n));
    const auto dst = dir_.path() / ("dst" + std::to_string(n++));
    write(src, 3);
    ASSERT_EQ(::chown(src.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(src.c_str(), c.mode), 0);
    Sys::copy(src.string(), dst.string());
    struct stat st {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    const auto oct = [](mode_t m) {
      std::ostringstream o;
      o << std::oct << m;
      return o.str();
    };
    EXPECT_EQ(oct(st.st_mode & 07777), oct(c.copied))
        << oct(c.mode) << " of " << c.uid << ":" << c.gid;
  }
}

TEST_F(Facade, CopyReportsProgressWithPaddedCounters) {
  for (int i = 1; i <= 12; ++i)
    write(T() / ("f" + std::string(i < 10 ? "0" : "") + std::to_string(i)), 1536);
  struct Messages : VEMO::Util::Message::MessageObserver {
    std::vector<std::string> lines;
    void messageChanged(VEMO::Util::Message::Subject&, const std::string& m) override {
      lines.push_back(m);
    }
  } messages;
  VEMO::Util::Message::ProgressSubject progress("copy");
  progress.attachObserver(messages);
  Sys::copy((T() / "*").string(), (dir_.path() / "D").string(), &progress);
  ASSERT_EQ(messages.lines.size(), 12u);
  int padded = 0;
  for (const auto& m : messages.lines) padded += m.rfind("[ 3/12] f", 0) == 0;
  EXPECT_EQ(padded, 1);
  EXPECT_TRUE(messages.lines[0].ends_with(" (2KiB)")) << messages.lines[0];
  EXPECT_EQ(progress.getEnd(), 12 * 1536);
  EXPECT_EQ(progress.getState(), 12 * 1536);
}

TEST_F(Facade, CopyOfATreeWithALoopEndsAndKeepsTheRest) {
  make_tree();
  auto h = hook();
  Sys::copy(T().string(), (dir_.path() / "D").string());
  int pre = 0, post = 0;
  for (const auto& c : h->calls)
    pre += c.rfind("pre_copy", 0) == 0, post += c.rfind("post_copy", 0) == 0;
  EXPECT_EQ(pre, 1);
  EXPECT_EQ(post, 1);
  EXPECT_EQ(fs::file_size(dir_.path() / "D/sub/c"), 7u);
  EXPECT_EQ(fs::file_size(dir_.path() / "D/link_a"), 3u);
  EXPECT_FALSE(fs::is_symlink(dir_.path() / "D/link_a"));
  EXPECT_FALSE(fs::exists(dir_.path() / "D/sub/loop/sub"));
}

TEST_F(Facade, CopyIntoItsOwnTreeEnds) {
  write(T() / "a", 3);
  Sys::copy((T() / "*").string(), (T() / "inner").string());
  EXPECT_TRUE(fs::is_regular_file(T() / "inner/a"));
  EXPECT_FALSE(fs::exists(T() / "inner/inner"));
}

TEST_F(Facade, AFileWhoseDataCannotBeWrittenFailsTheCopy) {
  write(T() / "a/g", 3);
  write(dir_.path() / "D/a/g", 1);
  const auto g = (dir_.path() / "D/a/g").string();
  ASSERT_EQ(support::run({"chattr", "+i", g}), 0) << "chattr +i needs an ext4-like file system";
  auto h = hook();
  try {
    Sys::copy((T() / "*").string(), (dir_.path() / "D").string());
    ADD_FAILURE() << "no error";
  } catch (const vemocommon::OSError& e) {
    EXPECT_EQ(e.error_number(), EPERM);
    EXPECT_NE(std::string(e.what()).find("/D/a/g"), std::string::npos) << e.what();
  }
  support::run({"chattr", "-i", g});
  EXPECT_EQ(h->calls.back().rfind("error_copy", 0), 0u);
}

}  // namespace
