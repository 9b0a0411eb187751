#include "vemocommon/utils/timestamps.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/full_match.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/host_key.hpp"
#include "vemocommon/utils/random.hpp"

namespace {

using namespace std::chrono;
namespace u = vemocommon::utils;

std::shared_ptr<u::ManualClock> clock_at(double secs) {
  return std::make_shared<u::ManualClock>(
      u::Clock::WallTime(duration_cast<system_clock::duration>(duration<double>(secs))));
}

TEST(Timestamps, UtcTimestampReadsTheClock) {
  u::ScopedClock guard(clock_at(1704164645.75));  // 2024-01-02 03:04:05.75 UTC
  EXPECT_EQ(u::utc_timestamp(), "2024-01-02 03:04:05");
  EXPECT_EQ(u::utc_timestamp(true), "2024-01-02");
}

TEST(Timestamps, UnixTimestampAddsSecondsAndScalesToMillis) {
  u::ScopedClock guard(clock_at(1704164645.5));
  EXPECT_DOUBLE_EQ(u::unix_timestamp(), 1704164645.5);
  EXPECT_DOUBLE_EQ(u::unix_timestamp({.add_seconds = -0.5}), 1704164645.0);
  EXPECT_DOUBLE_EQ(u::unix_timestamp({.millis = true}), 1704164645500.0);
  EXPECT_DOUBLE_EQ(
      u::unix_timestamp({.millis = true, .add_seconds = 60}) - u::unix_timestamp({.millis = true}),
      60000.0);
}

// Local time as the service side's runtime writes it, in this process's zone, for instants
// around the epoch, fractions, and both sides of a year boundary.
// Runs the body with the process's time zone set to `zone` (and the previous one back after).
struct ZoneGuard {
  std::optional<std::string> previous;
  explicit ZoneGuard(const char* zone) {
    if (const char* tz = std::getenv("TZ")) previous = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (previous)
      ::setenv("TZ", previous->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
};

TEST(Timestamps, LocalTimeAgreesWithPython) {
  const std::vector<double> instants{86400,          1.5,        -1.5,       951782400,
                                     1704067199.999, 1704067200, 4102444800, 1711846799,
                                     1711846800,     1729990799, 1729990800};
  // The process's zone, then zones with daylight saving and with a half-hour offset: the
  // instants include both changes of daylight saving time in 2024.
  for (const char* zone : {"", "Europe/Berlin", "America/St_Johns", "UTC"}) {
    std::optional<ZoneGuard> guard;
    if (*zone) guard.emplace(zone);
    SCOPED_TRACE(zone);
    std::string py = "import time\nfor s in [";
    for (double s : instants) py += std::to_string(s) + ",";
    py +=
        "]:\n  t = time.localtime(s)\n  print(time.strftime('%Y-%m-%d %H:%M:%S', t), "
        "time.strftime('%Y-%m-%d', t), sep='|')\n";
    support::TempDir dir("timestamps");
    support::write_file(dir / "t.py", py);
    ASSERT_EQ(support::run({support::python(), dir / "t.py"}, {.out = dir / "want.txt"}), 0);
    const auto want = support::read_lines(dir / "want.txt");
    ASSERT_EQ(want.size(), instants.size());
    for (std::size_t i = 0; i < instants.size(); ++i)
      EXPECT_EQ(u::timestamp(instants[i]) + "|" + u::timestamp(instants[i], true), want[i])
          << instants[i];
  }
  {
    // The second day of 1970 in a zone at UTC.
    ZoneGuard utc("UTC");
    EXPECT_EQ(u::timestamp(86400, true), "1970-01-02");
    EXPECT_EQ(u::timestamp(86400), "1970-01-02 00:00:00");
  }
}

TEST(Timestamps, ZeroMeansNow) {
  u::ScopedClock guard(clock_at(1704164645));
  EXPECT_EQ(u::timestamp(0), u::timestamp(1704164645));
  EXPECT_EQ(u::timestamp(), u::timestamp(1704164645));
  EXPECT_NE(u::timestamp(0), u::timestamp(1704164645 + 3600 * 24));
}

TEST(HostKey, ThirtyTwoLowerHexDigitsFromTheRandomSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string key = u::generate_vemo_host_key();
    ASSERT_TRUE(vemotest::full_match(key, "[0-9a-f]{32}")) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 200u);
  // The key is the hex form of exactly the source's 16 bytes.
  u::set_random_seed(7);
  const std::string bytes = u::random_bytes(16);
  u::set_random_seed(7);
  const std::string key = u::generate_vemo_host_key();
  u::set_random_seed(std::nullopt);
  std::string hex;
  for (unsigned char c : bytes) {
    static const char d[] = "0123456789abcdef";
    hex += d[c >> 4];
    hex += d[c & 15];
  }
  EXPECT_EQ(key, hex);
}

TEST(RandomSource, ForkedChildDrawsOtherBytesThanItsParent) {
  // Small draws come from a stock of system bytes; a child must not hand out the stock it
  // inherited, or parent and child would make the same ids.
  (void)u::random_bytes(16);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string mine = u::random_bytes(16);
    const ssize_t w = write(fds[1], mine.data(), mine.size());
    _exit(w == 16 ? 0 : 1);
  }
  close(fds[1]);
  std::string child(16, '\0');
  std::size_t got = 0;
  while (got < 16) {
    const ssize_t r = read(fds[0], child.data() + got, 16 - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(got, 16u);
  const std::string parent = u::random_bytes(16);
  EXPECT_NE(parent, child);
  // Draws within one process never repeat either.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(u::random_bytes(24));
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
