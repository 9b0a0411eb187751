#include "VEMO/Util/Thread/thread_pool.hpp"

#include <pthread.h>

#include <sstream>

#include "VEMO/exceptions.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/clock.hpp"

namespace VEMO::Util::Thread {

using vemocommon::Value;

namespace {

auto& pool_log() { return vemocommon::logging::get_logger("vemo.general"); }

// The text of an error that crossed a thread boundary, whatever its kind.
std::string error_description(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return vemocommon::error_class_name(e) + ": " + vemocommon::error_text(e);
  } catch (...) {
    return "an error of unknown kind";
  }
}

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 characters.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

int64_t checked_size(const Value& size) {
  const int64_t n = vemocommon::types::forceInt(size);
  if (n < 1) throw ThreadPoolException("Threadpool size " + std::to_string(n) + " is invalid");
  return n;
}

}  // namespace

// --- the queue ----------------------------------------------------------------------------------

void JobQueue::put(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    ++unfinished_;
  }
  cv_.notify_one();
}

std::optional<std::function<void()>> JobQueue::get(std::chrono::nanoseconds timeout,
                                                   const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  vemocommon::utils::clock().wait_for(cv_, lock, timeout,
                                      [&] { return !jobs_.empty() || stop.load(); });
  if (jobs_.empty() || stop) return std::nullopt;
  auto job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::wake_all() {
  // Taking the lock orders the wake-up after a waiter's look at its flag.
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

void JobQueue::task_done() {
  std::lock_guard lock(mutex_);
  if (unfinished_) --unfinished_;
}

std::size_t JobQueue::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::size_t JobQueue::unfinished() const {
  std::lock_guard lock(mutex_);
  return unfinished_;
}

// --- workers ------------------------------------------------------------------------------------

Worker::Worker(std::shared_ptr<JobQueue> queue, int number)
    : Worker(std::move(queue), std::to_string(number)) {}

Worker::Worker(std::shared_ptr<JobQueue> queue, std::string name)
    : state_(std::make_shared<State>()), queue_(std::move(queue)) {
  state_->name = std::move(name);
  thread_ = std::thread(&Worker::run, state_, queue_);
}

Worker::~Worker() {
  stop();
  // A worker still busy after the pool gave up on it runs on alone: it holds its own state and
  // the queue, nothing of the pool.
  if (thread_.joinable()) {
    std::unique_lock lock(state_->mutex);
    if (state_->ended) {
      lock.unlock();
      thread_.join();
    } else {
      thread_.detach();
    }
  }
}

bool Worker::alive() const {
  std::lock_guard lock(state_->mutex);
  return !state_->ended;
}

void Worker::stop() {
  state_->stopped = true;
  queue_->wake_all();
}

bool Worker::join(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(state_->mutex);
  const bool ended =
      vemocommon::utils::clock().wait_for(state_->cv, lock, timeout, [&] { return state_->ended; });
  lock.unlock();
  if (ended && thread_.joinable()) thread_.join();
  return ended;
}

void Worker::run(std::shared_ptr<State> state, std::shared_ptr<JobQueue> queue) {
  name_this_thread(state->name);
  while (!state->stopped) {
    auto job = queue->get(std::chrono::seconds(1), state->stopped);
    if (!job) continue;
    state->busy = true;
    // The job wraps its own errors into its callback; what still escapes (a callback that
    // raised) is logged here, and the worker lives on: an exception leaving a thread would end
    // the process.
    try {
      (*job)();
    } catch (...) {
      pool_log().error("Worker %s: job failed outside its function: %s", state->name,
                       error_description(std::current_exception()));
    }
    queue->task_done();
    state->busy = false;
  }
  std::lock_guard lock(state->mutex);
  state->ended = true;
  state->cv.notify_all();
}

// --- the pool -----------------------------------------------------------------------------------

ThreadPool::ThreadPool(const Value& size, bool autostart) {
  size_ = vemocommon::types::forceInt(size);
  if (autostart) start();
}

ThreadPool::~ThreadPool() {
  try {
    std::lock_guard lock(workerLock_);
    started_ = false;
    delete_workers(worker_.size(), true);
  } catch (...) {
  }
}

int64_t ThreadPool::size() const {
  std::lock_guard lock(workerLock_);
  return size_;
}

std::vector<std::string> ThreadPool::workerNames() const {
  std::lock_guard lock(workerLock_);
  std::vector<std::string> names;
  for (const auto& w : worker_) names.push_back(w->name());
  return names;
}

std::vector<std::shared_ptr<Worker>> ThreadPool::workers() const {
  std::lock_guard lock(workerLock_);
  return worker_;
}

void ThreadPool::decreaseUsageCount() {
  if (--usageCount_ <= 0) stop();
}

void ThreadPool::start() {
  started_ = true;
  adjustSize(Value(size()));
}

void ThreadPool::adjustSize(const Value& size) {
  const int64_t n = checked_size(size);
  std::lock_guard lock(workerLock_);
  size_ = n;
  if (!started_) return;
  const auto wanted = static_cast<std::size_t>(n);
  if (worker_.size() > wanted) delete_workers(worker_.size() - wanted, false);
  if (worker_.size() < wanted) create_workers(wanted - worker_.size());
}

void ThreadPool::delete_workers(std::size_t n, bool wait) {
  pool_log().debug("Deleting %d workers", static_cast<int64_t>(n));
  std::vector<std::size_t> picked;
  std::vector<bool> taken(worker_.size(), false);
  // Idle workers first; busy ones finish their current job before they end.
  for (const bool idle_pass : {true, false}) {
    for (std::size_t i = 0; i < worker_.size() && picked.size() < n; ++i) {
      if (taken[i] || (idle_pass && worker_[i]->busy())) continue;
      worker_[i]->stop();
      taken[i] = true;
      picked.push_back(i);
    }
  }
  std::vector<std::shared_ptr<Worker>> gone, kept;
  for (std::size_t i = 0; i < worker_.size(); ++i)
    (taken[i] ? gone : kept).push_back(std::move(worker_[i]));
  worker_ = std::move(kept);
  if (wait)
    for (auto& w : gone)
      if (!w->join(join_limit_))
        pool_log().warning("Worker %s did not end within the join limit", w->name());
  // Destroying a worker joins one that has ended and leaves a running one to finish alone.
}

void ThreadPool::create_workers(std::size_t n) {
  pool_log().debug("Creating %s new workers", static_cast<int64_t>(n));
  for (std::size_t i = 0; i < n; ++i)
    worker_.push_back(std::make_shared<Worker>(jobQueue_, static_cast<int>(worker_.size()) + 1));
}

void ThreadPool::addJob(Job job) {
  pool_log().debug("New job added: %s(%s, %s)", job.name, Value(job.args).display(),
                   Value(job.kwargs).display());
  if (!started_) throw ThreadPoolException("Pool is not running.");
  jobQueue_->put(vemocommon::logging::bind_context([job = std::move(job)]() mutable {
    bool success = true;
    Value result;
    std::exception_ptr error;
    try {
      result = job.function(job.args, job.kwargs);
    } catch (const SystemExit&) {
      throw;
    } catch (...) {
      error = std::current_exception();
      success = false;
      pool_log().debug("Problem running function: '%s'", error_description(error));
    }
    if (job.callback) job.callback(success, result, error);
  }));
}

void ThreadPool::stop() {
  pool_log().debug("Stopping ThreadPool");
  std::lock_guard lock(workerLock_);
  // Every worker is told before the pool reads as stopped, so whoever sees it stopped knows that
  // no worker takes another job.
  for (auto& w : worker_) w->stop();
  started_ = false;
  delete_workers(worker_.size(), true);
}

ThreadPool& getGlobalThreadPool(std::optional<Value> size, bool autostart) {
  // Created once and never replaced; the first calls from several threads are serialised.
  static std::mutex creating;
  static std::unique_ptr<ThreadPool> global_pool;
  std::lock_guard lock(creating);
  if (!global_pool) {
    global_pool = std::make_unique<ThreadPool>(size.value_or(Value(int64_t{20})), autostart);
    return *global_pool;
  }
  global_pool->increaseUsageCount();
  if (size && vemocommon::types::forceInt(*size) > global_pool->size())
    global_pool->adjustSize(*size);
  return *global_pool;
}

// --- killable threads ---------------------------------------------------------------------------

namespace {
thread_local KillableThread* current_killable = nullptr;
}

KillableThread::KillableThread(Body body, std::string name)
    : body_(std::move(body)), name_(std::move(name)) {}

KillableThread::~KillableThread() {
  if (thread_.joinable()) thread_.join();
}

void KillableThread::start() {
  if (started_.exchange(true)) throw vemocommon::RuntimeError("threads can only be started once");
  alive_ = true;
  thread_ = std::thread([this, context = vemocommon::logging::ContextSnapshot()] {
    current_killable = this;
    if (!name_.empty()) name_this_thread(name_);
    context.run([this] {
      try {
        body_(*this);
      } catch (const SystemExit&) {
        // The quiet end that terminate() asks for.
      } catch (...) {
        pool_log().error("Exception in thread %s: %s", name_,
                         error_description(std::current_exception()));
      }
    });
    alive_ = false;
  });
}

void KillableThread::join() {
  if (thread_.joinable()) thread_.join();
}

bool KillableThread::is_alive() const { return alive_; }

void KillableThread::raise_exc(std::exception_ptr error) {
  if (!started_) {
    pool_log().warning("Cannot terminate, could not determine the thread's id");
    return;
  }
  if (!alive_) {
    std::ostringstream id;
    id << thread_.get_id();
    pool_log().warning("Invalid thread id %s", id.str());
    return;
  }
  std::lock_guard lock(pending_mutex_);
  pending_ = std::move(error);
  has_pending_ = true;
}

void KillableThread::terminate() {
  if (!is_alive()) {
    pool_log().debug("Cannot terminate, thread must be started");
    return;
  }
  raise_exc(std::make_exception_ptr(SystemExit{}));
}

void KillableThread::checkpoint() {
  if (!has_pending_) return;
  std::exception_ptr error;
  {
    std::lock_guard lock(pending_mutex_);
    error = std::exchange(pending_, nullptr);
    has_pending_ = false;
  }
  if (error) std::rethrow_exception(error);
}

void KillableThread::checkpoint_current() {
  if (current_killable) current_killable->checkpoint();
}

}  // namespace VEMO::Util::Thread
