// Running the outside programs the log database tests compare against (sqlite3, the probe,
// /usr/bin/python3): argument vectors, never a shell.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace logdb_test {

inline std::string probe_path() { return VEMO_BINARY_DIR "/bin/vemo-probe"; }

// A child process whose stdout and stderr go to files in a scratch directory.
class Child {
 public:
  // `env` entries ("NAME=value") are added to this process's environment for the child.
  Child(const std::vector<std::string>& argv, const std::filesystem::path& out_dir,
        const std::string& stdin_text = "", const std::vector<std::string>& env = {}) {
    static int counter = 0;
    const auto stem = out_dir / ("child" + std::to_string(++counter));
    out_ = stem.string() + ".out";
    err_ = stem.string() + ".err";
    in_ = stem.string() + ".in";
    std::ofstream(in_) << stdin_text;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
      throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  // Exit status, or 128 + signal.
  int wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == 0) return true;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  static std::string slurp(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_, err_, in_;
};

struct Result {
  int status;
  std::string out;
  std::string err;
};

inline Result run(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                  const std::string& stdin_text = "", const std::vector<std::string>& env = {}) {
  Child c(argv, dir, stdin_text, env);
  int st = c.wait();
  return {st, c.out(), c.err()};
}

// One query through the sqlite3 command-line tool.
inline std::string sqlite3(const std::filesystem::path& db, const std::string& sql,
                           const std::filesystem::path& dir) {
  auto r = run({"/usr/bin/sqlite3", db.string(), sql}, dir);
  if (r.status != 0) throw std::runtime_error("sqlite3 failed: " + r.err);
  return r.out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// A fresh scratch directory per test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "logdb-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls a condition for up to `limit`; for waits on other processes and threads.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace logdb_test
