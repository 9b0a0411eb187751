// Terminal sessions over the messagebus: a shell on a pseudo-terminal whose output goes to the
// peer, whose input comes from it, and which the peer resizes and closes. An open request for a
// terminal that is already open takes it over. Plugins hand every terminal message to
// process_messagebus_message with the send function of their messagebus and call
// stop_running_terminals when they shut down. Heavy (Boost.Asio).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/sessions/session_loop.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemocommon::system {
class Popen;
}

// The handler's names live in a namespace of its own: the three session handlers share them.
namespace vemocommon::sessions::terminal {

inline constexpr int DEFAULT_ROWS = 30;
inline constexpr int DEFAULT_COLUMNS = 120;

// A shell started on a new pseudo-terminal.
class Pty {
 public:
  explicit Pty(std::unique_ptr<system::Popen> child);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int pid() const;
  // The master end, handed to the loop that reads and writes it.
  int release_master();
  // Asks the shell to end (hang-up). A shell that ignores it for a second is killed, so that no
  // shell outlives its terminal. Blocks: run it on a worker.
  void stop();

 private:
  std::unique_ptr<system::Popen> child_;
};

// Where terminals run their shells: on POSIX pseudo-terminals, or on pseudo consoles of the
// Windows console interface (system/windows_console.hpp). The build's own platform unless set;
// tests select Windows to run the handler on the console stand-in. A terminal keeps the choice
// in force when its open request came.
enum class ShellPlatform { posix, windows };
ShellPlatform shell_platform();
void set_shell_platform(ShellPlatform platform);

// Starts `shell` (split by shell quoting rules) on a pseudo-terminal of rows x cols (null or 0:
// 30 x 120) in `cwd`, with the child environment and `env` laid over it; TERM defaults to
// "xterm-256color", SHELL is the program. A split failure is raised as it is; a start failure as
// RuntimeError "Failed to start pty with shell '<shell>': <failure>".
std::unique_ptr<Pty> start_pty(const std::string& shell, std::optional<int64_t> rows = {},
                               std::optional<int64_t> cols = {},
                               const std::optional<std::string>& cwd = {}, const Map& env = {});

class Terminal : public std::enable_shared_from_this<Terminal> {
 public:
  // Settings; a subclass may change them.
  int default_rows = DEFAULT_ROWS;
  int default_cols = DEFAULT_COLUMNS;
  int max_rows = 100;
  int max_cols = 300;
  std::size_t pty_reader_block_size = 16384;
  double idle_timeout = 28800;
  double fork_delay = 0.0;

  Terminal(std::shared_ptr<const TerminalOpenRequestMessage> open_request, SendMessage send_message,
           std::string sender = CONNECTION_USER_CHANNEL,
           std::optional<std::string> back_channel = std::nullopt,
           std::optional<std::string> default_shell = std::nullopt);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  std::string_view terminal_id() const { return open_request_->terminal_id(); }
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // The working directory of the shell, or of its last descendant whose one can be read; null
  // before the start and once the shell is gone.
  std::optional<std::string> get_cwd() const;

  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> reuse(std::shared_ptr<const TerminalOpenRequestMessage> request);
  boost::asio::awaitable<void> set_size(std::optional<int64_t> rows, std::optional<int64_t> cols);
  boost::asio::awaitable<void> process_message(MessageRef message);
  // Closes once, whoever asks first; `message` is the close request that caused it, if any.
  boost::asio::awaitable<void> close(MessageRef message = nullptr, bool use_terminals_lock = true);

  struct State;

 private:
  ShellPlatform platform_;
  void clamp_size(std::optional<int64_t> rows, std::optional<int64_t> cols);
  boost::asio::awaitable<void> manage();
  boost::asio::awaitable<void> read_output();
  boost::asio::awaitable<void> write_input();
  boost::asio::awaitable<void> send_open_event();
  void touch();

  std::shared_ptr<const TerminalOpenRequestMessage> open_request_;
  SendMessage send_;
  std::string sender_;
  std::string back_channel_;
  std::string default_shell_;
  std::string cwd_;
  int rows_ = DEFAULT_ROWS, cols_ = DEFAULT_COLUMNS;
  utils::Clock::MonoTime last_usage_;
  std::unique_ptr<State> state_;
};

// Handles one message of the terminal family.
boost::asio::awaitable<void> process_messagebus_message(
    MessageRef message, SendMessage send_message, std::string sender = CONNECTION_USER_CHANNEL,
    std::optional<std::string> back_channel = std::nullopt);

boost::asio::awaitable<void> stop_running_terminals();
void remove_terminal(const std::string& terminal_id);
// A copy of the registry's terminals.
std::vector<std::shared_ptr<Terminal>> get_terminals();

}  // namespace vemocommon::sessions::terminal
