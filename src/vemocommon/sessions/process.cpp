#include "vemocommon/sessions/process.hpp"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <map>
#include <mutex>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/sessions/session_dispatch.hpp"
#include "vemocommon/system/info_system.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/system/subprocess_asio.hpp"
#include "vemocommon/system/windows_console.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemocommon::sessions::process {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

SessionRegistry<Process> processes;

std::shared_ptr<Process> find_process(const std::string& id) { return processes.find(id); }

// A child whose output pipes are still held open by a grandchild after it ended: its stop event
// waits this long for them.
constexpr auto PROCESS_PIPES_GRACE = 2s;

// What one read of an output pipe takes at most: the capacity of a Linux pipe.
constexpr std::size_t PROCESS_READ_SIZE = 65536;

}  // namespace

struct Process::State {
  std::unique_ptr<system::Popen> child;
  // Written on the loop, non-blocking: a write waits for the pipe without holding a worker, and
  // closing the pipe ends it there. A write in progress holds the descriptor by owner, so its
  // number is never reused under it.
  std::shared_ptr<utils::LoopDescriptor> stdin_pipe;
  bool stdin_closed = false;
  AsyncMutex stdin_lock;
  std::unique_ptr<utils::LoopDescriptor> out, err;
  AsyncMutex send_lock;
  int readers_running = 0;
  LoopEvent readers_done;
};

Process::Process(std::shared_ptr<const ProcessStartRequestMessage> start_request,
                 SendMessage send_message, std::string sender,
                 std::optional<std::string> back_channel)
    : request_(std::move(start_request)),
      send_(std::move(send_message)),
      sender_(std::move(sender)),
      back_channel_(back_channel ? *back_channel : CONNECTION_SESSION_CHANNEL),
      state_(std::make_unique<State>()) {}

Process::~Process() = default;

std::string Process::description() const {
  return "Process(command=" + Value(request_->command()).display() +
         ", id=" + std::string(process_id()) + ", shell=" + (request_->shell() ? "True" : "False") +
         ")";
}

// g++ 12 at -O2 takes this coroutine's frame, allocated and freed by Boost.Asio's own
// operator new and delete of the frame, for one freed by a delete that does not match its new
// (a false positive of its coroutine lowering, gone in later releases).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> Process::start() {
  auto self = shared_from_this();
  auto& log = logging::get_logger();
  log.notice("Received ProcessStartRequestMessage %s", description());
  const std::string channel = request_->response_channel();

  system::PopenOptions options;
  utils::EnvMap env = system::get_subprocess_environment(std::nullopt);
  for (const auto& [key, value] : request_->env()) env[key.str()] = value.text();
  env["VEMO_PROCESS_ID"] = process_id();
  options.env = std::move(env);
  std::vector<std::string> command;
  for (const auto& part : request_->command()) command.push_back(part.text());
  if (request_->shell()) {
    // Joined as they are: the peer writes the shell line.
    std::string line;
    for (std::size_t i = 0; i < command.size(); ++i) line += (i ? " " : "") + command[i];
    options.args = {"/bin/sh", "-c", line};
  } else {
    options.args = command;
  }
  options.set_stdin(system::Stdio::pipe())
      .set_stdout(system::Stdio::pipe())
      .set_stderr(system::Stdio::pipe());
  std::optional<std::string> failure;
  try {
    if (options.args.empty()) throw ValueError("Empty command");
    state_->child = std::make_unique<system::Popen>(std::move(options));
  } catch (const std::exception& e) {
    failure = error_text(e);
    log.error("Failed to start %s: %s", description(), *failure, logging::ExcInfo{});
  }
  if (failure) {
    {
      auto guard = co_await state_->send_lock.lock();
      auto outgoing = new_message<ProcessErrorMessage>(Map{
          {"sender", Value(sender_)},
          {"channel", Value(channel)},
          {"ref_id", Value(request_->id())},
          {"process_id", Value(process_id())},
          {"error", Value(Error(*failure).to_value(true))},
      });
      co_await send_logged(send_, std::move(outgoing));
    }
    const std::string id(process_id());
    auto job = [id] { remove_process(id); };
    co_await run_blocking(std::move(job));
    co_return;
  }
  auto& child = *state_->child;
  auto ex = co_await asio::this_coro::executor;
  state_->stdin_pipe = std::make_shared<utils::LoopDescriptor>(ex, child.release_stdin());
  state_->stdin_pipe->set_non_blocking();
  state_->out = std::make_unique<utils::LoopDescriptor>(ex, child.release_stdout());
  state_->err = std::make_unique<utils::LoopDescriptor>(ex, child.release_stderr());

  const bool shell = request_->shell();
  auto job = [shell] { return get_locale_encoding(shell); };
  const std::string encoding = co_await run_blocking(std::move(job));
  {
    auto guard = co_await state_->send_lock.lock();
    auto outgoing = new_message<ProcessStartEventMessage>(Map{
        {"sender", Value(sender_)},
        {"channel", Value(channel)},
        {"back_channel", Value(back_channel_)},
        {"process_id", Value(process_id())},
        {"os_process_id", Value(int64_t{child.pid()})},
        {"locale_encoding", Value(encoding)},
    });
    co_await send_(std::move(outgoing));
    // Nothing else of the session goes out in the first 0.2 s after the start event.
    co_await utils::sleep_for(200ms);
  }
  log.info("Started %s", description());
  state_->readers_running = 2;
  utils::spawn(ex, self->read_output(true), asio::detached);
  utils::spawn(ex, self->read_output(false), asio::detached);
  co_await utils::sleep_for(400ms);
  utils::spawn(ex, self->wait_for_exit(), asio::detached);
}
#pragma GCC diagnostic pop

asio::awaitable<void> Process::read_output(bool from_stderr) {
  auto self = shared_from_this();
  auto& pipe = from_stderr ? *state_->err : *state_->out;
  // One read takes up to a pipe's worth and goes out as messages of at most max_data_size: a
  // read per message would wake a child that keeps the pipe full for every 8 KiB.
  std::string buffer(PROCESS_READ_SIZE, '\0');
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe.read_some(buffer.data(), buffer.size(), ec);
    if (ec || n == 0) break;
    for (std::size_t at = 0; at < n; at += max_data_size) {
      Map fields{{"sender", Value(sender_)},
                 {"channel", Value(request_->response_channel())},
                 {"process_id", Value(process_id())}};
      fields.set(from_stderr ? "stderr" : "stdout",
                 Value(Bytes{buffer.substr(at, std::min(max_data_size, n - at))}));
      auto guard = co_await state_->send_lock.lock();
      auto outgoing = new_message<ProcessDataReadMessage>(std::move(fields));
      co_await send_logged(send_, std::move(outgoing));
    }
  }
  pipe.close();
  if (--state_->readers_running == 0) state_->readers_done.set();
}

asio::awaitable<void> Process::wait_for_exit() {
  auto self = shared_from_this();
  auto& log = logging::get_logger();
  int code = 0;
  try {
    code = co_await system::async_wait(*state_->child);
    log.info("%s finished with exit code %d", description(), code);
    // The peer must have all output before the stop event. A grandchild may keep the pipes open
    // long after the child ended: then the event goes out anyway.
    if (!co_await state_->readers_done.wait_for(PROCESS_PIPES_GRACE))
      log.info("Output of %s still open after its exit", description());
    auto guard = co_await state_->send_lock.lock();
    auto outgoing = new_message<ProcessStopEventMessage>(Map{
        {"sender", Value(sender_)},
        {"channel", Value(request_->response_channel())},
        {"process_id", Value(process_id())},
        {"exit_code", Value(int64_t{code})},
    });
    co_await send_(std::move(outgoing));
  } catch (const std::exception& e) {
    log.error("Failed to send stop event of %s: %s", description(), error_text(e),
              logging::ExcInfo{});
  }
  const std::string id(process_id());
  auto job = [id] { remove_process(id); };
  co_await run_blocking(std::move(job));
}

asio::awaitable<void> Process::stop() {
  auto self = shared_from_this();
  auto& log = logging::get_logger();
  log.info("Stopping %s", description());
  if (!state_->child) co_return;
  co_await close_stdin();
  auto& child = *state_->child;
  auto ended = [&] {
    try {
      return child.poll().has_value();
    } catch (const OSError&) {
      return true;  // collected elsewhere: nothing left to signal
    }
  };
  for (int check = 0; check < 40; ++check) {
    if (ended()) co_return;
    if (check == 10) child.terminate();
    if (check == 20 || check == 30) child.kill();
    co_await utils::sleep_for(100ms);
  }
  if (!ended()) log.error("Failed to terminate %s", description());
}

asio::awaitable<void> Process::write_stdin(std::string data) {
  auto self = shared_from_this();
  auto closed = [&] { return RuntimeError("Standard input of " + description() + " is closed"); };
  if (state_->stdin_closed || !state_->stdin_pipe) throw closed();
  // Writes of one session go in whole, one after the other.
  auto guard = co_await state_->stdin_lock.lock();
  const auto pipe = state_->stdin_pipe;
  std::size_t done = 0;
  while (done < data.size()) {
    if (state_->stdin_closed || !pipe->is_open()) throw closed();
    ssize_t n;
    {
      // A child that closed its input must not take this process down with SIGPIPE.
      system::SigpipeGuard sigpipe(true);
      n = ::write(pipe->native_handle(), data.data() + done, data.size() - done);
    }
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) OSError::raise_from_errno(errno);
    boost::system::error_code ec;
    co_await pipe->wait_writable(ec);
    if (ec == asio::error::operation_aborted) throw closed();
    if (ec) OSError::raise_from_errno(ec.value());
  }
}

asio::awaitable<void> Process::close_stdin() {
  state_->stdin_closed = true;
  // Ends a write still waiting for the pipe; the write's own reference keeps the object.
  if (state_->stdin_pipe) state_->stdin_pipe->close();
  state_->stdin_pipe.reset();
  co_return;
}

void remove_process(const std::string& process_id) { processes.remove(process_id); }

std::vector<std::shared_ptr<Process>> get_processes() { return processes.all(); }

asio::awaitable<void> stop_running_processes() {
  for (const auto& process : get_processes()) co_await process->stop();
}

asio::awaitable<void> process_messagebus_message(MessageRef message, SendMessage send_message,
                                                 std::string sender,
                                                 std::optional<std::string> back_channel) {
  const auto* family = dynamic_cast<const ProcessMessage*>(message.get());
  const std::string process_id(family ? family->process_id() : message->text("process_id"));
  std::shared_ptr<Process> process = find_process(process_id);
  SessionDispatch dispatch{
      .id_key = "process_id",
      .id = process_id,
      .handle = [&]() -> asio::awaitable<void> {
        if (auto start = std::dynamic_pointer_cast<const ProcessStartRequestMessage>(message)) {
          if (process) throw RuntimeError("Process already open: " + process->description());
          process = std::make_shared<Process>(start, send_message, sender, back_channel);
          processes.put(process_id, process);
          co_await process->start();
        } else if (process) {
          if (auto write = dynamic_cast<const ProcessDataWriteMessage*>(message.get())) {
            if (write->stdin_bytes().empty())
              co_await process->close_stdin();
            else
              co_await process->write_stdin(write->stdin_bytes());
          } else if (dynamic_cast<const ProcessStopRequestMessage*>(message.get())) {
            co_await process->stop();
          } else {
            throw RuntimeError("Invalid message type " + message->record_schema().name +
                               " received");
          }
        } else {
          throw RuntimeError("Process " + process_id + " not found");
        }
      },
      .error_message = &new_message<ProcessErrorMessage>,
      .end_session = [&process]() -> asio::awaitable<void> {
        if (process) co_await process->stop();
      },
  };
  co_await dispatch_session_message(message, send_message, sender, std::move(dispatch));
}

std::string locale_encoding_of(bool shell, const std::string& system) {
  if (system == "windows" && shell) {
    try {
      const auto result = system::run_command({"cmd.exe", "/c", "chcp"});
      std::string out;
      for (unsigned char c : result.out) out += c < 0x80 ? static_cast<char>(c) : '?';
      const auto colon = out.find(": ");
      std::size_t i = colon == std::string::npos ? out.size() : colon + 2, j = i;
      while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) ++j;
      if (j == i) throw ValueError("No code page in " + Value(out).display());
      return "cp" + out.substr(i, j - i);
    } catch (const std::exception& e) {
      logging::get_logger().info("Failed to determine codepage, using default. %s", error_text(e));
    }
  }
  // Windows names its ANSI code page the way chcp names the console's.
  if (system == "windows") return "cp" + std::to_string(system::windows_console_api().get_acp());
  // The encoding of the locale the environment names (what the children inherit).
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (!loc) loc = ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string codeset = ::nl_langinfo_l(CODESET, loc);
  ::freelocale(loc);
  return codeset;
}

std::string get_locale_encoding(bool shell) {
  static std::mutex lock;
  static std::map<bool, std::string> cache;
  std::lock_guard guard(lock);
  auto it = cache.find(shell);
  if (it == cache.end()) it = cache.emplace(shell, locale_encoding_of(shell, system::SYSTEM)).first;
  return it->second;
}

}  // namespace vemocommon::sessions::process
