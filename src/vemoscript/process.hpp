// A program run in the background: one manager thread runs attempts under the retry policy,
// one reader thread per captured stream collects its output in a bounded buffer, and the
// caller reads, writes, waits and stops while the run goes on. Texts are the caller's business:
// this core deals in bytes (the Python face decodes with the Process encoding).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vemoscript/exceptions.hpp"
#include "vemoscript/retry.hpp"

namespace vemocommon::system {
class Popen;
}

namespace vemoscript {

enum class CaptureOutput { STDOUT, STDERR, BOTH, COMBINED, NONE };
// ValueError "Invalid capture_output value: <text>".
CaptureOutput capture_output_from(const std::string& text);
const char* capture_output_name(CaptureOutput mode);

// The words of a command line split as a POSIX shell does (blanks separate, quotes group, a
// backslash escapes); ValueError for an unclosed quote.
std::vector<std::string> split_command_line(const std::string& text);
// The argument vector as one command line by the Microsoft C runtime's quoting rules.
std::string join_command_line(const std::vector<std::string>& args);

struct ProcessOptions {
  std::vector<std::string> command;
  std::optional<std::string> script;       // the normalised body (script text)
  std::optional<std::string> script_path;  // the caller's script file
  // A body's temporary file: its path and the bytes it holds.
  std::optional<std::string> temp_script_path;
  std::string temp_script_content;
  std::optional<std::string> working_dir;
  std::optional<double> timeout;
  CaptureOutput capture_output = CaptureOutput::COMBINED;
  std::optional<std::string> stdin_data;
  bool close_stdin = true;
  std::optional<std::set<int>> success_exit_codes = std::set<int>{0};
  std::optional<RetryConfig> retry_config;  // none: the "run_process" preset
};

class Process : public std::enable_shared_from_this<Process> {
 public:
  static constexpr std::size_t STDOUT_LIMIT = 5'000'000;
  static constexpr std::size_t STDERR_LIMIT = 5'000'000;
  static constexpr std::size_t READ_MAX = 100'000;

  static std::shared_ptr<Process> create(ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Scope: enter starts the run and waits up to 10 s for its start; leave waits for the end
  // and raises the run's error (ProcessError). From leaving on, output that does not fit is
  // dropped rather than held back, since nobody reads any more.
  void enter();
  void leave();

  double get_runtime() const;
  std::optional<int> get_pid() const;
  std::optional<int> get_exit_code() const;
  std::string get_command() const;
  const std::optional<std::string>& get_script() const { return options_.script; }
  const std::vector<std::string>& command() const { return options_.command; }
  bool timed_out() const { return timed_out_; }
  int attempts() const { return attempts_; }

  bool is_running(double wait = 0.01);
  void stop();
  bool wait(std::optional<double> timeout = std::nullopt);
  // RuntimeError "Process is not running or stdin is closed".
  void write_bytes(const std::string& data, bool close = false);

  std::string get_stdout_bytes() const;
  std::string get_stderr_bytes() const;
  std::pair<std::string, std::string> read_bytes(std::optional<double> timeout = std::nullopt,
                                                 bool truncate = true, bool stdout_ = true,
                                                 bool stderr_ = true);

 private:
  struct Stream;
  struct Attempt;
  explicit Process(ProcessOptions options);
  void manage();
  void run_attempt();
  void kill_child(Attempt& attempt);
  void close_stdin(Attempt& attempt);
  void write_initial_stdin(Attempt& attempt);
  void end_attempt(Attempt& attempt);
  void start_reader(Attempt& attempt, int which);
  bool reader_store(Attempt& attempt, Stream& stream, std::string& pending);
  std::shared_ptr<Attempt> current() const;
  void set_flag(bool Process::*flag, bool value);
  bool wait_flag(bool Process::*flag, std::optional<double> timeout);

  ProcessOptions options_;
  RetryConfig retry_config_;

  mutable std::mutex state_mutex_;
  std::condition_variable state_cv_;
  bool started_ = false;
  bool ended_ = false;
  bool manager_done_ = false;
  bool manager_started_ = false;
  std::shared_ptr<Attempt> attempt_;
  std::exception_ptr exception_;

  std::atomic<bool> should_stop_{false};
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> draining_{false};
  std::atomic<int> attempts_{0};
};

// Command mode in one call: runs and returns the finished Process (what leave() raises goes
// to the caller).
std::shared_ptr<Process> run_command(ProcessOptions options);

}  // namespace vemoscript
