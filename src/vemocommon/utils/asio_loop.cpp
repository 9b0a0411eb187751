#include "vemocommon/utils/asio_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <type_traits>
#include <utility>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemocommon::utils {

namespace asio = boost::asio;

namespace {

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
asio::any_io_executor make_task_executor(const asio::any_io_executor& ex) {
  // A task started from inside another one runs on the loop beneath, not through the parent's
  // executor, which would install the parent's locals around the child's every step.
  const auto* parent = ex.target<TaskExecutor>();
  return TaskExecutor(parent ? parent->inner() : ex, std::make_shared<TaskLocals>(task_locals()));
}

// The monotonic clock of the seam in the form Asio's timers take.
struct SeamClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SeamClock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept { return time_point(clock().monotonic().time_since_epoch()); }
};

// How long the loop may block for a timer: the whole time on the real clock, a short slice on a
// clock that tests advance by hand (the loop then looks at the clock again).
struct SeamWaitTraits {
  static SeamClock::duration to_wait_duration(const SeamClock::duration& d) {
    if (d <= SeamClock::duration::zero()) return SeamClock::duration::zero();
    return std::chrono::duration_cast<SeamClock::duration>(
        clock().real_wait_limit(std::chrono::duration_cast<std::chrono::nanoseconds>(d)));
  }
  static SeamClock::duration to_wait_duration(const SeamClock::time_point& t) {
    const auto now = SeamClock::now();
    // Far deadlines (a wait "forever") must not overflow the subtraction.
    if (t.time_since_epoch() - now.time_since_epoch() > std::chrono::hours(24))
      return to_wait_duration(std::chrono::hours(24));
    return to_wait_duration(t - now);
  }
};

using SeamTimer = asio::basic_waitable_timer<SeamClock, SeamWaitTraits>;

}  // namespace

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, asio::detached_t) {
  asio::co_spawn(make_task_executor(ex), std::move(task), asio::detached);
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, TaskDone done) {
  asio::co_spawn(make_task_executor(ex), std::move(task), std::move(done));
}

void spawn(asio::io_context& io, asio::awaitable<void> task, asio::detached_t) {
  spawn(asio::any_io_executor(io.get_executor()), std::move(task), asio::detached);
}

void spawn(asio::io_context& io, asio::awaitable<void> task, TaskDone done) {
  spawn(asio::any_io_executor(io.get_executor()), std::move(task), std::move(done));
}

struct WaitTimer::Impl {
  explicit Impl(const asio::any_io_executor& ex) : timer(ex) {
    timer.expires_at(SeamClock::time_point::max());
  }
  SeamTimer timer;
};

WaitTimer::WaitTimer(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
WaitTimer::WaitTimer(asio::io_context& io) : WaitTimer(asio::any_io_executor(io.get_executor())) {}
WaitTimer::~WaitTimer() = default;

void WaitTimer::expires_after(std::chrono::nanoseconds d) {
  impl_->timer.expires_after(std::chrono::duration_cast<SeamClock::duration>(d));
}

void WaitTimer::cancel() { impl_->timer.cancel(); }

asio::awaitable<bool> WaitTimer::wait() {
  boost::system::error_code ec;
  co_await impl_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

void WaitTimer::async_wait(std::function<void(bool)> done) {
  impl_->timer.async_wait(
      [done = std::move(done)](const boost::system::error_code& ec) { done(!ec); });
}

void post_job(const asio::any_io_executor& target, std::function<void()> job) {
  asio::post(target, std::move(job));
}

void post_job(asio::io_context& target, std::function<void()> job) {
  asio::post(target, std::move(job));
}

EventLoop::EventLoop(int concurrency_hint)
    : io_(std::make_unique<asio::io_context>(concurrency_hint)) {}
EventLoop::~EventLoop() = default;

asio::io_context& EventLoop::context() { return *io_; }

void EventLoop::run() {
  io_->restart();
  io_->run();
}

void EventLoop::poll() {
  io_->restart();
  io_->poll();
}

void EventLoop::stop() { io_->stop(); }

struct SignalWatch::Impl {
  Impl(asio::io_context& io, int signo) : signals(io, signo) {}
  asio::signal_set signals;
};

SignalWatch::SignalWatch(asio::io_context& io, int signo)
    : impl_(std::make_unique<Impl>(io, signo)) {}
SignalWatch::~SignalWatch() = default;

void SignalWatch::async_wait(std::function<void(bool)> done) {
  impl_->signals.async_wait(
      [done = std::move(done)](const boost::system::error_code& ec, int) { done(!ec); });
}

struct LoopUdpSocket::Impl {
  asio::ip::udp::socket socket;
};

LoopUdpSocket::LoopUdpSocket(asio::io_context& io)
    : impl_(std::make_unique<Impl>(Impl{asio::ip::udp::socket(io)})) {}
LoopUdpSocket::~LoopUdpSocket() = default;

void LoopUdpSocket::open_and_bind(const UdpEndpoint& local, boost::system::error_code& ec) {
  impl_->socket.open(local.protocol(), ec);
  if (!ec) impl_->socket.bind(local, ec);
}

void LoopUdpSocket::close() {
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

int LoopUdpSocket::native_handle() { return impl_->socket.native_handle(); }

UdpEndpoint LoopUdpSocket::local_endpoint(boost::system::error_code& ec) const {
  return impl_->socket.local_endpoint(ec);
}

void LoopUdpSocket::send_to(std::string_view data, const UdpEndpoint& to,
                            boost::system::error_code& ec) {
  impl_->socket.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
}

void LoopUdpSocket::async_receive_from(char* data, std::size_t size, UdpEndpoint& sender,
                                       Received done) {
  impl_->socket.async_receive_from(asio::buffer(data, size), sender, std::move(done));
}

struct LoopDescriptor::Impl {
  asio::posix::stream_descriptor fd;
};

LoopDescriptor::LoopDescriptor(const asio::any_io_executor& ex, int fd)
    : impl_(std::make_unique<Impl>(Impl{asio::posix::stream_descriptor(ex, fd)})) {}
LoopDescriptor::LoopDescriptor(asio::io_context& io, int fd)
    : LoopDescriptor(asio::any_io_executor(io.get_executor()), fd) {}
LoopDescriptor::~LoopDescriptor() = default;

int LoopDescriptor::native_handle() const { return impl_->fd.native_handle(); }
bool LoopDescriptor::is_open() const { return impl_->fd.is_open(); }

void LoopDescriptor::close() {
  boost::system::error_code ignored;
  impl_->fd.close(ignored);
}

void LoopDescriptor::set_non_blocking() {
  boost::system::error_code ignored;
  impl_->fd.non_blocking(true, ignored);
}

asio::awaitable<std::size_t> LoopDescriptor::read_some(char* data, std::size_t size,
                                                       boost::system::error_code& ec) {
  ec.clear();
  const std::size_t n = co_await impl_->fd.async_read_some(
      asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
  co_return n;
}

std::size_t LoopDescriptor::read_ready(char* data, std::size_t size,
                                       boost::system::error_code& ec) {
  return impl_->fd.read_some(asio::buffer(data, size), ec);
}

asio::awaitable<void> LoopDescriptor::wait_writable(boost::system::error_code& ec) {
  ec.clear();
  co_await impl_->fd.async_wait(asio::posix::stream_descriptor::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> LoopDescriptor::write_all(std::string_view data,
                                                boost::system::error_code& ec) {
  ec.clear();
  co_await asio::async_write(impl_->fd, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  SeamTimer timer(co_await asio::this_coro::executor);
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
