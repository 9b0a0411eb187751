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

#include "vemocommon/client/messagebus.hpp"

namespace vemocommon::client {

// Sends on a worker thread, so the loop goes on while the frame is written; completes on the
// awaiting task's executor (its logging context included) with send_message's error, if any.
inline boost::asio::awaitable<void> async_send_message(
    Messagebus& messagebus, std::shared_ptr<const messagebus::Message> message) {
  // An error handed to the completion is raised by the awaiting co_await.
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr)>(
      [&messagebus, message](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // The loop must not run out of work while the worker sends.
        auto work = std::make_shared<boost::asio::executor_work_guard<
            boost::asio::associated_executor_t<decltype(handler)>>>(
            boost::asio::get_associated_executor(*shared));
        messagebus.send_message_async(message, [shared, work](std::exception_ptr e) {
          boost::asio::post(work->get_executor(),
                            [shared, work, e]() mutable { std::move (*shared)(e); });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace vemocommon::client
