#include "support/mariadb.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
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

constexpr std::string_view kFolderPrefix = "vemo-mariadb-";

// The start time of process `pid` (clock ticks since boot, as /proc gives it), which tells it
// from a later process of the same id; none when it is gone or a zombie.
std::optional<std::string> start_of(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name in parentheses may hold spaces: the fields that follow it count from there.
  const auto end = line.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(end + 1));
  std::string field;
  std::vector<std::string> rest;
  while (fields >> field) rest.push_back(field);
  // State is the third field of the line, the start time the twenty-second.
  if (rest.size() < 20 || rest[0] == "Z" || rest[0] == "X") return std::nullopt;
  return rest[19];
}

// Whether process `pid` runs the program whose argument `argument` is given.
bool runs_with(const std::string& pid, const std::string& argument) {
  std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(cmdline, arg, '\0'))
    if (arg == argument) return true;
  return false;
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
  // A temporary directory of its own: servers that share /tmp lose each other's temporary tables
  // (named by process id, which the bootstrap servers of several installs can share in time).
  const fs::path tmp = dir() / "tmp";
  fs::create_directories(tmp);
  fs::create_directories(runs);
  const auto installed =
      run_in(runs, {"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + data.string(),
                    "--tmpdir=" + tmp.string(), "--auth-root-authentication-method=normal",
                    "--skip-test-db"});
  if (installed.status != 0)
    throw std::runtime_error("mariadb-install-db failed: " + installed.out + installed.err);
  port_ = free_port();
  std::vector<std::string> argv = {"/usr/sbin/mariadbd",
                                   "--no-defaults",
                                   "--datadir=" + data.string(),
                                   "--tmpdir=" + tmp.string(),
                                   "--socket=" + socket().string(),
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1",
                                   "--pid-file=" + (dir() / "pid").string(),
                                   "--skip-log-bin"};
  // The server refuses to run as root unless told to; it never changes user otherwise.
  if (::geteuid() == 0) argv.insert(argv.begin() + 2, "--user=root");
  const fs::path log = dir() / "server.log";
  // Everything it leaves lies in its folder, which goes even where its owner is killed.
  server_ = std::make_unique<Child>(
      argv, Streams{.out = log, .err_to_out = true, .cwd = runs, .own_group = true});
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

std::string MariaDB::folder_tag() {
  remove_left_by_ended_owners();
  const std::string self = std::to_string(::getpid());
  return std::string(kFolderPrefix) + self + "-" + start_of(self).value_or("0");
}

int MariaDB::remove_left_by_ended_owners() {
  std::vector<fs::path> left;
  std::error_code ec;
  for (fs::directory_iterator it(fs::temp_directory_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    // <prefix><pid>-<start>-<six random characters>
    const std::string name = it->path().filename().string();
    if (name.rfind(kFolderPrefix, 0) != 0) continue;
    const std::string owner = name.substr(kFolderPrefix.size());
    const auto dash = owner.find('-');
    const auto last = owner.rfind('-');
    if (dash == 0 || dash == std::string::npos || last == dash) continue;
    const std::string pid = owner.substr(0, dash);
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (start_of(pid) != owner.substr(dash + 1, last - dash - 1)) left.push_back(it->path());
  }
  int removed = 0;
  for (const auto& dir : left) {
    // The server its owner started and could not stop: the process the pid file names, if it
    // still serves this folder's data.
    std::ifstream pid_file(dir / "pid");
    std::string server;
    if (pid_file >> server && server.find_first_not_of("0123456789") == std::string::npos &&
        runs_with(server, "--datadir=" + (dir / "data").string())) {
      const auto started = start_of(server);
      ::kill(std::stoi(server), SIGKILL);
      // Gone once its new parent has reaped it (or left it a zombie, which holds no file).
      const auto bound = std::chrono::steady_clock::now() + kStartBound;
      while (started && start_of(server) == started && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fs::remove_all(dir, ec);
    if (!ec) ++removed;
  }
  return removed;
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
