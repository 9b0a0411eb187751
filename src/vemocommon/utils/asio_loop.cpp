#include "vemocommon/utils/asio_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemocommon::utils {

namespace asio = boost::asio;

TaskExecutor make_task_executor(const asio::any_io_executor& ex) {
  // A task started from inside another one runs on the loop beneath, not through the parent's
  // executor, which would install the parent's locals around the child's every step.
  const auto* parent = ex.target<TaskExecutor>();
  return TaskExecutor(parent ? parent->inner() : ex, std::make_shared<TaskLocals>(task_locals()));
}

SeamClock::time_point SeamClock::now() noexcept {
  return time_point(clock().monotonic().time_since_epoch());
}

SeamClock::duration SeamWaitTraits::to_wait_duration(const SeamClock::duration& d) {
  if (d <= SeamClock::duration::zero()) return SeamClock::duration::zero();
  return std::chrono::duration_cast<SeamClock::duration>(
      clock().real_wait_limit(std::chrono::duration_cast<std::chrono::nanoseconds>(d)));
}

SeamClock::duration SeamWaitTraits::to_wait_duration(const SeamClock::time_point& t) {
  const auto now = SeamClock::now();
  // Far deadlines (a wait "forever") must not overflow the subtraction.
  if (t.time_since_epoch() - now.time_since_epoch() > std::chrono::hours(24))
    return to_wait_duration(std::chrono::hours(24));
  return to_wait_duration(t - now);
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<SeamClock::duration>(d));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_readable(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) OSError::raise_from_errno(errno);
  // The loop owns (and closes) the copy; the caller's descriptor stays open.
  asio::posix::stream_descriptor watched(co_await asio::this_coro::executor, copy);
  co_await watched.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

}  // namespace vemocommon::utils
