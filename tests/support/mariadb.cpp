#include "support/mariadb.hpp"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/files.hpp"
#include "support/ports.hpp"

namespace support {

namespace fs = std::filesystem;

namespace {

// Server start-up and shutdown are bounded: a server that does not answer by then failed.
constexpr auto kStartBound = std::chrono::seconds(60);

std::string log_tail(const fs::path& log) {
  if (!fs::exists(log)) return "(no log)";
  const std::string text = read_file(log);
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

Result run_in(const fs::path& dir, const std::vector<std::string>& argv,
              const std::string& input = "") {
  fs::create_directories(dir);
  return run(argv, dir, input);
}

}  // namespace

MariaDB::MariaDB() {
  const fs::path data = dir() / "data";
  const fs::path runs = dir() / "runs";
  const auto installed =
      run_in(runs, {"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + data.string(),
                    "--auth-root-authentication-method=normal", "--skip-test-db"});
  if (installed.status != 0)
    throw std::runtime_error("mariadb-install-db failed: " + installed.out + installed.err);
  port_ = free_port();
  std::vector<std::string> argv = {"/usr/sbin/mariadbd",
                                   "--no-defaults",
                                   "--datadir=" + data.string(),
                                   "--socket=" + socket().string(),
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1",
                                   "--pid-file=" + (dir() / "pid").string(),
                                   "--skip-log-bin"};
  // The server refuses to run as root unless told to; it never changes user otherwise.
  if (::geteuid() == 0) argv.insert(argv.begin() + 2, "--user=root");
  const fs::path log = dir() / "server.log";
  server_ =
      std::make_unique<Child>(argv, Streams{.out = log, .err_to_out = true, .own_group = true});
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  for (;;) {
    if (!server_->running()) {
      server_.reset();
      throw std::runtime_error("mariadbd ended while starting:\n" + log_tail(log));
    }
    const auto ping = run_in(runs, {"/usr/bin/mariadb-admin", "--no-defaults",
                                    "--socket=" + socket().string(), "--user=root", "ping"});
    if (ping.status == 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("mariadbd did not answer within the bound:\n" + log_tail(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string account =
      std::string("'") + kAdminUser + "'@'%s' IDENTIFIED BY '" + kAdminPassword + "'";
  std::string grants;
  for (const char* host : {"localhost", "%"}) {
    std::string a = account;
    a.replace(a.find("%s"), 2, host);
    grants += "CREATE USER " + a + ";\nGRANT ALL PRIVILEGES ON *.* TO '" + kAdminUser + "'@'" +
              host + "' WITH GRANT OPTION;\n";
  }
  const auto made = run_in(runs,
                           {"/usr/bin/mariadb", "--no-defaults", "--socket=" + socket().string(),
                            "--user=root", "--batch"},
                           grants + "FLUSH PRIVILEGES;\n");
  if (made.status != 0) {
    stop();
    throw std::runtime_error("admin account not made: " + made.err);
  }
}

MariaDB::~MariaDB() { stop(); }

void MariaDB::stop() {
  if (!server_) return;
  if (server_->running())
    run_in(dir() / "runs", {"/usr/bin/mariadb-admin", "--no-defaults",
                            "--socket=" + socket().string(), std::string("--user=") + kAdminUser,
                            std::string("--password=") + kAdminPassword, "shutdown"});
  // The pid we started, whatever the shutdown did; back once it and its group are gone.
  server_->stop();
  server_.reset();
}

MariaDB& MariaDB::shared() {
  static MariaDB server;
  return server;
}

std::string MariaDB::fresh_database(const std::string& tag) {
  const std::string name = tag + "_" + std::to_string(++databases_);
  sql("CREATE DATABASE `" + name + "`;");
  return name;
}

Result MariaDB::client(const std::string& statements, const std::string& database,
                       const std::vector<std::string>& extra_args) const {
  std::vector<std::string> argv = {"/usr/bin/mariadb",
                                   "--no-defaults",
                                   "--socket=" + socket().string(),
                                   std::string("--user=") + kAdminUser,
                                   std::string("--password=") + kAdminPassword,
                                   "--batch",
                                   "--skip-column-names"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  if (!database.empty()) argv.push_back("--database=" + database);
  return run_in(dir() / "runs", argv, statements);
}

std::string MariaDB::sql(const std::string& statements, const std::string& database) const {
  const auto r = client(statements, database);
  if (r.status != 0) throw std::runtime_error("mariadb client failed: " + r.err);
  return r.out;
}

std::vector<std::string> MariaDB::client_env() const {
  return {"MYSQL_UNIX_PORT=" + socket().string(), "MYSQL_TCP_PORT=" + std::to_string(port_)};
}

}  // namespace support
