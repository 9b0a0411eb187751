#include "vemocommon/logging/sqlite_handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/full_match.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemocommon::logging {
namespace {

using support::Child;
using support::eventually;
using support::StderrCapture;
using support::TempDir;
using namespace std::chrono_literals;

std::string sqlite_rows(const std::filesystem::path& db, const std::string& q, const TempDir& dir) {
  // The writer may hold the file for a moment: wait for it as any reader would.
  auto r = support::run({"/usr/bin/sqlite3", "-cmd", ".timeout 5000", db.string(), q}, dir.path());
  if (r.status != 0) throw std::runtime_error("sqlite3: " + r.err);
  return r.out;
}

int64_t count_rows(const std::filesystem::path& db) {
  // A connection of its own: the handler's get_rows would flush the queue first.
  SQLiteLogDatabase reader(db.string());
  int64_t n = 0;
  reader.get_rows({}, [&](StoredLogRow&) { return ++n, true; });
  return n;
}

std::vector<std::string> stored_messages(const std::filesystem::path& db) {
  SQLiteLogDatabase reader(db.string());
  std::vector<std::string> out;
  reader.get_rows({}, [&](StoredLogRow& r) { return out.push_back(r.message), true; });
  return out;
}

LogRow row(std::string msg) {
  LogRow r;
  r.timestamp_ms = 1;
  r.level = INFO;
  r.message = std::move(msg);
  r.filename = "f.cpp";
  r.line_number = 1;
  r.pid = 1;
  return r;
}

std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    names.insert(name);
  }
  return names;
}

std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

TEST(SQLiteHandler, EmitStoresMaskedMessageContextAndCallSite) {
  TempDir dir;
  const auto path = dir / "log.db";
  support::IsolatedLogger log("test.sqlitehandler.emit");
  auto handler = std::make_shared<SQLiteHandler>(path.string());
  // The database handler first, the capture after it: the later one still gets the traceback.
  log.logger.remove_handler(log.capture);
  log.logger.add_handler(handler);
  log.logger.add_handler(log.capture);
  secret_filter().add_secrets({"hunter2secret"});

  int line_info = 0, line_error = 0;
  {
    log_context scope(Value::map({{"instance", "w1"}, {"n", 3}}));
    line_info = __LINE__ + 1;
    log.logger.info("password %s for %d", "hunter2secret", 7);
  }
  try {
    throw ValueError("bad thing");
  } catch (...) {
    line_error = __LINE__ + 1;
    log.logger.exception("failed: %s", "x");
  }
  log.logger.remove_handler(log.capture);
  log.logger.warning("%d%%", "not a number");  // arguments that do not fit: the bare template
  handler->close();
  log.logger.remove_handler(handler);
  secret_filter().remove_secrets({"hunter2secret"});

  EXPECT_EQ(
      sqlite_rows(
          path,
          "SELECT level, message, filename, line_number, pid = " + std::to_string(::getpid()) +
              ", typeof(context), CAST(context AS TEXT) " + "FROM log_records ORDER BY id",
          dir),
      "40|password ***secret*** for 7|sqlite_handler_test.cpp|" + std::to_string(line_info) +
          R"(|1|blob|{"instance":"w1","n":3,"logger":"test.sqlitehandler.emit"})"
          "\n70|failed: x|sqlite_handler_test.cpp|" +
          std::to_string(line_error) +
          R"(|1|blob|{"logger":"test.sqlitehandler.emit"})"
          "\n60|%d%%|sqlite_handler_test.cpp|" +
          std::to_string(line_error + 3) +
          R"(|1|blob|{"logger":"test.sqlitehandler.emit"})"
          "\n");
  ASSERT_EQ(log.capture->lines.size(), 2u);
  EXPECT_EQ(log.capture->lines[1], "failed: x\nValueError: bad thing");
  EXPECT_FALSE(log.capture->records[1].exc_info);
  // The stored time is the record's, to the millisecond.
  const auto& rec = log.capture->records[0];
  const int64_t expected_ms = static_cast<int64_t>(std::floor(rec.created)) * 1000 + rec.msecs;
  EXPECT_EQ(sqlite_rows(path, "SELECT timestamp_ms FROM log_records WHERE id = 1", dir),
            std::to_string(expected_ms) + "\n");
}

TEST(SQLiteHandler, LinesReadBackInTheDefaultFormat) {
  TempDir dir;
  const auto path = dir / "log.db";
  {
    support::IsolatedLogger log("test.sqlitehandler.lines");
    auto handler = std::make_shared<SQLiteHandler>(path.string());
    log.logger.add_handler(handler);
    {
      log_context scope(Value::map({{"instance", "webserver_worker_2"}}));
      log.logger.notice("hello %s", "there");
    }
    log.logger.error("plain");
    handler->close();
    log.logger.remove_handler(handler);
  }
  SQLiteLogDatabase db(path.string());
  std::vector<std::string> lines;
  db.get_lines({}, [&](const std::string& l) { return lines.push_back(l), true; });
  ASSERT_EQ(lines.size(), 2u);
  // "[5] [YYYY-MM-DD HH:MM:SS.mmm] [context        ] message   (file:line)"
  const std::string date_re = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\])";
  EXPECT_TRUE(vemotest::full_match(
      lines[0], R"(\[5\] )" + date_re +
                    R"( \[webserver_worker_2\] hello there   \(sqlite_handler_test.cpp:\d+\))"))
      << lines[0];
  EXPECT_TRUE(vemotest::full_match(
      lines[1],
      R"(\[3\] )" + date_re + R"( \[               \] plain   \(sqlite_handler_test.cpp:\d+\))"))
      << lines[1];
  LineQuery colored;
  colored.colored = true;
  colored.max_records = 1;
  db.get_lines(colored, [&](const std::string& l) {
    EXPECT_EQ(l.substr(0, 9), "\x1b[31m[3] ");  // ERROR is red
    return true;
  });
}

TEST(SQLiteHandler, WriterStoresEveryRowOfManyThreadsInOrder) {
  TempDir dir;
  const auto path = dir / "log.db";
  auto handler = std::make_shared<SQLiteHandler>(path.string());
  // The kernel keeps 15 characters of the name.
  EXPECT_TRUE(eventually([] { return thread_names().count("SQLiteHandlerWr") > 0; }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        handler->enqueue(row(std::to_string(t) + ":" + std::to_string(i)));
    });
  for (auto& t : threads) t.join();
  // Written by the writer alone, without a flush.
  EXPECT_TRUE(eventually([&] { return count_rows(path) == 2000; }));
  std::map<int, int> next;
  for (const auto& m : stored_messages(path)) {
    const int t = std::stoi(m.substr(0, m.find(':')));
    EXPECT_EQ(std::stoi(m.substr(m.find(':') + 1)), next[t]++) << m;
  }
  handler->close();
  EXPECT_FALSE(thread_names().count("SQLiteHandlerWr"));
}

// Voluntary context switches of this process's thread of that (kernel-shortened) name.
int64_t voluntary_switches_of(const std::string& comm) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream name(task.path() / "comm");
    std::string n;
    std::getline(name, n);
    if (n != comm) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(24));
  }
  return -1;
}

// A writer at rest sleeps until a row comes (it used to look every flush interval, 100 times a
// second), and a row that comes is still written at once.
TEST(SQLiteHandler, TheWriterSleepsAtRestAndWakesForARow) {
  TempDir dir;
  const auto path = dir / "log.db";
  auto handler = std::make_shared<SQLiteHandler>(path.string());
  ASSERT_TRUE(eventually([] { return voluntary_switches_of("SQLiteHandlerWr") >= 0; }));
  const int64_t before = voluntary_switches_of("SQLiteHandlerWr");
  // A window over which a ticking writer would wake some 50 times.
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(voluntary_switches_of("SQLiteHandlerWr") - before, 3);
  handler->enqueue(row("after the rest"));
  EXPECT_TRUE(eventually([&] { return count_rows(path) == 1; }));
  handler->close();
}

TEST(SQLiteHandler, CloseWritesTheQueueAndIsHarmlessTwice) {
  TempDir dir;
  // A writer at rest writes the first row it is woken for at once, then waits out its interval
  // (here a minute) before the next: what came meanwhile is left for close. Which rows the first
  // write takes depends on when the writer thread starts, so rounds go on until one leaves
  // rows for close to write.
  bool left_for_close = false;
  for (int round = 0; round < 10 && !left_for_close; ++round) {
    const auto path = dir / ("log" + std::to_string(round) + ".db");
    auto handler = std::make_shared<SQLiteHandler>(path.string(), 0, 60.0);
    for (int i = 0; i < 1000; ++i) handler->enqueue(row("r" + std::to_string(i)));
    left_for_close = count_rows(path) < 1000;
    handler->close();
    EXPECT_EQ(count_rows(path), 1000);
    handler->enqueue(row("late"));
    handler->close();
    EXPECT_FALSE(handler->is_open());
    EXPECT_EQ(count_rows(path), 1000);
  }
  EXPECT_TRUE(left_for_close);
}

TEST(SQLiteHandler, TwoClosesAtOnceEndTheWriterOnce) {
  // The exit-time shutdown and a reconfiguration may close the same handler together.
  TempDir dir;
  for (int round = 0; round < 20; ++round) {
    const auto path = dir / ("log" + std::to_string(round) + ".db");
    auto handler = std::make_shared<SQLiteHandler>(path.string());
    for (int i = 0; i < 10; ++i) handler->enqueue(row("r" + std::to_string(i)));
    std::atomic<int> ready{0};
    auto closer = [&] {
      ++ready;
      while (ready.load() < 2) {
      }
      handler->close();
    };
    std::thread a(closer), b(closer);
    a.join();
    b.join();
    EXPECT_EQ(count_rows(path), 10);
  }
}

TEST(SQLiteHandler, FailedOpeningRaisesAndLeavesNoThread) {
  TempDir dir;
  const auto before = thread_count();
  const auto path = dir / "no" / "log.db";
  EXPECT_THROW(std::make_shared<SQLiteHandler>(path.string()), LoggingError);
  EXPECT_EQ(thread_count(), before);
}

TEST(SQLiteHandler, PruningRunsOnTheMonotonicClockEvenAfterTheWallClockJumpsBack) {
  TempDir dir;
  const auto path = dir / "log.db";
  auto clock = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(clock);
  auto handler = std::make_shared<SQLiteHandler>(path.string(), 10);
  auto unpruned = std::make_shared<SQLiteHandler>((dir / "all.db").string(), 0);
  for (int i = 0; i < 25; ++i) {
    handler->enqueue(row("a" + std::to_string(i)));
    unpruned->enqueue(row("a" + std::to_string(i)));
  }
  // The flush interval runs on the clock seam as well. Rows that come while a writer is busy wait
  // one interval from whenever it looks again, so the clock moves in flush steps until they are
  // written; what it moved counts toward the minute.
  const auto flush_until = [&](int rows) {
    auto moved = 0ms;
    EXPECT_TRUE(eventually([&] {
      if (count_rows(path) == rows) return true;
      clock->advance(10ms);
      moved += 10ms;
      return false;
    })) << rows
        << " rows";
    return moved;
  };
  const auto moved = flush_until(25);
  ASSERT_EQ(count_rows(path), 25);
  clock->advance(59s + 10ms - moved);
  std::this_thread::sleep_for(60ms);  // time for a writer tick
  EXPECT_EQ(count_rows(path), 25);
  clock->advance(1s);
  EXPECT_TRUE(eventually([&] { return count_rows(path) == 10; }));
  EXPECT_EQ(stored_messages(path).front(), "a15");

  // The system clock is set back a day: pruning still comes a minute later.
  clock->set_wall(clock->now() - 24h);
  for (int i = 0; i < 5; ++i) handler->enqueue(row("b" + std::to_string(i)));
  flush_until(15);
  ASSERT_EQ(count_rows(path), 15);
  clock->advance(60s);
  EXPECT_TRUE(eventually([&] { return count_rows(path) == 10; }));
  EXPECT_EQ(stored_messages(path).back(), "b4");
  // max_records 0 never prunes.
  EXPECT_TRUE(eventually([&] { return count_rows(dir / "all.db") == 25; }));
  handler->close();
  unpruned->close();
}

TEST(SQLiteHandler, LockedFileKeepsRowsBoundsTheQueueAndReportsDrops) {
  TempDir dir;
  const auto path = dir / "log.db";
  SQLiteHandlerOptions options;
  options.max_queued_rows = 50;
  options.database.busy_timeout = 50ms;
  auto handler = std::make_shared<SQLiteHandler>(path.string(), options);
  StderrCapture err(dir / "stderr");
  const auto marker = dir / "locked";
  Child holder(
      {"/usr/bin/sqlite3", path.string()}, dir.path(),
      "BEGIN EXCLUSIVE;\n.shell touch " + marker.string() + "\n.shell sleep 0.6\nCOMMIT;\n");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  for (int i = 0; i < 80; ++i) handler->enqueue(row("m" + std::to_string(i)));
  ASSERT_TRUE(eventually(
      [&] { return err.text().find("keeping the records to retry") != std::string::npos; }));
  EXPECT_EQ(holder.wait(), 0);
  ASSERT_TRUE(eventually([&] { return count_rows(path) == 50; }));
  const auto stored = stored_messages(path);
  EXPECT_EQ(stored.front(), "m30");  // the oldest were dropped, the newest kept
  EXPECT_EQ(stored.back(), "m79");
  EXPECT_EQ(handler->dropped(), 30u);
  ASSERT_TRUE(
      eventually([&] { return err.text().find("log records were dropped") != std::string::npos; }));
  EXPECT_EQ(err.text(), "Failed to write to log database " + path.string() +
                            ": database is locked; keeping the records to retry\n"
                            "Log database " +
                            path.string() +
                            " is writable again; 30 log records were dropped meanwhile\n");
  // And the writer goes on.
  handler->enqueue(row("after"));
  EXPECT_TRUE(eventually([&] { return count_rows(path) == 51; }));
  handler->close();
}

TEST(SQLiteHandler, LoggingThatOutrunsTheDiskDropsTheOldestAndSaysSo) {
  TempDir dir;
  const auto path = dir / "log.db";
  SQLiteHandlerOptions options;
  options.max_queued_rows = 10;
  options.flush_interval = 0.2;
  auto handler = std::make_shared<SQLiteHandler>(path.string(), options);
  StderrCapture err(dir / "stderr");
  // The writer takes the first row at once; on a busy machine it may take a few more before the
  // queue fills, so what was written early is read from the file rather than assumed.
  for (int i = 0; i < 25; ++i) handler->enqueue(row("m" + std::to_string(i)));
  ASSERT_TRUE(eventually(
      [&] { return err.text().find("because the queue was full") != std::string::npos; }));
  handler->close();
  const auto stored = stored_messages(path);
  ASSERT_GE(stored.size(), 10u);
  ASSERT_LT(stored.size(), 25u);
  // The newest ten are kept and the ones written early come before them in order; the rest
  // were dropped, and every drop is reported.
  const std::size_t early = stored.size() - 10;
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(stored[early + i], "m" + std::to_string(15 + i));
  for (std::size_t i = 1; i < stored.size(); ++i)
    EXPECT_LT(std::stoi(stored[i - 1].substr(1)), std::stoi(stored[i].substr(1))) << i;
  EXPECT_EQ(handler->dropped(), 25u - stored.size());
  const std::string prefix = "Log database " + path.string() + ": ";
  const std::string suffix = " log records were dropped because the queue was full";
  std::istringstream lines(err.text());
  std::size_t reported = 0;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(suffix)) << line;
    reported += std::stoul(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
  }
  EXPECT_EQ(reported, 25u - stored.size());
}

// Rows that the last write of close cannot store are lost: close counts them, says so on
// standard error, and so do rows that arrive after it.
TEST(SQLiteHandler, CloseCountsAndReportsTheRowsItCannotWrite) {
  TempDir dir;
  const auto path = dir / "log.db";
  SQLiteHandlerOptions options;
  options.database.busy_timeout = 50ms;
  auto handler = std::make_shared<SQLiteHandler>(path.string(), options);
  StderrCapture err(dir / "stderr");
  const auto marker = dir / "locked";
  support::write_file(dir / "holder.in",
                      "BEGIN EXCLUSIVE;\n.shell touch " + marker.string() + "\n.shell sleep 60\n");
  // A group of its own: the shell that sqlite3 starts for the sleep is stopped with it.
  Child holder({"/usr/bin/sqlite3", path.string()}, support::Streams{.in = dir / "holder.in",
                                                                     .out = dir / "holder.out",
                                                                     .err = dir / "holder.err",
                                                                     .own_group = true});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  for (int i = 0; i < 5; ++i) handler->enqueue(row("m" + std::to_string(i)));
  handler->close();
  EXPECT_EQ(handler->dropped(), 5u);
  EXPECT_NE(err.text().find("Log database " + path.string() +
                            ": 5 log records could not be written before closing: "
                            "database is locked\n"),
            std::string::npos)
      << err.text();
  handler->enqueue(row("late"));
  EXPECT_EQ(handler->dropped(), 6u);
}

// The write lock in reach of a test, to hold the writer in the middle of a write.
struct LockableHandler : SQLiteHandler {
  using SQLiteHandler::SQLiteHandler;
  using SQLiteLogDatabase::write_lock;
};

// Whether the writer thread waits in the kernel on the futex at that address (its system call
// and first argument, as /proc shows them while it sleeps there).
bool writer_waits_on(const void* address) {
  char expected[32];
  std::snprintf(expected, sizeof expected, "0x%lx", reinterpret_cast<unsigned long>(address));
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "SQLiteHandlerWr") continue;
    std::ifstream syscall(e.path() / "syscall");
    std::string number, first;
    syscall >> number >> first;
    return number == std::to_string(SYS_futex) && first == expected;
  }
  return false;
}

// At stop the writer may be in the middle of a write while other threads still log: what they
// log then is lost because the handler is closing, and is reported so, never as records
// dropped because the queue was full.
TEST(SQLiteHandler, ARecordThatComesWhileClosingIsDroppedAsLateNotAsQueueFull) {
  TempDir dir;
  const auto path = dir / "log.db";
  auto handler = std::make_shared<LockableHandler>(path.string(), SQLiteHandlerOptions{});
  StderrCapture err(dir / "stderr");
  std::unique_lock held(handler->write_lock());
  handler->enqueue(row("first"));
  ASSERT_TRUE(eventually([&] { return writer_waits_on(&handler->write_lock()); }));
  std::thread closer([&] { handler->close(); });
  // Rows queued before the close began are still written; the first one after it is dropped.
  int queued = 1;
  ASSERT_TRUE(eventually([&] {
    handler->enqueue(row("more"));
    if (handler->dropped() == 0) ++queued;
    return handler->dropped() != 0;
  }));
  held.unlock();
  closer.join();
  EXPECT_EQ(count_rows(path), queued);
  EXPECT_EQ(handler->dropped(), 1u);
  EXPECT_EQ(err.text(),
            "Log database " + path.string() +
                ": 1 log records came while the handler was closing and were dropped\n");
}

// ---- the handler in another process (the probe), read back by sqlite3 ----

TEST(SQLiteHandlerProbe, EightThreadsOfTenThousandRecords) {
  TempDir dir;
  const auto db = (dir / "log.db").string();
  auto r = support::run({support::probe(), "logdb", "write", db, "80000", "8"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{\"records\":80000,\"dropped\":0}\n");
  EXPECT_NE(sqlite_rows(db, ".schema", dir)
                .find("CREATE INDEX idx_log_records_pid ON log_records (pid);"),
            std::string::npos);
  EXPECT_EQ(
      sqlite_rows(db,
                  "SELECT count(*), count(DISTINCT pid), min(typeof(context)), "
                  "max(typeof(context)), min(json_extract(context, '$.logger')) FROM log_records",
                  dir),
      "80000|1|blob|blob|vemoprobe.logdb\n");
  EXPECT_EQ(sqlite_rows(db,
                        "SELECT json_extract(context, '$.instance'), count(*) FROM log_records "
                        "GROUP BY 1 ORDER BY 1",
                        dir),
            "writer-0|10000\nwriter-1|10000\nwriter-2|10000\nwriter-3|10000\n"
            "writer-4|10000\nwriter-5|10000\nwriter-6|10000\nwriter-7|10000\n");
}

TEST(SQLiteHandlerProbe, FollowerSeesAnotherProcessesRowAndEndsWhenTheFileGoes) {
  TempDir dir;
  const auto db = (dir / "log.db").string();
  ASSERT_EQ(support::run({support::probe(), "logdb", "write", db, "3", "1"}, dir.path()).status, 0);
  Child follower({support::probe(), "logdb", "tail", db, "-f", "--timeout", "20"}, dir.path());
  // The first lines come after the follower noted the file's time.
  ASSERT_TRUE(
      eventually([&] { return follower.out().find("record 2 of thread 0") != std::string::npos; }));
  const auto inserted = std::chrono::steady_clock::now();
  sqlite_rows(db,
              "INSERT INTO log_records (timestamp_ms, level, message, filename, line_number, pid) "
              "VALUES (1700000000000, 60, 'from outside', 'x.py', 7, 1)",
              dir);
  ASSERT_TRUE(eventually([&] { return follower.out().find("from outside") != std::string::npos; }));
  const double latency =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - inserted).count();
  EXPECT_LT(latency, 5.0);  // polling every 0.2 s; seconds would mean the change was missed
  EXPECT_NE(follower.out().find("[4] [2023-11-1"), std::string::npos);
  std::filesystem::remove(db);
  EXPECT_EQ(follower.wait(), 1);
  const std::string out = follower.out();
  EXPECT_EQ(out.substr(out.rfind('!')),
            "!FileNotFoundError: [Errno 2] No such file or directory: '" + db + "'\n");
}

TEST(SQLiteHandlerProbe, DeletionFailsWithTheBusyErrorWhileAnotherProcessHoldsTheFile) {
  TempDir dir;
  const auto db = (dir / "log.db").string();
  ASSERT_EQ(support::run({support::probe(), "logdb", "write", db, "20", "2"}, dir.path()).status,
            0);
  SQLiteLogDatabase open_before(db, {.busy_timeout = 300ms});
  const auto marker = dir / "locked";
  const auto release = dir / "release";
  // The lock is held until the test has seen both refusals, however slow the machine is (at
  // most a minute, so that a failed test leaves no waiting shell behind).
  Child holder({"/usr/bin/sqlite3", db}, dir.path(),
               "BEGIN EXCLUSIVE;\n.shell touch " + marker.string() + "\n.shell i=0; while [ ! -e " +
                   release.string() +
                   " ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done\nCOMMIT;\n");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  // A connection made before the lock: the deletion itself meets the busy error.
  try {
    DeleteQuery q;
    q.keep_number = 5;
    open_before.delete_records(q);
    ADD_FAILURE() << "deleted under another process's lock";
  } catch (const SQLiteError& e) {
    EXPECT_STREQ(e.what(), "database is locked");
    EXPECT_EQ(e.primary_code(), 5);  // SQLITE_BUSY
  }
  // A process that starts meanwhile meets it while opening the file.
  auto r = support::run(
      {support::probe(), "logdb", "delete", db, "--keep", "5", "--busy-timeout", "300"},
      dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "!LoggingError: Failed to connect to SQLite database at " + db +
                       ": database is locked\n");
  support::write_file(release, "");
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(sqlite_rows(db, "SELECT count(*) FROM log_records", dir), "20\n");
  // Once free, the same deletion works.
  r = support::run({support::probe(), "logdb", "delete", db, "--keep", "5"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sqlite_rows(db, "SELECT count(*), min(id) FROM log_records", dir), "5|16\n");
}

TEST(SQLiteHandlerProbe, KillDuringWritingLeavesASoundFileWithEveryCommittedRecord) {
  TempDir dir;
  const auto db = (dir / "log.db").string();
  Child writer({support::probe(), "logdb", "write", db, "5000000", "4"}, dir.path());
  int64_t committed = 0;
  ASSERT_TRUE(eventually([&] {
    if (!std::filesystem::exists(db)) return false;
    auto r = support::run(
        {"/usr/bin/sqlite3", "-cmd", ".timeout 5000", db, "SELECT count(*) FROM log_records"},
        dir.path());
    if (r.status != 0 || r.out.empty()) return false;
    committed = std::stoll(r.out);
    return committed > 20000;
  }));
  ::kill(writer.pid(), SIGKILL);
  EXPECT_EQ(writer.wait(), 128 + SIGKILL);
  EXPECT_EQ(sqlite_rows(db, "PRAGMA integrity_check", dir), "ok\n");
  const std::string counts = sqlite_rows(db, "SELECT count(*), max(id) FROM log_records", dir);
  const int64_t after = std::stoll(counts);
  EXPECT_GE(after, committed);
  // No transaction half there: ids run without a gap up to the last committed one.
  EXPECT_EQ(counts, std::to_string(after) + "|" + std::to_string(after) + "\n");
}

TEST(SQLiteHandlerProbe, ReadOnlyAndGarbageFilesOfAnotherUser) {
  TempDir dir("vemo", support::Reach::everyone);
  const auto db = (dir / "log.db").string();
  ASSERT_EQ(support::run({support::probe(), "logdb", "write", db, "5", "1"}, dir.path()).status, 0);
  // A new database is its owner's alone; an administrator may open it to readers.
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  const auto garbage = (dir / "garbage.db").string();
  std::ofstream(garbage) << std::string(3000, 'x');
  const auto as_nobody = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534",  "--regid=65534",
                                     "--clear-groups",   support::probe(), "logdb"};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run(argv, dir.path());
  };
  // Reading works on a file we may not write.
  auto r = as_nobody({"lines", db});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("record 4 of thread 0"), std::string::npos);
  // Deleting and writing fail with the engine's error; nothing is lost.
  r = as_nobody({"delete", db});
  EXPECT_EQ(r.out, "!SQLiteError: attempt to write a readonly database\n");
  // A write whose records all went nowhere says so and fails.
  r = as_nobody({"write", db, "10", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"records\":10,\"dropped\":10}\n");
  EXPECT_NE(r.err.find("10 log records could not be written before closing"), std::string::npos)
      << r.err;
  EXPECT_EQ(sqlite_rows(db, "SELECT count(*) FROM log_records", dir), "5\n");
  // A file that is no database stays as it is, for every user.
  for (const auto& reader :
       {std::vector<std::string>{"lines", garbage}, std::vector<std::string>{"tail", garbage}}) {
    r = as_nobody(reader);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "!LoggingError: Failed to connect to SQLite database at " + garbage +
                         ": not an SQLite database, left as it is\n");
  }
  EXPECT_EQ(support::read_file(garbage), std::string(3000, 'x'));
}

}  // namespace
}  // namespace vemocommon::logging
