// Drives the session handlers in-process: one event loop on a thread of its own (as the
// messagebus wiring has it), messages handed over one after the other, and a send function that
// records what the handlers send with the time it went out.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/sessions/session_loop.hpp"
#include "vemocommon/utils/asio_loop.hpp"

namespace session_harness {

using namespace vemocommon;
using sessions::MessageRef;

struct Sent {
  MessageRef message;
  std::chrono::steady_clock::time_point at;
  std::string_view type() const { return message->type(); }
};

using Handler = std::function<boost::asio::awaitable<void>(
    MessageRef, sessions::SendMessage, std::string, std::optional<std::string>)>;

class SessionHarness {
 public:
  SessionHarness()
      : work_(boost::asio::make_work_guard(io_)), thread_([this] {
          io_.run();
          drained_.set_value();
        }) {}
  // Lets the loop run out of work first: a blocking step still out on another thread hands its
  // result back to this loop, which must still exist then.
  ~SessionHarness() {
    work_.reset();
    if (drained_.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      io_.stop();
    thread_.join();
  }

  sessions::SendMessage send_function() {
    return [this](MessageRef m) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(lock_);
        sent_.push_back({m, std::chrono::steady_clock::now()});
      }
      cv_.notify_all();
      if (fail_sends_) throw RuntimeError("connection gone");
      co_return;
    };
  }

  // Hands one message (a map as it came off the wire) to `handler` and waits until its handling
  // returned.
  MessageRef hand(const Handler& handler, const Map& fields,
                  std::optional<std::string> back_channel = std::nullopt) {
    MessageRef message = messagebus::Message::from_dict(fields);
    std::promise<void> done;
    auto finished = done.get_future();
    utils::spawn(io_, handler(message, send_function(), "@", back_channel),
                 [&done](std::exception_ptr e) {
                   if (e)
                     done.set_exception(e);
                   else
                     done.set_value();
                 });
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    finished.get();
    return message;
  }

  // Runs `task` on the loop and waits for it.
  void run(boost::asio::awaitable<void> task) {
    std::promise<void> done;
    auto finished = done.get_future();
    utils::spawn(io_, std::move(task), [&done](std::exception_ptr) { done.set_value(); });
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }

  std::vector<Sent> sent() {
    std::lock_guard lock(lock_);
    return sent_;
  }
  std::vector<Sent> of_type(const std::string& type) {
    std::vector<Sent> out;
    for (auto& s : sent())
      if (s.type() == type) out.push_back(s);
    return out;
  }
  // Waits until `done` holds for what was sent; fails the test after `limit`.
  std::vector<Sent> wait(const std::function<bool(const std::vector<Sent>&)>& done,
                         std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(lock_);
    if (!cv_.wait_for(lock, limit, [&] { return done(sent_); })) {
      std::string seen;
      for (const auto& s : sent_) {
        seen += " " + std::string(s.type());
        if (s.type() == "terminal_data_read") seen += Value(s.message->bytes("data")).display();
      }
      ADD_FAILURE() << "not sent in time; sent so far:" << seen;
    }
    return sent_;
  }
  std::vector<Sent> wait_for_type(const std::string& type, std::size_t count = 1,
                                  std::chrono::seconds limit = std::chrono::seconds(20)) {
    return wait(
        [&](const std::vector<Sent>& s) {
          return static_cast<std::size_t>(std::count_if(
                     s.begin(), s.end(), [&](const Sent& x) { return x.type() == type; })) >= count;
        },
        limit);
  }
  void fail_sends(bool on) { fail_sends_ = on; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::atomic<bool> fail_sends_{false};
  std::promise<void> drained_;
  std::thread thread_;
};

inline std::string error_message(const Sent& s) {
  return std::string(s.message->error()->message());
}

}  // namespace session_harness
