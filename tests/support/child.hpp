// Starting the programs that tests compare against (the probe, sqlite3, Debian's Python, ...):
// argument vectors through the system's one spawn facility, never a shell. Standard output and
// error go to files, so a test can read them while the child still runs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"

namespace support {

inline std::string python() { return VEMO_PYTHON; }
inline std::string probe() { return std::string(VEMO_BINARY_DIR) + "/bin/vemo-probe"; }
inline std::string source(const std::string& rel) {
  return std::string(VEMO_SOURCE_DIR) + "/" + rel;
}

namespace detail {
// A descriptor for one standard stream of a child; closed with the object.
struct StreamFile {
  int fd = -1;
  StreamFile(const std::filesystem::path& p, int flags) {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + p.string());
  }
  ~StreamFile() { ::close(fd); }
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
};
}  // namespace detail

// Where the three standard streams of a child come from and go to: files, or else nothing to
// read (stdin) and the test's own streams (stdout, stderr).
struct Streams {
  std::optional<std::filesystem::path> in = std::nullopt;
  std::optional<std::filesystem::path> out = std::nullopt;
  std::optional<std::filesystem::path> err = std::nullopt;
  // Standard error into the same place as standard output (when `err` is not given).
  bool err_to_out = false;
  // "NAME=value" entries added to this process's environment for the child.
  std::vector<std::string> env = {};
  // The child's working directory; the test's own when not given.
  std::optional<std::filesystem::path> cwd = std::nullopt;
};

class Child {
 public:
  Child(const std::vector<std::string>& argv, const Streams& streams) { start(argv, streams); }
  // Standard output and error go to files in `out_dir`, `stdin_text` comes in on stdin.
  Child(const std::vector<std::string>& argv, const std::filesystem::path& out_dir,
        const std::string& stdin_text = "", const std::vector<std::string>& env = {}) {
    static int counter = 0;
    const auto stem = out_dir / ("child" + std::to_string(++counter));
    out_ = stem.string() + ".out";
    err_ = stem.string() + ".err";
    const std::string in = stem.string() + ".in";
    write_file(in, stdin_text);
    start(argv, Streams{.in = in, .out = out_, .err = err_, .env = env});
  }
  ~Child() {
    if (running()) process_->kill();
    if (process_) wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return process_->pid(); }
  // Exit status, or 128 + the signal that ended it.
  int wait() { return status(process_->wait()); }
  bool running() { return process_ && !process_->poll(); }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  static int status(int returncode) { return returncode < 0 ? 128 - returncode : returncode; }
  void start(const std::vector<std::string>& argv, const Streams& s) {
    using vemocommon::system::Stdio;
    vemocommon::system::PopenOptions o;
    o.args = argv;
    auto env = vemocommon::utils::environment_snapshot();
    for (const auto& e : s.env) {
      const auto eq = e.find('=');
      env[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
    }
    o.env = std::move(env);
    std::optional<detail::StreamFile> in, out, err;
    o.stdin_ = Stdio::null();
    if (s.in) o.stdin_ = Stdio::from_fd(in.emplace(*s.in, O_RDONLY).fd);
    if (s.out) o.stdout_ = Stdio::from_fd(out.emplace(*s.out, O_WRONLY | O_CREAT | O_TRUNC).fd);
    if (s.err)
      o.stderr_ = Stdio::from_fd(err.emplace(*s.err, O_WRONLY | O_CREAT | O_TRUNC).fd);
    else if (s.err_to_out)
      o.stderr_ = Stdio::stdout_();
    if (s.cwd) o.cwd = s.cwd->string();
    process_ = std::make_unique<vemocommon::system::Popen>(std::move(o));
  }
  std::unique_ptr<vemocommon::system::Popen> process_;
  std::filesystem::path out_, err_;
};

struct Result {
  int status;
  std::string out;
  std::string err;
};

// Runs to the end; standard output and error come back as text.
inline Result run(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                  const std::string& stdin_text = "", const std::vector<std::string>& env = {}) {
  Child c(argv, dir, stdin_text, env);
  const int st = c.wait();
  return {st, c.out(), c.err()};
}

// Runs to the end with the streams given (a peer reading a corpus file, writing its answers to
// another); returns the exit status.
inline int run(const std::vector<std::string>& argv, const Streams& streams = {}) {
  Child c(argv, streams);
  return c.wait();
}

// A statement list through the sqlite3 command-line tool, an independent reader of the log
// database; its standard output.
inline std::string sqlite3(const std::filesystem::path& db, const std::string& sql,
                           const std::filesystem::path& dir) {
  auto r = run({"/usr/bin/sqlite3", db.string(), sql}, dir);
  if (r.status != 0) throw std::runtime_error("sqlite3 failed: " + r.err);
  return r.out;
}

}  // namespace support
