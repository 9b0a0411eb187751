// Running a command to its end: run() starts it through Popen, feeds its input, collects its
// output and exit code; run_command() is the same behind a runner that tests replace with
// recorded answers. Part of the one spawn facility (subprocess.hpp), which includes it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/environment.hpp"

namespace vemocommon::system {

// An argument vector as messages show it: the list's display form, "['ls', '-l']".
std::string args_display(const std::vector<std::string>& args);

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

}  // namespace vemocommon::system
