#include "vemocommon/sessions/terminal.hpp"

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/sessions/session_dispatch.hpp"
#include "vemocommon/sessions/terminal_windows.hpp"
#include "vemocommon/system/info_system.hpp"
#include "vemocommon/system/processes.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/system/subprocess_shlex.hpp"
#include "vemocommon/system/windows_console.hpp"
#include "vemocommon/utils/utf8_check.hpp"

namespace vemocommon::sessions::terminal {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

SessionRegistry<Terminal> terminals;

std::shared_ptr<Terminal> find_terminal(const std::string& id) { return terminals.find(id); }

std::string home_dir() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

int size_or(std::optional<int64_t> value, int fallback) {
  return value && *value != 0 ? static_cast<int>(std::clamp<int64_t>(*value, -1, 1 << 20))
                              : fallback;
}

}  // namespace

Pty::Pty(std::unique_ptr<system::Popen> child) : child_(std::move(child)) {}
Pty::~Pty() = default;
int Pty::pid() const { return child_->pid(); }
int Pty::release_master() { return child_->release_pty(); }

void Pty::stop() {
  try {
    if (child_->poll()) return;
    // The shell leads its own process group: the hang-up reaches the jobs it started too.
    ::kill(-child_->pid(), SIGHUP);
    ::kill(-child_->pid(), SIGCONT);
    try {
      child_->wait(1.0);
    } catch (const TimeoutError&) {
      ::kill(-child_->pid(), SIGKILL);
      child_->wait();
    }
  } catch (const OSError&) {
    // Collected elsewhere: nothing left to stop.
  }
}

std::unique_ptr<Pty> start_pty(const std::string& shell, std::optional<int64_t> rows,
                               std::optional<int64_t> cols, const std::optional<std::string>& cwd,
                               const Map& env) {
  const int r = size_or(rows, DEFAULT_ROWS), c = size_or(cols, DEFAULT_COLUMNS);
  logging::get_logger().info("Starting new pty with shell %r, rows %r, cols %r, cwd %r", shell, r,
                             c, cwd ? Value(*cwd) : Value());
  auto args = system::shlex_split(shell);
  try {
    if (args.empty()) throw ValueError("Empty shell command");
    utils::EnvMap child_env = system::get_subprocess_environment(std::nullopt);
    for (const auto& [key, value] : env) child_env[key.str()] = value.text();
    child_env.try_emplace("TERM", "xterm-256color");
    child_env["SHELL"] = args.front();
    system::PopenOptions options;
    options.args = std::move(args);
    options.env = std::move(child_env);
    options.cwd = cwd;
    options.pty = system::PtySize{static_cast<unsigned short>(std::clamp(r, 1, 65535)),
                                  static_cast<unsigned short>(std::clamp(c, 1, 65535))};
    return std::make_unique<Pty>(std::make_unique<system::Popen>(std::move(options)));
  } catch (const std::exception& e) {
    throw RuntimeError("Failed to start pty with shell '" + shell + "': " + error_text(e));
  }
}

WindowsPty::WindowsPty(std::unique_ptr<system::PseudoConsole> console)
    : console_(std::move(console)) {}
WindowsPty::~WindowsPty() = default;
uint32_t WindowsPty::pid() const { return console_->pid(); }
std::string WindowsPty::read(std::size_t max_chars) { return console_->read(max_chars); }

void WindowsPty::write(std::string_view data) {
  if (!utils::is_valid_utf8(data))
    throw ValueError("Terminal input is not UTF-8: " + Value(Bytes(std::string(data))).display());
  console_->write(std::string(data));
}

void WindowsPty::set_size(int rows, int cols) { console_->set_size(rows, cols); }

void WindowsPty::stop() {
  try {
    console_->close();
  } catch (const std::exception&) {
  }
  // The library keeps a closed console's size; a shrunk one holds no screen buffer.
  try {
    console_->set_size(1, 1);
  } catch (const std::exception&) {
  }
}

std::unique_ptr<WindowsPty> start_pty_windows(const std::string& shell, std::optional<int64_t> rows,
                                              std::optional<int64_t> cols,
                                              const std::optional<std::string>& cwd,
                                              const Map& env) {
  const int r = size_or(rows, DEFAULT_ROWS), c = size_or(cols, DEFAULT_COLUMNS);
  logging::get_logger().info("Starting new pty with shell %r, rows %r, cols %r, cwd %r", shell, r,
                             c, cwd ? Value(*cwd) : Value());
  try {
    system::PseudoConsoleSpawn spawn;
    spawn.args = system::shlex_split(shell);
    if (spawn.args.empty()) throw ValueError("Empty shell command");
    spawn.env = system::get_subprocess_environment(std::nullopt);
    for (const auto& [key, value] : env) spawn.env[key.str()] = value.text();
    spawn.rows = r;
    spawn.cols = c;
    spawn.cwd = cwd;
    auto console = system::windows_console_api().spawn_pseudo_console(spawn);
    console->set_blocking(true);
    return std::make_unique<WindowsPty>(std::move(console));
  } catch (const std::exception& e) {
    throw RuntimeError("Failed to start pty with shell '" + shell + "': " + error_text(e));
  }
}

namespace {

std::atomic<ShellPlatform> chosen_platform{
    std::string_view(system::SYSTEM) == "windows" ? ShellPlatform::windows : ShellPlatform::posix};

}  // namespace

ShellPlatform shell_platform() { return chosen_platform.load(); }
void set_shell_platform(ShellPlatform platform) { chosen_platform.store(platform); }

// A terminal's shell as its loop drives it, whichever platform it runs on. Made on the start
// thread, used on the loop from attach() on.
class TerminalShell {
 public:
  virtual ~TerminalShell() = default;
  virtual int pid() const = 0;
  virtual void attach(const asio::any_io_executor& ex) = 0;
  // Up to `max` bytes once the shell printed something; empty at its end. Failures of the
  // channel are raised as OSError.
  virtual asio::awaitable<std::string> read(std::size_t max) = 0;
  virtual asio::awaitable<void> write(std::string data) = 0;
  virtual asio::awaitable<void> set_size(int rows, int cols) = 0;
  // Ends a pending read and the shell.
  virtual asio::awaitable<void> stop() = 0;
  // For a shell that was never attached: ends it on a worker, nobody waits.
  virtual void stop_unattached() = 0;
};

// A shell on a pseudo-terminal: the master is read and written by the loop itself.
class PosixTerminalShell final : public TerminalShell {
 public:
  explicit PosixTerminalShell(std::unique_ptr<Pty> pty) : pty_(std::move(pty)) {}
  int pid() const override { return pty_->pid(); }
  void attach(const asio::any_io_executor& ex) override {
    master_ = std::make_unique<utils::LoopDescriptor>(ex, pty_->release_master());
    // The reads that follow the awaited one must not wait.
    master_->set_non_blocking();
  }
  asio::awaitable<std::string> read(std::size_t max) override {
    buffer_.resize(max);
    boost::system::error_code ec;
    std::size_t n = co_await master_->read_some(buffer_.data(), buffer_.size(), ec);
    // Linux reports the shell's end on the master as EIO.
    if (ec) throw OSError(ec.message(), ec.value());
    // The line discipline hands over at most 4 KiB per read: what the master holds already
    // besides joins the same block, without waiting for more. A failure here waits for the next
    // read, which meets it again.
    while (n < max) {
      const std::size_t more = master_->read_ready(buffer_.data() + n, max - n, ec);
      if (ec || more == 0) break;
      n += more;
    }
    co_return buffer_.substr(0, n);
  }
  asio::awaitable<void> write(std::string data) override {
    boost::system::error_code ec;
    co_await master_->write_all(data, ec);
    if (ec) throw OSError(ec.message(), ec.value());
  }
  asio::awaitable<void> set_size(int rows, int cols) override {
    // The ioctl does not block; running it here keeps it off a descriptor that the loop may be
    // closing meanwhile.
    if (master_ && master_->is_open())
      system::set_pty_size(master_->native_handle(),
                           {static_cast<unsigned short>(rows), static_cast<unsigned short>(cols)});
    co_return;
  }
  asio::awaitable<void> stop() override {
    // Closing the master ends the pending read and hangs up the shell.
    if (master_) master_->close();
    auto job = [pty = pty_] { pty->stop(); };
    co_await run_blocking(std::move(job));
  }
  void stop_unattached() override {
    post_job(session_workers(), [pty = pty_] { pty->stop(); });
  }

 private:
  std::shared_ptr<Pty> pty_;
  std::unique_ptr<utils::LoopDescriptor> master_;
  std::string buffer_;
};

// A shell on a pseudo console. Its reads block until the shell prints, so they run on a thread
// of the terminal's own; writes, resizes and the stop are short and go to the pool.
class ConsoleTerminalShell final : public TerminalShell {
 public:
  explicit ConsoleTerminalShell(std::unique_ptr<WindowsPty> pty)
      : pty_(std::move(pty)), reader_("terminal_reader") {}
  int pid() const override { return static_cast<int>(pty_->pid()); }
  void attach(const asio::any_io_executor&) override {}
  asio::awaitable<std::string> read(std::size_t max) override {
    auto job = [pty = pty_, max] { return pty->read(max); };
    co_return co_await run_blocking_on(reader_.get_executor(), std::move(job));
  }
  asio::awaitable<void> write(std::string data) override {
    auto job = [pty = pty_, data = std::move(data)] { pty->write(data); };
    co_await run_blocking(std::move(job));
  }
  asio::awaitable<void> set_size(int rows, int cols) override {
    auto job = [pty = pty_, rows, cols] { pty->set_size(rows, cols); };
    co_await run_blocking(std::move(job));
  }
  // Closing the console ends the reader's pending read.
  asio::awaitable<void> stop() override {
    auto job = [pty = pty_] { pty->stop(); };
    co_await run_blocking(std::move(job));
  }
  void stop_unattached() override {
    post_job(session_workers(), [pty = pty_] { pty->stop(); });
  }

 private:
  std::shared_ptr<WindowsPty> pty_;
  SessionThread reader_;
};

namespace {

std::unique_ptr<TerminalShell> start_terminal_shell(ShellPlatform platform,
                                                    const std::string& shell, int rows, int cols,
                                                    const std::string& cwd, const Map& env) {
  if (platform == ShellPlatform::windows)
    return std::make_unique<ConsoleTerminalShell>(start_pty_windows(shell, rows, cols, cwd, env));
  return std::make_unique<PosixTerminalShell>(start_pty(shell, rows, cols, cwd, env));
}

}  // namespace

struct Terminal::State {
  std::shared_ptr<TerminalShell> shell;
  int pid = -1;
  bool closing = false;
  bool close_event_sent = false;
  LoopEvent started;
  std::optional<std::string> start_failure;
  std::deque<std::string> pending_input;
  bool writing = false;
};

Terminal::Terminal(std::shared_ptr<const TerminalOpenRequestMessage> open_request,
                   SendMessage send_message, std::string sender,
                   std::optional<std::string> back_channel,
                   std::optional<std::string> default_shell)
    : platform_(shell_platform()),
      open_request_(std::move(open_request)),
      send_(std::move(send_message)),
      sender_(std::move(sender)),
      back_channel_(back_channel ? *back_channel : CONNECTION_SESSION_CHANNEL),
      default_shell_(default_shell && !default_shell->empty() ? *default_shell
                     : platform_ == ShellPlatform::windows    ? "cmd.exe"
                                                              : "bash"),
      cwd_(home_dir()),
      last_usage_(utils::clock().monotonic()),
      state_(std::make_unique<State>()) {
  clamp_size(open_request_->rows(), open_request_->cols());
}

Terminal::~Terminal() = default;

void Terminal::touch() { last_usage_ = utils::clock().monotonic(); }

void Terminal::clamp_size(std::optional<int64_t> rows, std::optional<int64_t> cols) {
  rows_ = std::clamp(size_or(rows, default_rows), 1, max_rows);
  cols_ = std::clamp(size_or(cols, default_cols), 1, max_cols);
}

asio::awaitable<void> Terminal::start() {
  auto self = shared_from_this();
  const std::string shell = open_request_->shell().value_or(default_shell_);
  Map env = open_request_->env();
  env.set("VEMO_TERMINAL_ID", Value(terminal_id()));
  auto ex = co_await asio::this_coro::executor;
  // The start blocks (fork, exec, an optional delay) on a thread of its own and hands its result
  // back to the loop, which must not run out of work meanwhile.
  auto work = asio::make_work_guard(ex);
  const int rows = rows_, cols = cols_;
  const double delay = fork_delay;
  std::thread([self, shell, env, rows, cols, cwd = cwd_, delay, platform = platform_,
               work = std::move(work)]() mutable {
    pthread_setname_np(pthread_self(), std::string("start_pty_thread").substr(0, 15).c_str());
    std::shared_ptr<TerminalShell> started;
    std::optional<std::string> failure;
    try {
      if (delay > 0)
        utils::clock().sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(delay)));
      started = start_terminal_shell(platform, shell, rows, cols, cwd, env);
    } catch (const std::exception& e) {
      failure = error_text(e);
    }
    auto target = work.get_executor();
    post_job(target, [self, started, failure, work = std::move(work)]() mutable {
      auto& st = *self->state_;
      st.start_failure = failure;
      if (started) {
        st.pid = started->pid();
        if (st.closing) {
          // Closed before the shell was up: end it at once.
          started->stop_unattached();
        } else {
          started->attach(work.get_executor());
          st.shell = std::move(started);
        }
      }
      st.started.set();
    });
  }).detach();
  utils::spawn(ex, self->manage(), asio::detached);
  utils::spawn(ex, self->read_output(), asio::detached);
  co_return;
}

asio::awaitable<void> Terminal::send_open_event() {
  auto outgoing = new_message<TerminalOpenEventMessage>(Map{
      {"sender", Value(sender_)},
      {"channel", Value(open_request_->response_channel())},
      {"ref_id", Value(open_request_->id())},
      {"back_channel", Value(back_channel_)},
      {"terminal_id", Value(terminal_id())},
      {"rows", Value(int64_t{rows_})},
      {"cols", Value(int64_t{cols_})},
  });
  co_await send_(std::move(outgoing));
}

asio::awaitable<void> Terminal::manage() {
  auto self = shared_from_this();
  auto& log = logging::get_logger();
  try {
    co_await state_->started.wait();
    if (state_->start_failure) {
      log.error("Failed to start pty: %s", *state_->start_failure);
      auto outgoing = new_message<TerminalErrorMessage>(Map{
          {"sender", Value(sender_)},
          {"channel", Value(open_request_->response_channel())},
          {"ref_id", Value(open_request_->id())},
          {"terminal_id", Value(terminal_id())},
          {"error",
           Value(Error("Failed to create new terminal: " + *state_->start_failure).to_value(true))},
      });
      co_await send_logged(send_, std::move(outgoing));
      co_await close();
      co_return;
    }
    if (state_->closing) co_return;
    log.info("PTY started with pid %r", state_->pid);
    co_await send_open_event();
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(idle_timeout));
    while (!state_->closing) {
      if (utils::clock().monotonic() - last_usage_ > limit) {
        log.info("Terminal idle timeout");
        co_await close();
        co_return;
      }
      co_await utils::sleep_for(1s);
    }
  } catch (const std::exception& e) {
    log.error("Terminal error: %s", error_text(e), logging::ExcInfo{});
  }
}

asio::awaitable<void> Terminal::read_output() {
  auto self = shared_from_this();
  auto& log = logging::get_logger();
  co_await state_->started.wait();
  if (state_->start_failure) co_return;
  while (state_->shell && !state_->closing) {
    // Held across the read: closing drops the terminal's reference meanwhile.
    std::shared_ptr<TerminalShell> shell = state_->shell;
    std::string data;
    try {
      data = co_await shell->read(pty_reader_block_size);
    } catch (const TimeoutError& e) {
      log.info("Terminal timed out: %s", error_text(e));
      break;
    } catch (const OSError& e) {
      if (!state_->closing) log.debug("Terminal IO error: %s", error_text(e));
      break;
    } catch (const std::exception& e) {
      log.debug("Terminal error: %s", error_text(e));
      if (!state_->closing) log.error("Terminal error: %s", error_text(e), logging::ExcInfo{});
      break;
    }
    if (state_->closing) break;
    if (data.empty()) {
      log.debug("Terminal IO error: %s", "EOF (no data)");
      break;
    }
    touch();
    try {
      auto outgoing = new_message<TerminalDataReadMessage>(Map{
          {"sender", Value(sender_)},
          {"channel", Value(open_request_->response_channel())},
          {"terminal_id", Value(terminal_id())},
          {"data", Value(Bytes{std::move(data)})},
      });
      co_await send_(std::move(outgoing));
    } catch (const std::exception& e) {
      log.debug("Terminal error: %s", error_text(e));
      if (!state_->closing) log.error("Terminal error: %s", error_text(e), logging::ExcInfo{});
      break;
    }
  }
  if (!state_->closing) co_await close();
}

asio::awaitable<void> Terminal::write_input() {
  auto self = shared_from_this();
  // One writer per terminal: input goes out in the order its messages came.
  while (!state_->pending_input.empty() && state_->shell && !state_->closing) {
    std::shared_ptr<TerminalShell> shell = state_->shell;
    std::string data = std::move(state_->pending_input.front());
    state_->pending_input.pop_front();
    try {
      co_await shell->write(std::move(data));
    } catch (const std::exception& e) {
      logging::get_logger().warning("Failed to write to terminal: %s", error_text(e));
    }
  }
  state_->pending_input.clear();
  state_->writing = false;
}

asio::awaitable<void> Terminal::set_size(std::optional<int64_t> rows, std::optional<int64_t> cols) {
  clamp_size(rows, cols);
  if (std::shared_ptr<TerminalShell> shell = state_->shell) co_await shell->set_size(rows_, cols_);
}

asio::awaitable<void> Terminal::reuse(std::shared_ptr<const TerminalOpenRequestMessage> request) {
  auto self = shared_from_this();
  open_request_ = std::move(request);
  const auto rows = open_request_->rows(), cols = open_request_->cols();
  if (rows && cols && *rows == rows_ && *cols == cols_) {
    // The same size again: the shell must still see a change to redraw for the new peer.
    const int64_t fewer = rows_ - 1 > 0 ? rows_ - 1 : default_rows;
    co_await set_size(fewer, cols);
  }
  co_await set_size(rows, cols);
  touch();
  co_await send_open_event();
}

asio::awaitable<void> Terminal::process_message(MessageRef message) {
  auto self = shared_from_this();
  touch();
  if (auto write = dynamic_cast<const TerminalDataWriteMessage*>(message.get())) {
    if (state_->closing || !state_->shell) co_return;
    state_->pending_input.push_back(write->data());
    if (!state_->writing) {
      state_->writing = true;
      utils::spawn(co_await asio::this_coro::executor, self->write_input(), asio::detached);
    }
  } else if (auto resize = dynamic_cast<const TerminalResizeRequestMessage*>(message.get())) {
    co_await set_size(resize->rows(), resize->cols());
    auto outgoing = new_message<TerminalResizeEventMessage>(Map{
        {"sender", Value(sender_)},
        {"channel", Value(open_request_->response_channel())},
        {"ref_id", Value(message->id())},
        {"terminal_id", Value(terminal_id())},
        {"rows", Value(int64_t{rows_})},
        {"cols", Value(int64_t{cols_})},
    });
    co_await send_(std::move(outgoing));
  } else if (dynamic_cast<const TerminalCloseRequestMessage*>(message.get())) {
    co_await close(message);
  } else {
    logging::get_logger().warning("Received invalid message type %r", message->type());
  }
}

asio::awaitable<void> Terminal::close(MessageRef message, bool use_terminals_lock) {
  auto self = shared_from_this();
  auto& log = logging::get_logger();
  if (state_->closing) co_return;
  log.info("Close terminal");
  state_->closing = true;
  std::shared_ptr<TerminalShell> shell(std::move(state_->shell));
  try {
    if (!state_->close_event_sent) {
      state_->close_event_sent = true;
      Map fields{{"sender", Value(sender_)},
                 {"channel", Value(open_request_->response_channel())},
                 {"terminal_id", Value(terminal_id())}};
      if (message) fields.set("ref_id", Value(message->id()));
      auto outgoing = new_message<TerminalCloseEventMessage>(std::move(fields));
      co_await send_logged(send_, std::move(outgoing));
    }
    if (use_terminals_lock) {
      remove_terminal(std::string(terminal_id()));
    } else {
      terminals.remove_unlocked(std::string(terminal_id()));
    }
    if (shell) co_await shell->stop();
  } catch (const std::exception& e) {
    log.error("Failed to close terminal: %s", error_text(e), logging::ExcInfo{});
  }
  state_->pid = -1;
}

std::optional<std::string> Terminal::get_cwd() const {
  const int pid = state_->pid;
  // The console interface offers no way to read another process's directory.
  if (pid <= 0 || platform_ == ShellPlatform::windows) return std::nullopt;
  std::error_code ec;
  auto cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec) return std::nullopt;
  std::string result = cwd.string();
  // Parents by pid, from the process table in its order (by pid). A process that ends while the
  // table is read is left out of it.
  std::map<int, std::vector<int>> children;
  try {
    for (const auto& [p, info] : system::ProcFsProcessTable().snapshot())
      children[info.ppid].push_back(p);
  } catch (const OSError&) {
    // No /proc to list: the shell's own directory is the answer.
  }
  std::deque<int> queue{pid};
  while (!queue.empty()) {
    const int parent = queue.front();
    queue.pop_front();
    for (int child : children[parent]) {
      auto dir = fs::read_symlink("/proc/" + std::to_string(child) + "/cwd", ec);
      if (!ec) result = dir.string();
      queue.push_back(child);
    }
  }
  return result;
}

void remove_terminal(const std::string& terminal_id) { terminals.remove(terminal_id); }

std::vector<std::shared_ptr<Terminal>> get_terminals() { return terminals.all(); }

asio::awaitable<void> stop_running_terminals() {
  for (const auto& terminal : get_terminals()) co_await terminal->close();
}

asio::awaitable<void> process_messagebus_message(MessageRef message, SendMessage send_message,
                                                 std::string sender,
                                                 std::optional<std::string> back_channel) {
  const std::string terminal_id(message->text("terminal_id"));
  std::shared_ptr<Terminal> terminal = find_terminal(terminal_id);
  const bool existed = terminal != nullptr;
  SessionDispatch dispatch{
      .id_key = "terminal_id",
      .id = terminal_id,
      .handle = [&]() -> asio::awaitable<void> {
        if (auto open = std::dynamic_pointer_cast<const TerminalOpenRequestMessage>(message)) {
          if (!terminal) {
            terminal = std::make_shared<Terminal>(open, send_message, sender, back_channel);
            terminals.put(terminal_id, terminal);
            co_await terminal->start();
          } else {
            co_await terminal->reuse(open);
          }
        } else if (terminal) {
          if (dynamic_cast<const TerminalDataWriteMessage*>(message.get()) ||
              dynamic_cast<const TerminalResizeRequestMessage*>(message.get()) ||
              dynamic_cast<const TerminalCloseRequestMessage*>(message.get()))
            co_await terminal->process_message(message);
          else
            throw RuntimeError("Invalid message type " + message->record_schema().name +
                               " received");
        } else {
          throw RuntimeError("Terminal " + terminal_id + " not found");
        }
      },
      .error_message = &new_message<TerminalErrorMessage>,
      .error_text =
          [existed](const std::string& failure) {
            return (existed ? "Terminal error: " : "Failed to create new terminal: ") + failure;
          },
      .end_session = [&terminal]() -> asio::awaitable<void> {
        if (terminal) co_await terminal->close();
      },
  };
  co_await dispatch_session_message(message, send_message, sender, std::move(dispatch));
}

}  // namespace vemocommon::sessions::terminal
