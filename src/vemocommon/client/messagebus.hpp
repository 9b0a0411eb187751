// The messagebus connection of a service client: a background thread that keeps one websocket to
// the service, reconnects with the service's retry hints, restores channel subscriptions, turns
// binary frames into messages for the registered listeners, sends messages and carries JSON-RPC
// calls. The websocket layer stays behind the Impl.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::client {

class ServiceClient;
class Messagebus;

class MessagebusListener : public std::enable_shared_from_this<MessagebusListener> {
 public:
  // Type names (one of the 32, else ValueError); nullopt or empty: every type, unknown ones too.
  explicit MessagebusListener(Messagebus* messagebus = nullptr,
                              const std::optional<std::vector<std::string>>& message_types = {});
  virtual ~MessagebusListener();

  virtual void messagebus_connection_open(Messagebus&) {}
  virtual void messagebus_connection_established(Messagebus&) {}
  virtual void messagebus_connection_closed(Messagebus&) {}
  virtual void messagebus_connection_failed(Messagebus&, const std::exception_ptr&) {}
  virtual void message_received(const messagebus::Message&) {}
  // Only for logging or counting: the message is past its expiry time.
  virtual void expired_message_received(const messagebus::Message&) {}

  Messagebus* messagebus() const { return messagebus_; }
  void set_messagebus(Messagebus* messagebus) { messagebus_ = messagebus; }
  const std::optional<std::set<messagebus::MessageType>>& message_types() const {
    return message_types_;
  }
  // Whether a message of this type name goes to this listener.
  bool accepts(std::string_view type) const;

  // Threaded callbacks of one listener may overtake each other. An ordered listener gets its
  // callbacks one after another in arrival order, still off the messagebus thread (terminal
  // input and upload chunks of one session must not be reordered).
  bool ordered_dispatch() const { return ordered_; }
  void set_ordered_dispatch(bool ordered) { ordered_ = ordered; }

  // Registered with the messagebus for the life of the scope (`register` of the listener).
  class Registration {
   public:
    Registration(Messagebus& messagebus, std::shared_ptr<MessagebusListener> listener);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    Messagebus& messagebus_;
    std::shared_ptr<MessagebusListener> listener_;
  };
  [[nodiscard]] Registration register_(Messagebus& messagebus) {
    return Registration(messagebus, shared_from_this());
  }

  // The queue of an ordered listener (used by the messagebus).
  struct OrderedQueue;
  OrderedQueue& ordered_queue();

 private:
  Messagebus* messagebus_ = nullptr;
  std::optional<std::set<messagebus::MessageType>> message_types_;
  bool ordered_ = false;
  std::shared_ptr<OrderedQueue> queue_;
};

// Keeps the response to one JSON-RPC request sent over the bus.
class JSONRPCResponseListener : public MessagebusListener {
 public:
  JSONRPCResponseListener(Value rpc_id, std::optional<double> timeout);
  ~JSONRPCResponseListener() override;
  void message_received(const messagebus::Message& message) override;
  // The kept response; VemoServiceTimeoutError when none came in time, VemoServiceConnectionError
  // when the messagebus stopped first.
  std::shared_ptr<const messagebus::JSONRPCResponseMessage> wait_for_message();
  // Ends the wait: no answer can come any more.
  void messagebus_stopped();

 private:
  struct State;
  Value rpc_id_;
  std::optional<double> timeout_;
  std::shared_ptr<State> state_;
};

class Messagebus {
 public:
  static constexpr const char* THREAD_NAME = "vemoservice-Messagebus";
  static constexpr const char* PATH = "/messagebus/v1";

  explicit Messagebus(ServiceClient& client);
  ~Messagebus();
  Messagebus(const Messagebus&) = delete;
  Messagebus& operator=(const Messagebus&) = delete;

  // Settings, read at every connection attempt.
  double ping_interval = 15.0;
  double ping_timeout = 10.0;
  int reconnect_wait_min = 5;
  int reconnect_wait_max = 5;
  bool threaded_callbacks = true;
  // How long the destructor waits for callbacks still running (seconds): one blocked for good
  // is logged and left behind rather than holding up the shutdown.
  double owner_wait = 10.0;
  std::string compression = "lz4";

  bool connected() const;
  const std::string& id() const;
  // "Messagebus(id=1, connected=False)".
  std::string repr() const;
  double connect_timeout() const;

  void register_messagebus_listener(const std::shared_ptr<MessagebusListener>& listener);
  void unregister_messagebus_listener(const std::shared_ptr<MessagebusListener>& listener);

  void connect(bool wait = true);
  void disconnect(bool wait = true);
  void stop();
  // Waits up to `timeout` seconds for the thread to end; true when it has (or never started).
  bool join(double timeout);
  bool is_alive() const;

  void send_message(const messagebus::Message& message);
  // For callers that must not block their own thread (an event loop): queues the frame on the
  // connection's own loop and returns; `done` gets the send's error (null on success), on the
  // messagebus thread once the frame is written, or at once on this thread when nothing could be
  // queued. Frames go out in the order they were handed over.
  void send_message_async(std::shared_ptr<const messagebus::Message> message,
                          std::function<void(std::exception_ptr)> done);

  // A JSON-RPC call over the bus. `params`: null (none), or a list.
  Value jsonrpc(const std::string& method, const Value& params = Value(),
                bool return_result_only = true);
  std::shared_ptr<const messagebus::JSONRPCResponseMessage> wait_for_jsonrpc_response_message(
      const Value& rpc_id, std::optional<double> timeout = std::nullopt);

  // The wait before the next attempt as the handlers left it (seconds).
  double next_connect_wait() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vemocommon::client
