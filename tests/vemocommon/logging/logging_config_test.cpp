#include "vemocommon/logging/logging_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/full_match.hpp"
#include "vemocommon/logging/sqlite_handler.hpp"

namespace lg = vemocommon::logging;
namespace fs = std::filesystem;
using vemocommon::Value;

namespace {

// Paths below it as text, as the configuration takes them.
struct TempDir : support::TempDir {
  TempDir() : support::TempDir("vemo_logcfg") {}
  std::string operator/(const std::string& name) const { return (path() / name).string(); }
};

// Every test starts from and returns to the start-up configuration.
struct LoggingConfigTest : ::testing::Test {
  void SetUp() override { lg::reset_logging(); }
  void TearDown() override {
    lg::set_database_handler_factory(nullptr);
    lg::reset_logging();
  }
  static std::vector<std::shared_ptr<lg::Handler>> named(std::string_view name) {
    return lg::get_all_handlers(std::nullopt, std::string(name));
  }
};

lg::LoggingConfig with_stream(std::ostream& out, int level, bool terminal = false) {
  lg::LoggingConfig c;
  c.stderr_level = level;
  c.stderr_file = lg::LogStream::from_ostream(out, terminal);
  return c;
}

// A handler type of its own for the database seam.
class FakeDbHandler : public support::CaptureHandler {
 public:
  FakeDbHandler(std::string p, int64_t m) : path(std::move(p)), max_records(m) {}
  std::string type_name() const override { return "FakeDbHandler"; }
  void close() override {
    closed_count++;
    Handler::close();
  }
  std::string path;
  int64_t max_records;
  int closed_count = 0;
};

}  // namespace

TEST_F(LoggingConfigTest, StartupStateIsOneStderrHandlerAtWarning) {
  auto all = lg::get_all_handlers();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->name(), "vemo_stderr_handler");
  EXPECT_EQ(typeid(*all[0]), typeid(lg::StreamHandler));
  EXPECT_EQ(all[0]->level(), lg::WARNING);
  EXPECT_EQ(lg::get_logger().level(), lg::WARNING);
  EXPECT_TRUE(std::dynamic_pointer_cast<const lg::ContextSecretFormatter>(all[0]->formatter()));
}

TEST_F(LoggingConfigTest, StderrLevelTwiceKeepsOneHandlerAndFormatsLines) {
  std::ostringstream out;
  lg::logging_config(with_stream(out, 7));
  lg::LoggingConfig again;
  again.stderr_level = 7;
  lg::logging_config(again);
  auto h = named("vemo_stderr_handler");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]->level(), lg::DEBUG);
  EXPECT_EQ(lg::get_logger().level(), lg::DEBUG);
  auto& l = lg::get_logger("cfg.lines");
  l.set_context_name("svc");
  l.debug("shown %d", 1);
  l.trace("hidden");
  const std::string line(
      R"(^\[7\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[svc            \] shown 1   \(logging_config_test\.cpp:\d+\)\n$)");
  EXPECT_TRUE(vemotest::full_match(out.str(), line)) << out.str();
}

TEST_F(LoggingConfigTest, ColoursStayOnATerminalStream) {
  std::ostringstream out;
  lg::logging_config(with_stream(out, 4, true));
  lg::get_logger("cfg.colour").error("e");
  EXPECT_EQ(out.str().rfind("\x1b[31m[3] [", 0), 0u) << out.str();
  EXPECT_NE(out.str().find("]\x1b[0m [ "), std::string::npos);
}

TEST_F(LoggingConfigTest, StderrLevelZeroMeansNone) {
  std::ostringstream out;
  lg::logging_config(with_stream(out, lg::LOG_NONE));
  EXPECT_EQ(named("vemo_stderr_handler")[0]->level(), lg::NONE);
  EXPECT_EQ(lg::get_logger().level(), lg::NONE);
  auto& l = lg::get_logger("cfg.none");
  l.essential("not shown");
  l.log(lg::NONE, "only NONE passes");
  EXPECT_EQ(out.str().find("not shown"), std::string::npos);
  EXPECT_NE(out.str().find("only NONE passes"), std::string::npos);
}

TEST_F(LoggingConfigTest, NegativeLevelRefused) {
  lg::LoggingConfig c;
  c.stderr_level = -1;
  EXPECT_THROW(lg::logging_config(c), vemocommon::LookupError);
}

TEST_F(LoggingConfigTest, NoArgumentsRefreshesFormattersFiltersAndRootLevel) {
  auto& fresh = lg::get_logger("cfg.noargs.fresh");
  fresh.remove_filter(lg::context_filter());
  auto before = named("vemo_stderr_handler")[0]->formatter();
  auto extra = std::make_shared<support::CaptureHandler>(lg::TRACE);
  fresh.add_handler(extra);
  lg::logging_config();
  EXPECT_TRUE(fresh.has_filter(lg::context_filter().get()));
  EXPECT_EQ(lg::get_all_handlers().size(), 2u);
  auto after = named("vemo_stderr_handler")[0]->formatter();
  EXPECT_NE(before, after);
  EXPECT_TRUE(std::dynamic_pointer_cast<const lg::ContextSecretFormatter>(after));
  EXPECT_EQ(extra->formatter(), nullptr);  // not a kind that set_format touches
  EXPECT_EQ(lg::get_logger().level(), lg::TRACE);
  fresh.remove_handler(extra);
}

TEST_F(LoggingConfigTest, FileHandlerAppendsAndIsReopenedByASecondCall) {
  TempDir dir;
  std::string path = dir / "vemo.log";
  { std::ofstream(path) << "existing\n"; }
  lg::LoggingConfig c;
  c.log_file = path;
  c.file_level = lg::LOG_INFO;
  c.file_rotate_max_bytes = -5;
  lg::logging_config(c);
  auto first = named("vemo_file_handler");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(typeid(*first[0]), typeid(lg::FileHandler));
  EXPECT_EQ(first[0]->level(), lg::INFO);
  lg::get_logger("cfg.file").info("one");
  lg::logging_config(c);
  auto second = named("vemo_file_handler");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0], second[0]);
  EXPECT_TRUE(first[0]->closed());
  lg::get_logger("cfg.file").info("two");
  lg::get_logger("cfg.file").debug("below the file level");
  std::string text = support::read_file(path);
  EXPECT_EQ(text.rfind("existing\n[6] [", 0), 0u) << text;
  EXPECT_NE(text.find("] one   (logging_config_test.cpp:"), std::string::npos);
  EXPECT_NE(text.find("] two   (logging_config_test.cpp:"), std::string::npos);
  EXPECT_EQ(text.find("below"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(LoggingConfigTest, UnopenableLogFileRaises) {
  TempDir dir;
  lg::LoggingConfig c;
  c.log_file = dir / "missing/dir/vemo.log";
  EXPECT_THROW(lg::logging_config(c), vemocommon::FileNotFoundError);
}

TEST_F(LoggingConfigTest, RotationKeepsTwoBackupsUnderTheLimit) {
  TempDir dir;
  std::string path = dir / "rot.log";
  lg::LoggingConfig c;
  c.log_file = path;
  c.file_level = lg::LOG_DEBUG;
  c.file_rotate_max_bytes = 10 * 1024;
  c.file_rotate_backup_count = 2;
  lg::logging_config(c);
  EXPECT_EQ(typeid(*named("vemo_file_handler")[0]), typeid(lg::RotatingFileHandler));
  auto& l = lg::get_logger("cfg.rotate");
  for (int i = 0; i < 1000; ++i) l.info("line %04d %s", i, std::string(60, 'x'));
  for (const char* suffix : {"", ".1", ".2"}) {
    ASSERT_TRUE(fs::exists(path + suffix)) << suffix;
    EXPECT_LT(fs::file_size(path + suffix), 10u * 1024) << suffix;
    EXPECT_GT(fs::file_size(path + suffix), 0u) << suffix;
  }
  EXPECT_FALSE(fs::exists(path + ".3"));
  // The newest line is in the file, older ones moved up in order.
  EXPECT_NE(support::read_file(path).find("line 0999 "), std::string::npos);
  std::string b1 = support::read_file(path + ".1"), b2 = support::read_file(path + ".2");
  auto first_num = [](const std::string& s) { return std::stoi(s.substr(s.find("line ") + 5, 4)); };
  EXPECT_LT(first_num(b2), first_num(b1));
  EXPECT_LT(first_num(b1), first_num(support::read_file(path)));
}

TEST_F(LoggingConfigTest, RotationWithoutBackupsKeepsGrowing) {
  TempDir dir;
  std::string path = dir / "grow.log";
  lg::RotatingFileHandler h(path, 1024, 0);
  for (int i = 0; i < 100; ++i) {
    auto r = lg::LogRecord::make("g", lg::INFO, "some text of a line", {},
                                 std::source_location::current());
    h.handle(r);
  }
  h.close();
  EXPECT_GT(fs::file_size(path), 1024u);
  EXPECT_FALSE(fs::exists(path + ".1"));
}

TEST_F(LoggingConfigTest, DatabaseSeamAndRootLevelFromAllHandlers) {
  std::vector<std::shared_ptr<FakeDbHandler>> made;
  lg::set_database_handler_factory([&](const std::string& p, int64_t m) {
    made.push_back(std::make_shared<FakeDbHandler>(p, m));
    return made.back();
  });
  lg::LoggingConfig c;
  c.log_db = "/some/where.db";
  c.db_max_records = 500;
  c.db_level = lg::LOG_TRACE;
  lg::logging_config(c);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->path, "/some/where.db");
  EXPECT_EQ(made[0]->max_records, 500);
  EXPECT_EQ(made[0]->name(), "vemo_db_handler");
  EXPECT_EQ(made[0]->level(), lg::TRACE);
  EXPECT_EQ(named("vemo_stderr_handler")[0]->level(), lg::WARNING);
  EXPECT_EQ(lg::get_logger().level(), 20);
  lg::logging_config(c);  // replaces: the first is closed
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->closed_count, 1);
  EXPECT_EQ(named("vemo_db_handler").size(), 1u);
  lg::get_logger("cfg.db").trace("to the database %s", "handler");
  ASSERT_EQ(made[1]->records.size(), 1u);
  EXPECT_EQ(made[1]->records[0].get_message(), "to the database handler");
}

TEST_F(LoggingConfigTest, DefaultDatabaseHandlerIsTheSQLiteHandler) {
  TempDir dir;
  lg::LoggingConfig c;
  c.log_db = dir / "log.db";
  c.db_level = lg::LOG_DEBUG;
  lg::logging_config(c);
  auto h = named("vemo_db_handler");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(typeid(*h[0]), typeid(lg::SQLiteHandler));
  EXPECT_EQ(h[0]->level(), lg::DEBUG);
}

TEST_F(LoggingConfigTest, LoggerLevelsByPrefixPattern) {
  auto& a = lg::get_logger("vemoagent");
  auto& b = lg::get_logger("vemoagent.webserver");
  auto& c2 = lg::get_logger("vemoagentx");
  auto& d = lg::get_logger("other.vemoagent");
  d.set_level(0);
  lg::LoggingConfig c;
  c.logger_levels = {{"vemoagent", 7}, {"other", std::nullopt}, {"vemoagent\\.web", 45}};
  lg::logging_config(c);
  EXPECT_EQ(a.level(), lg::DEBUG);
  EXPECT_EQ(b.level(), 45);
  EXPECT_EQ(c2.level(), lg::DEBUG);
  EXPECT_EQ(d.level(), 0);
  EXPECT_EQ(lg::get_logger().level(), lg::WARNING);
  auto levels = lg::get_logger_levels();
  EXPECT_EQ(levels.at("root"), 4);
  EXPECT_EQ(levels.at("vemoagent"), 7);
  EXPECT_EQ(levels.at("vemoagent.webserver"), 45);
  EXPECT_EQ(levels.at("other.vemoagent"), 0);
  EXPECT_EQ(lg::get_logger_levels(false).at("vemoagent"), lg::DEBUG);
  for (auto* l : {&a, &b, &c2}) l->set_level(0);
}

TEST_F(LoggingConfigTest, ExactTypeMatchingAndRemoval) {
  class MyStream : public lg::StreamHandler {
   public:
    using StreamHandler::StreamHandler;
    std::string type_name() const override { return "MyStream"; }
  };
  std::ostringstream out;
  auto mine = std::make_shared<MyStream>(lg::LogStream::from_ostream(out));
  auto& l = lg::get_logger("cfg.exact");
  l.add_handler(mine);
  auto streams = lg::get_all_handlers(lg::HandlerTypes{typeid(lg::StreamHandler)});
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->name(), "vemo_stderr_handler");
  auto both = lg::get_all_handlers(lg::HandlerTypes{typeid(lg::StreamHandler), typeid(MyStream)});
  EXPECT_EQ(both.size(), 2u);
  auto removed = lg::remove_all_handlers(lg::HandlerTypes{typeid(MyStream)});
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], mine);
  EXPECT_TRUE(mine->closed());
  EXPECT_TRUE(l.handlers()->empty());
}

TEST_F(LoggingConfigTest, ScopedConfigurationIsPutBack) {
  std::ostringstream scoped;
  {
    lg::ScopedLoggingConfig s;
    s.stderr_level = lg::LOG_DEBUG;
    s.stderr_file = lg::LogStream::from_ostream(scoped);
    s.stderr_format = "%(levelname)s %(message)s";
    lg::use_logging_config scope(s);
    lg::get_logger("cfg.scope").debug("inside");
  }
  EXPECT_EQ(scoped.str(), "DEBUG inside\n");
  auto h = named("vemo_stderr_handler");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]->level(), lg::WARNING);
  EXPECT_EQ(h[0]->formatter()->fmt().find("%(levelname)s"), std::string::npos);
  auto sh = std::dynamic_pointer_cast<lg::StreamHandler>(h[0]);
  EXPECT_EQ(sh->stream(), lg::LogStream::standard_error());
  lg::get_logger("cfg.scope").error("after");
  EXPECT_EQ(scoped.str(), "DEBUG inside\n");
}

TEST_F(LoggingConfigTest, ScopedStreamAtTheSameLevelIsPutBackToo) {
  std::ostringstream first;
  lg::logging_config(with_stream(first, lg::LOG_WARNING));
  {
    auto scoped = std::make_unique<std::ostringstream>();
    lg::ScopedLoggingConfig s;
    s.stderr_level = lg::LOG_WARNING;  // the level that is set already
    s.stderr_file = lg::LogStream::from_ostream(*scoped);
    lg::use_logging_config scope(s);
    lg::get_logger("cfg.scope.same").error("inside");
    EXPECT_NE(scoped->str().find("inside"), std::string::npos);
  }  // the scope's stream is gone now
  lg::get_logger("cfg.scope.same").error("after");
  auto h = named("vemo_stderr_handler");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]->level(), lg::WARNING);
  EXPECT_NE(first.str().find("after"), std::string::npos);
  EXPECT_EQ(first.str().find("inside"), std::string::npos);
}

TEST_F(LoggingConfigTest, StreamWithoutLevelIsRememberedOnly) {
  std::ostringstream out;
  lg::ScopedLoggingConfig s;
  s.stderr_file = lg::LogStream::from_ostream(out);
  {
    lg::use_logging_config scope(s);
    auto sh = std::dynamic_pointer_cast<lg::StreamHandler>(named("vemo_stderr_handler")[0]);
    EXPECT_EQ(sh->stream(), lg::LogStream::standard_error());
  }
  lg::LoggingConfig c;
  c.stderr_file = lg::LogStream::from_ostream(out);
  lg::logging_config(c);
  lg::LoggingConfig level;
  level.stderr_level = lg::LOG_ERROR;
  lg::logging_config(level);  // the remembered stream is not new now: handler stays
  auto sh = std::dynamic_pointer_cast<lg::StreamHandler>(named("vemo_stderr_handler")[0]);
  EXPECT_NE(sh->stream(), c.stderr_file);
}

TEST_F(LoggingConfigTest, InitLoggingRemovesEveryStreamHandler) {
  auto& l = lg::get_logger("cfg.init");
  std::ostringstream extra_out;
  auto extra = std::make_shared<lg::StreamHandler>(lg::LogStream::from_ostream(extra_out));
  l.add_handler(extra);
  std::ostringstream out;
  lg::LoggingConfig c = with_stream(out, lg::LOG_INFO);
  c.remove_handlers = true;
  lg::logging_config(c);
  EXPECT_TRUE(l.handlers()->empty());
  EXPECT_TRUE(extra->closed());
  EXPECT_EQ(lg::get_all_handlers(lg::HandlerTypes{typeid(lg::StreamHandler)}).size(), 1u);
}

TEST_F(LoggingConfigTest, ResetForgetsContextNamesAndFilter) {
  lg::get_logger("cfg.reset").set_context_name("name");
  lg::set_filter_from_string(Value("instance=x"));
  std::ostringstream out;
  lg::logging_config(with_stream(out, lg::LOG_TRACE));
  lg::reset_logging();
  EXPECT_EQ(lg::get_logger("cfg.reset").context_name(), "");
  EXPECT_TRUE(lg::context_filter()->get_filter()->empty());
  EXPECT_EQ(lg::get_all_handlers().size(), 1u);
  EXPECT_EQ(lg::get_logger().level(), lg::WARNING);
}

TEST_F(LoggingConfigTest, LoggerInfoText) {
  std::string text = lg::logger_info();
  EXPECT_EQ(text.rfind("- Logger: <RootLogger root (WARNING)>\n  - Filter: <ContextFilter> \n"
                       "  - Handler: <StreamHandler \"vemo_stderr_handler\" <stderr> (WARNING)> \n"
                       "    - Formatter: <",
                       0),
            0u)
      << text;
  // A logger and a handler without a level of their own: the level tables have no name for 0.
  auto& l = lg::get_logger("cfg.info.zero");
  auto h = std::make_shared<support::CaptureHandler>();
  h->set_name("mine");
  l.add_handler(h);
  lg::get_logger().set_level(0);
  text = lg::logger_info();
  lg::get_logger().set_level(lg::WARNING);
  l.remove_handler(h);
  EXPECT_EQ(text.rfind("- Logger: <RootLogger root (Level 0)>\n", 0), 0u) << text;
  EXPECT_NE(
      text.find("- Logger: <VEMOLogger cfg.info.zero (Level 0)>\n  - Filter: <ContextFilter> "
                "\n  - Handler: <CaptureHandler \"mine\" (Level 0)> \n    - Formatter: None\n"),
      std::string::npos)
      << text;
}

TEST_F(LoggingConfigTest, ReconfiguringWhileOtherThreadsLog) {
  std::ostringstream sink_a, sink_b;
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto& l = lg::get_logger("cfg.stress.t" + std::to_string(t));
      while (!stop.load()) {
        l.error("thread %d", t);
        ++calls;
      }
    });
  // Loggers have to exist before their threads can race; then swap handlers under them.
  lg::LoggingConfig ca = with_stream(sink_a, lg::LOG_ERROR);
  lg::LoggingConfig cb = with_stream(sink_b, lg::LOG_ERROR);
  while (calls.load() < 100) std::this_thread::yield();
  long before = calls.load();
  for (int i = 0; i < 200 || calls.load() < before + 1000; ++i) {
    lg::logging_config(i % 2 ? ca : cb);
    lg::secret_filter().add_secrets({"thread " + std::to_string(i % 4) + "x"});
  }
  lg::remove_all_handlers(lg::HandlerTypes{typeid(lg::StreamHandler)});
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(lg::get_all_handlers(lg::HandlerTypes{typeid(lg::StreamHandler)}).size(), 0u);
}

// A configuration reload replaces the database handler (stopping one writer thread and starting
// another) under threads that keep logging: every record reaches exactly one database, and none
// is reported dropped.
// Three threads log errors without pause while `use(i)` replaces a handler six times (records
// go out before, during and after each replacement); returns how many records were logged.
static long log_while_replacing(const std::function<void(int)>& use) {
  use(0);
  std::mutex m;
  std::condition_variable logged_more;
  long logged = 0;
  bool stop = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      auto& l = lg::get_logger("cfg.swap.t" + std::to_string(t));
      for (;;) {
        l.error("thread %d", t);
        std::lock_guard lock(m);
        ++logged;
        logged_more.notify_all();
        if (stop) return;
      }
    });
  const auto wait_for_more = [&] {
    std::unique_lock lock(m);
    const long seen = logged;
    return logged_more.wait_for(lock, std::chrono::seconds(60),
                                [&] { return logged >= seen + 300; });
  };
  for (int i = 1; i <= 6; ++i) {
    EXPECT_TRUE(wait_for_more());
    use(i);
  }
  EXPECT_TRUE(wait_for_more());
  {
    std::lock_guard lock(m);
    stop = true;
  }
  for (auto& th : threads) th.join();
  return logged;
}

// A record at error level as the default formats write it, without its line feed.
constexpr const char* WHOLE_ERROR_LINE =
    R"(\[3\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[[^\]]*\] .*   )"
    R"(\(logging_config_test\.cpp:\d+\))";

// A reload names the log database or the log file again (or another one): every record reaches
// one of them, and nothing is said of records dropped.
TEST_F(LoggingConfigTest, ReplacingAHandlerWhileThreadsLogLosesNoRecord) {
  struct Case {
    const char* handler;
    const char* suffix;
    std::function<void(lg::LoggingConfig&, const fs::path&)> name;
    std::function<long(const fs::path&)> records;
  };
  const std::vector<Case> cases = {
      {"vemo_db_handler", ".db",
       [](lg::LoggingConfig& c, const fs::path& path) {
         c.log_db = path;
         c.db_level = lg::LOG_ERROR;
       },
       [](const fs::path& path) {
         long stored = 0;
         lg::SQLiteLogDatabase db(path);
         db.get_rows({}, [&](lg::StoredLogRow&) { return ++stored, true; });
         return stored;
       }},
      {"vemo_file_handler", ".log",
       [](lg::LoggingConfig& c, const fs::path& path) {
         c.log_file = path;
         c.file_level = lg::LOG_ERROR;
       },
       [](const fs::path& path) {
         // Every line whole: a record that met the new handler before its format would be bare.
         const std::string text = support::read_file(path);
         std::istringstream lines(text);
         long count = 0;
         for (std::string line; std::getline(lines, line); ++count)
           EXPECT_TRUE(vemotest::full_match(line, WHOLE_ERROR_LINE)) << line;
         return count;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.handler);
    TempDir dir;
    std::ostringstream quiet;
    lg::logging_config(with_stream(quiet, lg::LOG_CRITICAL));
    support::StderrCapture err(dir / "stderr");
    const auto path = [&](int i) { return dir / ("log" + std::to_string(i % 2) + k.suffix); };
    const long logged = log_while_replacing([&](int i) {
      lg::LoggingConfig c;
      k.name(c, path(i));
      lg::logging_config(c);
    });
    lg::remove_all_handlers(std::nullopt, std::string(k.handler));
    EXPECT_EQ(k.records(path(0)) + k.records(path(1)), logged);
    EXPECT_EQ(err.text(), "");
  }
}

// Another thread may log at the first moment a new handler hangs on the root logger. Here that
// moment is made certain: the old file handler logs as it is handed over, right after the swap,
// while the same call has just put a new standard-error handler in place too. Both lines are
// whole.
TEST_F(LoggingConfigTest, ARecordMeetingANewHandlerAtOnceGetsTheWholeLine) {
  class LogsWhenHandedOver : public support::CaptureHandler {
   public:
    std::string type_name() const override { return "LogsWhenHandedOver"; }
    void close() override {
      if (!closed()) lg::get_logger("cfg.swap.moment").error("during the swap");
      Handler::close();
    }
  };
  TempDir dir;
  auto old = std::make_shared<LogsWhenHandedOver>();
  old->set_name("vemo_file_handler");
  lg::get_logger().add_handler(old);
  std::ostringstream out;
  lg::LoggingConfig c = with_stream(out, lg::LOG_ERROR);
  c.log_file = dir / "swap.log";
  c.file_level = lg::LOG_ERROR;
  lg::logging_config(c);
  ASSERT_TRUE(old->closed());
  const std::string line = std::string(WHOLE_ERROR_LINE) + "\n";
  EXPECT_TRUE(vemotest::full_match(out.str(), line)) << out.str();
  const std::string file = support::read_file(dir / "swap.log");
  EXPECT_TRUE(vemotest::full_match(file, line)) << file;
  EXPECT_NE(file.find("] during the swap   ("), std::string::npos) << file;
}

TEST_F(LoggingConfigTest, ShutdownFlushesAndClosesEveryHandler) {
  TempDir dir;
  lg::LoggingConfig c;
  c.log_file = dir / "shut.log";
  lg::logging_config(c);
  auto file = named("vemo_file_handler")[0];
  auto err = named("vemo_stderr_handler")[0];
  lg::get_logger("cfg.shutdown").error("before shutdown");
  lg::shutdown();
  EXPECT_TRUE(file->closed());
  EXPECT_TRUE(err->closed());
  EXPECT_NE(support::read_file(dir / "shut.log").find("before shutdown"), std::string::npos);
}

TEST(RotatingFilePeer, SameFilesAsPythonsRotatingFileHandler) {
  // The same lines through Debian's Python logging.handlers.RotatingFileHandler and ours must
  // leave byte-identical file sets.
  TempDir dir;
  fs::create_directories(dir / "py");
  fs::create_directories(dir / "ours");
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i)
    lines.push_back("line " + std::to_string(i) + " " + std::string(i % 97, 'x'));
  {
    std::ofstream script(dir / "peer.py");
    script << "import logging, logging.handlers, sys\n"
              "h = logging.handlers.RotatingFileHandler(sys.argv[1], maxBytes=4096, backupCount=3,"
              " encoding='utf-8')\n"
              "h.setFormatter(logging.Formatter('%(message)s'))\n"
              "l = logging.getLogger('peer'); l.addHandler(h); l.setLevel(logging.INFO)\n"
              "for line in open(sys.argv[2], encoding='utf-8').read().splitlines(): l.info(line)\n"
              "h.close()\n";
    std::ofstream in(dir / "lines.txt");
    for (const auto& l : lines) in << l << "\n";
  }
  ASSERT_EQ(support::run({support::python(), dir / "peer.py", dir / "py/r.log", dir / "lines.txt"}),
            0);
  auto ours = std::make_shared<lg::RotatingFileHandler>(dir / "ours/r.log", 4096, 3);
  ours->set_formatter(std::make_shared<lg::Formatter>("%(message)s"));
  for (const auto& l : lines) {
    auto r = lg::LogRecord::make("peer", lg::INFO, l, {}, std::source_location::current());
    ours->handle(r);
  }
  ours->close();
  for (const char* suffix : {"", ".1", ".2", ".3", ".4"}) {
    std::string py = dir / (std::string("py/r.log") + suffix);
    std::string me = dir / (std::string("ours/r.log") + suffix);
    ASSERT_EQ(fs::exists(py), fs::exists(me)) << suffix;
    if (fs::exists(py)) {
      EXPECT_EQ(support::read_file(py), support::read_file(me)) << suffix;
    }
  }
  EXPECT_TRUE(fs::exists(dir / "ours/r.log.3"));
}

TEST_F(LoggingConfigTest, LoggerLevelPatternsUseUnicodeClassesAndRefuseBadOnes) {
  auto& u = lg::get_logger("cfg.pat.\xc3\xa9t\xc3\xa9");
  lg::LoggingConfig c;
  c.logger_levels = {{"cfg\\.pat\\.\\w+$", lg::LOG_NOTICE}};
  lg::logging_config(c);
  EXPECT_EQ(u.level(), lg::NOTICE);
  c.logger_levels = {{"cfg(", lg::LOG_NOTICE}};
  EXPECT_THROW(lg::logging_config(c), vemocommon::ValueError);
  u.set_level(0);
}
