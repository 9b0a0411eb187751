#include "vemoscript/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/unique_fd.hpp"
#include "vemoscript/temp_files.hpp"

namespace vemoscript {

using namespace vemocommon;
using namespace std::chrono_literals;

namespace {

logging::VEMOLogger& process_log() { return logging::get_logger(); }

double process_now() { return utils::monotonic_seconds(); }

Value process_args_value(const std::vector<std::string>& args) {
  return Value(List(args.begin(), args.end()));
}

// A stream setting as the log shows it: None (inherited), -1 (pipe), -2 (joined to stdout).
Value process_stream_value(system::Stdio::Mode mode) {
  switch (mode) {
    case system::Stdio::Mode::Pipe:
      return Value(int64_t{-1});
    case system::Stdio::Mode::Stdout:
      return Value(int64_t{-2});
    default:
      return Value();
  }
}

}  // namespace

CaptureOutput capture_output_from(const std::string& text) {
  if (text == "stdout") return CaptureOutput::STDOUT;
  if (text == "stderr") return CaptureOutput::STDERR;
  if (text == "both") return CaptureOutput::BOTH;
  if (text == "combined") return CaptureOutput::COMBINED;
  if (text == "none") return CaptureOutput::NONE;
  throw ValueError("Invalid capture_output value: " + text);
}

const char* capture_output_name(CaptureOutput mode) {
  switch (mode) {
    case CaptureOutput::STDOUT:
      return "stdout";
    case CaptureOutput::STDERR:
      return "stderr";
    case CaptureOutput::BOTH:
      return "both";
    case CaptureOutput::COMBINED:
      return "combined";
    case CaptureOutput::NONE:
      break;
  }
  return "none";
}

std::vector<std::string> split_command_line(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      const auto end = text.find('\'', i + 1);
      if (end == std::string::npos) throw ValueError("No closing quotation");
      word += text.substr(i + 1, end - i - 1);
      in_word = true;
      i = end;
    } else if (c == '"') {
      in_word = true;
      for (++i;; ++i) {
        if (i >= text.size()) throw ValueError("No closing quotation");
        if (text[i] == '"') break;
        // Inside double quotes a backslash escapes only a quote or itself.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\'))
          ++i;
        word += text[i];
      }
    } else if (c == '\\') {
      if (i + 1 >= text.size()) throw ValueError("No escaped character");
      word += text[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string join_command_line(const std::vector<std::string>& args) {
  std::string result;
  for (const auto& arg : args) {
    std::string backslashes;
    if (!result.empty()) result += ' ';
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) result += '"';
    for (char c : arg) {
      if (c == '\\') {
        backslashes += c;
      } else if (c == '"') {
        result += backslashes + backslashes + "\\\"";
        backslashes.clear();
      } else {
        result += backslashes;
        backslashes.clear();
        result += c;
      }
    }
    result += backslashes;
    if (quote) result += backslashes + '"';
  }
  return result;
}

struct Process::Stream {
  const char* name = "";
  std::size_t limit = 0;
  bool active = false;
  std::string data;
  std::size_t read_position = 0;
  uint64_t bytes_read = 0;
  uint64_t bytes_written = 0;
  utils::UniqueFd fd;
  bool reader_done = true;
  bool abandoned = false;    // the attempt stopped waiting for this reader
  bool waiting = false;      // a chunk is held back for want of space
  bool full_logged = false;  // the drop of surplus output was reported
};

struct Process::Attempt {
  int number = 0;
  std::mutex data_lock;
  std::condition_variable data_cv;
  Stream out, err;
  std::unique_ptr<system::Popen> popen;
  std::mutex stdin_mutex;
  utils::UniqueFd stdin_fd;
  bool stdin_closed = false;
  std::atomic<int> pid{-1};
  std::atomic<bool> has_exit_code{false};
  std::atomic<int> exit_code{0};
  std::atomic<double> start_time{0};
  std::atomic<double> end_time{0};
  Stream& stream(int which) { return which == 1 ? out : err; }
};

std::shared_ptr<Process> Process::create(ProcessOptions options) {
  if (options.command.empty()) throw ValueError("The command to run is empty");
  return std::shared_ptr<Process>(new Process(std::move(options)));
}

Process::Process(ProcessOptions options)
    : options_(std::move(options)),
      retry_config_(options_.retry_config ? *options_.retry_config
                                          : get_retry_config("run_process")) {}

Process::~Process() = default;

std::shared_ptr<Process::Attempt> Process::current() const {
  std::lock_guard lock(state_mutex_);
  return attempt_;
}

void Process::set_flag(bool Process::*flag, bool value) {
  {
    std::lock_guard lock(state_mutex_);
    this->*flag = value;
  }
  state_cv_.notify_all();
}

bool Process::wait_flag(bool Process::*flag, std::optional<double> timeout) {
  std::unique_lock lock(state_mutex_);
  auto pred = [&] { return this->*flag; };
  if (!timeout) {
    while (!pred()) state_cv_.wait(lock);
    return true;
  }
  return utils::clock().wait_for(state_cv_, lock, utils::seconds_span(*timeout), pred);
}

void Process::enter() {
  {
    std::lock_guard lock(state_mutex_);
    if (manager_started_) throw RuntimeError("The process has been started already");
    manager_started_ = true;
  }
  std::thread([self = shared_from_this()] { self->manage(); }).detach();
  wait_flag(&Process::started_, 10.0);
}

void Process::leave() {
  draining_ = true;
  if (auto att = current()) att->data_cv.notify_all();
  wait();
  std::exception_ptr error;
  {
    std::lock_guard lock(state_mutex_);
    error = exception_;
  }
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const ProcessError&) {
    throw;
  } catch (const std::exception& e) {
    throw ProcessError(
        "Failed to run process after " + std::to_string(attempts_) + " attempts: " + error_text(e),
        weak_from_this());
  }
}

void Process::manage() {
  std::exception_ptr error;
  bool temp_created = false;
  try {
    if (options_.temp_script_path)
      run_with_retry(get_retry_config("file_io"), [&] {
        create_temp_file_once(*options_.temp_script_path, options_.temp_script_content,
                              temp_created);
      });
    RetryState retry(retry_config_);
    while (true) {
      try {
        ++attempts_;
        run_attempt();
        break;
      } catch (...) {
        const auto e = std::current_exception();
        if (!retry_config_.on || !retry_config_.on(e) || !retry.schedule_retry(error_repr(e)))
          throw;
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (temp_created) {
    try {
      run_with_retry(get_retry_config("file_io"),
                     [&] { remove_temp_file_once(*options_.temp_script_path); });
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    exception_ = error;
    started_ = true;
    ended_ = true;
  }
  state_cv_.notify_all();
  set_flag(&Process::manager_done_, true);
}

void Process::run_attempt() {
  auto att = std::make_shared<Attempt>();
  att->number = attempts_;
  att->out.name = "stdout";
  att->out.limit = STDOUT_LIMIT;
  att->err.name = "stderr";
  att->err.limit = STDERR_LIMIT;
  {
    std::lock_guard lock(state_mutex_);
    attempt_ = att;
    started_ = false;
    ended_ = false;
  }
  timed_out_ = false;
  auto& log = process_log();
  log.debug("Running process attempt %d: %r", att->number, process_args_value(options_.command));

  struct EndGuard {
    Process* self;
    Attempt* att;
    ~EndGuard() {
      if (att->end_time == 0) self->end_attempt(*att);
    }
  } guard{this, att.get()};

  att->start_time = process_now();
  system::PopenOptions popen;
  popen.args = options_.command;
  popen.cwd = options_.working_dir;
  const auto mode = options_.capture_output;
  const bool out_pipe = mode == CaptureOutput::STDOUT || mode == CaptureOutput::BOTH ||
                        mode == CaptureOutput::COMBINED;
  const bool err_pipe = mode == CaptureOutput::STDERR || mode == CaptureOutput::BOTH;
  popen.set_stdout(out_pipe ? system::Stdio::pipe() : system::Stdio::inherit());
  popen.set_stderr(err_pipe                          ? system::Stdio::pipe()
                   : mode == CaptureOutput::COMBINED ? system::Stdio::stdout_()
                                                     : system::Stdio::inherit());
  const bool in_pipe = options_.stdin_data || !options_.close_stdin;
  popen.set_stdin(in_pipe ? system::Stdio::pipe() : system::Stdio::inherit());
  log.info("Starting process with command: %r, working_dir: %r, stdout: %r, stderr: %r, stdin: %r",
           process_args_value(options_.command),
           options_.working_dir ? Value(*options_.working_dir) : Value(),
           process_stream_value(popen.stdout_stream().mode),
           process_stream_value(popen.stderr_stream().mode),
           process_stream_value(popen.stdin_stream().mode));

  att->popen = std::make_unique<system::Popen>(std::move(popen));
  att->pid = att->popen->pid();
  if (in_pipe) {
    att->stdin_fd.reset(att->popen->release_stdin());
    ::fcntl(att->stdin_fd.get(), F_SETFL, ::fcntl(att->stdin_fd.get(), F_GETFL) | O_NONBLOCK);
  } else {
    att->stdin_closed = true;
  }
  log.notice("Started process %r with PID %d (attempt %d)", get_command(), att->pid.load(),
             att->number);
  log.debug("Starting stdout reader thread");
  if (out_pipe) {
    att->out.fd.reset(att->popen->release_stdout());
    start_reader(*att, 1);
  }
  log.debug("Starting stderr reader thread");
  if (err_pipe) {
    att->err.fd.reset(att->popen->release_stderr());
    start_reader(*att, 2);
  }
  write_initial_stdin(*att);
  set_flag(&Process::started_, true);

  while (true) {
    if (should_stop_) {
      kill_child(*att);
      end_attempt(*att);
      return;
    }
    if (!att->has_exit_code) {
      if (auto code = att->popen->poll()) {
        att->exit_code = *code;
        att->has_exit_code = true;
      }
    }
    if (att->has_exit_code) {
      end_attempt(*att);
      const auto& codes = options_.success_exit_codes;
      if (codes && !codes->empty() && !codes->count(att->exit_code))
        throw ProcessError("Process exited with code " + std::to_string(att->exit_code),
                           weak_from_this());
      return;
    }
    const double elapsed = process_now() - att->start_time;
    if (options_.timeout && elapsed >= *options_.timeout) {
      timed_out_ = true;
      kill_child(*att);
      end_attempt(*att);
      char text[64];
      std::snprintf(text, sizeof text, "%.2f", elapsed);
      throw TimeoutError(std::string("Process timed out after ") + text + " seconds");
    }
    // Wakes at once when the child ends.
    pollfd pfd{att->popen->exit_fd(), POLLIN, 0};
    if (pfd.fd >= 0)
      ::poll(&pfd, 1, 100);
    else
      utils::clock().sleep_for(100ms);
  }
}

void Process::write_initial_stdin(Attempt& att) {
  auto& log = process_log();
  const std::string& data = options_.stdin_data ? *options_.stdin_data : std::string();
  if (!data.empty()) {
    log.debug("Writing initial stdin data to process");
    std::size_t done = 0;
    while (done < data.size()) {
      {
        std::lock_guard lock(att.stdin_mutex);
        if (att.stdin_closed) break;
        const ssize_t n = ::write(att.stdin_fd.get(), data.data() + done, data.size() - done);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) OSError::raise_from_errno(errno);
      }
      // A child that reads nothing must not hold the attempt past its time-out or a stop.
      if (should_stop_ || (options_.timeout && process_now() - att.start_time >= *options_.timeout))
        return;
      pollfd pfd{att.stdin_fd.get(), POLLOUT, 0};
      ::poll(&pfd, 1, 100);
    }
    if (options_.close_stdin) {
      log.debug("Closing stdin after writing initial data");
      close_stdin(att);
    }
  } else if (options_.stdin_data && options_.close_stdin) {
    close_stdin(att);
  }
}

void Process::close_stdin(Attempt& att) {
  std::lock_guard lock(att.stdin_mutex);
  if (att.stdin_closed) return;
  att.stdin_closed = true;
  if (att.stdin_fd.get() >= 0 && ::close(att.stdin_fd.release()) != 0)
    process_log().debug("Failed to close process stdin: %r",
                        error_repr(std::make_exception_ptr(OSError(std::strerror(errno), errno))));
}

void Process::kill_child(Attempt& att) {
  close_stdin(att);
  if (att.has_exit_code || !att.popen) return;
  try {
    att.popen->kill();
    att.exit_code = att.popen->wait(3.0);
    att.has_exit_code = true;
  } catch (const std::exception& e) {
    process_log().warning("Failed to kill process %d: %s", att.pid.load(), error_text(e));
  }
}

void Process::end_attempt(Attempt& att) {
  att.end_time = process_now();
  close_stdin(att);
  std::unique_lock lock(att.data_lock);
  att.data_cv.notify_all();
  for (Stream* s : {&att.out, &att.err}) {
    if (!s->active) continue;
    // A reader waiting for space goes on once the caller reads; one still blocked after 3 s
    // (a pipe that a grandchild holds open) is given up.
    if (!utils::clock().wait_for(att.data_cv, lock, 3s,
                                 [&] { return s->reader_done || s->waiting; }))
      s->abandoned = true;
  }
}

void Process::start_reader(Attempt& att, int which) {
  Stream& s = att.stream(which);
  // A larger pipe lets the reader take whole chunks of READ_MAX instead of the default 64 KiB,
  // halving the hand-overs between the child, the reader and the caller. A refusal (the
  // system's limit for unprivileged pipes) keeps the default.
  ::fcntl(s.fd.get(), F_SETPIPE_SZ, 1 << 20);
  s.active = true;
  s.reader_done = false;
  auto self = shared_from_this();
  auto attempt = current();
  std::thread([self, attempt, which] {
    Stream& stream = attempt->stream(which);
    auto& log = process_log();
    std::string pending;
    try {
      while (true) {
        // A held-back chunk waits for a reader of the buffer even after the child ended (the
        // caller may still be reading); once the scope is left it is dropped.
        if (pending.empty()) {
          // Take what the pipe holds; wait in poll only when nothing came.
          pollfd pfd{stream.fd.get(), POLLIN, 0};
          const int r = ::poll(&pfd, 1, 100);
          if (r == 0) {
            std::lock_guard lock(attempt->data_lock);
            if (stream.abandoned) break;
            continue;
          }
          if (r < 0) {
            if (errno == EINTR) continue;
            OSError::raise_from_errno(errno);
          }
          pending.resize(READ_MAX);
          const ssize_t n = ::read(stream.fd.get(), pending.data(), READ_MAX);
          pending.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
          if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            OSError::raise_from_errno(errno);
          }
          if (n == 0) break;
          if (log.is_enabled_for(logging::TRACE))
            log.trace("Read %d bytes from %s: %r", static_cast<int64_t>(n), stream.name,
                      Value(Bytes(pending)));
        }
        std::unique_lock lock(attempt->data_lock);
        if (self->reader_store(*attempt, stream, pending)) continue;
        // Held back until a truncating read frees space, the scope is left or the attempt ends.
        utils::clock().wait_for(attempt->data_cv, lock, 100ms, [&] {
          return stream.data.size() < stream.limit || self->draining_;
        });
      }
    } catch (const std::exception& e) {
      log.warning("Exception in %s reader thread: %r", stream.name,
                  error_repr(std::current_exception()));
    }
    std::lock_guard lock(attempt->data_lock);
    if (::close(stream.fd.release()) != 0)
      log.debug("Failed to close %s pipe: %r", stream.name,
                error_repr(std::make_exception_ptr(OSError(std::strerror(errno), errno))));
    stream.reader_done = true;
    attempt->data_cv.notify_all();
  }).detach();
}

// Under the data lock: stores what fits of the pending chunk; true when nothing is left
// pending.
bool Process::reader_store(Attempt& att, Stream& s, std::string& pending) {
  auto& log = process_log();
  const std::size_t free = s.limit > s.data.size() ? s.limit - s.data.size() : 0;
  if (pending.size() <= free) {
    s.data += pending;
    s.bytes_read += pending.size();
    pending.clear();
    s.waiting = false;
    att.data_cv.notify_all();
    return true;
  }
  if (free > 0) {
    log.debug("Buffer '%s' is almost full, only %d bytes available", s.name,
              static_cast<int64_t>(free));
    s.data.append(pending, 0, free);
    s.bytes_read += free;
    pending.erase(0, free);
    att.data_cv.notify_all();
  }
  if (draining_) {
    // Nobody reads any more: what does not fit is dropped, so the child never blocks.
    if (!s.full_logged && !s.waiting) log.warning("Buffer '%s' is full", s.name);
    s.full_logged = true;
    pending.clear();
    return true;
  }
  if (!s.waiting) log.warning("Buffer '%s' is full", s.name);
  s.waiting = true;
  att.data_cv.notify_all();
  return false;
}

double Process::get_runtime() const {
  auto att = current();
  if (!att || att->start_time == 0) return 0.0;
  const double end = att->end_time;
  return (end > 0 ? end : process_now()) - att->start_time;
}

std::optional<int> Process::get_pid() const {
  auto att = current();
  if (!att || att->pid < 0) return std::nullopt;
  return att->pid.load();
}

std::optional<int> Process::get_exit_code() const {
  auto att = current();
  if (!att || !att->has_exit_code) return std::nullopt;
  return att->exit_code.load();
}

std::string Process::get_command() const { return join_command_line(options_.command); }

bool Process::is_running(double wait_seconds) { return !wait_flag(&Process::ended_, wait_seconds); }

void Process::stop() {
  should_stop_ = true;
  wait();
}

bool Process::wait(std::optional<double> timeout) {
  {
    std::lock_guard lock(state_mutex_);
    // Never entered: there is no run to wait for.
    if (!manager_started_) return false;
  }
  if (!wait_flag(&Process::ended_, timeout)) return false;
  wait_flag(&Process::manager_done_, 3.0);
  return true;
}

void Process::write_bytes(const std::string& data, bool close) {
  wait_flag(&Process::started_, 10.0);
  auto att = current();
  auto refuse = [] { throw RuntimeError("Process is not running or stdin is closed"); };
  if (!att || !att->popen) refuse();
  {
    std::lock_guard lock(att->stdin_mutex);
    if (att->stdin_closed) refuse();
  }
  std::size_t done = 0;
  while (done < data.size()) {
    {
      std::lock_guard lock(att->stdin_mutex);
      if (att->stdin_closed) refuse();
      const ssize_t n = ::write(att->stdin_fd.get(), data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) OSError::raise_from_errno(errno);
    }
    pollfd pfd{att->stdin_fd.get(), POLLOUT, 0};
    ::poll(&pfd, 1, 100);
  }
  if (close) close_stdin(*att);
}

std::string Process::get_stdout_bytes() const {
  auto att = current();
  if (!att) return {};
  std::lock_guard lock(att->data_lock);
  return att->out.data;
}

std::string Process::get_stderr_bytes() const {
  auto att = current();
  if (!att) return {};
  std::lock_guard lock(att->data_lock);
  return att->err.data;
}

std::pair<std::string, std::string> Process::read_bytes(std::optional<double> timeout,
                                                        bool truncate, bool want_out,
                                                        bool want_err) {
  if (!want_out && !want_err) return {};
  // No time-out waits without end: the farthest deadline there is.
  const auto deadline = timeout ? utils::clock().deadline_after(utils::seconds_span(*timeout))
                                : utils::Clock::MonoTime::max();
  std::shared_ptr<Attempt> att;
  while (true) {
    att = current();
    bool ended;
    {
      std::lock_guard lock(state_mutex_);
      ended = ended_;
    }
    if (att) {
      std::unique_lock lock(att->data_lock);
      auto ready = [&] {
        return att->has_exit_code || (want_out && att->out.bytes_read != att->out.bytes_written) ||
               (want_err && att->err.bytes_read != att->err.bytes_written);
      };
      if (ready() || ended) break;
      auto slice = utils::clock().deadline_after(100ms);
      if (deadline < slice) slice = deadline;
      utils::clock().wait_until(att->data_cv, lock, slice, ready);
      if (ready()) break;
    } else if (ended) {
      break;
    } else {
      std::unique_lock lock(state_mutex_);
      utils::clock().wait_for(state_cv_, lock, 100ms, [&] { return ended_ || attempt_; });
    }
    if (timeout && utils::clock().monotonic() >= deadline) {
      process_log().debug("Read from process timed out after %r seconds", *timeout);
      return {};
    }
  }
  if (!att) return {};
  std::unique_lock lock(att->data_lock);
  if (att->has_exit_code) {
    // The last output is in the buffers once the readers are through.
    for (Stream* s : {&att->out, &att->err})
      if (s->active)
        utils::clock().wait_for(att->data_cv, lock, 3s,
                                [&] { return s->reader_done || s->waiting; });
  }
  auto take = [&](Stream& s, bool wanted) -> std::string {
    if (!wanted || s.read_position >= s.data.size()) return {};
    std::string out;
    if (truncate && s.read_position == 0) {
      // Everything goes: the buffer itself is handed out, nothing copied.
      out.swap(s.data);
    } else {
      out = s.data.substr(s.read_position);
      if (truncate) s.data.clear();
    }
    s.bytes_written += out.size();
    s.read_position = truncate ? 0 : s.read_position + out.size();
    return out;
  };
  auto result = std::make_pair(take(att->out, want_out), take(att->err, want_err));
  att->data_cv.notify_all();
  return result;
}

std::shared_ptr<Process> run_command(ProcessOptions options) {
  auto process = Process::create(std::move(options));
  process->enter();
  process->leave();
  return process;
}

}  // namespace vemoscript
