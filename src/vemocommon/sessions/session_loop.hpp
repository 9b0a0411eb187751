// The event-loop kit of the session handlers (processes, terminals, file transfers). Heavy
// (Boost.Asio): include it only where a loop runs.
//
// A session belongs to the one loop (one thread) on which its first message was handled; its
// tasks start through utils::spawn and keep their logging context. Blocking steps go to a small
// worker pool shared by all sessions (a read that may wait without end to a thread of the
// session's own) and come back to the awaiting task; events and the send lock are loop-local and
// need no thread locks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/utils/asio_loop.hpp"

namespace vemocommon::sessions {

// Sessions speak in the messagebus's messages.
using namespace vemocommon::messagebus;
// The error record of a reply, not the base of the error tree.
using messagebus::Error;

// The open sessions of one kind (processes, terminals, file transfers) by their id.
template <class Session>
class SessionRegistry {
 public:
  std::shared_ptr<Session> find(const std::string& id) const {
    std::lock_guard guard(lock_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }
  void put(const std::string& id, std::shared_ptr<Session> session) {
    std::lock_guard guard(lock_);
    sessions_[id] = std::move(session);
  }
  // The session is released after the lock, since its end may take time.
  void remove(const std::string& id) {
    std::shared_ptr<Session> gone;
    std::lock_guard guard(lock_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      gone = std::move(it->second);
      sessions_.erase(it);
    }
  }
  // For a caller that already holds the registry's lock.
  void remove_unlocked(const std::string& id) { sessions_.erase(id); }
  std::vector<std::shared_ptr<Session>> all() const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<Session>> out;
    for (const auto& [id, session] : sessions_) out.push_back(session);
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

using MessageRef = std::shared_ptr<const Message>;
// The awaitable send function a handler answers through (async_send_message of the messagebus).
using SendMessage = std::function<boost::asio::awaitable<void>(MessageRef)>;

// The workers for blocking steps: a fixed handful of threads, so that many sessions cannot start
// an unbounded number of them.
inline constexpr int SESSION_WORKER_COUNT = 8;
boost::asio::any_io_executor session_workers();

// A thread of its own for one session's blocking reads that wait as long as their source is
// quiet (a pseudo console's output): on the pool they would hold a worker for the session's life.
class SessionThread {
 public:
  explicit SessionThread(const std::string& name);
  // The thread ends once the jobs posted so far have returned; nobody waits for it.
  ~SessionThread();
  SessionThread(const SessionThread&) = delete;
  SessionThread& operator=(const SessionThread&) = delete;
  boost::asio::any_io_executor get_executor() const;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

// Runs `job` on `target` under the logging context of the awaiting task and resumes that task on
// its own executor once the job has returned, raising what the job raised. The one place where
// a job goes to another thread and comes back: every call site shares its Asio operations.
boost::asio::awaitable<void> run_job_on(boost::asio::any_io_executor target,
                                        std::function<void()> job);

namespace session_loop_detail {
// The result travels in the awaiting frame; the job only fills it.
template <typename R>
boost::asio::awaitable<R> run_job_for_result(boost::asio::any_io_executor target,
                                             std::function<R()> fn) {
  std::optional<R> slot;
  // Named, not a temporary of the co_await: g++ 12 may destroy such a temporary twice.
  std::function<void()> job = [&fn, &slot] { slot.emplace(fn()); };
  co_await run_job_on(std::move(target), std::move(job));
  co_return std::move(*slot);
}
}  // namespace session_loop_detail

// Runs `fn` on `target` (a worker of the pool, or a session's own thread) under the logging
// context of the awaiting task and resumes that task on its own executor with the result, or
// raises what `fn` raised.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking_on(
    const boost::asio::any_io_executor& target, F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>)
    return run_job_on(target, std::function<void()>(std::move(fn)));
  else
    return session_loop_detail::run_job_for_result<R>(target, std::function<R()>(std::move(fn)));
}

// run_blocking_on a worker of the pool.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  return run_blocking_on(session_workers(), std::move(fn));
}

// Hands `job` to `target` without waiting for it (a clean-up nobody awaits).
using utils::post_job;

// A flag that tasks of one loop wait for; set once, on the loop.
class LoopEvent {
 public:
  void set();
  bool is_set() const { return set_; }
  boost::asio::awaitable<void> wait();
  // True when set within `timeout` (on the clock seam).
  boost::asio::awaitable<bool> wait_for(std::chrono::nanoseconds timeout);

 private:
  bool set_ = false;
  std::vector<std::weak_ptr<utils::WaitTimer>> waiters_;
};

// The asynchronous mutex of a session: tasks of one loop take turns in arrival order.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    AsyncMutex* owner_;
  };
  boost::asio::awaitable<Guard> lock();

 private:
  void unlock();
  bool locked_ = false;
  std::deque<std::shared_ptr<LoopEvent>> waiting_;
};

// Sends `message` through `send`; a failure is logged at error level and swallowed (closing and
// clean-up must go on when the connection is gone).
boost::asio::awaitable<void> send_logged(const SendMessage& send, MessageRef message);

// The message of a concrete class built from named values.
template <typename M>
MessageRef new_message(Map fields) {
  return std::make_shared<const M>(std::move(fields));
}

// The text of the current exception for an error reply.
std::string current_error_text();

}  // namespace vemocommon::sessions
