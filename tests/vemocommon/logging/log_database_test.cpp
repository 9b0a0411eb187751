#include "vemocommon/logging/log_database.hpp"
#include "vemocommon/logging/file_handler.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"

namespace vemocommon::logging {
namespace {

using support::Child;
using support::TempDir;

// Gives the tests the handler's batch insert without a handler.
struct TestDb : SQLiteLogDatabase {
  using SQLiteLogDatabase::insert_rows;
  using SQLiteLogDatabase::SQLiteLogDatabase;
};

LogRow make_row(int64_t ts, int level, std::string msg, int64_t pid = 100,
                std::optional<std::string> ctx = std::nullopt) {
  LogRow r;
  r.timestamp_ms = ts;
  r.level = level;
  r.message = std::move(msg);
  r.filename = "file.cpp";
  r.line_number = 42;
  r.pid = pid;
  r.context_json = std::move(ctx);
  return r;
}

std::vector<StoredLogRow> read_all(SQLiteLogDatabase& db, const RecordQuery& q = {}) {
  std::vector<StoredLogRow> out;
  db.get_rows(q, [&](StoredLogRow& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

std::vector<std::string> messages(const std::vector<StoredLogRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.message);
  return out;
}

std::string sql(const std::filesystem::path& db, const std::string& q, const TempDir& dir) {
  return support::sqlite3(db, q, dir.path());
}

// Holds an exclusive lock on the file from another process until the child ends.
std::unique_ptr<Child> hold_exclusive(const std::filesystem::path& db, const TempDir& dir,
                                      double seconds) {
  const auto marker = dir / "locked";
  std::filesystem::remove(marker);
  auto child =
      std::make_unique<Child>(std::vector<std::string>{"/usr/bin/sqlite3", db.string()}, dir.path(),
                              "BEGIN EXCLUSIVE;\n.shell touch " + marker.string() +
                                  "\n.shell sleep " + std::to_string(seconds) + "\nCOMMIT;\n");
  EXPECT_TRUE(support::eventually([&] { return std::filesystem::exists(marker); }));
  return child;
}

TEST(LogDatabase, CreatesTableAndIndexesAsSqliteShowsThem) {
  TempDir dir;
  const auto path = dir / "log.db";
  { SQLiteLogDatabase db(path.string()); }
  EXPECT_EQ(sql(path, ".schema", dir),
            "CREATE TABLE log_records (\n"
            "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "    timestamp_ms INTEGER NOT NULL,\n"
            "    level INTEGER NOT NULL,\n"
            "    message TEXT NOT NULL,\n"
            "    filename TEXT NOT NULL,\n"
            "    line_number INTEGER NOT NULL,\n"
            "    pid INTEGER NOT NULL,\n"
            "    context TEXT\n"
            ");\n"
            "CREATE TABLE sqlite_sequence(name,seq);\n"
            "CREATE INDEX idx_log_records_timestamp ON log_records (timestamp_ms);\n"
            "CREATE INDEX idx_log_records_level ON log_records (level);\n"
            "CREATE INDEX idx_log_records_pid ON log_records (pid);\n");
}

// Records hold what the configuration holds; the configuration is the owner's alone, so is this.
TEST(LogDatabase, ANewDatabaseIsTheOwnersAloneAndSoIsAFileLog) {
  TempDir dir;
  const auto path = dir / "log.db";
  { SQLiteLogDatabase db(path.string()); }
  const auto log_file = dir / "agent.log";
  { vemocommon::logging::FileHandler handler(log_file.string()); }
  for (const auto& file : {path, log_file}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST(LogDatabase, ReopeningKeepsRecordsButOlderLayoutIsDropped) {
  TempDir dir;
  const auto path = dir / "log.db";
  {
    TestDb db(path.string());
    db.insert_rows({make_row(1, 40, "kept")});
  }
  { SQLiteLogDatabase db(path.string()); }
  EXPECT_EQ(sql(path, "SELECT message FROM log_records", dir), "kept\n");

  const auto old = dir / "old.db";
  sql(old,
      "CREATE TABLE log_records (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp_ms INTEGER, "
      "level INTEGER, message TEXT, filename TEXT, line_number INTEGER, context TEXT);"
      "INSERT INTO log_records (timestamp_ms, level, message) VALUES (1, 40, 'old');",
      dir);
  { SQLiteLogDatabase db(old.string()); }
  EXPECT_EQ(sql(old, "SELECT count(*) FROM log_records", dir), "0\n");
  EXPECT_NE(sql(old, ".schema log_records", dir).find("pid INTEGER NOT NULL"), std::string::npos);
}

// A mistyped path must not cost the file: whatever does not begin with the engine's header is
// refused, named and left byte for byte as it was, by readers and writers alike.
TEST(LogDatabase, FileThatIsNoDatabaseIsRefusedAndLeftAsItIs) {
  TempDir dir;
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 7919) & 0xff));
  for (const std::string& content :
       {std::string("line one\nline two\n"), noise, std::string("SQLite"),
        std::string("SQLite format 2") + '\0' + "rest"}) {
    const auto path = dir / "notes.txt";
    support::write_file(path, content);
    try {
      SQLiteLogDatabase db(path.string());
      ADD_FAILURE() << "opened " << content.size() << " bytes";
    } catch (const LoggingError& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to connect to SQLite database at " + path.string() +
                                           ": not an SQLite database, left as it is");
    }
    EXPECT_EQ(support::read_file(path), content);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".corrupt"));
  }
}

TEST(LogDatabase, EmptyFileBecomesADatabase) {
  TempDir dir;
  const auto path = dir / "log.db";
  support::write_file(path, "");
  TestDb db(path.string());
  db.insert_rows({make_row(1, 40, "fresh")});
  EXPECT_EQ(sql(path, "SELECT message FROM log_records", dir), "fresh\n");
}

// A file with the engine's header that the engine then cannot read is damaged: it is moved
// aside (replacing an older one) for whoever wants to look into it, and a new database begins.
TEST(LogDatabase, DamagedDatabaseIsMovedAsideAndANewOneMade) {
  TempDir dir;
  const auto path = dir / "log.db";
  const auto aside = dir / "log.db.corrupt";
  std::string damaged = std::string("SQLite format 3") + '\0';
  for (int i = 0; i < 4080; ++i) damaged.push_back(static_cast<char>((i * 7919) & 0xff));
  support::write_file(path, damaged);
  support::write_file(aside, "an older damaged file");
  TestDb db(path.string());
  db.insert_rows({make_row(1, 40, "fresh")});
  EXPECT_EQ(sql(path, "PRAGMA integrity_check; SELECT message FROM log_records", dir),
            "ok\nfresh\n");
  EXPECT_EQ(support::read_file(aside), damaged);
}

// Opening the file again in this process (the handler a reload makes beside the one it replaces,
// a reader) leaves the locks of the connections already open in place: another process still
// cannot write under a read in progress.
TEST(LogDatabase, OpeningTheFileAgainKeepsThisProcesssLocks) {
  TempDir dir;
  const auto path = dir / "log.db";
  TestDb db(path.string());
  db.insert_rows({make_row(1, 40, "one"), make_row(2, 40, "two")});
  // Without a busy time-out: a lock held elsewhere refuses at once.
  const auto write_elsewhere = [&] {
    return support::run({"/usr/bin/sqlite3", path.string(), "BEGIN EXCLUSIVE; ROLLBACK;"},
                        dir.path());
  };
  int rows = 0;
  db.get_rows({}, [&](StoredLogRow&) {
    if (++rows > 1) return true;
    // Between two rows the read holds the file's shared lock.
    EXPECT_NE(write_elsewhere().err.find("database is locked"), std::string::npos);
    { SQLiteLogDatabase again(path.string()); }
    const auto after = write_elsewhere();
    EXPECT_NE(after.status, 0);
    EXPECT_NE(after.err.find("database is locked"), std::string::npos) << after.err;
    return true;
  });
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(write_elsewhere().status, 0);
}

TEST(LogDatabase, LockedFileIsNeverDeletedAndGivesTheConnectError) {
  TempDir dir;
  const auto path = dir / "log.db";
  {
    TestDb db(path.string());
    db.insert_rows({make_row(1, 40, "precious")});
  }
  auto holder = hold_exclusive(path, dir, 1.5);
  try {
    SQLiteLogDatabase db(path.string(), {.busy_timeout = std::chrono::milliseconds(200)});
    FAIL() << "opened a locked file";
  } catch (const LoggingError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to connect to SQLite database at " + path.string() + ": database is locked");
  }
  EXPECT_EQ(holder->wait(), 0);
  EXPECT_EQ(sql(path, "SELECT message FROM log_records", dir), "precious\n");
}

TEST(LogDatabase, ManyOpenersOfOneNewFileAllSucceed) {
  // The agent's writer, a follower and a pruning command may open a file that does not exist yet
  // at the same moment: whoever comes second waits for the first to prepare it.
  TempDir dir;
  for (int round = 0; round < 10; ++round) {
    const auto path = dir / ("log" + std::to_string(round) + ".db");
    std::atomic<int> failures{0};
    std::vector<std::string> errors(8);
    std::vector<std::thread> openers;
    for (int i = 0; i < 8; ++i)
      openers.emplace_back([&, i] {
        try {
          SQLiteLogDatabase db(path.string());
        } catch (const std::exception& e) {
          errors[i] = e.what();
          ++failures;
        }
      });
    for (auto& t : openers) t.join();
    EXPECT_EQ(failures.load(), 0) << errors[0] << errors[1] << errors[2];
    EXPECT_EQ(sql(path, "SELECT count(*) FROM sqlite_master WHERE type = 'index'", dir), "3\n");
  }
}

TEST(LogDatabase, UnopenablePathGivesTheConnectError) {
  TempDir dir;
  const auto path = dir / "missing" / "log.db";
  try {
    SQLiteLogDatabase db(path.string());
    FAIL();
  } catch (const LoggingError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to connect to SQLite database at " + path.string() +
                                         ": unable to open database file");
  }
}

TEST(LogDatabase, ContextIsABlobOfCompactJsonAndNullWhenEmpty) {
  TempDir dir;
  const auto path = dir / "log.db";
  TestDb db(path.string());
  db.insert_rows(
      {make_row(1, 40, "a", 1, R"({"instance":"w1","logger":"vemo.x"})"), make_row(2, 40, "b", 1)});
  EXPECT_EQ(sql(path,
                "SELECT typeof(context), json_extract(context, '$.logger') FROM log_records "
                "ORDER BY id",
                dir),
            "blob|vemo.x\nnull|\n");
  auto rows = read_all(db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].context.at("instance"), Value("w1"));
  EXPECT_TRUE(rows[1].context.empty());
}

TEST(LogDatabase, RowsWithUnreadableContextAreSkippedAndTextContextIsRead) {
  TempDir dir;
  const auto path = dir / "log.db";
  SQLiteLogDatabase db(path.string());
  sql(path,
      "INSERT INTO log_records (timestamp_ms, level, message, filename, line_number, pid, "
      "context) VALUES (1, 40, 'good', 'f', 1, 1, '{\"k\":1}'), (2, 40, 'bad', 'f', 1, 1, "
      "'{broken'), (3, 40, 'plain', 'f', 1, 1, NULL)",
      dir);
  auto rows = read_all(db);
  EXPECT_EQ(messages(rows), (std::vector<std::string>{"good", "plain"}));
  EXPECT_EQ(rows[0].context.at("k"), Value(1));
}

class LogDatabaseQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<TestDb>((dir / "log.db").string());
    LogRowBatch rows;
    // 25 rows: ts 1000*i, levels cycling through the ten, pid 1 or 2, contexts varied.
    for (int i = 1; i <= 25; ++i) {
      std::optional<std::string> ctx;
      if (i % 3 == 1) ctx = R"({"instance":"a","logger":"x"})";
      if (i % 3 == 2) ctx = R"({"instance":"b","n":5,"logger":"x"})";
      rows.push_back(
          make_row(1000 * i, 10 * (1 + (i - 1) % 10), "msg" + std::to_string(i), 1 + i % 2, ctx));
    }
    rows[4].message = "Value_X here";
    rows[5].message = "valueAx there";
    rows[6].message = "value  x none";
    db->insert_rows(rows);
  }
  std::vector<int64_t> ids(const RecordQuery& q) {
    std::vector<int64_t> out;
    for (const auto& r : read_all(*db, q)) out.push_back(r.id);
    return out;
  }
  TempDir dir;
  std::unique_ptr<TestDb> db;
};

TEST_F(LogDatabaseQuery, ConditionsSelectTheRightRows) {
  using V = std::vector<int64_t>;
  struct Case {
    const char* name;
    RecordQuery q;
    V expected;
  };
  RecordQuery since_until;
  since_until.since = 3;       // seconds
  since_until.until = 5.9999;  // seconds, truncated to 5999 ms
  RecordQuery since_dt;
  since_dt.since = DateTime{1970, 1, 1, 0, 0, 23, 0, 0};
  RecordQuery until_dt;
  until_dt.until = DateTime{1970, 1, 1, 1, 0, 2, 500000, 3600};  // 00:00:02.5 UTC
  RecordQuery user_level;
  user_level.max_level = 4;  // WARNING and more severe
  RecordQuery internal_level;
  internal_level.max_level = 90;
  RecordQuery none_level;
  none_level.max_level = 0;  // user level 0 is NONE (100), never "everything"
  RecordQuery pid;
  pid.pid = 2;
  RecordQuery ctx;
  ctx.context.set("instance", "b");
  RecordQuery ctx_number;
  ctx_number.context.set("n", 5);
  RecordQuery ctx_number_as_text;
  ctx_number_as_text.context.set("n", "5");
  RecordQuery ctx_two;
  ctx_two.context.set("instance", "a");
  ctx_two.context.set("logger", "x");
  ctx_two.pid = 2;
  RecordQuery ctx_injection;
  ctx_injection.context.set("instance' OR '1'='1", "a");
  RecordQuery ctx_null;
  ctx_null.context.set("instance", nullptr);
  RecordQuery search;
  search.search = "value_x";  // "_" matches any character, ASCII case ignored
  RecordQuery newest;
  newest.max_records = 10;
  RecordQuery newest_filtered;
  newest_filtered.max_records = 2;
  newest_filtered.pid = 1;
  RecordQuery zero;
  zero.max_records = 0;

  const std::vector<Case> cases = {
      {"since/until", since_until, {3, 4, 5}},
      {"since aware datetime", since_dt, {23, 24, 25}},
      {"until aware datetime with offset", until_dt, {1, 2}},
      {"user level 4", user_level, {6, 7, 8, 9, 10, 16, 17, 18, 19, 20}},
      {"internal level 90", internal_level, {9, 10, 19, 20}},
      {"user level 0", none_level, {10, 20}},
      {"pid", pid, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25}},
      {"context text", ctx, {2, 5, 8, 11, 14, 17, 20, 23}},
      {"context number", ctx_number, {2, 5, 8, 11, 14, 17, 20, 23}},
      {"context text never equals number", ctx_number_as_text, {}},
      {"two context keys and pid", ctx_two, {1, 7, 13, 19, 25}},
      {"context key is data, not SQL", ctx_injection, {}},
      {"context null matches nothing", ctx_null, {}},
      {"search", search, {5, 6}},
      {"newest 10 ascending", newest, {16, 17, 18, 19, 20, 21, 22, 23, 24, 25}},
      {"newest among matches", newest_filtered, {22, 24}},
      {"zero records", zero, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.q), c.expected) << c.name;
}

// Context keys are whatever the code logging them chose: quotes, dots, brackets, backslashes
// and letters that the JSON text may write escaped each stay one key.
TEST_F(LogDatabaseQuery, ContextKeysOfAnyTextSelectTheirRow) {
  const std::vector<std::string> keys = {"a\"b",          "a\"b.c",   "x[0]", "back\\slash",
                                         "\u00e9t\u00e9", "tab\tkey", "",     "$"};
  Map ctx;
  for (const auto& k : keys) ctx.set(k, "v-" + k);
  ctx.set("a", Value::map({{"b", "nested"}}));
  db->insert_rows({make_row(26000, 40, "odd keys", 1, utils::json_encode(Value(ctx)))});
  for (const auto& k : keys) {
    RecordQuery q;
    q.context.set(k, "v-" + k);
    EXPECT_EQ(ids(q), std::vector<int64_t>{26}) << k;
  }
  RecordQuery dotted;  // one key, not the path a -> b
  dotted.context.set("a.b", "nested");
  EXPECT_EQ(ids(dotted), std::vector<int64_t>{});
}

TEST_F(LogDatabaseQuery, RowFieldsReadBack) {
  auto rows = read_all(*db);
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows[1].id, 2);
  EXPECT_EQ(rows[1].timestamp_ms, 2000);
  EXPECT_EQ(rows[1].level, 20);
  EXPECT_EQ(rows[1].message, "msg2");
  EXPECT_EQ(rows[1].filename, "file.cpp");
  EXPECT_EQ(rows[1].line_number, 42);
  EXPECT_EQ(rows[1].context.at("n"), Value(5));
}

TEST_F(LogDatabaseQuery, ConsumerStopsTheReading) {
  int seen = 0;
  RecordQuery q;
  q.follow = true;
  db->get_rows(q, [&](StoredLogRow&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
}

TEST_F(LogDatabaseQuery, DeleteRecords) {
  struct Case {
    const char* name;
    DeleteQuery q;
    std::string remaining;
  };
  DeleteQuery all;
  DeleteQuery keep0;
  keep0.keep_number = 0;
  DeleteQuery keep3;
  keep3.keep_number = 3;
  DeleteQuery until;
  until.until = 23;
  DeleteQuery until_keep;
  until_keep.until = 24;
  until_keep.keep_number = 3;
  const std::vector<Case> cases = {
      {"no condition", all, "0||\n"},
      {"keep 0", keep0, "0||\n"},
      {"keep 3", keep3, "3|23|25\n"},
      {"until", until, "2|24|25\n"},
      {"until and keep", until_keep, "3|23|25\n"},
  };
  for (const auto& c : cases) {
    TempDir d;
    const auto path = d / "log.db";
    std::filesystem::copy_file(dir / "log.db", path);
    SQLiteLogDatabase copy(path.string());
    copy.delete_records(c.q);
    EXPECT_EQ(sql(path, "SELECT count(*), min(id), max(id) FROM log_records", d), c.remaining)
        << c.name;
  }
  // Ids are never used again after a deletion.
  db->delete_records();
  db->insert_rows({make_row(1, 40, "after")});
  EXPECT_EQ(read_all(*db).at(0).id, 26);
}

TEST_F(LogDatabaseQuery, ClosedDatabaseRefusesReadingAndDeleting) {
  db->close();
  db->close();
  EXPECT_FALSE(db->is_open());
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0)
        read_all(*db);
      else
        db->delete_records();
      FAIL();
    } catch (const LoggingError& e) {
      EXPECT_STREQ(e.what(), "SQLite database connection is not initialized");
    }
  }
}

TEST_F(LogDatabaseQuery, FollowWithTimeoutZeroEndsAfterTheFirstPass) {
  auto clock = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(clock);
  RecordQuery q;
  q.follow = true;
  q.timeout = 0;
  q.max_records = 2;
  EXPECT_EQ(ids(q), (std::vector<int64_t>{24, 25}));
}

TEST_F(LogDatabaseQuery, FollowTimesOutOnTheMonotonicClock) {
  auto clock = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(clock);
  RecordQuery q;
  q.follow = true;
  q.timeout = 30;
  q.max_records = 0;
  const auto before = clock->monotonic();
  EXPECT_TRUE(ids(q).empty());
  const std::chrono::duration<double> waited = clock->monotonic() - before;
  // Polled every 0.2 s until just past the time-out.
  EXPECT_GT(waited.count(), 30.0);
  EXPECT_LT(waited.count(), 30.5);
}

TEST_F(LogDatabaseQuery, FollowerSeesRowsOfAnotherProcessAndAllRowsAfterEmptyFirstPass) {
  RecordQuery q;
  q.follow = true;
  q.max_records = 0;
  q.timeout = 10;
  // The real clock, telling when the follower first waits: by then it has noted the file's time.
  struct SleepCountingClock : utils::Clock {
    mutable std::atomic<int> sleeps{0};
    void sleep_for(std::chrono::nanoseconds d) const override {
      ++sleeps;
      Clock::sleep_for(d);
    }
  };
  auto clock = std::make_shared<SleepCountingClock>();
  utils::ScopedClock scoped(clock);
  std::vector<int64_t> got;
  std::chrono::steady_clock::time_point inserted, seen;
  std::thread follower([&] {
    db->get_rows(q, [&](StoredLogRow& r) {
      got.push_back(r.id);
      if (r.id == 26) {
        seen = std::chrono::steady_clock::now();
        return false;
      }
      return true;
    });
  });
  // Once the follower waits, change the file from another process.
  ASSERT_TRUE(support::eventually([&] { return clock->sleeps.load() > 0; }));
  inserted = std::chrono::steady_clock::now();
  sql(dir / "log.db",
      "INSERT INTO log_records (timestamp_ms, level, message, filename, line_number, pid) "
      "VALUES (1, 40, 'outside', 'f', 1, 9)",
      dir);
  follower.join();
  ASSERT_EQ(got.size(), 26u);  // every row of the table: the first pass took none
  EXPECT_EQ(got.back(), 26);
  // Polling every 0.2 s: seconds would mean the change was missed and found by chance.
  EXPECT_LT(std::chrono::duration<double>(seen - inserted).count(), 5.0);
}

TEST_F(LogDatabaseQuery, FollowedFileThatDisappearsEndsWithFileNotFound) {
  RecordQuery q;
  q.follow = true;
  q.timeout = 10;
  std::size_t got = 0;
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::filesystem::remove(dir / "log.db");
  });
  try {
    db->get_rows(q, [&](StoredLogRow&) { return ++got, true; });
    ADD_FAILURE() << "following ended without an error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: '" + (dir / "log.db").string() + "'");
  }
  remover.join();
  EXPECT_EQ(got, 25u);
}

TEST(LogDatabase, WaitsFiveSecondsForALockByDefault) {
  EXPECT_EQ(LogDatabaseOptions{}.busy_timeout, std::chrono::milliseconds(5000));
}

TEST(LogDatabase, ReaderInAnotherTimeZoneReadsNaiveTimesAndShowsLinesInLocalTime) {
  TempDir dir;
  const auto path = dir / "log.db";
  { SQLiteLogDatabase db(path.string()); }
  // 2024-07-01 09:59:59.999 and 10:00:00.000 UTC; Berlin is UTC+2 in July.
  sql(path,
      "INSERT INTO log_records (timestamp_ms, level, message, filename, line_number, pid, "
      "context) VALUES (1719827999999, 40, 'before', 'a.py', 1, 1, NULL), (1719828000000, 60, "
      "'at', 'b.py', 2, 1, CAST('{\"instance\":\"w\",\"logger\":\"x\"}' AS BLOB))",
      dir);
  auto r = support::run(
      {support::probe(), "logdb", "lines", path.string(), "--since", "2024-07-01T12:00:00"},
      dir.path(), "", {"TZ=Europe/Berlin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[4] [2024-07-01 12:00:00.000] [w              ] at   (b.py:2)\n");
  r = support::run({support::probe(), "logdb", "lines", path.string(), "--until",
                    "2024-07-01T09:59:59.999+00:00"},
                   dir.path(), "", {"TZ=Europe/Berlin"});
  EXPECT_EQ(r.out, "[6] [2024-07-01 11:59:59.999] [               ] before   (a.py:1)\n");
}

TEST(LogDatabase, TimeValues) {
  EXPECT_EQ(time_value_to_ms(Value(5)), 5000);
  EXPECT_EQ(time_value_to_ms(Value(1.0019)), 1001);
  EXPECT_EQ(time_value_to_ms(Value(-1.0019)), -1001);  // toward zero
  EXPECT_EQ(time_value_to_ms(Value(DateTime{2024, 1, 2, 3, 4, 5, 678999, 7200})), 1704157445678);
  EXPECT_THROW(time_value_to_ms(Value("2024-01-01")), TypeError);
  // Beyond what the column holds: refused, never wrapped around.
  for (const Value& v : {Value(1e300), Value(-1e300), Value(std::nan("")), Value(HUGE_VAL),
                         Value(INT64_MAX / 999), Value(INT64_MIN / 999)})
    EXPECT_THROW(time_value_to_ms(v), ValueError) << v.display();
  EXPECT_EQ(time_value_to_ms(Value(INT64_MAX / 1000)), INT64_MAX / 1000 * 1000);
  // A naive date-time is local time: compare with Python's reading of the same fields.
  TempDir dir;
  auto r = support::run({VEMO_PYTHON, "-c",
                         "import datetime;print(int(datetime.datetime(2024,7,1,12,30,15,"
                         "250000).timestamp()*1000))"},
                        dir.path());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(std::to_string(
                time_value_to_ms(Value(DateTime{2024, 7, 1, 12, 30, 15, 250000, std::nullopt}))) +
                "\n",
            r.out);
}

}  // namespace
}  // namespace vemocommon::logging
