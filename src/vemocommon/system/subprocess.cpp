#include "vemocommon/system/subprocess.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/info_system.hpp"
#include "vemocommon/system/windows/subprocess.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::system {

using utils::EnvMap;

namespace {

// Resolves a program name the way exec*p does, but against the child's PATH.
std::optional<std::string> find_program(const std::string& name, const EnvMap& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  if (auto it = env.find("PATH"); it != env.end())
    path = it->second;
  else
    path = utils::get_env_or("PATH", "/usr/local/bin:/usr/bin:/bin");
  for (auto& dir : utils::split(path, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) OSError::raise_from_errno(errno);
  read_end.fd = p[0];
  write_end.fd = p[1];
}

// A new pseudo-terminal pair of the given size: the master end and the path of the slave end.
void make_pty(Fd& master, Fd& slave, std::string& slave_path, PtySize size) {
  master.fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master.fd < 0) OSError::raise_from_errno(errno);
  char name[128];
  if (::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0 ||
      ::ptsname_r(master.fd, name, sizeof name) != 0)
    OSError::raise_from_errno(errno);
  slave_path = name;
  slave.fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave.fd < 0) OSError::raise_from_errno(errno, slave_path);
  set_pty_size(master.fd, size);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

// Process descriptors through the system calls themselves: Debian 12's C library declares its
// wrappers without C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int signal_pidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

// The exit code of a collected child, or minus the signal that ended it.
int decode_siginfo(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
}

// Collects the end of a child once: through its process descriptor when there is one (a reaper
// elsewhere in the process then cannot make us wait on a reused pid), else through its pid.
// Returns nullopt while it runs. A status that cannot be collected (ECHILD: someone else reaped
// it) raises: it is never taken for success.
std::optional<int> collect(pid_t pid, int pidfd, bool block) {
  for (;;) {
    if (pidfd >= 0) {
      siginfo_t info{};
      const int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                             WEXITED | (block ? 0 : WNOHANG));
      if (r == 0) {
        if (info.si_pid == 0) return std::nullopt;
        return decode_siginfo(info);
      }
    } else {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
      if (r == pid) return decode_status(status);
      if (r == 0) return std::nullopt;
    }
    if (errno == EINTR) continue;
    OSError::raise_from_errno(errno);
  }
}

std::string timeout_text(const std::vector<std::string>& args, double timeout) {
  // The form of CalledProcessError: the argument list in quotes.
  return "Command '" + args_display(args) + "' timed out after " + Value(timeout).text() +
         " seconds";
}

struct ChildSetup {
  int in, out, err;
  const std::optional<std::string>& cwd;
  bool new_session, new_process_group;
  bool controlling_terminal;  // make the terminal on stdin the session's controlling terminal
  std::optional<unsigned> user, group;
  const std::optional<std::vector<unsigned>>& extra_groups;
  std::optional<unsigned> umask;
};

// What the child of spawn_by_clone runs before exec; it shares the parent's memory.
struct CloneChild {
  const ChildSetup* setup;
  const char* path;
  char* const* argv;
  char* const* envp;
  const gid_t* groups;
  std::size_t group_count;
  const char* cwd;
  int err;  // written by the child when it fails before exec; read once it is gone
};

// Runs in the child of clone(CLONE_VM | CLONE_VFORK): the parent's thread is stopped until the
// exec, but every other thread of the parent still runs in the same memory, so only system calls
// here — no allocation, no lock, and the identity changed by the raw calls, since the C library's
// setuid would act on every thread it knows of, which are the parent's.
int clone_child(void* arg) {
  auto* c = static_cast<CloneChild*>(arg);
  const ChildSetup& s = *c->setup;
  const auto die = [c](int err) {
    c->err = err;
    ::syscall(SYS_exit_group, 127);
    return 127;
  };
  // Every signal was blocked by the parent for the clone: a handler of the parent must not run
  // here. Handlers go back to the default before the mask is opened (an ignored signal stays
  // ignored across exec, as with posix_spawn).
  for (int sig = 1; sig < _NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    const bool reset =
        old.sa_handler != SIG_DFL &&
        (old.sa_handler != SIG_IGN || sig == SIGPIPE || sig == SIGXFSZ || sig == SIGINT ||
         sig == SIGTERM || sig == SIGHUP || sig == SIGCHLD || sig == SIGQUIT);
    if (!reset) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  if (s.in >= 0 && ::dup2(s.in, 0) < 0) return die(errno);
  if (s.out >= 0 && ::dup2(s.out, 1) < 0) return die(errno);
  if (s.err >= 0 && ::dup2(s.err, 2) < 0) return die(errno);
  // dup2 onto the same number keeps close-on-exec: clear it on the streams we set up, and only
  // on those (an inherited stream stays as it is; one of our own pipe ends that landed on 0-2
  // because the program runs with closed standard streams still closes at exec).
  if (s.in >= 0) ::fcntl(0, F_SETFD, 0);
  if (s.out >= 0) ::fcntl(1, F_SETFD, 0);
  if (s.err >= 0) ::fcntl(2, F_SETFD, 0);
  ::close_range(3, ~0u, 0);
  if (s.new_session) {
    if (::setsid() < 0) return die(errno);
    if (s.controlling_terminal && ::ioctl(0, TIOCSCTTY, 0) != 0) return die(errno);
  } else if (s.new_process_group && ::setpgid(0, 0) != 0) {
    return die(errno);
  }
  if (s.umask) ::umask(static_cast<mode_t>(*s.umask));
  if (s.extra_groups && ::syscall(SYS_setgroups, c->group_count, c->groups) != 0) return die(errno);
  if (s.group && ::syscall(SYS_setgid, static_cast<gid_t>(*s.group)) != 0) return die(errno);
  if (s.user && ::syscall(SYS_setuid, static_cast<uid_t>(*s.user)) != 0) return die(errno);
  if (c->cwd && ::chdir(c->cwd) != 0) return die(errno);
  sigset_t none;
  sigemptyset(&none);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, _NSIG / 8);
  ::execve(c->path, c->argv, c->envp);
  return die(errno);
}

// A child started the way posix_spawn starts its own: in the parent's memory, the parent's
// thread waiting until the exec, so the cost does not grow with the memory the parent holds (a
// fork copies its page tables and makes its next writes fault). It also does what posix_spawn
// cannot (identity changes, umask). An error before the exec comes back as its errno.
int spawn_by_clone(const ChildSetup& s, const std::string& path, char* const* argv,
                        char* const* envp, pid_t& pid) {
  std::vector<gid_t> groups;
  if (s.extra_groups) groups.assign(s.extra_groups->begin(), s.extra_groups->end());
  CloneChild c{
      &s, path.c_str(), argv, envp, groups.data(), groups.size(), s.cwd ? s.cwd->c_str() : nullptr,
      0};
  constexpr std::size_t kStack = 256 << 10;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) return errno;
  // Every signal blocked, the C library's own ones too (its pthread_sigmask leaves those open).
  sigset_t all, old;
  sigfillset(&all);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, _NSIG / 8);
  pid = ::clone(clone_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                &c);
  const int clone_err = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, _NSIG / 8);
  ::munmap(stack, kStack);
  if (pid < 0) return clone_err;
  if (c.err != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return c.err;
  }
  return 0;
}

}  // namespace

namespace {

// Children whose Popen went away while they still ran, with their process descriptors. They are
// reaped the next time a process is created or a Popen is dropped, so that none of them stays a
// zombie for the life of the program.
struct Abandoned {
  pid_t pid;
  int pidfd;
};
std::mutex g_abandoned_mutex;
std::vector<Abandoned> g_abandoned;

void reap_abandoned() {
  std::lock_guard lock(g_abandoned_mutex);
  std::erase_if(g_abandoned, [](Abandoned& a) {
    bool gone = true;
    try {
      gone = collect(a.pid, a.pidfd, false).has_value();
    } catch (const OSError&) {
      // Reaped elsewhere: nothing left to collect.
    }
    if (gone) close_fd(a.pidfd);
    return gone;
  });
}

}  // namespace

Popen::Popen(PopenOptions options) : args_(options.args) {
  if (options.args.empty()) throw ValueError("args must not be empty");
  reap_abandoned();
  EnvMap env = prepare_popen_environment(options);
  const std::string program = options.executable.value_or(options.args.front());
  auto resolved = find_program(program, env);
  if (!resolved) throw FileNotFoundError(ENOENT, std::strerror(ENOENT), program);

  Fd in_r, in_w, out_r, out_w, err_r, err_w, devnull, pty_master, pty_slave;
  std::string pty_path;
  if (options.pty) {
    // The terminal replaces the three streams; a controlling terminal needs a session.
    make_pty(pty_master, pty_slave, pty_path, *options.pty);
    const Stdio terminal = Stdio::from_fd(pty_slave.fd);
    options.set_stdin(terminal).set_stdout(terminal).set_stderr(terminal);
    options.new_session = true;
  }
  auto need_null = [&] {
    if (devnull.fd < 0) {
      devnull.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (devnull.fd < 0) OSError::raise_from_errno(errno, "/dev/null");
    }
    return devnull.fd;
  };
  int child_in = -1, child_out = -1, child_err = -1;
  switch (options.stdin_stream().mode) {
    case Stdio::Mode::Pipe:
      make_pipe(in_r, in_w);
      child_in = in_r.fd;
      break;
    case Stdio::Mode::Null:
      child_in = need_null();
      break;
    case Stdio::Mode::Fd:
      child_in = options.stdin_stream().fd;
      break;
    default:
      break;
  }
  switch (options.stdout_stream().mode) {
    case Stdio::Mode::Pipe:
      make_pipe(out_r, out_w);
      child_out = out_w.fd;
      break;
    case Stdio::Mode::Null:
      child_out = need_null();
      break;
    case Stdio::Mode::Fd:
      child_out = options.stdout_stream().fd;
      break;
    default:
      break;
  }
  bool err_to_out = false;
  switch (options.stderr_stream().mode) {
    case Stdio::Mode::Pipe:
      make_pipe(err_r, err_w);
      child_err = err_w.fd;
      break;
    case Stdio::Mode::Null:
      child_err = need_null();
      break;
    case Stdio::Mode::Fd:
      child_err = options.stderr_stream().fd;
      break;
    case Stdio::Mode::Stdout:
      err_to_out = true;
      break;
    default:
      break;
  }

  // Every child but one on a terminal of its own starts through our own clone: glibc's
  // posix_spawn puts back the default of every signal it does not find ignored, a query and a
  // change per signal in the child while the parent waits for it, where ours changes only the
  // signals that have a handler (as Python's subprocess does).
  const bool identity = options.user || options.group || options.extra_groups || options.umask;
  const bool own_clone = identity || !options.pty;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (!own_clone) {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // dup2 onto 0..2 clears close-on-exec on the copies; everything else above 2 is closed, so
    // no descriptor of this process (sockets, lock files, log database) leaks into the child.
    if (options.pty) {
      // Opened anew in the child, after its setsid: the first terminal a session leader opens
      // becomes its controlling terminal (an inherited descriptor would not).
      posix_spawn_file_actions_addopen(&fa, 0, pty_path.c_str(), O_RDWR, 0);
      child_in = -1;
      child_out = 0;
      child_err = 0;
    }
    if (child_in >= 0) posix_spawn_file_actions_adddup2(&fa, child_in, 0);
    if (child_out >= 0) posix_spawn_file_actions_adddup2(&fa, child_out, 1);
    if (err_to_out)
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else if (child_err >= 0)
      posix_spawn_file_actions_adddup2(&fa, child_err, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT})
      sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    if (options.new_session)
      flags |= POSIX_SPAWN_SETSID;
    else if (options.new_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
  }

  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  if (own_clone) {
    const int slave = pty_slave.fd;
    ChildSetup setup{options.pty ? slave : child_in,
                     options.pty ? slave : child_out,
                     options.pty ? slave : (err_to_out ? 1 : child_err),
                     options.cwd,
                     options.new_session,
                     options.new_process_group,
                     options.pty.has_value(),
                     options.user,
                     options.group,
                     options.extra_groups,
                     options.umask};
    rc = spawn_by_clone(setup, *resolved, argv.data(), envp.data(), pid);
  } else {
    rc = ::posix_spawn(&pid, resolved->c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  if (rc != 0) {
    if (rc == ENOENT && options.cwd && ::access(options.cwd->c_str(), F_OK) != 0)
      OSError::raise_from_errno(rc, *options.cwd);
    OSError::raise_from_errno(rc, program);
  }
  pid_ = pid;
  // The process descriptor lets an event loop see the end without polling and keeps the blocking
  // wait on this very child. The child cannot have been reaped yet (only this object waits for
  // it), so the pid still names it. Without one (an old kernel) the pid is waited for instead.
  pidfd_ = open_pidfd(pid);
  stdin_ = in_w.release();
  stdout_ = out_r.release();
  stderr_ = err_r.release();
  pty_ = pty_master.release();
}

Popen::Popen(Popen&& o) noexcept
    : args_(std::move(o.args_)),
      pid_(o.pid_),
      stdin_(o.stdin_),
      stdout_(o.stdout_),
      stderr_(o.stderr_),
      pty_(o.pty_),
      pidfd_(o.pidfd_),
      returncode_(o.returncode_),
      collect_error_(std::move(o.collect_error_)) {
  o.pid_ = -1;
  o.stdin_ = o.stdout_ = o.stderr_ = o.pty_ = o.pidfd_ = -1;
}

Popen::~Popen() {
  close_fd(stdin_);
  close_fd(stdout_);
  close_fd(stderr_);
  close_fd(pty_);
  // Reap a finished child so that it does not stay a zombie; a running one is left running and
  // reaped later, once it has ended.
  bool running = false;
  try {
    running = pid_ > 0 && !returncode_ && !collect_error_ && !poll();
  } catch (const OSError&) {
    // Reaped elsewhere: nothing to wait for.
  }
  if (running) {
    std::lock_guard lock(g_abandoned_mutex);
    g_abandoned.push_back({pid_, std::exchange(pidfd_, -1)});
  }
  close_fd(pidfd_);
  reap_abandoned();
}

int Popen::release_stdin() { return std::exchange(stdin_, -1); }
int Popen::release_stdout() { return std::exchange(stdout_, -1); }
int Popen::release_stderr() { return std::exchange(stderr_, -1); }
void Popen::close_stdin() { close_fd(stdin_); }
int Popen::release_pty() { return std::exchange(pty_, -1); }

void set_pty_size(int master_fd, PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master_fd, TIOCSWINSZ, &ws) != 0) OSError::raise_from_errno(errno);
}

PtySize get_pty_size(int master_fd) {
  winsize ws{};
  if (::ioctl(master_fd, TIOCGWINSZ, &ws) != 0) OSError::raise_from_errno(errno);
  return {ws.ws_row, ws.ws_col};
}

std::optional<int> Popen::collect_once(bool block) {
  if (returncode_ || pid_ <= 0) return returncode_;
  if (collect_error_) std::rethrow_exception(collect_error_);
  try {
    returncode_ = collect(pid_, pidfd_, block);
  } catch (const OSError&) {
    // Kept: asking again must not find a reused pid or turn the loss into success.
    collect_error_ = std::current_exception();
    throw;
  }
  if (returncode_) close_fd(pidfd_);
  return returncode_;
}

std::optional<int> Popen::poll() { return collect_once(false); }

int Popen::wait(std::optional<double> timeout) {
  if (returncode_) return *returncode_;
  if (!timeout) return *collect_once(true);
  const auto& clock = utils::clock();
  const auto deadline = clock.deadline_after(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(*timeout)));
  while (!poll()) {
    const auto now = clock.monotonic();
    if (now >= deadline) throw TimeoutError(timeout_text(args_, *timeout));
    const auto slice = clock.real_wait_limit(deadline - now);
    if (pidfd_ >= 0) {
      // The descriptor becomes readable when the child ends: no sleeping in steps.
      pollfd pfd{pidfd_, POLLIN, 0};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
      if (::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30))) < 0 && errno != EINTR)
        OSError::raise_from_errno(errno);
    } else {
      clock.sleep_for(std::min<std::chrono::nanoseconds>(slice, std::chrono::milliseconds(20)));
    }
  }
  return *returncode_;
}

Popen::Output Popen::communicate(std::string_view input, std::optional<double> timeout) {
  Output result;
  const auto& clock = utils::clock();
  const auto deadline =
      timeout ? clock.monotonic() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::duration<double>(*timeout))
              : utils::Clock::MonoTime::max();
  size_t written = 0;
  if (stdin_ >= 0 && input.empty()) close_fd(stdin_);
  if (stdin_ >= 0) ::fcntl(stdin_, F_SETFL, ::fcntl(stdin_, F_GETFL) | O_NONBLOCK);
  // A child that exits without reading its input must not kill us with SIGPIPE: block it on
  // this thread while feeding, then swallow a pending one.
  SigpipeGuard sigpipe_guard(stdin_ >= 0);
  char buf[65536];
  while (stdin_ >= 0 || stdout_ >= 0 || stderr_ >= 0) {
    pollfd fds[3];
    int n = 0;
    if (stdin_ >= 0) fds[n++] = {stdin_, POLLOUT, 0};
    if (stdout_ >= 0) fds[n++] = {stdout_, POLLIN, 0};
    if (stderr_ >= 0) fds[n++] = {stderr_, POLLIN, 0};
    int wait_ms = -1;
    if (timeout) {
      auto left = deadline - clock.monotonic();
      if (left <= std::chrono::nanoseconds::zero())
        throw TimeoutError(timeout_text(args_, *timeout));
      wait_ms = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(
              clock.real_wait_limit(std::chrono::duration_cast<std::chrono::nanoseconds>(left)))
              .count(),
          1 << 30));
    }
    int r = ::poll(fds, n, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno);
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == stdin_) {
        ssize_t w = ::write(stdin_, input.data() + written, input.size() - written);
        if (w < 0 && errno != EINTR && errno != EAGAIN) {
          close_fd(stdin_);  // the child closed its end (EPIPE): stop feeding it
        } else if (w > 0) {
          written += static_cast<size_t>(w);
          if (written >= input.size()) close_fd(stdin_);
        }
      } else {
        int& fd = fds[i].fd == stdout_ ? stdout_ : stderr_;
        std::string& sink = fds[i].fd == stdout_ ? result.out : result.err;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0)
          sink.append(buf, static_cast<size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN))
          close_fd(fd);
      }
    }
  }
  if (timeout) {
    auto left = std::chrono::duration<double>(deadline - clock.monotonic()).count();
    if (left <= 0) {
      if (!poll()) throw TimeoutError(timeout_text(args_, *timeout));
    } else {
      wait(left);
    }
  } else {
    wait();
  }
  return result;
}

void Popen::send_signal(int sig) {
  if (pid_ <= 0 || returncode_ || collect_error_) return;
  try {
    if (poll()) return;
  } catch (const OSError&) {
    return;  // reaped elsewhere: the pid may name another process by now
  }
  if (pidfd_ >= 0)
    signal_pidfd(pidfd_, sig);
  else
    ::kill(pid_, sig);
}
void Popen::terminate() { send_signal(SIGTERM); }
void Popen::kill() { send_signal(SIGKILL); }

std::optional<std::string> which(const std::string& name) { return find_program(name, {}); }

namespace {
std::atomic<bool> g_patched{false};
}

void patch_popen(const std::string& system) {
  if (g_patched.exchange(true)) return;
  if (system == "windows") windows::patch_create_process();
}
void patch_popen() { patch_popen(SYSTEM); }
bool popen_patched() { return g_patched.load(); }

SigpipeGuard::SigpipeGuard(bool active) : active_(active) {
  if (!active_) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  if (!active_) return;
  if (!was_pending_) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace vemocommon::system
