#include "vemocommon/sessions/session_loop.hpp"

#include <pthread.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/await_initiation.hpp"

namespace vemocommon::sessions {

namespace asio = boost::asio;

asio::any_io_executor session_workers() {
  // Never destroyed: a worker still blocked in a read at exit must not hold up the exit.
  static auto* pool = new asio::thread_pool(SESSION_WORKER_COUNT);
  return pool->get_executor();
}

struct SessionThread::Loop {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(*io)};
};

SessionThread::SessionThread(const std::string& name) : loop_(std::make_unique<Loop>()) {
  // Detached: a read that never returns must not hold up whoever drops the session.
  std::thread([io = loop_->io, name] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    io->run();
  }).detach();
}

asio::any_io_executor SessionThread::get_executor() const { return loop_->io->get_executor(); }

SessionThread::~SessionThread() { loop_->work.reset(); }

asio::awaitable<void> run_job_on(asio::any_io_executor target, std::function<void()> job) {
  utils::TaskLocals locals = utils::task_locals();
  // The initiation captures plain pointers into this frame, which stays suspended until the
  // job has returned.
  co_await utils::await_initiation([target_p = &target, job_p = &job,
                                    locals_p = &locals](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    // The loop must not run out of work while the job runs.
    auto work =
        std::make_shared<asio::executor_work_guard<asio::associated_executor_t<decltype(handler)>>>(
            asio::get_associated_executor(*shared));
    asio::post(*target_p, [job_p, locals_p, shared, work]() {
      std::exception_ptr error;
      {
        utils::TaskLocals job_locals = *locals_p;
        utils::TaskLocalsScope scope(job_locals);
        try {
          (*job_p)();
        } catch (...) {
          error = std::current_exception();
        }
      }
      asio::post(work->get_executor(),
                 [shared, work, error]() mutable { std::move (*shared)(error); });
    });
  });
}

void LoopEvent::set() {
  if (set_) return;
  set_ = true;
  for (auto& w : waiters_)
    if (auto timer = w.lock()) timer->cancel();
  waiters_.clear();
}

asio::awaitable<void> LoopEvent::wait() {
  while (!set_) co_await wait_for(std::chrono::hours(24));
}

asio::awaitable<bool> LoopEvent::wait_for(std::chrono::nanoseconds timeout) {
  if (set_) co_return true;
  auto timer = std::make_shared<utils::WaitTimer>(co_await asio::this_coro::executor);
  timer->expires_after(timeout);
  std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
  waiters_.push_back(timer);
  co_await timer->wait();
  co_return set_;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto turn = std::make_shared<LoopEvent>();
  waiting_.push_back(turn);
  // unlock() hands the mutex over without releasing it in between.
  co_await turn->wait();
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  if (waiting_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  next->set();
}

asio::awaitable<void> send_logged(const SendMessage& send, MessageRef message) {
  try {
    co_await send(std::move(message));
  } catch (const std::exception& e) {
    logging::get_logger().error("Failed to send message: %s", error_text(e), logging::ExcInfo{});
  }
}

std::string current_error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return error_text(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace vemocommon::sessions
