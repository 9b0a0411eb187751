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
#include "vemocommon/utils/environment.hpp"

namespace vemocommon::system {

// Library directories of the product's other programs; a child never inherits them.
inline const std::vector<std::string> EXCLUDED_LIBRARY_DIRS = {
    "/usr/lib/vemoclientd", "/usr/lib/vemoconfd", "/usr/lib/vemo-agent"};

// Variables our launcher passes to the program it unpacks. The archive variable marks a
// program that runs from the launcher.
inline constexpr const char* LAUNCHER_APP_HOME = "VEMO_LAUNCHER_APPHOME";
inline constexpr const char* LAUNCHER_APP_HOME_OLD = "VEMO_LAUNCHER_HOME";
inline constexpr const char* LAUNCHER_ARCHIVE = "VEMO_LAUNCHER_ARCHIVE";
inline constexpr const char* LAUNCHER_PARENT_LEVEL = "VEMO_LAUNCHER_PARENT_LEVEL";
inline constexpr const char* LAUNCHER_PROCESS_NAME = "VEMO_LAUNCHER_PROCESS_NAME";
inline constexpr const char* LAUNCHER_SPLASH = "VEMO_LAUNCHER_SPLASH";
// The launcher's directory of Windows API libraries.
inline constexpr const char* LAUNCHER_WINAPI_DIR = "vemo_winapi_libs";

// Facts about the running program that decide how a child's environment is cleaned.
struct ChildEnvContext {
  std::string system;  // "linux", "darwin" or "windows"
  bool from_launcher = false;
  std::string program_dir;  // directory of the running program, links resolved
  // The context of this process.
  static ChildEnvContext current();
};

// The environment for a child: a copy of `env` (or of the current environment) cleaned of the
// launcher's library path and variables and of OPENSSL_MODULES. `env` is never changed.
utils::EnvMap get_subprocess_environment(const std::optional<utils::EnvMap>& env,
                                         const ChildEnvContext& ctx = ChildEnvContext::current());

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
  Stdio stdin_{}, stdout_{}, stderr_{};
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
};

// Everything of process creation that happens before a process exists: checks the options and
// builds the child's environment, raising for bad options. Exposed so that every platform's
// rules are testable.
utils::EnvMap prepare_popen_environment(const PopenOptions& options,
                                        const ChildEnvContext& ctx = ChildEnvContext::current());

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

// A command that ended with an exit code that its caller does not accept.
class CalledProcessError : public RuntimeError {
 public:
  CalledProcessError(std::vector<std::string> args, int returncode, std::string output,
                     std::string error_output);
  const char* class_name() const noexcept override { return "CalledProcessError"; }
  std::vector<std::string> cmd;
  int returncode;
  std::string output, stderr_output;
};

// Result of run().
struct CompletedProcess {
  std::vector<std::string> args;
  int returncode = 0;
  std::string out, err;
};

struct RunOptions {
  std::optional<std::string> input;  // fed to stdin; without it stdin is inherited
  bool capture_output = true;
  bool stderr_to_stdout = false;
  std::optional<double> timeout;  // on expiry the child is killed and TimeoutError raised
  std::optional<utils::EnvMap> env;
  std::optional<std::string> cwd;
  bool check = false;  // raise CalledProcessError on a non-zero exit code
};

// The path of a program found on this process's search path as exec would find it (a name with
// a slash stands for itself), or nullopt.
std::optional<std::string> which(const std::string& name);

// Starts, waits and collects. Raises FileNotFoundError for a missing program.
CompletedProcess run(const std::vector<std::string>& args, const RunOptions& options = {});

// The runner that platform modules use for their outside tools (dmidecode, date, ioreg,
// hostname, mysql). Tests install recorded answers; `check` is applied to either.
using CommandRunner =
    std::function<CompletedProcess(const std::vector<std::string>&, const RunOptions&)>;
CompletedProcess run_command(const std::vector<std::string>& args, const RunOptions& options = {});
CommandRunner set_command_runner(CommandRunner runner);
class ScopedCommandRunner {
 public:
  explicit ScopedCommandRunner(CommandRunner r) : previous_(set_command_runner(std::move(r))) {}
  ~ScopedCommandRunner() { set_command_runner(std::move(previous_)); }
  ScopedCommandRunner(const ScopedCommandRunner&) = delete;
  ScopedCommandRunner& operator=(const ScopedCommandRunner&) = delete;

 private:
  CommandRunner previous_;
};

// patch_popen(): marks the wrapper as the process-creation facility of the program; on Windows
// it also installs the session-aware process creation. Installing again has no effect.
void patch_popen(const std::string& system);
void patch_popen();
bool popen_patched();

}  // namespace vemocommon::system
