// The one way this system starts a program. Every caller (outside tools, session handlers,
// script commands) goes through Popen, which gives the child a cleaned environment, starts it
// from an argument vector (never through a shell) and lets no descriptor leak into it except
// the three standard streams it was given.
#pragma once

#include <signal.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess_environment.hpp"
#include "vemocommon/system/subprocess_run.hpp"
#include "vemocommon/utils/environment.hpp"

namespace vemocommon::system {

// How one standard stream of the child is connected. A child on a pseudo-terminal (PopenOptions
// `pty`) has the terminal on all three instead.
struct Stdio {
  enum class Mode { Inherit, Pipe, Null, Fd, Stdout };
  Mode mode = Mode::Inherit;
  int fd = -1;
  static Stdio inherit() { return {}; }
  static Stdio pipe() { return {Mode::Pipe, -1}; }
  static Stdio null() { return {Mode::Null, -1}; }
  static Stdio from_fd(int fd) { return {Mode::Fd, fd}; }
  // For standard error only: the same target as standard output.
  static Stdio stdout_() { return {Mode::Stdout, -1}; }
};

using SessionId = std::variant<std::string, int64_t>;

// The window size of a pseudo-terminal.
struct PtySize {
  unsigned short rows = 24;
  unsigned short cols = 80;
};

struct PopenOptions {
  std::vector<std::string> args;
  std::optional<std::string> executable;  // program to run instead of args[0]
  std::optional<utils::EnvMap> env;
  std::optional<std::string> cwd;
  bool new_process_group = false;
  bool new_session = false;
  // Starts the child on a new pseudo-terminal of this size: in a session of its own, with the
  // terminal as its controlling terminal and as its three standard streams (the Stdio choices
  // above are then not used). The parent keeps the master end (Popen::pty_fd()).
  std::optional<PtySize> pty;
  // POSIX: identity and file-creation mask of the child, applied in the child before exec in
  // the order groups, group, user (the look-ups of names happen in the caller).
  std::optional<unsigned> user;
  std::optional<unsigned> group;
  std::optional<std::vector<unsigned>> extra_groups;
  std::optional<unsigned> umask;
  // Windows terminal-services session of the child.
  std::optional<SessionId> session_id;
  std::optional<bool> session_env;
  std::optional<bool> session_elevated;
  std::optional<std::string> session_desktop;

  // How the child's standard streams are connected (inherited unless set). Kept behind
  // accessors: the C library may define stdin, stdout and stderr as macros, so the plain names
  // cannot serve as fields.
  const Stdio& stdin_stream() const { return stdin_; }
  const Stdio& stdout_stream() const { return stdout_; }
  const Stdio& stderr_stream() const { return stderr_; }
  PopenOptions& set_stdin(Stdio s) {
    stdin_ = s;
    return *this;
  }
  PopenOptions& set_stdout(Stdio s) {
    stdout_ = s;
    return *this;
  }
  PopenOptions& set_stderr(Stdio s) {
    stderr_ = s;
    return *this;
  }

 private:
  Stdio stdin_{}, stdout_{}, stderr_{};
};

class Popen {
 public:
  explicit Popen(PopenOptions options);
  ~Popen();
  Popen(const Popen&) = delete;
  Popen& operator=(const Popen&) = delete;
  Popen(Popen&& other) noexcept;

  int pid() const { return pid_; }
  const std::vector<std::string>& args() const { return args_; }
  // Parent ends of the pipes (-1 when the stream is not a pipe). Owned by this object; callers
  // that hand them to an event loop take them with release_*().
  int stdin_fd() const { return stdin_; }
  int stdout_fd() const { return stdout_; }
  int stderr_fd() const { return stderr_; }
  int release_stdin();
  int release_stdout();
  int release_stderr();
  void close_stdin();
  // The master end of the pseudo-terminal (-1 without one); owned like the pipe ends.
  int pty_fd() const { return pty_; }
  int release_pty();

  // A descriptor that becomes readable when the child ends (a process descriptor; -1 on a
  // kernel without them). Owned by this object; an event loop watches it (see
  // subprocess_asio.hpp) and then calls poll() or wait(), which return at once.
  int exit_fd() const { return pidfd_; }

  // The end of the child is collected once and kept: exit code, or minus the signal number that
  // ended it; nullopt while running. A status that cannot be collected (someone else in this
  // process reaped the child: ECHILD) raises OSError, now and at every later call; it is never
  // reported as an exit code.
  std::optional<int> poll();
  std::optional<int> returncode() const { return returncode_; }
  // Waits for the end without polling; with a time-out (on the clock seam) raises TimeoutError
  // when it passes (the child keeps running).
  int wait(std::optional<double> timeout = std::nullopt);
  struct Output {
    std::string out, err;
  };
  // Writes `input` to stdin (then closes it), reads stdout/stderr to their ends and waits.
  // With a time-out raises TimeoutError when it passes.
  Output communicate(std::string_view input = {}, std::optional<double> timeout = std::nullopt);
  void send_signal(int sig);
  void terminate();
  void kill();

 private:
  std::optional<int> collect_once(bool block);

  std::vector<std::string> args_;
  int pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  int pty_ = -1;
  int pidfd_ = -1;
  std::optional<int> returncode_;
  std::exception_ptr collect_error_;
};

// Blocks SIGPIPE on this thread for its life, so that a write to a pipe whose reader is gone
// fails with EPIPE instead of ending the program; a SIGPIPE raised meanwhile is taken back.
class SigpipeGuard {
 public:
  explicit SigpipeGuard(bool active);
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  bool active_;
  bool was_pending_ = false;
  sigset_t old_{};
};

// Sets the window size of the pseudo-terminal behind `master_fd` (TIOCSWINSZ); its foreground
// processes get SIGWINCH. Raises OSError.
void set_pty_size(int master_fd, PtySize size);
PtySize get_pty_size(int master_fd);

// The path of a program found on this process's search path as exec would find it (a name with
// a slash stands for itself), or nullopt.
std::optional<std::string> which(const std::string& name);

// patch_popen(): marks the wrapper as the process-creation facility of the program; on Windows
// it also installs the session-aware process creation. Installing again has no effect.
void patch_popen(const std::string& system);
void patch_popen();
bool popen_patched();

}  // namespace vemocommon::system
