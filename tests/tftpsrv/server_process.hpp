// The TFTP server program started by a test: its own temporary directory, a free loopback
// port, its log captured; and the outside clients run against it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/system/subprocess.hpp"

namespace tftptest {

inline std::string server_program() { return std::string(VEMO_BINARY_DIR) + "/bin/tftpsrv"; }
inline std::string raw_client() { return support::source("tests/peers/tftp_raw.py"); }

class ServerProcess {
 public:
  // `prefix`: a program to start the server through (its arguments end with the server's).
  explicit ServerProcess(std::vector<std::string> extra = {}, std::vector<std::string> prefix = {})
      : dir_("tftpsrv") {
    for (int attempt = 0; attempt < 5; ++attempt) {
      {
        std::lock_guard<std::mutex> g(lock_);
        log_.clear();
        eof_ = false;
      }
      port_ = support::free_port(SOCK_DGRAM);
      std::vector<std::string> args = prefix;
      for (const auto& a : std::vector<std::string>{server_program(), "--host", "127.0.0.1", "-p",
                                                    std::to_string(port_)})
        args.push_back(a);
      args.insert(args.end(), extra.begin(), extra.end());
      vemocommon::system::PopenOptions o;
      o.args = args;
      o.cwd = dir_.path().string();
      o.set_stdin(vemocommon::system::Stdio::null());
      o.set_stdout(vemocommon::system::Stdio::null());
      o.set_stderr(vemocommon::system::Stdio::pipe());
      proc_ = std::make_unique<vemocommon::system::Popen>(o);
      reader_ = std::thread([this, fd = proc_->release_stderr()] { drain(fd); });
      if (wait_for_log("Listening...", 20)) return;
      stop();
    }
    throw std::runtime_error("the TFTP server did not start: " + log());
  }
  ~ServerProcess() { stop(); }

  int port() const { return port_; }
  int pid() const { return proc_ ? proc_->pid() : -1; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }

  std::string log() const {
    std::lock_guard<std::mutex> g(lock_);
    return log_;
  }
  // Waits until the log holds `text`; false after `seconds` (a generous bound, not a guess).
  bool wait_for_log(const std::string& text, double seconds) const {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::duration<double>(seconds), [&] {
      return log_.find(text) != std::string::npos || eof_;
    }) && log_.find(text) != std::string::npos;
  }

  // Waits until the log holds `text` `count` times; false after `seconds`.
  bool wait_for_count(const std::string& text, std::size_t count, double seconds) const {
    std::unique_lock<std::mutex> g(lock_);
    auto seen = [&] {
      std::size_t n = 0;
      for (auto at = log_.find(text); at != std::string::npos; at = log_.find(text, at + 1)) ++n;
      return n;
    };
    return changed_.wait_for(g, std::chrono::duration<double>(seconds), [&] {
      return seen() >= count || eof_;
    }) && seen() >= count;
  }

  // Interrupts the server (the orderly stop) and waits for it.
  int interrupt() {
    if (!proc_) return -1;
    proc_->send_signal(SIGINT);
    const int rc = proc_->wait(20);
    if (reader_.joinable()) reader_.join();
    proc_.reset();
    return rc;
  }

  void stop() {
    if (!proc_) return;
    if (!proc_->poll()) proc_->kill();
    proc_->wait();
    if (reader_.joinable()) reader_.join();
    proc_.reset();
  }

 private:
  void drain(int fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(lock_);
      log_.append(buf, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> g(lock_);
    eof_ = true;
    changed_.notify_all();
  }

  support::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<vemocommon::system::Popen> proc_;
  std::thread reader_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::string log_;
  bool eof_ = false;
};

// Runs a program to its end (60 s at most) in `cwd`.
inline vemocommon::system::CompletedProcess run(const std::vector<std::string>& args,
                                                const std::string& cwd = {}) {
  vemocommon::system::RunOptions o;
  o.input = "";
  o.timeout = 120;
  if (!cwd.empty()) o.cwd = cwd;
  return vemocommon::system::run(args, o);
}

// The raw client's "key=value" lines (later keys of the same name are joined by "|").
inline std::map<std::string, std::string> raw(int port, const std::string& scenario,
                                              const std::vector<std::string>& args = {}) {
  std::vector<std::string> cmd = {support::python(), raw_client(), scenario, std::to_string(port)};
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto r = run(cmd);
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto& v = out[line.substr(0, eq)];
    v += (v.empty() ? "" : "|") + line.substr(eq + 1);
  }
  out["rc"] = std::to_string(r.returncode);
  out["stderr"] = r.err;
  return out;
}

}  // namespace tftptest
