#include "support/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "vemocommon/exceptions/exceptions.hpp"

namespace support {

namespace {
// A descriptor for one standard stream of a child; closed with the object.
struct ChildStreamFile {
  int fd = -1;
  ChildStreamFile(const std::filesystem::path& p, int flags) {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + p.string());
  }
  ~ChildStreamFile() { ::close(fd); }
  ChildStreamFile(const ChildStreamFile&) = delete;
  ChildStreamFile& operator=(const ChildStreamFile&) = delete;
};

int child_status(int returncode) { return returncode < 0 ? 128 - returncode : returncode; }
}  // namespace

Child::Child(const std::vector<std::string>& argv, const Streams& streams) { start(argv, streams); }

Child::Child(const std::vector<std::string>& argv, const std::filesystem::path& out_dir,
             const std::string& stdin_text, const std::vector<std::string>& env) {
  static int counter = 0;
  const auto stem = out_dir / ("child" + std::to_string(++counter));
  out_ = stem.string() + ".out";
  err_ = stem.string() + ".err";
  const std::string in = stem.string() + ".in";
  write_file(in, stdin_text);
  start(argv, Streams{.in = in, .out = out_, .err = err_, .env = env, .cwd = out_dir});
}

Child::~Child() {
  if (!process_) return;
  try {
    stop();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

int Child::stop() {
  if (own_group_) {
    stop_process_group(*process_);
  } else if (running()) {
    process_->kill();
  }
  return wait();
}

void stop_process_group(vemocommon::system::Popen& leader) {
  const pid_t group = leader.pid();
  // Workers that a master started get SIGTERM from here too: one whose master died first would
  // otherwise run on as an orphan.
  ::kill(-group, SIGTERM);
  try {
    leader.wait(30);
  } catch (const vemocommon::TimeoutError&) {
  }
  ::kill(-group, SIGKILL);
  leader.wait();
  // The rest were reparented to init, which reaps them; the group is gone with the last.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::kill(-group, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("process group " + std::to_string(group) + " outlived its stop");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Child::wait() { return child_status(process_->wait()); }

bool Child::running() { return process_ && !process_->poll(); }

void Child::start(const std::vector<std::string>& argv, const Streams& s) {
  using vemocommon::system::Stdio;
  vemocommon::system::PopenOptions o;
  o.args = argv;
  auto env = vemocommon::utils::environment_snapshot();
  for (const auto& e : s.env) {
    const auto eq = e.find('=');
    env[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  o.env = std::move(env);
  std::optional<ChildStreamFile> in, out, err;
  o.set_stdin(Stdio::null());
  if (s.in) o.set_stdin(Stdio::from_fd(in.emplace(*s.in, O_RDONLY).fd));
  if (s.out) o.set_stdout(Stdio::from_fd(out.emplace(*s.out, O_WRONLY | O_CREAT | O_TRUNC).fd));
  if (s.err)
    o.set_stderr(Stdio::from_fd(err.emplace(*s.err, O_WRONLY | O_CREAT | O_TRUNC).fd));
  else if (s.err_to_out)
    o.set_stderr(Stdio::stdout_());
  o.cwd = s.cwd ? s.cwd->string() : scratch_.emplace("child").path().string();
  o.new_process_group = own_group_ = s.own_group;
  process_ = std::make_unique<vemocommon::system::Popen>(std::move(o));
}

Result run(const std::vector<std::string>& argv, const std::filesystem::path& dir,
           const std::string& stdin_text, const std::vector<std::string>& env) {
  Child c(argv, dir, stdin_text, env);
  const int st = c.wait();
  return {st, c.out(), c.err()};
}

int run(const std::vector<std::string>& argv, const Streams& streams) {
  Child c(argv, streams);
  return c.wait();
}

Result hivexget(const std::filesystem::path& hive, const std::string& key,
                const std::string& value) {
  TempDir home("hivexget");
  return run({"/usr/bin/hivexget", hive.string(), key, value}, home.path(), "",
             {"HOME=" + home.path().string()});
}

std::string sqlite3(const std::filesystem::path& db, const std::string& sql,
                    const std::filesystem::path& dir) {
  auto r = run({"/usr/bin/sqlite3", db.string(), sql}, dir);
  if (r.status != 0) throw std::runtime_error("sqlite3 failed: " + r.err);
  return r.out;
}

}  // namespace support
