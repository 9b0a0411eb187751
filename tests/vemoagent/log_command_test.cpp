// The commands of the group `log` on a database that `vemo-probe logdb write` fills, run as the
// program; the rows are counted and ordered by Python's sqlite3.
#include <gtest/gtest.h>
#include <signal.h>

#include "support.hpp"
#include "support/temp_dir.hpp"
#include "vemoagent/agent.hpp"
#include "vemoagent/cli.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace sys = vemocommon::system;
using agenttest::read_file;
using agenttest::run_agent;
using agenttest::write_file;

class LogCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(file_, agenttest::agent_config(dir_));
    fs::create_directories(dir_ + "/var");
  }
  sys::CompletedProcess agent(const std::vector<std::string>& args) {
    return run_agent(file_, args);
  }
  // `log tail -f` with these arguments after it, at debug level on stderr; output in pipes. Its
  // own /dev/shm hides the command ring of any agent running on the host, whose level a follow
  // would raise; the shell gives way to the program, so signals reach it.
  sys::Popen follow(const std::vector<std::string>& args) {
    sys::PopenOptions options;
    const std::string private_shm =
        "mount --make-rprivate /; mount -t tmpfs tmpfs /dev/shm; exec \"$@\"";
    options.args = {
        VEMO_BINARY_DIR "/bin/vemo-agent", "--config-file", file_, "-l", "7", "log", "tail", "-f"};
    options.args.insert(options.args.begin(), {"unshare", "-m", "sh", "-euc", private_shm, "sh"});
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.set_stdin(sys::Stdio::null());
    options.set_stdout(sys::Stdio::pipe());
    options.set_stderr(sys::Stdio::pipe());
    return sys::Popen(std::move(options));
  }
  void fill(int records) {
    const auto done = sys::run(
        {VEMO_BINARY_DIR "/bin/vemo-probe", "logdb", "write", db_, std::to_string(records), "1"});
    ASSERT_EQ(done.returncode, 0) << done.out << done.err;
  }
  // A query's rows as Python's sqlite3 gives them, one JSON list.
  vemocommon::Value sql(const std::string& query) {
    const auto done = agenttest::run_python(
        "import json,sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
        "print(json.dumps([list(r) for r in c.execute(sys.argv[2])]))",
        {db_, query});
    EXPECT_EQ(done.returncode, 0) << done.err;
    return vemocommon::utils::json_decode(done.out);
  }
  int64_t rows() {
    return sql("select count(*) from log_records").as_list()[0].as_list()[0].as_int();
  }
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  sys::TempDir tmp_{support::scratch_base()};
  std::string dir_ = tmp_.path();
  std::string file_ = dir_ + "/a.toml";
  std::string db_ = dir_ + "/var/system-log.db";
};

TEST_F(LogCommandTest, TailPrintsTheNewestRecordsOldestFirst) {
  fill(300);
  const auto done = agent({"log", "tail", "-n", "5"});
  ASSERT_EQ(done.returncode, 0) << done.err;
  const auto lines = lines_of(done.out);
  const auto newest = sql("select message from log_records order by id desc limit 5");
  ASSERT_EQ(lines.size(), 5u) << done.out;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string message(newest.as_list()[4 - i].as_list()[0].as_text());
    EXPECT_NE(lines[i].find(message), std::string::npos) << lines[i] << " / " << message;
  }
  EXPECT_EQ(done.out.find("\x1b["), std::string::npos);
  EXPECT_EQ(lines_of(agent({"log", "tail"}).out).size(), 10u);
  // Filters: the search text and a level below the records' (info) leave nothing.
  auto filtered = agent({"log", "tail", "-n", "300", "--search", "record 29"});
  EXPECT_EQ(lines_of(filtered.out).size(), 11u) << filtered.out;
  filtered = agent({"log", "tail", "-n", "300", "-l", "warning"});
  EXPECT_EQ(filtered.returncode, 0);
  EXPECT_EQ(filtered.out, "");
  filtered = agent({"log", "tail", "-n", "300", "--instance", "writer-7"});
  EXPECT_EQ(filtered.out, "");
  filtered = agent({"log", "tail", "-n", "3", "--instance", "writer-0", "--since", "2000-01-01",
                    "--until", "2999-01-01T00:00:00+00:00"});
  EXPECT_EQ(lines_of(filtered.out).size(), 3u) << filtered.err;
}

TEST_F(LogCommandTest, BadTimesAreUsageErrorsBeforeTheDatabaseIsLookedAt) {
  const std::vector<std::vector<std::string>> cases = {
      {"log", "tail", "--since", "foo"},
      {"log", "tail", "--until", "foo"},
      {"log", "prune", "--until", "foo"},
  };
  for (const auto& args : cases) {
    const auto done = agent(args);
    EXPECT_EQ(done.returncode, 2) << args[1] << " " << args[2];
    EXPECT_NE(done.err.find("Invalid datetime string: 'foo'"), std::string::npos) << done.err;
  }
  EXPECT_EQ(agent({"log", "tail", "-l", "verbose"}).returncode, 2);
  EXPECT_EQ(agent({"log", "dump", "-o", dir_}).returncode, 2);
}

TEST_F(LogCommandTest, AMissingDatabaseIsAnErrorAndIsNotCreated) {
  // With database logging off (a fresh installation) the error says so and names the setting.
  const std::pair<int, std::string> cases[] = {
      {7, "Log database '" + db_ + "' not found."},
      {0, "Database logging is off, so there is no log database '" + db_ +
              "'. Set logging.database_level (1-9) to log to it."}};
  for (const auto& [level, error] : cases) {
    // Without its directory the agent itself makes no database while it runs the command.
    fs::remove_all(dir_ + "/var");
    write_file(file_, agenttest::agent_config(
                          dir_, "[logging]\ndatabase_level = " + std::to_string(level) + "\n" +
                                    agenttest::kNoWebServer));
    for (const char* command : {"tail", "dump", "prune"}) {
      const auto done = agent({"log", command});
      EXPECT_EQ(done.returncode, 1) << command;
      EXPECT_NE(done.err.find(error), std::string::npos) << done.err;
    }
    EXPECT_FALSE(fs::exists(db_));
  }
}

TEST_F(LogCommandTest, PruneKeepsTheNewestAndWithoutOptionsEmptiesTheLog) {
  fill(300);
  const auto last = sql("select max(id) from log_records").as_list()[0].as_list()[0].as_int();
  auto done = agent({"log", "prune", "--keep", "100"});
  ASSERT_EQ(done.returncode, 0) << done.err;
  EXPECT_NE(done.err.find("Pruned log records from '" + db_ + "'."), std::string::npos) << done.err;
  EXPECT_EQ(rows(), 100);
  EXPECT_EQ(sql("select min(id) from log_records").as_list()[0].as_list()[0].as_int(), last - 99);
  // Everything up to a time long past: nothing goes; up to the future: all but the kept.
  ASSERT_EQ(agent({"log", "prune", "--until", "2000-01-01"}).returncode, 0);
  EXPECT_EQ(rows(), 100);
  ASSERT_EQ(agent({"log", "prune", "--until", "2999-01-01", "--keep", "7"}).returncode, 0);
  EXPECT_EQ(rows(), 7);
  ASSERT_EQ(agent({"log", "prune"}).returncode, 0);
  EXPECT_EQ(rows(), 0);
}

TEST_F(LogCommandTest, DumpReplacesTheOutputFileWithEveryRecord) {
  fill(300);
  const std::string out = dir_ + "/dump.txt";
  write_file(out, std::string(100000, 'x') + "\n");
  const auto done = agent({"log", "dump", "-o", out});
  ASSERT_EQ(done.returncode, 0) << done.err;
  const auto lines = lines_of(read_file(out));
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_NE(lines.front().find("record 0 of thread 0"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("record 299 of thread 0"), std::string::npos) << lines.back();
  EXPECT_EQ(agent({"log", "dump"}).out, read_file(out));
}

TEST_F(LogCommandTest, FollowShowsNewRecordsAndEndsQuietlyOnInterrupt) {
  fill(3);
  sys::Popen tail = follow({"-n", "2", "-l", "7"});
  std::string out;
  // Reads until the text appears `count` times (the program prints line by line, flushed).
  auto occurrences = [&](const std::string& text) {
    int n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  auto read_until = [&](const std::string& text, int count = 1) {
    char buf[4096];
    while (occurrences(text) < count) {
      const ssize_t n = ::read(tail.stdout_fd(), buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(read_until("record 2 of thread 0 ")) << out;
  EXPECT_EQ(occurrences("record 0 of"), 0) << out;
  fill(2);
  ASSERT_TRUE(read_until("record 1 of thread 0 ", 2)) << out;
  EXPECT_EQ(occurrences("record 0 of"), 1) << out;
  ::kill(tail.pid(), SIGINT);
  const auto rest = tail.communicate({}, 60);
  EXPECT_EQ(*tail.returncode(), 0) << rest.err;
  EXPECT_EQ(rest.err.find("Interrupted"), std::string::npos) << rest.err;
  // No agent runs: no ring to raise its level through, and the listing went on without it.
  EXPECT_NE(rest.err.find("Could not connect to vemo-agent for dynamic log level update"),
            std::string::npos)
      << rest.err;
}

TEST_F(LogCommandTest, FollowAtALevelTheAgentStoresAsksNothingOfIt) {
  write_file(file_, agenttest::agent_config(dir_, "[logging]\ndatabase_level = 7\n"));
  fill(1);
  sys::Popen tail = follow({"-l", "6"});
  // The listing is under way once the first record is shown.
  char buf[4096];
  std::string out;
  while (out.find("record 0") == std::string::npos) {
    const ssize_t n = ::read(tail.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(tail.pid(), SIGINT);
  const auto rest = tail.communicate({}, 60);
  EXPECT_EQ(*tail.returncode(), 0) << rest.err;
  EXPECT_EQ(rest.err.find("dynamic log level"), std::string::npos) << rest.err;
}

TEST_F(LogCommandTest, ColourOnATerminalUnlessNoColorSaysOtherwise) {
  fill(1);
  // Python's pty runs the program on a terminal and hands back what it printed.
  const std::string script =
      "import os, pty, sys\n"
      "env = dict(os.environ)\n"
      "env.pop('NO_COLOR', None)\n"
      "if sys.argv[1] != '-': env['NO_COLOR'] = sys.argv[1]\n"
      "pid, fd = pty.fork()\n"
      "if pid == 0:\n"
      "    os.execve(sys.argv[2], sys.argv[2:], env)\n"
      "out = b''\n"
      "while True:\n"
      "    try:\n"
      "        chunk = os.read(fd, 4096)\n"
      "    except OSError:\n"
      "        break\n"
      "    if not chunk: break\n"
      "    out += chunk\n"
      "_, status = os.waitpid(pid, 0)\n"
      "print(os.waitstatus_to_exitcode(status), '\\x1b[' in out.decode(errors='replace'))\n";
  const std::pair<const char*, const char*> cases[] = {{"-", "0 True\n"},
                                                       {"", "0 True\n"},
                                                       {"0", "0 True\n"},
                                                       {"1", "0 False\n"},
                                                       {"yes", "0 False\n"}};
  for (const auto& [no_color, expected] : cases) {
    const auto done =
        agenttest::run_python(script, {no_color, VEMO_BINARY_DIR "/bin/vemo-agent", "--config-file",
                                       file_, "--no-logging", "log", "tail", "-n", "1"});
    EXPECT_EQ(done.out, expected) << no_color << done.err;
  }
}

TEST_F(LogCommandTest, ABusyDatabaseIsAnErrorAfterTheWait) {
  fill(10);
  // Another connection holds the database's write lock for the whole run of the command.
  const auto done = agenttest::run_python(
      "import sqlite3, subprocess, sys\n"
      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "c.execute('BEGIN EXCLUSIVE')\n"
      "r = subprocess.run(sys.argv[2:], capture_output=True, text=True, timeout=120)\n"
      "c.execute('ROLLBACK')\n"
      "print(r.returncode, 'database is locked' in r.stderr)\n",
      {db_, VEMO_BINARY_DIR "/bin/vemo-agent", "--config-file", file_, "log", "prune"});
  EXPECT_EQ(done.out, "1 True\n") << done.err;
  EXPECT_EQ(rows(), 10);
}

TEST_F(LogCommandTest, FollowEndsAtTheCommandLinesFollowTimeOut) {
  fill(1);
  agenttest::PrivateSystemConfig system_config(dir_);
  auto agent = vemoagent::get_agent();
  vemoagent::VemoAgentCLI::_log_follow_timeout = 0.3;
  const int code = agent->cli().run(
      {"vemo-agent", "--no-logging", "--config-file", file_, "log", "tail", "-f", "-n", "1"});
  vemoagent::VemoAgentCLI::_log_follow_timeout.reset();
  EXPECT_EQ(code, 0);
}

}  // namespace
