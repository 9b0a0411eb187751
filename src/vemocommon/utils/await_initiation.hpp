// Awaiting, from a coroutine on the event loop, an operation that an initiation object starts:
// the object is called with the completion handler (as boost::asio::async_initiate calls it) and
// the awaiting task resumes when the handler is called. With an std::exception_ptr as the
// handler's argument, a non-null one is raised in the awaiting task.
//
//   co_await utils::await_initiated<SendInitiation>(&bus, std::move(message));
//
// Include it only where Boost.Asio is used anyway (asio_loop.hpp says why).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace vemocommon::utils {

// g++ 12 destroys an object twice when it is a temporary of a co_await expression and has a
// destructor: an initiation that holds a shared reference then frees what is still in use.
// These functions are the one place that works around it. The initiation is made here from
// the caller's arguments, which reach this frame as references (the caller's co_await then
// holds no temporary of its own but the awaitable), in a statement of its own, and the pending
// operation is awaited by name.
//
// Makes Initiation{args...} and awaits its operation; Signature is the handler's signature:
// void() or void(std::exception_ptr). Give the arguments by name (moved, say) or as values
// without a destructor: a temporary argument is the caller's, in the caller's co_await.
template <typename Initiation, typename Signature = void(std::exception_ptr), typename... Args>
boost::asio::awaitable<void> await_initiated(Args&&... args) {
  static_assert(
      std::is_same_v<Signature, void()> || std::is_same_v<Signature, void(std::exception_ptr)>,
      "the awaited operation completes with nothing or with an exception_ptr");
  auto pending = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      Initiation{std::forward<Args>(args)...}, boost::asio::use_awaitable);
  co_await std::move(pending);
}

// The same for an initiation made by the caller (a lambda, say). Give it by name, or as a
// temporary only when nothing it holds has a destructor (plain pointers, references): a
// temporary is the caller's, in the caller's co_await expression.
template <typename Signature = void(std::exception_ptr), typename Initiation>
boost::asio::awaitable<void> await_initiation(Initiation&& initiation) {
  static_assert(
      std::is_same_v<Signature, void()> || std::is_same_v<Signature, void(std::exception_ptr)>,
      "the awaited operation completes with nothing or with an exception_ptr");
  auto pending = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      std::forward<Initiation>(initiation), boost::asio::use_awaitable);
  co_await std::move(pending);
}

}  // namespace vemocommon::utils
