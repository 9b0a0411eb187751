// The agent's own threads: an event to wait on, and threads registered under their full names
// (the kernel keeps only 15 characters of a thread's name), so that shutdown can tell which of
// them still run. Each thread takes the log context of the code that started it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vemoagent {

class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until set or until the time-out (seconds; none: without end). Returns is_set().
  bool wait(std::optional<double> timeout = std::nullopt) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool flag_ = false;
};

struct ThreadOptions {
  // A worker of a thread-pool executor (excused from the shutdown warning).
  bool pool_worker = false;
};

class AgentThread {
 public:
  AgentThread(std::string name, std::function<void()> fn, ThreadOptions options = {});
  // A thread still running is left to end on its own (a background thread).
  ~AgentThread();
  AgentThread(const AgentThread&) = delete;
  AgentThread& operator=(const AgentThread&) = delete;

  // Waits up to the time-out (none: without end); true when the thread has ended.
  bool join(std::optional<double> timeout = std::nullopt);
  bool is_alive() const;
  const std::string& name() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

struct ThreadDescription {
  std::string name;
  bool pool_worker = false;
  std::thread::id id;
  // "<name> (running)" and the like, for log lines.
  std::string describe() const;
};

// The registered threads that have not ended, in the order they started, then those of the
// other thread sources (the embedded interpreter's threads).
std::vector<ThreadDescription> running_threads();

// A source of threads the registry does not see; called without the registry's lock.
using ThreadSource = std::function<std::vector<ThreadDescription>()>;
void add_thread_source(ThreadSource source);

}  // namespace vemoagent
