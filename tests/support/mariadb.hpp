// A private MariaDB server for tests: its own data directory below a temporary directory, a
// socket there and a free loopback port, an admin account, stopped with its object. Never the
// system's service, /var/lib/mysql or /run/mysqld. A server that does not come up throws: the
// test fails, it is never skipped (the server package is one the project requires).
//
// A test program killed before it could stop its server (one past its time-out) leaves the
// server's folder, hundreds of megabytes, and maybe the server itself: the folder's name tells
// its owner (process id and start time), and the next server made in the same TMPDIR, or the
// end of ./test.sh, removes the folders whose owner is gone, with their servers.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace support {

class MariaDB {
 public:
  static constexpr const char* kAdminUser = "vemoadmin";
  static constexpr const char* kAdminPassword = "vemoadmin-pw";

  // Installs a fresh data directory in a temporary directory of its own and starts the server;
  // back once it answers a ping (within a bound), with the admin account made.
  MariaDB();
  // `mariadb-admin shutdown`, then the process it started (and its group) is ended.
  ~MariaDB();
  MariaDB(const MariaDB&) = delete;
  MariaDB& operator=(const MariaDB&) = delete;

  // The one server of this test program, started on first use and stopped when the program
  // ends; tests take a fresh database of it each.
  static MariaDB& shared();

  // Removes, from the temporary directory, the folders of servers whose owner process is gone,
  // ending what still runs of such a server first; how many it removed.
  static int remove_left_by_ended_owners();

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path socket() const { return dir_.path() / "sock"; }
  int port() const { return port_; }

  // A new, empty database with a name no other test of the program uses.
  std::string fresh_database(const std::string& tag = "t");

  // The `mariadb` client as the admin over the socket, statements on standard input; with a
  // database name it is the default one. Result as the client gives it (batch mode, tab
  // separated, no column names).
  Result client(const std::string& statements, const std::string& database = "",
                const std::vector<std::string>& extra_args = {}) const;
  // As client(), and throws when the client fails; its standard output.
  std::string sql(const std::string& statements, const std::string& database = "") const;

  // "MYSQL_UNIX_PORT=...", "MYSQL_TCP_PORT=..." for client programs started by tests.
  std::vector<std::string> client_env() const;

 private:
  void stop();
  // The name of a new server's folder, which tells its owner, once what servers of ended owners
  // left is gone.
  static std::string folder_tag();
  TempDir dir_{folder_tag()};
  int port_ = 0;
  int databases_ = 0;
  std::unique_ptr<Child> server_;
};

}  // namespace support
