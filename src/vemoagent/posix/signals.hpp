// The agent's stop and reload signals (INT, TERM, HUP). They are blocked in the main thread, so
// that every thread started afterwards has them blocked too, and read from a signalfd on the main
// thread's wait: stopping and reloading then never run inside a signal handler nor on a thread
// that happened to receive the signal.
#pragma once

#include <csignal>

namespace vemoagent::posix {

inline constexpr int AGENT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

class SignalReader {
 public:
  // Call on the main thread. Threads that existed before (the log database's writer) keep their
  // mask; a signal delivered to one of them is passed on to the main thread.
  SignalReader();
  // Puts back the main thread's mask and the previous handlers.
  ~SignalReader();
  SignalReader(const SignalReader&) = delete;
  SignalReader& operator=(const SignalReader&) = delete;

  // Waits up to `timeout` seconds for one of the signals; its number, or 0 when none came (or
  // when wake() was called).
  int wait(double timeout);
  // Ends a wait at once, from any thread (a stop that did not come as a signal).
  void wake();

 private:
  int fd_ = -1;
  int wake_fd_ = -1;
  sigset_t previous_mask_{};
  struct sigaction previous_actions_[3]{};
};

// Whether the calling thread is the process's main thread.
bool on_main_thread();

}  // namespace vemoagent::posix
