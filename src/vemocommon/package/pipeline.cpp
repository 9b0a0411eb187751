#include "vemocommon/package/pipeline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemocommon::package {

namespace {
// A pipe that carries an archive's bytes holds a megabyte (where the system allows): the tools
// and this process then hand over large pieces and wake each other far less often than with the
// default 64 KiB.
constexpr int kPipeSize = 1 << 20;
void widen_pipe(int fd) {
  if (fd >= 0) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string join_args(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

// A write to a pipe whose reader is gone must not kill this process: SIGPIPE is blocked for
// this thread around the write and a signal it raised is taken back.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t length) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t n = ::write(fd, data, length);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}
}  // namespace

Pipeline::Pipeline(PipelineOptions options) {
  const std::size_t count = options.commands.size();
  if (count == 0 || count > 2) throw ValueError("A pipeline has one or two tools");
  errs_.resize(count);
  int link[2] = {-1, -1};
  if (count == 2 && ::pipe2(link, O_CLOEXEC) != 0) OSError::raise_from_errno(errno);
  widen_pipe(link[1]);
  auto close_link = [&] {
    for (int& fd : link)
      if (fd >= 0) ::close(fd), fd = -1;
  };
  try {
    for (std::size_t i = 0; i < count; ++i) {
      const bool last = i + 1 == count;
      system::PopenOptions po;
      po.args = options.commands[i];
      po.cwd = options.cwd;
      if (i > 0)
        po.set_stdin(system::Stdio::from_fd(link[0]));
      else if (options.first_stdin_fd >= 0)
        po.set_stdin(system::Stdio::from_fd(options.first_stdin_fd));
      else
        po.set_stdin(system::Stdio::pipe());
      if (!last)
        po.set_stdout(system::Stdio::from_fd(link[1]));
      else if (options.last_stdout_fd >= 0)
        po.set_stdout(system::Stdio::from_fd(options.last_stdout_fd));
      else
        po.set_stdout(system::Stdio::pipe());
      po.set_stderr(last && options.discard_last_stderr ? system::Stdio::null()
                                                        : system::Stdio::pipe());
      tools_.push_back(std::make_unique<system::Popen>(std::move(po)));
    }
  } catch (...) {
    close_link();
    kill_all();
    throw;
  }
  close_link();
  if (options.first_stdin_fd < 0) {
    stdin_fd_ = tools_.front()->release_stdin();
    set_nonblocking(stdin_fd_);
    widen_pipe(stdin_fd_);
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto& tool = *tools_[i];
    if (tool.stdout_fd() >= 0) {
      widen_pipe(tool.stdout_fd());
      sources_.push_back({tool.release_stdout(), &out_, false, i + 1 == count});
    }
    if (tool.stderr_fd() >= 0) sources_.push_back({tool.release_stderr(), &errs_[i], i == 0});
  }
  for (auto& s : sources_) set_nonblocking(s.fd);
}

Pipeline::~Pipeline() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  for (auto& s : sources_)
    if (s.fd >= 0) ::close(s.fd);
  kill_all();
}

void Pipeline::kill_all() {
  for (auto& tool : tools_) {
    if (tool->poll()) continue;
    tool->kill();
    tool->wait();
  }
}

std::string Pipeline::text() const {
  std::string text;
  for (const auto& tool : tools_) {
    if (!text.empty()) text += " | ";
    text += join_args(tool->args());
  }
  return text;
}

std::string Pipeline::err() const {
  std::string all;
  for (const auto& e : errs_) all += e;
  return all;
}

bool Pipeline::pump(bool writing, int timeout_ms, pollfd* extra) {
  std::vector<pollfd> fds;
  for (const auto& s : sources_)
    if (s.fd >= 0) fds.push_back({s.fd, POLLIN, 0});
  const std::size_t input_at = fds.size();
  if (writing) fds.push_back({stdin_fd_, POLLOUT, 0});
  if (extra) fds.push_back({extra->fd, extra->events, 0});
  if (fds.empty()) return true;
  int n;
  do {
    n = ::poll(fds.data(), fds.size(), timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) OSError::raise_from_errno(errno);
  if (n == 0) return false;
  if (writing) input_ready_ = fds[input_at].revents != 0;
  if (extra) extra->revents = fds.back().revents;
  char buffer[65536];
  for (auto& s : sources_) {
    if (s.fd < 0) continue;
    const bool handing = s.last_stdout && on_stdout;
    if (handing && !handed_) handed_ = std::make_unique<char[]>(kPipeSize);
    char* const into = handing ? handed_.get() : buffer;
    const std::size_t room = handing ? kPipeSize : sizeof buffer;
    while (true) {
      const ssize_t got = ::read(s.fd, into, room);
      if (got > 0) {
        if (handing) {
          // Handed on at once, one buffer per round: the consumer bounds the memory.
          on_stdout(std::string_view(into, static_cast<std::size_t>(got)));
          break;
        }
        s.sink->append(buffer, static_cast<std::size_t>(got));
        if (s.first_stderr && on_first_stderr) on_first_stderr(*s.sink);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(s.fd);
        s.fd = -1;
      }
      break;
    }
  }
  return true;
}

bool Pipeline::step(std::string_view& input) {
  if (!input.empty() && stdin_fd_ >= 0) {
    const ssize_t n = write_no_sigpipe(stdin_fd_, input.data(), input.size());
    if (n > 0) {
      input.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EPIPE) {
      close_input();
      input = {};
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      OSError::raise_from_errno(errno);
    }
  }
  // While the input is open the caller has more for it (or closes it): wake up as soon as the
  // tool takes input again, so that a tool waiting for the rest of its input never stalls us.
  pump(stdin_fd_ >= 0, -1);
  for (const auto& s : sources_)
    if (s.last_stdout) return s.fd >= 0;
  return false;
}

bool Pipeline::write(std::string_view data) {
  if (stdin_fd_ < 0) return false;
  while (!data.empty()) {
    const ssize_t n = write_no_sigpipe(stdin_fd_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      close_input();
      return false;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) OSError::raise_from_errno(errno);
    // The pipe is full: drain the outputs until the tool takes more input.
    wait_input();
  }
  return true;
}

void Pipeline::wait_input() {
  if (stdin_fd_ < 0) return;
  input_ready_ = false;
  while (!input_ready_) pump(true, -1);
}

void Pipeline::wait_for(int fd, short events) {
  pollfd extra{fd, events, 0};
  while (extra.revents == 0) pump(false, -1, &extra);
}

utils::UniqueFd Pipeline::take_stdout() {
  for (auto it = sources_.begin(); it != sources_.end(); ++it)
    if (it->last_stdout && it->fd >= 0) {
      utils::UniqueFd fd(it->fd);
      sources_.erase(it);
      return fd;
    }
  return {};
}

void Pipeline::close_input() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void Pipeline::wait(std::optional<double> timeout) {
  close_input();
  const auto& clock = utils::clock();
  std::optional<utils::Clock::MonoTime> deadline;
  if (timeout)
    deadline = clock.monotonic() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::duration<double>(*timeout));
  auto remaining_ms = [&]() -> int {
    if (!deadline) return -1;
    const auto left = *deadline - clock.monotonic();
    if (left <= std::chrono::nanoseconds(0)) return 0;
    // Short rounds, so that a test clock moved by hand is noticed.
    return static_cast<int>(std::min<int64_t>(
        200, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
  };
  auto timed_out = [&] {
    kill_all();
    throw TimeoutError("Command " + text() + " timed out after " +
                       std::to_string(static_cast<int64_t>(std::llround(*timeout))) + " seconds");
  };
  auto open_sources = [&] {
    for (const auto& s : sources_)
      if (s.fd >= 0) return true;
    return false;
  };
  while (open_sources()) {
    if (deadline && clock.monotonic() >= *deadline) timed_out();
    pump(false, remaining_ms());
  }
  codes_.clear();
  for (auto& tool : tools_) {
    std::optional<double> left;
    if (deadline) {
      left = std::chrono::duration<double>(*deadline - clock.monotonic()).count();
      if (*left < 0) left = 0;
    }
    try {
      codes_.push_back(tool->wait(left));
    } catch (const TimeoutError&) {
      timed_out();
    }
  }
}

}  // namespace vemocommon::package
