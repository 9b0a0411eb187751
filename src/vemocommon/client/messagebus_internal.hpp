// The state of a Messagebus, shared by the files that make it: the connection thread and its
// handlers (messagebus_connection.cpp), the websocket's options (messagebus_options.cpp) and
// the public face (messagebus.cpp).
#pragma once

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vemocommon/client/messagebus.hpp"
#include "vemocommon/client/messagebus_event_internal.hpp"
#include "vemocommon/client/messagebus_gate_internal.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/messagebus/websocket.hpp"

namespace vemocommon::client {

struct MessagebusRun;

struct Messagebus::Impl : std::enable_shared_from_this<Impl> {
  using Message = messagebus::Message;

  Impl(Messagebus& s, ServiceClient& c) : self(s), client(c) {}
  // Both outlive the Impl only while the gate is open: off the caller's own thread they are
  // touched inside a pass of `owner_gate` alone.
  Messagebus& self;
  ServiceClient& client;
  MessagebusOwnerGate owner_gate;
  std::string id;
  double connect_timeout = 10.0;
  logging::ContextSnapshot creator_context;

  std::mutex thread_lock;
  std::thread thread;
  std::thread::id thread_id;
  MessagebusEvent thread_done;
  bool thread_started = false;

  MessagebusEvent stop_event;
  std::atomic<bool> should_be_connected{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> client_was_connected_on_loss{false};
  // The outcome connect() reports is the first attempt that finishes after it was called: the
  // loop may already have failed and retried by the time the caller wakes, and a later attempt
  // must not overwrite (or clear) the answer it is owed.
  MessagebusEvent connected_result;
  std::mutex error_lock;
  bool outcome_pending = false;
  std::exception_ptr last_error;
  int last_error_status = 0;
  MessagebusEvent disconnected_result;
  std::atomic<double> next_connect_wait{0.0};

  std::mutex send_lock;
  std::mutex ws_lock;
  std::shared_ptr<messagebus::WebsocketClient> websocket;

  using Listeners = std::vector<std::shared_ptr<MessagebusListener>>;
  std::mutex listener_lock;
  // Replaced, never changed in place: every message takes the list as it is without copying it
  // (and without counting a reference to each listener, which the callback threads count too).
  std::shared_ptr<const Listeners> listeners = std::make_shared<const Listeners>();

  // The callbacks of the messages that came together, handed to the pool as one run when the
  // websocket pauses (listeners with an ordered queue, and JSON-RPC waiters, go their own way).
  std::shared_ptr<MessagebusRun> run;
  // The last few small runs handed to the callback pool, touched by the messagebus thread
  // alone. Holding each until a few later ones have gone makes this thread, which made its
  // messages, their last owner in a stream (callbacks end soon after their run was handed
  // out): the blocks of a message go back to the heap of the thread that takes them again,
  // instead of crossing to a worker's and back, which cost the receiving thread more than
  // decoding.
  static constexpr std::size_t kKeptRuns = 4;
  static constexpr std::size_t kKeptRunBytes = 64 << 10;
  std::array<std::shared_ptr<MessagebusRun>, kKeptRuns> kept_runs;
  std::size_t next_kept = 0;

  std::mutex channels_lock;
  std::vector<std::string> subscribed_channels, channels_to_resubscribe;

  Value vid() const { return Value(id); }

  // The websocket to send on; RuntimeError when there is none open.
  std::shared_ptr<messagebus::WebsocketClient> open_websocket();
  // The frame of a message as it goes out.
  std::string frame(const Message& message);

  std::shared_ptr<const Listeners> listener_snapshot();

  // Waits on the stop event through the clock seam, so a test clock runs the minutes at once.
  bool wait_stop(double seconds);

  void run_loop();

  messagebus::WebsocketOptions websocket_options();

  static bool host_in_no_proxy(const std::string& host, const std::string& no_proxy);

  // Calls `call` with the listener, on this thread or the callback pool.
  template <typename Call>
  void emit(const char* name, Call call, const std::shared_ptr<MessagebusListener>& listener);

  void report_callback_error(const char* name, const MessagebusListener& listener,
                             const std::string& what);

  static void drain(MessagebusListener& listener,
                    const std::function<void(const std::string&)>& report);

  void emit_all(const char* name, const std::function<void(MessagebusListener&)>& call);

  void attempt();

  void settle_outcome(std::exception_ptr error, int status);

  void on_open();

  void on_error(const messagebus::WebsocketError& e);

  void on_close(std::optional<int> code, std::optional<std::string> reason);

  void on_message(std::string&& data);

  // Hands the run of messages gathered so far to the pool.
  void start_run();

  void subscription_event(const messagebus::ChannelSubscriptionEventMessage& event);

  // Starts closing the current websocket, also one that is still opening.
  void close_websocket();

  void close_logged(messagebus::WebsocketClient& ws);

  // Closes the websocket; its close handler runs on the messagebus thread when it has ended.
  void drop();
};

// Callbacks of messages that came together, each called on the pool as a job of its own.
struct MessagebusRun final : CallbackThread::Run {
  explicit MessagebusRun(std::shared_ptr<Messagebus::Impl> i) : impl(std::move(i)) {}
  struct Call {
    std::shared_ptr<const messagebus::Message> message;
    std::shared_ptr<MessagebusListener> listener;
    bool expired;
  };
  std::size_t size() const override { return calls.size(); }
  // A call may start after the Messagebus is gone: it looks at the gate first.
  void call(std::size_t i) override {
    const Call& c = calls[i];
    const char* name = c.expired ? "expired_message_received" : "message_received";
    const auto pass = impl->owner_gate.enter(name, c.listener.get());
    if (!pass) return;
    if (c.expired)
      c.listener->expired_message_received(*c.message);
    else
      c.listener->message_received(*c.message);
  }
  std::shared_ptr<Messagebus::Impl> impl;
  std::vector<Call> calls;
  std::size_t bytes = 0;  // of the messages' frames as they came
};

}  // namespace vemocommon::client
