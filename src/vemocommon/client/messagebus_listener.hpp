// The listeners of the messagebus: what a listener receives (connection events and messages of
// the types it asks for), how its callbacks are ordered, and the listener that waits for the
// answer to one JSON-RPC call over the bus.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::client {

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

// The class name of a listener, for the log.
std::string listener_class_name(const MessagebusListener& listener);

}  // namespace vemocommon::client
