// Repositories: the transfer loop over scripted streams, the base's generic operations over a
// kind that only lists, and the file repository on scratch trees, with paths that try to leave
// the repository through "..", absolute forms and symbolic links.
#include "VEMO/Util/Repository/repository.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/root.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/Repository/factory.hpp"
#include "VEMO/Util/Repository/file_repository.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/utils/clock.hpp"

namespace {

namespace fs = std::filesystem;
using VEMO::Util::Message::MessageObserver;
using VEMO::Util::Message::ProgressSubject;
using VEMO::Util::Message::Subject;
using VEMO::Util::Repository::ByteSink;
using VEMO::Util::Repository::ByteSource;
using VEMO::Util::Repository::Entry;
using VEMO::Util::Repository::FileRepository;
using VEMO::Util::Repository::getRepository;
using VEMO::Util::Repository::makeEntry;
using VEMO::Util::Repository::PauseEvent;
using VEMO::Util::Repository::Repository;
using VEMO::Util::Repository::RepositoryCopyArgs;
using VEMO::Util::Repository::RepositoryError;
using VEMO::Util::Repository::RepositoryHook;
using VEMO::Util::Repository::repositorySizeText;
using vemocommon::Map;
using vemocommon::Value;

// Hands out `data`, at most `max_chunk` bytes per read, and remembers how much each read asked.
class ScriptedSource : public ByteSource {
 public:
  explicit ScriptedSource(std::string data, std::size_t max_chunk = SIZE_MAX)
      : data_(std::move(data)), max_chunk_(max_chunk) {}
  std::size_t read(char* buffer, std::size_t size) override {
    asked.push_back(size);
    const std::size_t n = std::min({size, max_chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    if (on_read) on_read();
    return n;
  }
  std::vector<std::size_t> asked;
  std::function<void()> on_read;

 private:
  std::string data_;
  std::size_t max_chunk_;
  std::size_t pos_ = 0;
};

class StringSink : public ByteSink {
 public:
  void write(const char* data, std::size_t size) override { out.append(data, size); }
  std::string out;
};

std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test's own clock, so that held transfers and the limiter's pauses pass without waiting.
struct ClockRig {
  std::shared_ptr<vemocommon::utils::ManualClock> clock =
      std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped{clock};
};

TEST(RepositoryTransfer, CutsAtSizeWarnsOnShortSourcesAndWritesNothingForZero) {
  ClockRig clock;
  struct Case {
    std::size_t source_bytes;
    int64_t size;
    int64_t moved;
    bool warned;
  };
  for (const Case c : {Case{100, 40, 40, false}, Case{40, 100, 40, true},
                       Case{100, 100, 100, false}, Case{100, 0, 0, false}, Case{0, 10, 0, true}}) {
    support::IsolatedLogger log("vemo.general");
    Repository repo("x://y");
    ScriptedSource src(pattern_bytes(c.source_bytes), 7);
    StringSink dst;
    EXPECT_EQ(repo._transferDown(src, dst, c.size), c.moved) << c.source_bytes << " " << c.size;
    EXPECT_EQ(dst.out, pattern_bytes(c.source_bytes).substr(0, c.moved));
    EXPECT_EQ(repo.bytesTransfered(), c.moved);
    EXPECT_EQ(repo.transferDirection(), "in");
    bool warned = false;
    for (const auto& r : log.capture->records)
      warned |= r.msg == "No more data to read, breaking transfer loop";
    EXPECT_EQ(warned, c.warned) << c.source_bytes << " " << c.size;
  }
}

TEST(RepositoryTransfer, FirstReadIsTheDefaultBufferThenTheLimitersAnswerAcrossTransfers) {
  ClockRig clock;
  Repository repo("x://y");
  EXPECT_EQ(repo.bufferSize(), Repository::DEFAULT_BUFFER_SIZE);
  ScriptedSource src(pattern_bytes(600000));
  StringSink dst;
  repo._transferUp(src, dst, 600000);
  ASSERT_EQ(src.asked.size(), 4u);
  EXPECT_EQ(src.asked[0], 32000u);
  EXPECT_EQ(src.asked[1], 262144u);
  EXPECT_EQ(src.asked[2], 262144u);
  // The last read asks only for what is left.
  EXPECT_EQ(src.asked[3], 600000u - 32000u - 2 * 262144u);
  EXPECT_EQ(repo.transferDirection(), "out");
  // The answer carries over into the next transfer.
  ScriptedSource again(pattern_bytes(300000));
  repo._transferUp(again, dst, 300000);
  EXPECT_EQ(again.asked[0], 262144u);
}

// Sleeps of the clock seam advance it and count; the pause event is set after the third one.
class PauseClock : public vemocommon::utils::ManualClock {
 public:
  void sleep_for(std::chrono::nanoseconds d) const override {
    ManualClock::sleep_for(d);
    if (++sleeps == 3 && event) event->set();
  }
  mutable std::atomic<int> sleeps{0};
  PauseEvent* event = nullptr;
};

TEST(RepositoryTransfer, AClearedPauseEventHoldsTheLoopBeforeItsNextRead) {
  auto clock = std::make_shared<PauseClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  PauseEvent pause(false);
  clock->event = &pause;
  Repository repo("x://y");
  ScriptedSource src(pattern_bytes(100));
  int sleeps_at_first_read = -1;
  src.on_read = [&] {
    if (sleeps_at_first_read < 0) sleeps_at_first_read = clock->sleeps.load();
  };
  StringSink dst;
  EXPECT_EQ(repo._transferDown(src, dst, 100, nullptr, &pause), 100);
  // Three half-second waits passed before anything was read.
  EXPECT_EQ(sleeps_at_first_read, 3);
  EXPECT_EQ(dst.out.size(), 100u);
}

TEST(RepositoryTransfer, AMaximumBandwidthPausesTheTransfer) {
  ClockRig clock;
  Repository repo("x://y", Map{{"maxBandwidth", Value(1000)}});
  EXPECT_EQ(repo.maxBandwidth(), 1000);
  ScriptedSource src(pattern_bytes(64000));
  StringSink dst;
  const auto before = clock.clock->monotonic();
  repo._transferDown(src, dst, 64000);
  // The limiter slept on the clock seam: time moved although nothing else moves it.
  EXPECT_GT(clock.clock->monotonic(), before);
  repo.setMaxBandwidth(Value(0));
  EXPECT_EQ(repo.speed_limiter().max_bandwidth(), 0);
}

TEST(RepositoryTransfer, ADynamicLimitWatchesTheDefaultInterfaceWithThePlatformCounter) {
  ClockRig clock;
  support::TempDir root("netroot");
  write_file(root.path() / "proc/net/dev",
             "Inter-|\n  eth9: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n");
  VEMO::System::ScopedRootPrefix prefix(root.path().string());
  support::FakeTools tools;
  tools.add("ip", {"default via 10.9.0.1 dev eth9\n"});
  tools.add("udevadm", {""});
  VEMO::System::Posix::clear_which_cache();
  Repository repo("x://y", Map{{"dynamicBandwidth", Value(true)}});
  ScriptedSource src(pattern_bytes(1000));
  StringSink dst;
  repo._transferDown(src, dst, 1000);
  EXPECT_TRUE(repo.speed_limiter().counter_running());
  EXPECT_TRUE(repo.speed_limiter().dynamic());
  EXPECT_EQ(tools.calls("ip").size(), 1u);
  repo.disconnect();
  EXPECT_FALSE(repo.speed_limiter().counter_running());

  // Without a default interface no counter comes about, and dynamic limiting is off.
  tools.add("ip", {"10.9.0.0/24 dev eth9 proto kernel scope link\n"});
  VEMO::System::Posix::clear_which_cache();
  Repository plain("x://y", Map{{"dynamicBandwidth", Value(true)}});
  ScriptedSource again(pattern_bytes(10));
  plain._transferDown(again, dst, 10);
  EXPECT_FALSE(plain.speed_limiter().counter_running());
  EXPECT_FALSE(plain.speed_limiter().dynamic());
  VEMO::System::Posix::clear_which_cache();
}

TEST(RepositoryTransfer, DescriptorsTheKernelCannotCopyBetweenFallBackToReadAndWrite) {
  ClockRig clock;
  support::TempDir dir;
  const std::string data = pattern_bytes(50000);
  struct Case {
    const char* name;
    bool source_is_pipe;
  };
  for (const Case c : {Case{"file to file", false}, Case{"pipe to file", true}}) {
    Repository repo("x://y");
    int source_fd = -1;
    if (c.source_is_pipe) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      // The pipe holds 64 KiB: the whole text fits before anyone reads.
      ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
      ::close(fds[1]);
      source_fd = fds[0];
    } else {
      write_file(dir / "in", data);
      source_fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    }
    VEMO::Util::Repository::FdSource src(source_fd);
    VEMO::Util::Repository::FdSink dst(
        ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(repo._transferDown(src, dst, 60000), 50000) << c.name;
    EXPECT_EQ(read_file(dir / "out"), data) << c.name;
  }
}

// The progress states a transfer reports, in order.
struct RepoTestSteps : VEMO::Util::Message::ProgressObserver {
  std::vector<int64_t> states;
  void progressChanged(VEMO::Util::Message::Subject&, int64_t state, double, double, int64_t,
                       int64_t) override {
    states.push_back(state);
  }
  int64_t largest() const {
    int64_t most = 0, before = 0;
    for (int64_t s : states) most = std::max(most, s - std::exchange(before, s));
    return most;
  }
};

// Between two files the kernel copies: without a limit in pieces far above the limiter's chunk
// (progress after each), under a limit never more than the limiter's chunk at a time.
TEST(RepositoryTransfer, KernelCopiesAreLargeWithoutALimitAndLimiterSizedUnderOne) {
  ClockRig clock;
  support::TempDir dir;
  const std::string data = pattern_bytes(3 << 20);
  const auto size = static_cast<int64_t>(data.size());
  write_file(dir / "in", data);
  const int64_t chunk = VEMO::Util::Repository::SpeedLimiter::DEFAULT_MAX_BUFFER_SIZE;
  for (const int64_t max : {int64_t{0}, int64_t{1} << 40}) {
    SCOPED_TRACE(max);
    Repository repo("x://y", Map{{"maxBandwidth", Value(max)}});
    VEMO::Util::Repository::FdSource src(::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
    VEMO::Util::Repository::FdSink dst(
        ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ProgressSubject progress(Value("p"));
    progress.setEnd(Value(size));
    RepoTestSteps steps;
    progress.attachObserver(steps);
    EXPECT_EQ(repo._transferDown(src, dst, size, &progress), size);
    progress.detachObserver(steps);
    EXPECT_EQ(read_file(dir / "out"), data);
    ASSERT_FALSE(steps.states.empty());
    EXPECT_EQ(steps.states.back(), size);
    if (max == 0)
      EXPECT_GT(steps.largest(), 4 * chunk);
    else
      EXPECT_LE(steps.largest(), chunk);
  }
}

TEST(RepositorySizeText, UnitsSwitchAboveThousandAndMillion) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 Byte"},           {1000, "1000 Byte"},        {1001, "1.00 kByte"},
      {1500, "1.50 kByte"},    {1000000, "1000.00 kByte"}, {1000001, "1.00 MByte"},
      {2500000, "2.50 MByte"},
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(repositorySizeText(size), text) << size;
}

TEST(RepositoryFactory, PicksTheKindByTheSchemeInAnyCase) {
  support::TempDir dir;
  const std::string path = dir.path().string();
  for (const std::string& url : {"file://" + path, "FILE://" + path, "File://" + path}) {
    const auto repo = getRepository(url);
    EXPECT_EQ(repo->getClass(), "FileRepository") << url;
    EXPECT_EQ(repo->repr(), "<FileRepository(" + url + ")>");
    EXPECT_EQ(repo->basePath(), path);
  }
  for (const std::string url : {"ftp://host/x", "depot", ""}) {
    EXPECT_EQ(support::error_of<RepositoryError>([&] { getRepository(url); }),
              "Repository error: Repository url '" + url + "' not supported");
  }
  for (const std::string url : {"file://", "file:// x", "file://\tx"}) {
    EXPECT_EQ(support::error_of<RepositoryError>([&] { FileRepository r(url); }),
              "Repository error: Bad file url: '" + url + "'");
  }
}

TEST(RepositoryFactory, OptionsSetTheLimitsAndUnknownOnesAreIgnored) {
  support::TempDir dir;
  const auto repo =
      getRepository("file://" + dir.path().string(), Map{{"maxBandwidth", Value(5000)},
                                                         {"dynamicBandwidth", Value(true)},
                                                         {"color", Value("blue")}});
  EXPECT_EQ(repo->maxBandwidth(), 5000);
  EXPECT_TRUE(repo->dynamicBandwidth());
  EXPECT_EQ(repo->speed_limiter().max_bandwidth(), 5000);
  EXPECT_TRUE(repo->speed_limiter().dynamic());
}

// A kind that only lists, from a table, and downloads as text: the base's generic operations
// work through those two.
class TableRepository : public Repository {
 public:
  TableRepository() : Repository("table://") {}
  std::vector<Entry> content(const std::string& source, bool recursive) override {
    ++listings;
    std::vector<Entry> out;
    for (const auto& [dir, entries] : table) {
      if (dir == source) out.insert(out.end(), entries.begin(), entries.end());
      if (recursive && dir.starts_with(source + "/") && source != dir) {
        for (const auto& e : entries) {
          Entry copy = e;
          copy.set("path", Value(dir.substr(source.size()) + "/" + e.at("name").text()));
          out.push_back(copy);
        }
      }
    }
    return out;
  }
  void download(const std::string& source, const std::string& destination, ProgressSubject*,
                int64_t, int64_t, const PauseEvent*) override {
    downloads.push_back(source);
    if (fail_with_errno) throw vemocommon::OSError("refused", fail_with_errno);
    write_file(destination, "data of " + source);
  }
  std::vector<std::pair<std::string, std::vector<Entry>>> table;
  std::vector<std::string> downloads;
  int listings = 0;
  int fail_with_errno = 0;
};

TEST(RepositoryBase, UnprovidedOperationsAreNotImplemented) {
  Repository repo("x://y");
  const std::string expected = "Repository error: Not implemented";
  EXPECT_EQ(support::error_of<RepositoryError>([&] { repo.content(); }), expected);
  EXPECT_EQ(support::error_of<RepositoryError>([&] { repo.download("a", "b"); }), expected);
  EXPECT_EQ(support::error_of<RepositoryError>([&] { repo.upload("a", "b"); }), expected);
  EXPECT_EQ(support::error_of<RepositoryError>([&] { repo.delete_("a"); }), expected);
  EXPECT_EQ(support::error_of<RepositoryError>([&] { repo.makeDirectory("a"); }), expected);
  EXPECT_FALSE(repo.exists("a"));
  EXPECT_FALSE(repo.islink("a"));
  EXPECT_EQ(repo.repr(), "<Repository(x://y)>");
}

TEST(RepositoryBase, FileInfoFindsEntriesThroughTheListingOfTheirDirectory) {
  TableRepository repo;
  repo.table = {{"", {makeEntry("a", "a", true, 0)}},
                {"a", {makeEntry("f", "f", false, 5), makeEntry("b", "b", true, 0)}}};
  const Entry f = repo.fileInfo("a/f");
  EXPECT_EQ(f.at("size").as_int(), 5);
  EXPECT_TRUE(repo.isfile("a/f"));
  EXPECT_FALSE(repo.isdir("a/f"));
  EXPECT_TRUE(repo.isdir("a/b"));
  EXPECT_EQ(repo.listdir("a"), (std::vector<std::string>{"f", "b"}));
  EXPECT_EQ(support::error_of<RepositoryError>([&] { repo.fileInfo("a/missing"); }),
            "Repository error: Failed to get file info for 'a/missing': File not found");
  EXPECT_FALSE(repo.exists("a/missing"));

  // A path ending in "/" is a directory named after its last level; nothing is listed.
  const int before = repo.listings;
  const Entry d = repo.fileInfo("x/y/");
  EXPECT_EQ(repo.listings, before);
  EXPECT_EQ(d.at("name").text(), "y");
  EXPECT_EQ(d.at("path").text(), "x/y");
  EXPECT_EQ(d.at("type").text(), "dir");
  EXPECT_EQ(d.at("size").as_int(), 0);
}

// Records the hooks' calls; may replace the destination.
class RecordingHook : public RepositoryHook {
 public:
  RepositoryCopyArgs pre_Repository_copy(const RepositoryCopyArgs& args) override {
    calls.push_back("pre " + args.source);
    RepositoryCopyArgs out = args;
    if (!redirect.empty()) out.destination = redirect;
    return out;
  }
  void post_Repository_copy(const RepositoryCopyArgs& args) override {
    calls.push_back("post " + args.destination);
  }
  void error_Repository_copy(const RepositoryCopyArgs& args, const std::exception& e) override {
    calls.push_back("error " + args.destination + ": " + e.what());
  }
  std::vector<std::string> calls;
  std::string redirect;
};

TEST(RepositoryBase, HooksAreAddedOnceAndSeeEveryCopy) {
  support::TempDir dir;
  TableRepository repo;
  repo.table = {{"", {makeEntry("f", "f", false, 3)}}};
  auto hook = std::make_shared<RecordingHook>();
  hook->redirect = (dir / "redirected").string();
  repo.addHook(hook);
  repo.addHook(hook);
  EXPECT_EQ(repo.hooks().size(), 1u);
  repo.copy("f", (dir / "asked").string());
  EXPECT_EQ(read_file(dir / "redirected"), "data of f");
  EXPECT_FALSE(fs::exists(dir / "asked"));
  EXPECT_EQ(hook->calls, (std::vector<std::string>{"pre f", "post " + hook->redirect}));

  // A failed copy calls the error operation and no post operation.
  hook->calls.clear();
  hook->redirect.clear();
  EXPECT_THROW(repo.copy("missing", (dir / "m").string()), RepositoryError);
  ASSERT_EQ(hook->calls.size(), 2u);
  EXPECT_EQ(hook->calls[1].rfind("error " + (dir / "m").string() + ": Repository error", 0), 0u);

  repo.removeHook(hook);
  repo.removeHook(hook);
  EXPECT_TRUE(repo.hooks().empty());
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { repo.addHook(nullptr); }),
            "Not a RepositoryHook: None");
}

TEST(RepositoryBase, OperationNotPermittedOfOneDownloadDoesNotFailTheCopy) {
  support::TempDir dir;
  TableRepository repo;
  repo.table = {{"", {makeEntry("f", "f", false, 3)}}};
  repo.fail_with_errno = EPERM;
  EXPECT_NO_THROW(repo.copy("f", (dir / "t").string()));
  repo.fail_with_errno = EACCES;
  EXPECT_THROW(repo.copy("f", (dir / "t").string()), vemocommon::OSError);
}

class MessageRecorder : public MessageObserver {
 public:
  void messageChanged(Subject&, const std::string& message) override {
    messages.push_back(message);
  }
  std::vector<std::string> messages;
};

TEST(RepositoryBase, TreeCopyNumbersItsFilesPaddedToTheTotalsDigits) {
  support::TempDir dir;
  TableRepository repo;
  std::vector<Entry> files;
  for (int i = 1; i <= 11; ++i)
    files.push_back(makeEntry("f" + std::to_string(i), "f" + std::to_string(i), false, i * 200));
  repo.table = {{"", {makeEntry("src", "src", true, 0)}}, {"src", files}};
  ProgressSubject overall(Value("overall"));
  MessageRecorder recorder;
  overall.attachObserver(recorder);
  repo.copy("src/*", (dir / "out").string(), &overall);
  ASSERT_EQ(recorder.messages.size(), 11u);
  EXPECT_EQ(recorder.messages[0], "[ 1/11] f1 (200 Byte)");
  EXPECT_EQ(recorder.messages[4], "[ 5/11] f5 (1000 Byte)");
  EXPECT_EQ(recorder.messages[10], "[11/11] f11 (2.20 kByte)");
  EXPECT_EQ(overall.getEnd(), 200 * 66);
  EXPECT_EQ(overall.getState(), 200 * 66);
  EXPECT_EQ(read_file(dir / "out" / "f11"), "data of src/f11");
}

// Whatever paths a kind's listing names, a tree copy writes below its destination only, as the
// kernel resolves the path there (a link already in the destination included).
TEST(RepositoryBase, ATreeCopyWritesNothingOutsideItsDestination) {
  const struct {
    std::string path;
    bool dir;
  } cases[] = {
      {"../escaped", false}, {"sub/../../escaped", false}, {"/../../escaped", false},
      {"../escaped", true},  {"out/escaped", false},       {"out/escaped", true},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    const fs::path dest = dir / "top" / "dest";
    fs::create_directories(dest);
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", dest / "out");
    TableRepository repo;
    repo.table = {{"", {makeEntry("src", "src", true, 0)}},
                  {"src", {makeEntry("escaped", c.path, c.dir, 3)}}};
    const std::string err =
        support::error_of<RepositoryError>([&] { repo.copy("src/*", dest.string()); });
    EXPECT_TRUE(err.starts_with("Repository error: Refusing to write '")) << c.path << ": " << err;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      EXPECT_NE(e.path().filename(), "escaped") << c.path << " wrote " << e.path();
  }
}

// A scratch repository: base/ with files, a subdirectory and links of every sort, and a secret
// beside it that no repository path may reach.
struct FileRig {
  support::TempDir dir{"repo"};
  fs::path base = dir / "base";
  fs::path secret = dir / "secret";
  std::string data = pattern_bytes(5000);
  FileRig() {
    write_file(base / "a.bin", data);
    write_file(base / "sub" / "b.txt", "bee");
    write_file(base / "sub" / "deep" / "c.txt", "sea");
    write_file(secret / "key", "do not copy");
    fs::create_symlink("a.bin", base / "link-to-file");
    fs::create_symlink("nowhere", base / "dangling");
    fs::create_symlink("sub", base / "link-to-dir");
    fs::create_symlink(secret, base / "out-abs");
    fs::create_symlink("../secret", base / "out-rel");
    fs::create_symlink("..", base / "sub" / "up");
  }
  std::string url() const { return "file://" + base.string(); }
};

std::vector<std::string> paths_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.at("path").text() + ":" + e.at("type").text());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileRepository, ListsFilesAndDirectoriesButNoLinksToFilesAndNothingOutside) {
  FileRig rig;
  support::IsolatedLogger log("vemo.general");
  FileRepository repo(rig.url());
  EXPECT_EQ(paths_of(repo.content()),
            (std::vector<std::string>{"a.bin:file", "link-to-dir:dir", "sub:dir"}));
  for (const auto& e : repo.content()) {
    if (e.at("name").text() == "a.bin") {
      EXPECT_EQ(e.at("size").as_int(), 5000);
    }
  }
  // The links that lead out were examined and refused, with an error line each.
  int refused = 0;
  for (const auto& r : log.capture->records)
    refused += r.msg == "Failed to examine '%s': %s" ? 1 : 0;
  EXPECT_EQ(refused, 4);
  // A subdirectory's entries begin with "/"; the link back up is listed but not entered again.
  EXPECT_EQ(
      paths_of(repo.content("sub", true)),
      (std::vector<std::string>{"/b.txt:file", "/deep/c.txt:file", "/deep:dir", "/up/a.bin:file",
                                "/up/link-to-dir:dir", "/up/sub:dir", "/up:dir"}));
  const auto [count, size] = repo.getCountAndSize("sub/deep");
  EXPECT_EQ(count, 1);
  EXPECT_EQ(size, 3);
}

TEST(FileRepository, TestsAndDescribesPathsBelowTheBase) {
  FileRig rig;
  FileRepository repo(rig.url());
  struct Case {
    std::string path;
    bool exists, isfile, isdir, islink;
  };
  for (const Case& c :
       {Case{"a.bin", true, true, false, false}, Case{"/sub/", true, false, true, false},
        Case{"link-to-file", true, true, false, true}, Case{"dangling", false, false, false, true},
        Case{"link-to-dir", true, false, true, true},
        Case{"out-abs/key", false, false, false, false},
        Case{"out-rel/key", false, false, false, false},
        Case{"missing", false, false, false, false}}) {
    EXPECT_EQ(repo.exists(c.path), c.exists) << c.path;
    EXPECT_EQ(repo.isfile(c.path), c.isfile) << c.path;
    EXPECT_EQ(repo.isdir(c.path), c.isdir) << c.path;
    EXPECT_EQ(repo.islink(c.path), c.islink) << c.path;
  }
  const Entry e = repo.fileInfo("sub/deep/c.txt");
  EXPECT_EQ(e.at("name").text(), "c.txt");
  EXPECT_EQ(e.at("path").text(), "sub/deep/c.txt");
  EXPECT_EQ(e.at("size").as_int(), 3);
  EXPECT_EQ(repo.fileInfo("sub").at("type").text(), "dir");
  EXPECT_EQ(support::error_of<RepositoryError>([&] { repo.fileInfo("nope"); }),
            "Repository error: Failed to get file info for '" + rig.base.string() +
                "/nope': File not found");
}

TEST(FileRepository, PathsThatClimbOrLinkOutOfTheBaseAreRefusedAndCopyNothing) {
  FileRig rig;
  FileRepository repo(rig.url());
  const fs::path target = rig.dir / "target";
  for (const std::string path : {"../secret/key", "sub/../../secret/key", "/../secret/key",
                                 "sub/deep/../../../secret/key", "out-abs/key", "out-rel/key"}) {
    EXPECT_THROW(repo.download(path, target.string()), RepositoryError) << path;
    EXPECT_THROW(repo.copy(path, target.string()), RepositoryError) << path;
    EXPECT_FALSE(fs::exists(target)) << path;
    EXPECT_THROW(repo.upload((rig.base / "a.bin").string(), path), RepositoryError) << path;
    EXPECT_THROW(repo.delete_(path), vemocommon::Error) << path;
    EXPECT_THROW(repo.makeDirectory(path), vemocommon::Error) << path;
  }
  EXPECT_THROW(repo.content("../secret"), RepositoryError);
  EXPECT_THROW(repo.content("out-abs"), RepositoryError);
  EXPECT_EQ(read_file(rig.secret / "key"), "do not copy");
  // ".." that stays inside is taken back.
  EXPECT_EQ(repo._preProcessPath("sub/deep/../b.txt"), rig.base.string() + "/sub/b.txt");
  EXPECT_EQ(repo.relativePath("/sub/./b.txt/"), "sub/b.txt");
}

TEST(FileRepository, DownloadsWholeFilesAndByteRanges) {
  FileRig rig;
  FileRepository repo(rig.url());
  const fs::path target = rig.dir / "part";
  struct Case {
    int64_t start, end;
    std::string expected;
  };
  for (const Case& c :
       {Case{-1, -1, rig.data}, Case{10, 19, rig.data.substr(10, 10)},
        Case{4990, -1, rig.data.substr(4990)}, Case{-1, 99, rig.data.substr(0, 100)},
        Case{4995, 6000, rig.data.substr(4995)}, Case{7000, 7010, ""}}) {
    ProgressSubject progress(Value("p"));
    repo.download("a.bin", target.string(), &progress, c.start, c.end);
    EXPECT_EQ(read_file(target), c.expected) << c.start << ".." << c.end;
    EXPECT_EQ(progress.getState(), static_cast<int64_t>(c.expected.size()));
  }
  EXPECT_EQ(support::error_of<RepositoryError>(
                [&] { repo.download("a.bin", (rig.dir / "no" / "dir").string()); })
                .rfind("Repository error: Failed to download '" + rig.base.string() +
                           "/a.bin' to '" + (rig.dir / "no" / "dir").string() + "': ",
                       0),
            0u);
}

TEST(FileRepository, UploadsDeletesAndMakesDirectories) {
  FileRig rig;
  FileRepository repo(rig.url());
  write_file(rig.dir / "local", "uploaded");
  repo.makeDirectory("new");
  repo.makeDirectory("new");
  repo.upload((rig.dir / "local").string(), "new/u.txt");
  EXPECT_EQ(read_file(rig.base / "new" / "u.txt"), "uploaded");
  repo.delete_("new/u.txt");
  EXPECT_FALSE(fs::exists(rig.base / "new" / "u.txt"));
  EXPECT_THROW(repo.delete_("new/u.txt"), vemocommon::FileNotFoundError);
  EXPECT_THROW(repo.makeDirectory("x/y"), vemocommon::OSError);
  // Deleting a link removes the link, not what it names.
  repo.delete_("link-to-file");
  EXPECT_TRUE(fs::exists(rig.base / "a.bin"));
}

TEST(FileRepository, CopiesFilesAndTreesAsTheDestinationAsks) {
  FileRig rig;
  FileRepository repo(rig.url());
  const fs::path out = rig.dir / "out";

  // "dir/*" into a missing destination: the content lands directly in it.
  repo.copy("sub/*", (out / "flat").string());
  EXPECT_EQ(read_file(out / "flat" / "b.txt"), "bee");
  EXPECT_EQ(read_file(out / "flat" / "deep" / "c.txt"), "sea");

  // "dir" into an existing directory: a subdirectory of its name.
  fs::create_directories(out / "existing");
  repo.copy("sub", (out / "existing").string());
  EXPECT_EQ(read_file(out / "existing" / "sub" / "deep" / "c.txt"), "sea");

  // A file into an existing directory keeps its name; into a missing path the parents appear.
  repo.copy("a.bin", (out / "existing").string());
  EXPECT_EQ(read_file(out / "existing" / "a.bin"), rig.data);
  repo.copy("sub/b.txt", (out / "made" / "here" / "bee").string());
  EXPECT_EQ(read_file(out / "made" / "here" / "bee"), "bee");

  EXPECT_EQ(
      support::error_of<vemocommon::OSError>(
          [&] { repo.copy("sub", (out / "existing" / "a.bin").string()); }),
      "Cannot copy directory 'sub' into file '" + (out / "existing" / "a.bin").string() + "'");
  EXPECT_EQ(
      support::error_of<vemocommon::OSError>([&] { repo.copy("a.bin/*", (out / "x").string()); }),
      "Source directory 'a.bin' not found");
}

}  // namespace

namespace {

// The probe's repository commands as a reviewer runs them: a byte range compared with what
// tail and head cut, a path that climbs out of --base, and a tree copied and compared by diff.
TEST(RepositoryProbe, RangesEscapesAndTreeCopies) {
  FileRig rig;
  const std::string url = "file://" + rig.base.string() + "/a.bin";
  const auto part = support::run({support::probe(), "repository", "download", url,
                                  (rig.dir / "p").string(), "--start", "10", "--end", "19"},
                                 rig.dir.path());
  ASSERT_EQ(part.status, 0) << part.err << part.out;
  const auto cut =
      support::run({"bash", "-c", "cd \"$1\" && tail -c +11 base/a.bin | head -c 10 | cmp - p",
                    "cut", rig.dir.path().string()},
                   rig.dir.path());
  EXPECT_EQ(cut.status, 0) << cut.out << cut.err;

  const auto out =
      support::run({support::probe(), "repository", "download",
                    "file://" + rig.base.string() + "/sub/../../secret/key",
                    (rig.dir / "leak").string(), "--base", "file://" + rig.base.string()},
                   rig.dir.path());
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out.rfind("!RepositoryError: ", 0), 0u) << out.out;
  EXPECT_FALSE(fs::exists(rig.dir / "leak"));

  write_file(rig.base / "plain" / "x" / "y.bin", pattern_bytes(700000));
  write_file(rig.base / "plain" / "z.txt", "zed");
  fs::create_directories(rig.base / "plain" / "empty");
  const auto copy = support::run(
      {support::probe(), "repository", "copy", "file://" + rig.base.string() + "/plain",
       (rig.dir / "copied").string(), "--progress"},
      rig.dir.path());
  ASSERT_EQ(copy.status, 0) << copy.err << copy.out;
  const auto same = support::run(
      {"diff", "-r", (rig.base / "plain").string(), (rig.dir / "copied").string()}, rig.dir.path());
  EXPECT_EQ(same.status, 0) << same.out << same.err;
}

}  // namespace
