// The terminal's shell on Windows: a pseudo console of the pseudo-console library (reached
// through the system layer's console interface) in place of a pseudo-terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vemocommon/types/value.hpp"

namespace vemocommon::system {
class PseudoConsole;
}

namespace vemocommon::sessions::terminal {

class WindowsPty {
 public:
  explicit WindowsPty(std::unique_ptr<system::PseudoConsole> console);
  ~WindowsPty();
  WindowsPty(const WindowsPty&) = delete;
  WindowsPty& operator=(const WindowsPty&) = delete;
  uint32_t pid() const;
  // Up to `max_chars` characters of the console's output as UTF-8; empty at its end. Blocks:
  // run it on a worker.
  std::string read(std::size_t max_chars);
  // The bytes read as UTF-8 text (ValueError for anything else) and written to the console.
  void write(std::string_view data);
  void set_size(int rows, int cols);
  // Closes the console, then shrinks it to 1 x 1; failures of either are of no interest here.
  void stop();

 private:
  std::unique_ptr<system::PseudoConsole> console_;
};

// Starts `shell` (split by shell quoting rules) on a new pseudo console of rows x cols (null or
// 0: 30 x 120) in `cwd`, with the child environment and `env` laid over it (no TERM or SHELL of
// our own). Any failure, the split's and a missing library's included, is raised as
// RuntimeError "Failed to start pty with shell '<shell>': <failure>".
std::unique_ptr<WindowsPty> start_pty_windows(const std::string& shell,
                                              std::optional<int64_t> rows = {},
                                              std::optional<int64_t> cols = {},
                                              const std::optional<std::string>& cwd = {},
                                              const Map& env = {});

}  // namespace vemocommon::sessions::terminal
