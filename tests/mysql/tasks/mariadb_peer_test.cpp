// The private MariaDB server of the tests and its shell twin for benchmarks: each comes up on
// its own socket and port, answers the `mariadb` client, and is gone after its stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/fresh_process.hpp"
#include "support/mariadb.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

using support::MariaDB;

TEST(MariaDBPeer, AnswersTheClientInADatabaseOfItsOwn) {
  MariaDB& server = MariaDB::shared();
  const std::string db = server.fresh_database("peer");
  EXPECT_NE(db, server.fresh_database("peer"));
  EXPECT_EQ(server.sql("CREATE TABLE t (id INT, name VARCHAR(20));"
                       "INSERT INTO t VALUES (1, 'one'), (2, 'two');"
                       "SELECT name FROM t ORDER BY id DESC;",
                       db),
            "two\none\n");
  // Our server, not the system's: the datadir and socket lie in its private directory.
  EXPECT_EQ(server.sql("SELECT @@datadir, @@socket, @@port, @@bind_address;"),
            (server.dir() / "data").string() + "/\t" + server.socket().string() + "\t" +
                std::to_string(server.port()) + "\t127.0.0.1\n");
  // The admin reaches it over TCP as well.
  const auto tcp = server.client(
      "SELECT HOST LIKE '%:%' FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID();", "",
      {"--protocol=TCP", "--host=127.0.0.1", "--port=" + std::to_string(server.port())});
  ASSERT_EQ(tcp.status, 0) << tcp.err;
  EXPECT_EQ(tcp.out, "1\n");
  // A wrong password is refused: the account is a real one.
  const auto refused = support::run(
      {"/usr/bin/mariadb", "--no-defaults", "--socket=" + server.socket().string(),
       std::string("--user=") + MariaDB::kAdminUser, "--password=wrong", "-e", "SELECT 1"},
      server.dir());
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("Access denied"), std::string::npos) << refused.err;
}

TEST(MariaDBPeer, TheShellPeerWritesItsEnvironmentAndStops) {
  support::TempDir dir("mariadb-sh");
  const std::string script = support::source("tests/peers/mariadb.sh");
  const auto started = support::run({"/bin/sh", script, "start", dir.path().string()}, dir.path());
  ASSERT_EQ(started.status, 0) << started.err;
  // The client reaches it through the variables of <dir>/env alone.
  const auto query = support::run(
      {"/bin/sh", "-c",
       ". \"$1/env\" && mariadb --no-defaults --user=\"$MARIADB_ADMIN_USER\" "
       "--password=\"$MARIADB_ADMIN_PASSWORD\" --batch --skip-column-names "
       "-e 'SELECT @@socket, @@port = '\"$MYSQL_TCP_PORT\"' ' && echo \"$MARIADB_PID\"",
       "sh", dir.path().string()},
      dir.path());
  ASSERT_EQ(query.status, 0) << query.err;
  const std::string sock = (dir.path() / "sock").string();
  ASSERT_EQ(query.out.substr(0, sock.size() + 3), sock + "\t1\n") << query.out;
  const int pid = std::stoi(query.out.substr(sock.size() + 3));
  EXPECT_EQ(::kill(pid, 0), 0);
  const auto stopped = support::run({"/bin/sh", script, "stop", dir.path().string()}, dir.path());
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // Back only once the server's process is gone.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "env"));
}

// Whether process `pid` has ended (gone, or a zombie that holds nothing).
bool ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto end = line.rfind(')');
  return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'Z';
}

// A test program killed (SIGKILL) while its server runs, as ctest ends a shard past its
// time-out: the next server made in the same TMPDIR ends that server and removes its folder;
// the folder of a server whose owner still runs stays.
TEST(MariaDBPeer, AKilledOwnersServerAndFolderGoWithTheNextServer) {
  constexpr const char* kReport = "VEMO_TEST_MARIADB_OWNER_REPORT";
  if (support::in_fresh_process()) {
    // The owner: starts its server, tells where, and waits for its end.
    MariaDB server;
    const std::string report = vemocommon::utils::get_env(kReport).value_or("");
    support::write_file(report + ".part", server.dir().string());
    std::filesystem::rename(report + ".part", report);
    for (;;) ::pause();
  }
  support::TempDir dir("owner");
  const auto report = dir / "report";
  support::Child owner(
      {"/proc/self/exe",
       "--gtest_filter=MariaDBPeer.AKilledOwnersServerAndFolderGoWithTheNextServer"},
      support::Streams{.out = dir / "owner.out",
                       .err_to_out = true,
                       .env = {std::string(support::kFreshProcessVariable) + "=1",
                               std::string(kReport) + "=" + report.string(), "GTEST_TOTAL_SHARDS=1",
                               "GTEST_SHARD_INDEX=0"},
                       .cwd = dir.path()});
  while (!std::filesystem::exists(report)) {
    ASSERT_TRUE(owner.running()) << support::read_file(dir / "owner.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::filesystem::path left = support::read_file(report);
  const int server = std::stoi(support::read_file(left / "pid"));
  ASSERT_FALSE(ended(server));
  ASSERT_EQ(::kill(owner.pid(), SIGKILL), 0);
  owner.wait();
  ASSERT_TRUE(std::filesystem::exists(left / "data"));
  ASSERT_FALSE(ended(server));

  MariaDB next;
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(ended(server));
  EXPECT_EQ(next.sql("SELECT 1;"), "1\n");
  EXPECT_EQ(MariaDB::remove_left_by_ended_owners(), 0);
  EXPECT_TRUE(std::filesystem::exists(next.dir() / "data"));
}

}  // namespace
