// The awaitable send of the messagebus for code on an Asio event loop (the session handlers).
// Heavy: include it only where Boost.Asio is used anyway.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "vemocommon/client/messagebus.hpp"
#include "vemocommon/utils/await_initiation.hpp"

namespace vemocommon::client {

// Queues a send on the messagebus's loop and completes on the awaiting task's executor.
struct MessagebusSendInitiation {
  Messagebus* messagebus;
  std::shared_ptr<const messagebus::Message> message;

  template <typename Handler>
  void operator()(Handler handler) const {
    auto shared = std::make_shared<Handler>(std::move(handler));
    // The awaiting loop must not run out of work while the frame waits to be written.
    auto work = std::make_shared<
        boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>>>(
        boost::asio::get_associated_executor(*shared));
    messagebus->send_message_async(message, [shared, work](std::exception_ptr e) {
      boost::asio::post(work->get_executor(),
                        [shared, work, e]() mutable { std::move (*shared)(e); });
    });
  }
};

// Queues the frame on the messagebus's loop, so this loop goes on while it is written; completes on
// the awaiting task's executor (its logging context included) with send_message's error, if any.
inline boost::asio::awaitable<void> async_send_message(
    Messagebus& messagebus, std::shared_ptr<const messagebus::Message> message) {
  // An error handed to the completion is raised here.
  co_await utils::await_initiated<MessagebusSendInitiation>(&messagebus, std::move(message));
}

}  // namespace vemocommon::client
