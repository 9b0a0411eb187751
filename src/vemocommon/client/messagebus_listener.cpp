#include "vemocommon/client/messagebus_listener.hpp"

#include <cxxabi.h>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <typeinfo>

#include "vemocommon/client/messagebus_event_internal.hpp"
#include "vemocommon/client/messagebus_listener_internal.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::client {

namespace mb = vemocommon::messagebus;
using mb::Message;

MessagebusListener::MessagebusListener(Messagebus* messagebus,
                                       const std::optional<std::vector<std::string>>& types)
    : messagebus_(messagebus), queue_(std::make_shared<OrderedQueue>()) {
  if (types && !types->empty()) {
    std::set<mb::MessageType> set;
    for (const auto& name : *types) set.insert(mb::message_type_from_text(name));
    message_types_ = std::move(set);
  }
}

MessagebusListener::~MessagebusListener() = default;

bool MessagebusListener::accepts(std::string_view type) const {
  if (!message_types_) return true;
  try {
    return message_types_->count(mb::message_type_from_text(type)) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

MessagebusListener::OrderedQueue& MessagebusListener::ordered_queue() { return *queue_; }

struct JSONRPCResponseListener::State {
  std::mutex lock;
  std::shared_ptr<const mb::JSONRPCResponseMessage> response;
  MessagebusEvent event;
};

JSONRPCResponseListener::JSONRPCResponseListener(Value rpc_id, std::optional<double> timeout)
    : MessagebusListener(nullptr, std::vector<std::string>{"jsonrpc_response"}),
      rpc_id_(std::move(rpc_id)),
      timeout_(timeout),
      state_(std::make_shared<State>()) {}

JSONRPCResponseListener::~JSONRPCResponseListener() = default;

void JSONRPCResponseListener::message_received(const Message& message) {
  const auto* response = dynamic_cast<const mb::JSONRPCResponseMessage*>(&message);
  if (!response || !(response->rpc_id() == rpc_id_)) return;
  {
    std::lock_guard guard(state_->lock);
    state_->response = std::make_shared<mb::JSONRPCResponseMessage>(*response);
  }
  state_->event.set();
}

// Woken without a response: the wait reads that as the stop.
void JSONRPCResponseListener::messagebus_stopped() { state_->event.set(); }

std::shared_ptr<const mb::JSONRPCResponseMessage> JSONRPCResponseListener::wait_for_message() {
  if (!state_->event.wait(timeout_))
    throw VemoServiceTimeoutError("Timed out waiting for JSONRPCResponseMessage with rpc_id=" +
                                  rpc_id_.text());
  std::lock_guard guard(state_->lock);
  if (!state_->response)
    throw VemoServiceConnectionError(
        "Messagebus stopped while waiting for JSONRPCResponseMessage with rpc_id=" +
        rpc_id_.text());
  return state_->response;
}

std::string listener_class_name(const MessagebusListener& listener) {
  int status = 0;
  const std::type_info& type = typeid(listener);
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

}  // namespace vemocommon::client
