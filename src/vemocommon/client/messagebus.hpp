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

#include "vemocommon/client/messagebus_listener.hpp"
#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::client {

class ServiceClient;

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
