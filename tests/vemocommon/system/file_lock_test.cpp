#include "vemocommon/system/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "support/recording_windows_api.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/clock.hpp"

// Designated initialisers name only the options a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vemocommon;
using namespace vemocommon::system;
namespace fs = std::filesystem;

struct LockFixture : ::testing::Test {
  support::TempDir dir{"vemo-lock"};
  fs::path file = dir / "locked";
  int open_file() { return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }
};

// A second process that holds the lock until we close its stdin.
struct Holder {
  Popen p;
  explicit Holder(const fs::path& file, const char* mode, const char* method = "flock")
      : p(options(file, mode, method)) {
    std::string line;
    char c;
    while (::read(p.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    EXPECT_EQ(line, "locked");
  }
  static PopenOptions options(const fs::path& file, const char* mode, const char* method) {
    PopenOptions o;
    o.args = {VEMO_BINARY_DIR "/bin/vemo-probe", "lock", file.string(), mode, "5", method};
    o.set_stdin(Stdio::pipe());
    o.set_stdout(Stdio::pipe());
    return o;
  }
  ~Holder() {
    p.close_stdin();
    p.wait();
  }
};

TEST_F(LockFixture, HeldByAnotherProcessTimesOutAfterTheTimeoutWithExactText) {
  for (const char* method : {"flock", "lockf"}) {
    Holder holder(file, "exclusive", method);
    int fd = open_file();
    auto start = std::chrono::steady_clock::now();
    try {
      FileLock lock(fd, {.exclusive = false, .timeout = 0.3, .lock_method = method});
      ADD_FAILURE() << method << ": lock taken";
    } catch (const TimeoutError& e) {
      EXPECT_STREQ(e.what(), "Failed to lock file after 0.30 seconds");
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 0.3) << method;
    EXPECT_LT(took, 5.0) << method;  // a loaded machine may be slow; never waiting forever
    ::close(fd);
  }
}

TEST_F(LockFixture, SharedLocksAdmitEachOtherButNotExclusive) {
  Holder holder(file, "shared");
  int fd = open_file();
  { FileLock shared(fd, {.exclusive = false, .timeout = 0}); }
  EXPECT_THROW(FileLock(fd, {.exclusive = true, .timeout = 0}), TimeoutError);
  ::close(fd);
}

TEST_F(LockFixture, ProbeTimesOutWhileWeHoldTheLock) {
  int fd = open_file();
  FileLock lock(fd, {.exclusive = true});
  auto r = run({VEMO_BINARY_DIR "/bin/vemo-probe", "lock", file.string(), "shared", "0.3"});
  EXPECT_EQ(r.returncode, 1);
  EXPECT_EQ(r.out, "!TimeoutError: Failed to lock file after 0.30 seconds\n");
  ::close(fd);
}

TEST_F(LockFixture, FourAttemptsWithinThreeTenthsOnTheTestClock) {
  auto manual = std::make_shared<utils::ManualClock>();
  // flock contends between two open file descriptions even in one process.
  int holder = open_file(), fd = open_file();
  FileLock held(holder, {.exclusive = true});
  utils::ScopedClock scoped(manual);
  auto t0 = manual->monotonic();
  EXPECT_THROW(FileLock(fd, {.exclusive = true, .timeout = 0.3}), TimeoutError);
  EXPECT_EQ(manual->monotonic() - t0, std::chrono::milliseconds(300));
  t0 = manual->monotonic();
  try {
    FileLock l(fd, {.timeout = 0});
    FAIL();
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "Failed to lock file after 0.00 seconds");
  }
  EXPECT_EQ(manual->monotonic(), t0);  // a time-out of 0 tries once, without waiting
  ::close(fd);
  ::close(holder);
}

TEST_F(LockFixture, NormalExitFlushesErrorExitDoesNotAndBothRelease) {
  int fd = open_file(), other = open_file();
  int flushed = 0;
  {
    FileLock l(fd, {.exclusive = true}, [&] { ++flushed; });
  }
  EXPECT_EQ(flushed, 1);
  try {
    FileLock l(fd, {.exclusive = true}, [&] { ++flushed; });
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(flushed, 1);
  FileLock again(other, {.exclusive = true, .timeout = 0});  // released both times
  ::close(fd);
  ::close(other);
}

TEST(WindowsLock, LockFileExOverTheWholeRangeRetriedThenUnlocked) {
  auto api = std::make_shared<vemotest::RecordingWindowsApi>();
  auto previous = set_windows_api(api);
  auto manual = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(manual);
  api->lock_results = {false, false, true};
  int flushed = 0;
  {
    FileLock l(
        7, {.exclusive = true, .timeout = 1.0}, [&] { ++flushed; }, "windows");
  }
  EXPECT_EQ(flushed, 1);
  const std::string lock = "LockFileEx(1007,3,0,0,2147418112,0)";
  EXPECT_EQ(api->calls, (std::vector<std::string>{"get_osfhandle(7)", lock, lock, lock,
                                                  "UnlockFileEx(1007,0,0,2147418112,0)"}));
  api->calls.clear();
  api->lock_results = {false, false, false, false, false};
  try {
    FileLock l(7, {.timeout = 0.2}, {}, "windows");
    FAIL();
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "Failed to lock file after 0.20 seconds");
  }
  // shared: fail-immediately alone; three attempts in 0.2 s; never unlocked
  EXPECT_EQ(api->calls,
            (std::vector<std::string>{"get_osfhandle(7)", "LockFileEx(1007,1,0,0,2147418112,0)",
                                      "LockFileEx(1007,1,0,0,2147418112,0)",
                                      "LockFileEx(1007,1,0,0,2147418112,0)"}));
  set_windows_api(previous);
}

}  // namespace
