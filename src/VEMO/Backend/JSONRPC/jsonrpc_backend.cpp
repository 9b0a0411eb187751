#include "VEMO/Backend/JSONRPC/jsonrpc_backend.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "VEMO/version.hpp"
#include "vemocommon/client/jsonrpc.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/clock.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
namespace client = vemocommon::client;

namespace {

auto& rpc_log() { return vemocommon::logging::get_logger("vemo.general"); }

// Option keys compared lower-cased and without "_".
std::string option_key(std::string_view key) {
  std::string out;
  for (char c : key)
    if (c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string text_or_empty(const Value& value) {
  return value.is_null() ? std::string() : vemocommon::types::forceUnicode(value);
}

std::string address_option(const BackendArgs& args) {
  for (const auto& [key, value] : args.options)
    if (option_key(key.view()) == "address" && !value.is_null())
      return vemocommon::types::forceUnicode(value);
  throw vemocommon::BackendConfigurationError("No address given for the JSON-RPC backend");
}

// The host of "scheme://[user@]host[:port][/path]", IPv6 without its brackets.
std::string url_host(std::string_view url) {
  if (const auto sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  url = url.substr(0, url.find('/'));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

}  // namespace

// The result of one connection attempt and the remote methods of the last established
// connection. Shared with the listener, whose callbacks run on the client's callback threads.
struct RemoteState {
  std::mutex lock;
  std::condition_variable signalled_cv;
  bool signalled = false;
  std::exception_ptr error;
  std::shared_ptr<client::RemoteMethods> methods = std::make_shared<client::RemoteMethods>();

  void signal(std::exception_ptr e) {
    {
      std::lock_guard guard(lock);
      error = std::move(e);
      signalled = true;
    }
    signalled_cv.notify_all();
  }
  std::shared_ptr<client::RemoteMethods> current() {
    std::lock_guard guard(lock);
    return methods;
  }
};

namespace {

class RemoteListener : public client::ServiceConnectionListener {
 public:
  explicit RemoteListener(std::shared_ptr<RemoteState> state) : state_(std::move(state)) {}
  void connection_established(client::ServiceClient& service) override {
    // A fresh table, so that a call in flight keeps the methods it found and a service with
    // another interface replaces them all.
    auto table = std::make_shared<client::RemoteMethods>();
    try {
      service.create_jsonrpc_methods(table.get());
    } catch (...) {
      state_->signal(std::current_exception());
      return;
    }
    {
      std::lock_guard guard(state_->lock);
      state_->methods = std::move(table);
    }
    state_->signal(nullptr);
  }
  void connection_failed(client::ServiceClient&, const std::exception_ptr& error) override {
    state_->signal(error ? error
                         : std::make_exception_ptr(
                               vemocommon::BackendUnableToConnectError("Connection failed")));
  }

 private:
  std::shared_ptr<RemoteState> state_;
};

}  // namespace

struct JSONRPCBackend::Impl {
  std::shared_ptr<RemoteState> state = std::make_shared<RemoteState>();
  std::shared_ptr<RemoteListener> listener;
  double connect_timeout = 10.0;
  // Last: it goes first, and its destructor waits for the callbacks that use the state.
  std::unique_ptr<client::ServiceClient> service;
};

JSONRPCBackend::JSONRPCBackend(const BackendArgs& args)
    : JSONRPCBackend(address_option(args), args) {}

JSONRPCBackend::JSONRPCBackend(const std::string& address, const BackendArgs& args)
    : Backend(args), impl_(std::make_unique<Impl>()) {
  client::ServiceClientOptions o;
  o.verify = Value(List{Value("vemo_ca"), Value("tarsk_vemo_ca")});
  o.user_agent = std::string("vemo-jsonrpc-backend/") + VEMO::VERSION;
  o.jsonrpc_create_objects = true;
  o.jsonrpc_create_methods = true;
  bool connect_on_init = true;
  for (const auto& [key, value] : args.options) {
    const std::string k = option_key(key.view());
    if (k == "username") {
      o.username = text_or_empty(value);
    } else if (k == "password") {
      o.password = text_or_empty(value);
    } else if (k == "cacertfile") {
      if (value.truthy()) o.ca_cert_file = vemocommon::types::forceUnicode(value);
    } else if (k == "verifyservercert") {
      o.verify = vemocommon::types::forceBool(value)
                     ? Value(List{Value("vemo_ca"), Value("tarsk_vemo_ca")})
                     : Value("accept_all");
    } else if (k == "verify") {
      o.verify = value;
    } else if (k == "sessionid") {
      if (value.truthy()) o.session_cookie = vemocommon::types::forceUnicode(value);
    } else if (k == "sessionlifetime") {
      if (value.truthy()) o.session_lifetime = static_cast<int>(vemocommon::types::forceInt(value));
    } else if (k == "proxyurl") {
      const std::string proxy = text_or_empty(value);
      o.proxy_url = proxy.empty() ? std::nullopt : std::optional<std::string>(proxy);
    } else if (k == "application") {
      o.user_agent = vemocommon::types::forceUnicode(value);
    } else if (k == "connecttimeout") {
      o.connect_timeout = static_cast<double>(vemocommon::types::forceInt(value));
    } else if (k == "connectoninit") {
      connect_on_init = vemocommon::types::forceBool(value);
    }
  }
  impl_->connect_timeout = std::max(0.0, o.connect_timeout);
  impl_->service = std::make_unique<client::ServiceClient>(Value(address), std::move(o));
  impl_->listener = std::make_shared<RemoteListener>(impl_->state);
  impl_->service->register_connection_listener(impl_->listener);
  if (connect_on_init) connect();
}

JSONRPCBackend::~JSONRPCBackend() {
  if (impl_ && impl_->service) impl_->service->unregister_connection_listener(impl_->listener);
}

void JSONRPCBackend::connect() {
  {
    std::lock_guard guard(impl_->state->lock);
    impl_->state->signalled = false;
    impl_->state->error = nullptr;
  }
  // One deadline for the whole connect: the probe, the CA certificates, the interface and the
  // result; a peer that answers a byte at a time holds nobody past it. A failure the client
  // raises goes to the caller as it is.
  client::RequestDeadline deadline(impl_->connect_timeout + CONNECT_RESULT_MARGIN);
  impl_->service->connect();
  waitConnected();
  installRemoteMethods();
}

void JSONRPCBackend::waitConnected() {
  RemoteState& s = *impl_->state;
  const auto& clock = vemocommon::utils::clock();
  const auto deadline = client::RequestDeadline::current().value_or(
      clock.deadline_after(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(impl_->connect_timeout + CONNECT_RESULT_MARGIN))));
  std::unique_lock guard(s.lock);
  if (!clock.wait_until(s.signalled_cv, guard, deadline, [&s] { return s.signalled; }))
    throw vemocommon::BackendUnableToConnectError(
        "No connection result from " + client::strip_userinfo(impl_->service->base_url()) +
        " within " + Value(impl_->connect_timeout + CONNECT_RESULT_MARGIN).display() + " seconds");
  if (s.error) std::rethrow_exception(s.error);
}

void JSONRPCBackend::installRemoteMethods() {
  // The by-name entries look the method up in the table of the connection at call time, so a
  // reconnect changes what an existing name does; a name is added only while the backend has not
  // been called by name yet (the methods of a backend are fixed from its first call on).
  try {
    MethodTable& own = instanceMethods();
    for (const Value& record : impl_->service->jsonrpc_interface()) {
      MethodDescription d;
      try {
        d = MethodDescription::from_value(record);
      } catch (const std::exception&) {
        continue;  // the client logged it when it built its methods
      }
      if (own.find(d.name)) continue;
      const std::string name = d.name;
      own.set(std::move(d), [name](Backend& self, const BoundCall& call) {
        return static_cast<JSONRPCBackend&>(self).callRemote(name, call.args(), call.kwargs());
      });
    }
  } catch (const vemocommon::RuntimeError& e) {
    rpc_log().debug("%s: methods of the new connection not added by name: %s", str(), e.what());
  }
}

Node JSONRPCBackend::callRemote(std::string_view name, const CallArgs& args,
                                const CallKwargs& kwargs) {
  const auto table = impl_->state->current();
  if (!table->contains(name))
    throw vemocommon::AttributeError("'" + className() + "' object has no attribute '" +
                                     std::string(name) + "'");
  // The method's time-out bounds the whole call, not only each silence of the peer.
  client::RequestDeadline deadline(client::get_rpc_timeout(name));
  return table->call(name, args, kwargs);
}

std::vector<std::string> JSONRPCBackend::remoteMethodNames() const {
  return impl_->state->current()->names();
}

std::string JSONRPCBackend::hostname() const { return url_host(impl_->service->base_url()); }

client::ServiceClient& JSONRPCBackend::service() { return *impl_->service; }

void JSONRPCBackend::backend_exit() {
  const auto table = impl_->state->current();
  if (table->contains("backend_exit")) {
    table->call("backend_exit");
    return;
  }
  Backend::backend_exit();
}

}  // namespace VEMO::Backend
