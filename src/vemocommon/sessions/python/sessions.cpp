// The session handlers (processes, terminals, file transfers) for Python: a message handed over
// from an asyncio task is handled on a loop of the handlers' own (one thread, started at first
// use), and what the handlers send goes out through the caller's asynchronous send function,
// run on the caller's asyncio loop. The facades vemocommon/messagebus/{process,terminal,
// file_transfer}.py sit on top.
//
// GIL: taken on the handlers' loop only to start a send on the caller's loop and to tell the
// caller that a handling ended; never held while the handlers' loop waits.
#include <pthread.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "vemocommon/exceptions/python/errors.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/sessions/families.hpp"
#include "vemocommon/sessions/file_transfer.hpp"
#include "vemocommon/types/python/convert.hpp"
#include "vemocommon/utils/asio_loop.hpp"
#include "vemocommon/utils/await_initiation.hpp"

namespace vemocommon::python {

namespace {

namespace asio = boost::asio;
namespace mb = vemocommon::messagebus;

constexpr const char* SESSIONS_PYTHON_LOGGER = "vemocommon.general";

// The loop of the sessions started from Python; it runs for the rest of the process.
asio::io_context& python_session_loop() {
  static asio::io_context* io = [] {
    auto* loop = new asio::io_context(1);
    std::thread([loop] {
      pthread_setname_np(pthread_self(), "vemo-sessions");
      auto work = asio::make_work_guard(*loop);
      loop->run();
    }).detach();
    return loop;
  }();
  return *io;
}

// A received message as the facade's class for its type.
py::object python_message(const mb::Message& message) {
  static auto* facade =
      new py::object(py::module_::import("vemocommon.messagebus").attr("_message_from_fields"));
  return (*facade)(to_python(Value(message.to_dict(true))));
}

// Runs the caller's `send_message(message)` on the caller's asyncio loop and completes on the
// handler's executor with its error, if any.
struct PythonSendInitiation {
  std::shared_ptr<HeldObject> send;
  std::shared_ptr<HeldObject> loop;
  sessions::MessageRef message;

  template <typename Handler>
  void operator()(Handler handler) const {
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto work = std::make_shared<asio::executor_work_guard<asio::associated_executor_t<Handler>>>(
        asio::get_associated_executor(*shared));
    auto complete = std::make_shared<std::function<void(std::exception_ptr)>>(
        [shared, work](std::exception_ptr e) {
          asio::post(work->get_executor(), [shared, work, e]() mutable { std::move (*shared)(e); });
        });
    PythonEntry entry;
    if (!entry) {
      (*complete)(std::make_exception_ptr(RuntimeError("Python is no longer running")));
      return;
    }
    try {
      py::object asyncio = py::module_::import("asyncio");
      py::object coroutine = send->object(python_message(*message));
      py::object future = asyncio.attr("run_coroutine_threadsafe")(coroutine, loop->object);
      future.attr("add_done_callback")(py::cpp_function([complete](py::object done) {
        std::exception_ptr error;
        try {
          py::object raised = done.attr("exception")();
          if (!raised.is_none())
            error = std::make_exception_ptr(
                RuntimeError("Sending failed: " + py::str(raised).cast<std::string>()));
        } catch (py::error_already_set& e) {
          error = std::make_exception_ptr(PythonError(e));  // cancelled
        }
        (*complete)(error);
      }));
    } catch (py::error_already_set& e) {
      (*complete)(std::make_exception_ptr(PythonError(e)));
    }
  }
};

sessions::SendMessage python_send(py::object send, py::object loop) {
  auto held_send = std::make_shared<HeldObject>(std::move(send));
  auto held_loop = std::make_shared<HeldObject>(std::move(loop));
  return [held_send, held_loop](sessions::MessageRef message) -> asio::awaitable<void> {
    // Made here and given by name: a frame of await_initiated would hold references to the
    // hidden HeldObject as fields, which g++ 12 takes for a type of default visibility.
    PythonSendInitiation initiation{held_send, held_loop, std::move(message)};
    co_await utils::await_initiation(std::move(initiation));
  };
}

// Tells the Python caller how a task on the sessions' loop ended: done(None) or done(error).
std::function<void(std::exception_ptr)> python_done(py::object done) {
  return python_completion(std::move(done), SESSIONS_PYTHON_LOGGER, "a session task");
}

void init_sessions(py::module_& m) {
  m.def(
      "handle",
      [](const std::string& family, py::handle fields, py::object send_message, py::object loop,
         const std::string& sender, py::handle back_channel, py::object done) {
        const Value v = from_python(fields);
        if (!v.is_map()) throw TypeError("Message fields must be a dictionary");
        sessions::MessageRef message(mb::Message::from_dict(v.as_map()));
        const auto& handler = sessions::session_family(family);
        auto task = handler.handle(std::move(message),
                                   python_send(std::move(send_message), std::move(loop)), sender,
                                   optional_text(back_channel));
        utils::spawn(python_session_loop(), std::move(task), python_done(std::move(done)));
      },
      py::arg("family"), py::arg("message"), py::arg("send_message"), py::arg("loop"),
      py::arg("sender"), py::arg("back_channel"), py::arg("done"));
  m.def("stop", [](const std::string& family, py::object done) {
    utils::spawn(python_session_loop(), sessions::session_family(family).stop_running(),
                 python_done(std::move(done)));
  });
  m.def("running",
        [](const std::string& family) { return sessions::session_family(family).running_ids(); });
  m.def("set_upload_destination", [](py::handle directory) {
    sessions::file_transfer::FileUpload::default_destination = optional_text(directory);
  });
}

}  // namespace

VEMO_PYTHON_SUBMODULE(sessions, 4, &init_sessions);

}  // namespace vemocommon::python
