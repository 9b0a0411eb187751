// A fixed set of worker threads over one shared first-in-first-out job queue, the process-wide
// pool that counts its users, and threads that another thread can end by an exception that the
// thread raises at its next step.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Thread {

// After a job: success, the function's result (null after a failure) and the error it raised
// (null after success).
using JobCallback =
    std::function<void(bool success, const vemocommon::Value& result, std::exception_ptr error)>;

struct Job {
  std::function<vemocommon::Value(const vemocommon::List& args, const vemocommon::Map& kwargs)>
      function;
  vemocommon::List args;
  vemocommon::Map kwargs;
  JobCallback callback;
  std::string name = "<function>";  // how the job is logged
};

// The queue the workers share. Held by the pool and by every worker thread, so a worker given up
// on after the join limit never reaches into a pool that has gone.
class JobQueue {
 public:
  void put(std::function<void()> job);
  // The next job, waiting at most `timeout`; nullopt when none came (or when woken to stop).
  std::optional<std::function<void()>> get(std::chrono::nanoseconds timeout,
                                           const std::atomic<bool>& stop);
  // Wakes every waiting worker, so that a stopped one ends now rather than at its next turn.
  void wake_all();
  void task_done();
  std::size_t size() const;
  std::size_t unfinished() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t unfinished_ = 0;
};

class ThreadPool;

class Worker {
 public:
  // Starts the thread at once; `number` becomes its name (and the thread's name).
  Worker(std::shared_ptr<JobQueue> queue, int number);
  Worker(std::shared_ptr<JobQueue> queue, std::string name);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const std::string& name() const { return state_->name; }
  bool busy() const { return state_->busy; }
  bool stopped() const { return state_->stopped; }
  bool alive() const;
  // The worker ends at its next turn: now when idle, after its current job otherwise.
  void stop();
  // Waits for the thread to end, at most `timeout`; false when it is still running.
  bool join(std::chrono::nanoseconds timeout);

 private:
  struct State {
    std::string name;
    std::atomic<bool> busy{false};
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
  };
  static void run(std::shared_ptr<State> state, std::shared_ptr<JobQueue> queue);
  std::shared_ptr<State> state_;
  std::shared_ptr<JobQueue> queue_;
  std::thread thread_;
};

class ThreadPool {
 public:
  // Size below 1: ThreadPoolException "Threadpool size <n> is invalid" (with autostart).
  explicit ThreadPool(const vemocommon::Value& size = vemocommon::Value(int64_t{20}),
                      bool autostart = true);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int64_t size() const;
  bool started() const { return started_; }
  int64_t usageCount() const { return usageCount_; }
  // The names of the live workers, in list order.
  std::vector<std::string> workerNames() const;
  // The live workers, in list order; a worker the pool drops later lives on for its holders.
  std::vector<std::shared_ptr<Worker>> workers() const;
  // The queue the workers take their jobs from.
  const std::shared_ptr<JobQueue>& jobQueue() const { return jobQueue_; }
  // Guards size, started and the workers while the pool resizes or stops.
  std::mutex& workerLock() const { return workerLock_; }
  std::size_t queued() const { return jobQueue_->size(); }

  void increaseUsageCount() { ++usageCount_; }
  // At 0 or below the pool stops.
  void decreaseUsageCount();
  void free() { decreaseUsageCount(); }
  void start();
  void adjustSize(const vemocommon::Value& size);
  // The job runs with the logging context of the code that adds it. ThreadPoolException "Pool
  // is not running." when the pool is stopped.
  void addJob(Job job);
  // Stops every worker (idle ones first), waiting up to 60 s for each; queued jobs stay.
  void stop();
  // How long stop() waits for each worker (tests shorten it).
  void set_join_limit(std::chrono::nanoseconds limit) { join_limit_ = limit; }

 private:
  void delete_workers(std::size_t n, bool wait);
  void create_workers(std::size_t n);

  mutable std::mutex workerLock_;
  int64_t size_ = 20;
  std::atomic<bool> started_{false};
  std::vector<std::shared_ptr<Worker>> worker_;
  std::shared_ptr<JobQueue> jobQueue_ = std::make_shared<JobQueue>();
  std::atomic<int64_t> usageCount_{1};
  std::chrono::nanoseconds join_limit_ = std::chrono::seconds(60);
};

// The process-wide pool: the first call creates it with these arguments; every later call adds
// a user and grows the pool to `size` when that is given and larger. Once its users have all
// released it, it stays stopped (and addJob raises) until someone calls start().
ThreadPool& getGlobalThreadPool(std::optional<vemocommon::Value> size = std::nullopt,
                                bool autostart = true);

// What terminate() makes a killable thread raise: ends the thread without an error report unless
// the thread's own code catches it.
struct SystemExit {};

// A thread that another thread can end by an exception. C++ cannot make a running thread throw
// from outside, so the exception waits in a slot of the thread object and the thread raises it
// at its next step: at each checkpoint() of its own code, which it calls between steps and
// after each blocking call. The thread's handlers and clean-up run as for any other error;
// raise_exc never waits for the thread.
class KillableThread {
 public:
  using Body = std::function<void(KillableThread& self)>;
  explicit KillableThread(Body body, std::string name = "");
  ~KillableThread();  // joins
  KillableThread(const KillableThread&) = delete;
  KillableThread& operator=(const KillableThread&) = delete;

  void start();
  void join();
  bool is_alive() const;
  const std::string& name() const { return name_; }
  // Makes `error` pending for the live thread. A thread that never started or has ended is
  // not touched (a warning is logged).
  void raise_exc(std::exception_ptr error);
  // raise_exc with SystemExit; a thread that is not alive only logs (debug).
  void terminate();
  // Raises the pending exception, if any. Call from the thread's own code.
  void checkpoint();
  // checkpoint() of the killable thread running this code; nothing on other threads.
  static void checkpoint_current();

 private:
  Body body_;
  std::string name_;
  std::thread thread_;
  std::atomic<bool> alive_{false};
  std::atomic<bool> started_{false};
  std::mutex pending_mutex_;
  std::exception_ptr pending_;
  std::atomic<bool> has_pending_{false};
};

}  // namespace VEMO::Util::Thread
