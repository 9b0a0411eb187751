// One or two outside tools joined by a pipe, fed through the first tool's standard input while
// every output pipe is drained, so a talkative tool never stalls the feed. Used by the outside
// archive operations; every tool starts through the spawn facility.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/utils/unique_fd.hpp"

struct pollfd;

namespace vemocommon::system {
class Popen;
}

namespace vemocommon::package {

struct PipelineOptions {
  // One or two argument vectors; the first tool's output feeds the second.
  std::vector<std::vector<std::string>> commands;
  std::optional<std::string> cwd;
  // The first tool reads its standard input from here instead of from a pipe we feed (the
  // pipeline then takes no input: input_open() is false from the start).
  int first_stdin_fd = -1;
  // The last tool writes its standard output here instead of into a pipe we collect.
  int last_stdout_fd = -1;
  bool discard_last_stderr = false;
};

class Pipeline {
 public:
  explicit Pipeline(PipelineOptions options);
  // Tools still running are killed and reaped.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The argument vectors joined by blanks, " | " between two tools.
  std::string text() const;
  // Writes everything to the first tool; false when it no longer reads its input.
  bool write(std::string_view data);
  void close_input();
  // Drains the outputs until every tool has ended; TimeoutError when `timeout` seconds pass
  // first (the tools are then killed).
  void wait(std::optional<double> timeout = std::nullopt);

  // Standard output of the last tool (when collected) and standard error of every tool.
  const std::string& out() const { return out_; }
  std::string err() const;
  // Exit codes in pipeline order (after wait).
  std::vector<int> returncodes() const { return codes_; }
  // Called with the first tool's standard error collected so far, after every read of it.
  std::function<void(const std::string& first_stderr)> on_first_stderr;
  // When set, the last tool's standard output goes here piece by piece instead of into out().
  std::function<void(std::string_view data)> on_stdout;

  // One round without blocking longer than needed: writes what the first tool takes of
  // `input` (the written part is removed) and reads what the tools have written. Returns
  // false once the last tool's standard output has ended. While the input is open, the caller
  // gives more input or closes it before the next round.
  bool step(std::string_view& input);
  // Whether the first tool still takes input.
  bool input_open() const { return stdin_fd_ >= 0; }

  // For a caller that moves the bytes itself (splice, tee) rather than through write() and
  // on_stdout. The first tool's input, non-blocking; -1 once closed or when it is no pipe of ours.
  int input_fd() const { return stdin_fd_; }
  // The last tool's standard output (non-blocking), handed over before any round has read it:
  // the pipeline drains only the other outputs from then on. Empty when it is no pipe of ours.
  utils::UniqueFd take_stdout();
  // Drains the outputs until the first tool takes input again, or has stopped reading it.
  void wait_input();
  // Drains the outputs until `fd`, one of the caller's, is ready for `events` (poll's bits).
  void wait_for(int fd, short events);

 private:
  // One poll round; with `writing` the input is watched too, and `extra` (when given) beside
  // the outputs. Returns false on time-out.
  bool pump(bool writing, int timeout_ms, pollfd* extra = nullptr);
  void kill_all();

  std::vector<std::unique_ptr<system::Popen>> tools_;
  int stdin_fd_ = -1;
  struct Source {
    int fd;
    std::string* sink;
    bool first_stderr;
    bool last_stdout = false;
  };
  std::vector<Source> sources_;
  std::string out_;
  std::vector<std::string> errs_;
  std::vector<int> codes_;
  bool input_ready_ = false;
  // Where the last tool's output is read into for on_stdout: as large as the pipe, so that a
  // full pipe is emptied in one read.
  std::unique_ptr<char[]> handed_;
};

}  // namespace vemocommon::package
