// The event-loop kit shared by the asynchronous parts (messagebus, session handlers): starting
// coroutines that keep their own task locals (the logging context) and timers that run on the
// clock seam. Include it only where Boost.Asio is used anyway; it is heavy.
//
//   boost::asio::io_context io;
//   vemocommon::utils::spawn(io, run_session(), boost::asio::detached);
//
// A task started through spawn() begins with the task locals of the code that started it and
// keeps its own across every suspension, whichever thread resumes it: its executor installs them
// around each resumption, and what the task changes is written to its own set directly (a
// log_context scope that spans a co_await labels only this task's lines). Start nested tasks
// through spawn() too; a plain co_spawn on the running task's executor would share the parent's
// locals.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include "vemocommon/utils/task_locals.hpp"

namespace vemocommon::utils {

// An executor that runs everything it is given with one task's locals installed. The locals are
// shared by the copies of the executor that one task hands around (its coroutine frames, its
// timers' completions) and by nothing else.
template <typename Inner>
class BasicTaskExecutor {
 public:
  using inner_executor_type = Inner;

  BasicTaskExecutor(Inner inner, std::shared_ptr<TaskLocals> locals) noexcept
      : inner_(std::move(inner)), locals_(std::move(locals)) {}
  template <typename Other>
  requires(!std::is_same_v<Other, Inner> && std::is_convertible_v<const Other&, Inner>)
      BasicTaskExecutor(const BasicTaskExecutor<Other>& other)
  noexcept : inner_(other.inner()), locals_(other.locals()) {}

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<TaskLocals>& locals() const noexcept { return locals_; }

  template <typename Property>
  requires boost::asio::can_query<const Inner&, Property>::value decltype(auto) query(
      const Property& p) const
      noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value) {
    return boost::asio::query(inner_, p);
  }

  template <typename Property>
  requires boost::asio::can_require<const Inner&, Property>::value auto require(const Property& p)
      const noexcept(boost::asio::is_nothrow_require<const Inner&, Property>::value) {
    using Next = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return BasicTaskExecutor<Next>(boost::asio::require(inner_, p), locals_);
  }

  template <typename Property>
  requires boost::asio::can_prefer<const Inner&, Property>::value auto prefer(const Property& p)
      const noexcept(boost::asio::is_nothrow_prefer<const Inner&, Property>::value) {
    using Next = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return BasicTaskExecutor<Next>(boost::asio::prefer(inner_, p), locals_);
  }

  template <typename F>
  void execute(F&& f) const {
    inner_.execute([locals = locals_, f = std::forward<F>(f)]() mutable {
      TaskLocalsScope scope(*locals);
      std::move(f)();
    });
  }

  friend bool operator==(const BasicTaskExecutor& a, const BasicTaskExecutor& b) noexcept {
    return a.locals_ == b.locals_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const BasicTaskExecutor& a, const BasicTaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::shared_ptr<TaskLocals> locals_;
};

using TaskExecutor = BasicTaskExecutor<boost::asio::any_io_executor>;

// A new task's executor on `ex`, with a copy of the locals current right now.
TaskExecutor make_task_executor(const boost::asio::any_io_executor& ex);

// co_spawn for the whole system: the task starts with the locals current here.
template <typename T, typename Token>
auto spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task, Token&& token) {
  return boost::asio::co_spawn(boost::asio::any_io_executor(make_task_executor(ex)),
                               std::move(task), std::forward<Token>(token));
}
template <typename T, typename Token>
auto spawn(boost::asio::io_context& io, boost::asio::awaitable<T> task, Token&& token) {
  return spawn(boost::asio::any_io_executor(io.get_executor()), std::move(task),
               std::forward<Token>(token));
}

// The monotonic clock of the seam (utils/clock.hpp) in the form Asio's timers take.
struct SeamClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SeamClock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// How long the loop may block for a timer: the whole time on the real clock, a short slice on a
// clock that tests advance by hand (the loop then looks at the clock again).
struct SeamWaitTraits {
  static SeamClock::duration to_wait_duration(const SeamClock::duration& d);
  static SeamClock::duration to_wait_duration(const SeamClock::time_point& t);
};

// The timer of the system: runs on the clock seam.
using Timer = boost::asio::basic_waitable_timer<SeamClock, SeamWaitTraits>;

// Waits `d` on the seam's clock from a coroutine.
boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

// Completes when `fd` becomes readable (a pipe with data or at its end, a process descriptor
// whose process ended). The descriptor stays the caller's.
boost::asio::awaitable<void> wait_readable(int fd);

}  // namespace vemocommon::utils
