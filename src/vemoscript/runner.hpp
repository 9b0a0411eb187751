// The script runner: its command line, its logging set-up from the layered configuration and
// the run of one script file. Running the script itself is the Python face's part: the runner
// is given it as a callback, so that the program can load Python only once a script runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemoscript/config.hpp"

namespace vemoscript {

class VemoScript;

// Runs a script file; returns the exit status the script asked for (none: it just ended).
using ScriptExecutor = std::function<std::optional<int>(VemoScript&, const std::string&)>;

// A script that ended with an error: its text, and the traceback entries (the call stack down
// to the failure) without a header line.
class ScriptError : public vemocommon::RuntimeError {
 public:
  ScriptError(std::string text, std::string entries, std::string traceback)
      : RuntimeError(std::move(text)),
        entries_(std::move(entries)),
        traceback_(std::move(traceback)) {}
  const char* class_name() const noexcept override { return "ScriptError"; }
  const std::string& entries() const { return entries_; }
  const std::string& traceback() const { return traceback_; }

 private:
  std::string entries_, traceback_;
};

// A script that was interrupted (KeyboardInterrupt reached the runner): the entry says
// "Interrupted", as it does for a signal.
class ScriptInterrupted : public vemocommon::RuntimeError {
 public:
  ScriptInterrupted() : RuntimeError("Interrupted") {}
  const char* class_name() const noexcept override { return "ScriptInterrupted"; }
};

class VemoScript {
 public:
  explicit VemoScript(ScriptExecutor executor);

  Map cli_config;
  std::optional<Config> config;

  // Console logging at the level, the command line's values recorded, then the configuration
  // loaded and applied.
  void cli_callback(std::optional<int> log_level_stderr);
  // ValueError "Failed to load config: <validation text>".
  const Config& load_config();
  void configure_logging();
  std::optional<int> cmd_run(const std::string& script_file);

  // Parses `args` (program name first) and runs the command; the exit status.
  int main(const std::vector<std::string>& args);

 private:
  ScriptExecutor executor_;
};

}  // namespace vemoscript
