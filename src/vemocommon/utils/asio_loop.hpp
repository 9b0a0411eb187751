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
//
// Starting a task, the task's executor, the timer's waits and the descriptor's reads and writes
// are compiled once, in asio_loop.cpp: a caller instantiates none of that machinery of Asio.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>

#include "vemocommon/utils/task_locals.hpp"

namespace boost::asio {
class io_context;
namespace ip {
class udp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace ip
}  // namespace boost::asio

namespace vemocommon::utils {

// Told how a spawned task ended: what it raised, or null.
using TaskDone = std::function<void(std::exception_ptr)>;

// co_spawn for the whole system: the task starts with the locals current here.
void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
           boost::asio::detached_t);
void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
           TaskDone done);
void spawn(boost::asio::io_context& io, boost::asio::awaitable<void> task, boost::asio::detached_t);
void spawn(boost::asio::io_context& io, boost::asio::awaitable<void> task, TaskDone done);

// A timer on the seam's clock (utils/clock.hpp), so a manual clock moves it too. Until a deadline
// is set, a wait ends only through cancel().
class WaitTimer {
 public:
  explicit WaitTimer(const boost::asio::any_io_executor& ex);
  explicit WaitTimer(boost::asio::io_context& io);
  ~WaitTimer();
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;

  void expires_after(std::chrono::nanoseconds d);
  // Ends the wait pending now, which then reports false; a wait begun later is not affected.
  void cancel();
  // True once the deadline has passed, false when cancel() ended the wait.
  boost::asio::awaitable<bool> wait();
  // The same for code written with completion callbacks: `done` runs on the timer's executor.
  void async_wait(std::function<void(bool)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A pipe or pseudo-terminal end read and written by a loop, which owns (and closes) the
// descriptor. Failures come back in `ec`; the end of the data is a read of nothing with `ec` set
// (eof for a pipe, EIO for a pseudo-terminal's master once its last slave is closed).
class LoopDescriptor {
 public:
  LoopDescriptor(const boost::asio::any_io_executor& ex, int fd);
  LoopDescriptor(boost::asio::io_context& io, int fd);
  ~LoopDescriptor();
  LoopDescriptor(const LoopDescriptor&) = delete;
  LoopDescriptor& operator=(const LoopDescriptor&) = delete;

  int native_handle() const;
  bool is_open() const;
  void close();
  // Reads that find nothing fail with would_block instead of waiting.
  void set_non_blocking();
  // Waits until there is something to read, then reads up to `size` bytes.
  boost::asio::awaitable<std::size_t> read_some(char* data, std::size_t size,
                                                boost::system::error_code& ec);
  // Reads what is there now without waiting (see set_non_blocking).
  std::size_t read_ready(char* data, std::size_t size, boost::system::error_code& ec);
  // Waits until a write would not block (on a non-blocking descriptor); fails with
  // operation_aborted when the descriptor is closed meanwhile.
  boost::asio::awaitable<void> wait_writable(boost::system::error_code& ec);
  // Writes all of `data`, which must stay valid until the write has returned.
  boost::asio::awaitable<void> write_all(std::string_view data, boost::system::error_code& ec);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Hands `job` to `target` without waiting for it.
void post_job(const boost::asio::any_io_executor& target, std::function<void()> job);
void post_job(boost::asio::io_context& target, std::function<void()> job);

// An event loop whose making, running and ending are compiled here, for code that would otherwise
// instantiate the whole loop machinery of Asio just to own one.
class EventLoop {
 public:
  explicit EventLoop(int concurrency_hint);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context();
  // Runs the loop on the calling thread until stop(), or only what is ready now; both start
  // again after an earlier stop.
  void run();
  void poll();
  // Callable from any thread.
  void stop();

 private:
  std::unique_ptr<boost::asio::io_context> io_;
};

// Calls `done` on the loop when the process receives `signo` (false when the wait was given up:
// the watch destroyed or the loop shut down). The signal is caught only while a watch exists.
class SignalWatch {
 public:
  SignalWatch(boost::asio::io_context& io, int signo);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  void async_wait(std::function<void(bool)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using UdpEndpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::udp>;

// A UDP endpoint of a loop, used with completion callbacks. Failures come back in `ec`.
class LoopUdpSocket {
 public:
  using Received = std::function<void(const boost::system::error_code&, std::size_t)>;

  explicit LoopUdpSocket(boost::asio::io_context& io);
  ~LoopUdpSocket();
  LoopUdpSocket(const LoopUdpSocket&) = delete;
  LoopUdpSocket& operator=(const LoopUdpSocket&) = delete;

  void open_and_bind(const UdpEndpoint& local, boost::system::error_code& ec);
  void close();
  int native_handle();
  UdpEndpoint local_endpoint(boost::system::error_code& ec) const;
  void send_to(std::string_view data, const UdpEndpoint& to, boost::system::error_code& ec);
  // Waits for one datagram into `data` and its sender into `sender`; both must stay valid until
  // `done` has run (on the loop; operation_aborted after close()).
  void async_receive_from(char* data, std::size_t size, UdpEndpoint& sender, Received done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits `d` on the seam's clock from a coroutine.
boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

// Completes when `fd` becomes readable (a pipe with data or at its end, a process descriptor
// whose process ended). The descriptor stays the caller's.
boost::asio::awaitable<void> wait_readable(int fd);

}  // namespace vemocommon::utils
