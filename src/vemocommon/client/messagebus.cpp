#include "vemocommon/client/messagebus.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "vemocommon/client/client_internal.hpp"
#include "vemocommon/client/jsonrpc.hpp"
#include "vemocommon/client/messagebus_internal.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/compression.hpp"

namespace vemocommon::client {

namespace mb = vemocommon::messagebus;
using mb::Message;

namespace {

std::atomic<int64_t> next_messagebus_id{1};

}  // namespace

MessagebusListener::Registration::Registration(Messagebus& messagebus,
                                               std::shared_ptr<MessagebusListener> listener)
    : messagebus_(messagebus), listener_(std::move(listener)) {
  messagebus_.register_messagebus_listener(listener_);
}
MessagebusListener::Registration::~Registration() {
  messagebus_.unregister_messagebus_listener(listener_);
}

std::shared_ptr<mb::WebsocketClient> Messagebus::Impl::open_websocket() {
  if (!connected) throw RuntimeError("Messagebus not connected (id=" + id + ")");
  std::lock_guard guard(ws_lock);
  if (!websocket) throw RuntimeError("Websocket connection not initialized (id=" + id + ")");
  return websocket;
}

std::string Messagebus::Impl::frame(const Message& message) {
  client_log().debug("Sending message: %r (id=%r)", message.repr(), vid());
  std::string data = message.to_msgpack();
  if (self.compression == "lz4") data = system::compress_data(data, "lz4", 0, true);
  return data;
}

std::shared_ptr<const Messagebus::Impl::Listeners> Messagebus::Impl::listener_snapshot() {
  std::lock_guard guard(listener_lock);
  return listeners;
}

Messagebus::Messagebus(ServiceClient& client) : impl_(std::make_shared<Impl>(*this, client)) {
  impl_->id = std::to_string(next_messagebus_id++);
  impl_->connect_timeout = client.connect_timeout();
}

Messagebus::~Messagebus() {
  stop();
  join(7.0);
  // The thread may still run (the join gave up, or this is the thread): from here on it and the
  // callback threads leave this object and the client alone.
  const auto still_running = impl_->owner_gate.shut(owner_wait);
  if (!still_running.empty()) {
    List names;
    for (const auto& what : still_running) names.push_back(Value(what));
    client_log().warning("Messagebus destroyed while still running: %s (id=%r)", Value(names),
                         impl_->vid());
  }
}

bool Messagebus::connected() const { return impl_->connected; }
const std::string& Messagebus::id() const { return impl_->id; }
std::string Messagebus::repr() const {
  return "Messagebus(id=" + impl_->id + ", connected=" + (connected() ? "True" : "False") + ")";
}
double Messagebus::connect_timeout() const { return impl_->connect_timeout; }
double Messagebus::next_connect_wait() const { return impl_->next_connect_wait; }

void Messagebus::register_messagebus_listener(const std::shared_ptr<MessagebusListener>& listener) {
  std::lock_guard guard(impl_->listener_lock);
  const auto& list = *impl_->listeners;
  if (std::find(list.begin(), list.end(), listener) != list.end()) return;
  if (!listener->messagebus()) listener->set_messagebus(this);
  auto more = std::make_shared<Impl::Listeners>(list);
  more->push_back(listener);
  impl_->listeners = std::move(more);
  // After stop() no answer can come: a caller that starts waiting now is released at once.
  if (impl_->stop_event.is_set())
    if (auto* waiting = dynamic_cast<JSONRPCResponseListener*>(listener.get()))
      waiting->messagebus_stopped();
}

void Messagebus::unregister_messagebus_listener(
    const std::shared_ptr<MessagebusListener>& listener) {
  std::lock_guard guard(impl_->listener_lock);
  auto fewer = std::make_shared<Impl::Listeners>(*impl_->listeners);
  fewer->erase(std::remove(fewer->begin(), fewer->end(), listener), fewer->end());
  impl_->listeners = std::move(fewer);
}

void Messagebus::connect(bool wait) {
  Impl& d = *impl_;
  if (d.stop_event.is_set())
    throw RuntimeError("Messagebus is stopped and cannot be started again (id=" + d.id + ")");
  if (d.should_be_connected) return;
  if (d.client.addresses().empty()) throw VemoServiceConnectionError("Service address undefined");
  {
    std::lock_guard guard(d.error_lock);
    d.outcome_pending = true;
    d.last_error = nullptr;
    d.last_error_status = 0;
    d.connected_result.clear();
  }
  d.should_be_connected = true;
  {
    std::lock_guard guard(d.thread_lock);
    if (!d.thread_started) {
      d.thread_started = true;
      d.thread = std::thread([impl = impl_] {
        pthread_setname_np(pthread_self(), std::string(THREAD_NAME).substr(0, 15).c_str());
        impl->thread_id = std::this_thread::get_id();
        impl->run_loop();
      });
    }
  }
  if (!wait) return;
  if (!d.connected_result.wait(d.connect_timeout)) {
    throw VemoServiceTimeoutError("Timed out after " + Value(d.connect_timeout).display() +
                                  " seconds while waiting for connect result");
  }
  std::exception_ptr error;
  int status = 0;
  {
    std::lock_guard guard(d.error_lock);
    error = d.last_error;
    status = d.last_error_status;
  }
  if (!error) return;
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  }
  switch (status) {
    case 401:
      throw VemoServiceAuthenticationError(message, status);
    case 403:
      throw VemoServicePermissionError(message, status);
    case 503:
      throw VemoServiceUnavailableError(message, status);
    default:
      throw VemoServiceConnectionError(message, status ? std::optional<int>(status) : std::nullopt);
  }
}

void Messagebus::disconnect(bool wait) {
  Impl& d = *impl_;
  d.should_be_connected = false;
  if (!d.connected) return;
  d.disconnected_result.clear();
  d.drop();
  if (wait && !d.disconnected_result.wait(5.0))
    client_log().warning("Timed out after 5 seconds while waiting for disconnect result");
}

void Messagebus::stop() {
  disconnect();
  impl_->stop_event.set();
  // A caller waiting for an answer over the bus would wait in vain (and may be a callback that
  // the destructor waits for).
  const auto listeners = impl_->listener_snapshot();
  for (const auto& listener : *listeners)
    if (auto* waiting = dynamic_cast<JSONRPCResponseListener*>(listener.get()))
      waiting->messagebus_stopped();
  // An attempt still opening is not connected, so disconnect left it alone; it must not stay.
  impl_->close_websocket();
}

bool Messagebus::join(double timeout) {
  Impl& d = *impl_;
  std::lock_guard guard(d.thread_lock);
  if (!d.thread.joinable()) return true;
  if (std::this_thread::get_id() == d.thread.get_id()) return false;
  if (d.thread_done.wait(timeout)) {
    d.thread.join();
    return true;
  }
  // The thread keeps the state alive; it must not keep the process.
  d.thread.detach();
  return false;
}

bool Messagebus::is_alive() const {
  std::lock_guard guard(impl_->thread_lock);
  return impl_->thread.joinable() && !impl_->thread_done.is_set();
}

void Messagebus::send_message(const Message& message) {
  Impl& d = *impl_;
  const auto ws = d.open_websocket();
  std::string data = d.frame(message);
  if (std::this_thread::get_id() == d.thread_id) {
    // The messagebus thread queues its frame; it must not wait for its own writes.
    ws->send_binary(std::move(data));
    return;
  }
  std::lock_guard guard(d.send_lock);
  ws->send_binary(std::move(data));
}

void Messagebus::send_message_async(std::shared_ptr<const Message> message,
                                    std::function<void(std::exception_ptr)> done) {
  Impl& d = *impl_;
  try {
    const auto ws = d.open_websocket();
    // Queued on the connection's loop behind the frames queued before it: no thread of its own.
    ws->send_binary_async(d.frame(*message), done);
  } catch (...) {
    if (done) done(std::current_exception());
  }
}

std::shared_ptr<const mb::JSONRPCResponseMessage> Messagebus::wait_for_jsonrpc_response_message(
    const Value& rpc_id, std::optional<double> timeout) {
  auto listener = std::make_shared<JSONRPCResponseListener>(rpc_id, timeout);
  const auto registration = listener->register_(*this);
  return listener->wait_for_message();
}

Value Messagebus::jsonrpc(const std::string& method, const Value& params, bool return_result_only) {
  const Value list = params.is_null() ? Value(List{}) : params;
  const mb::JSONRPCRequestMessage request(Map{{"sender", Value("*")},
                                              {"channel", Value("service:config:jsonrpc")},
                                              {"method", Value(method)},
                                              {"params", list}});
  const Value rpc_id = request.rpc_id();
  auto listener = std::make_shared<JSONRPCResponseListener>(rpc_id, get_rpc_timeout(method));
  std::shared_ptr<const mb::JSONRPCResponseMessage> response;
  {
    const auto registration = listener->register_(*this);
    send_message(request);
    response = listener->wait_for_message();
  }
  if (!return_result_only)
    return Value(Map{{"jsonrpc", Value("2.0")},
                     {"id", rpc_id},
                     {"result", response->result()},
                     {"error", response->error()}});
  const Value& error = response->error();
  if (!error.is_null()) {
    client_log().debug("JSON-RPC-response contains error: %s", error);
    std::string message;
    std::string error_class;
    if (error.is_map()) {
      const Map& e = error.as_map();
      if (const Value* m = e.find("message")) message = m->text();
      if (const Value* data = e.find("data"); data && data->is_map()) {
        if (const Value* c = data->as_map().find("class"); c && c->is_text())
          error_class = c->as_text();
      }
    } else {
      message = error.text();
    }
    if (error_class == "BackendPermissionDeniedError" ||
        error_class == "VemoServicePermissionError")
      throw VemoServicePermissionError(message);
    throw VemoRpcError(message, error);
  }
  return response->result();
}

}  // namespace vemocommon::client
