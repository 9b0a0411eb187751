#include "vemoagent/posix/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemoagent::posix {

namespace {

pthread_t g_main_thread;

sigset_t agent_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : AGENT_SIGNALS) sigaddset(&set, sig);
  return set;
}

// Runs only on a thread that does not block the signal: hands it to the main thread, where it
// stays pending for the signalfd. pthread_kill is async-signal-safe.
extern "C" void pass_to_main_thread(int sig) {
  const int saved = errno;
  ::pthread_kill(g_main_thread, sig);
  errno = saved;
}

}  // namespace

bool on_main_thread() { return ::gettid() == ::getpid(); }

SignalReader::SignalReader() {
  g_main_thread = ::pthread_self();
  const sigset_t set = agent_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
  fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) {
    const int e = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    vemocommon::OSError::raise_from_errno(e);
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    const int e = errno;
    ::close(fd_);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    vemocommon::OSError::raise_from_errno(e);
  }
  struct sigaction action {};
  action.sa_handler = pass_to_main_thread;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(AGENT_SIGNALS); ++i)
    ::sigaction(AGENT_SIGNALS[i], &action, &previous_actions_[i]);
}

SignalReader::~SignalReader() {
  for (std::size_t i = 0; i < std::size(AGENT_SIGNALS); ++i)
    ::sigaction(AGENT_SIGNALS[i], &previous_actions_[i], nullptr);
  ::close(fd_);
  ::close(wake_fd_);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void SignalReader::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

int SignalReader::wait(double timeout) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const int ms = static_cast<int>(std::ceil(std::max(0.0, timeout) * 1000));
  if (::poll(p, 2, ms) <= 0) return 0;
  if (p[1].revents & POLLIN) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
  }
  if (!(p[0].revents & POLLIN)) return 0;
  signalfd_siginfo info{};
  if (::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

}  // namespace vemoagent::posix
