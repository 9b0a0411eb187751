#include "VEMO/Backend/JSONRPC/jsonrpc_backend.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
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
  // Makes the names of a connection the client re-established callable; cleared by the
  // backend's destructor.
  std::function<void()> on_established;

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
    std::function<void()> installed;
    {
      std::lock_guard guard(state_->lock);
      state_->methods = std::move(table);
      installed = state_->on_established;
    }
    if (installed) {
      try {
        installed();
      } catch (const std::exception& e) {
        rpc_log().debug("Methods of the new connection not added: %s", e.what());
      }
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
  // Remote methods met after the backend's own table was fixed; only ever added to, so what
  // findMethod handed out stays valid.
  mutable std::mutex late_lock;
  std::map<std::string, std::shared_ptr<const Method>, std::less<>> late;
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
  impl_->state->on_established = [this] { installRemoteMethods(false); };
  impl_->service->register_connection_listener(impl_->listener);
  if (connect_on_init) connect();
}

JSONRPCBackend::~JSONRPCBackend() {
  if (!impl_) return;
  {
    std::lock_guard guard(impl_->state->lock);
    impl_->state->on_established = nullptr;
  }
  if (impl_->service) {
    impl_->service->unregister_connection_listener(impl_->listener);
    // Here, while the backend is whole: it waits for a callback that still runs.
    impl_->service.reset();
  }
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
  installRemoteMethods(true);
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

void JSONRPCBackend::installRemoteMethods(bool ownTable) {
  // The by-name entries look the method up in the table of the connection at call time, so a
  // reconnect changes what an existing name does. Until the backend is first called by name the
  // names of a connect go into its own table; afterwards that table is fixed, and a name that a
  // later connection brings is added beside it (always so from the client's callback threads,
  // which must not write the table others read).
  MethodTable* own = nullptr;
  if (ownTable) {
    try {
      own = &instanceMethods();
    } catch (const vemocommon::RuntimeError&) {
    }
  }
  for (const Value& record : impl_->service->jsonrpc_interface()) {
    MethodDescription d;
    try {
      d = MethodDescription::from_value(record);
    } catch (const std::exception&) {
      continue;  // the client logged it when it built its methods
    }
    const std::string name = d.name;
    Invoker run = [name](Backend& self, const BoundCall& call) {
      return static_cast<JSONRPCBackend&>(self).callRemote(name, call.args(), call.kwargs());
    };
    if (own) {
      if (!own->find(name)) own->set(std::move(d), std::move(run));
      continue;
    }
    // A name added before keeps its entry; one in the backend's own table is found there first.
    // Over a method of the class the remote one takes precedence, as on a first connection.
    std::lock_guard guard(impl_->late_lock);
    impl_->late.emplace(name, std::make_shared<const Method>(std::move(d), std::move(run)));
  }
}

const Method* JSONRPCBackend::lateMethod(std::string_view name) const {
  std::lock_guard guard(impl_->late_lock);
  const auto it = impl_->late.find(name);
  return it == impl_->late.end() ? nullptr : it->second.get();
}

std::vector<const Method*> JSONRPCBackend::lateMethods() const {
  std::lock_guard guard(impl_->late_lock);
  std::vector<const Method*> out;
  for (const auto& [name, method] : impl_->late) out.push_back(method.get());
  return out;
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

void JSONRPCBackend::setLogin(const std::string& username, const std::string& password) {
  const auto given = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  };
  // A session the service opened for the account before would go on judging that account.
  impl_->service->set_session_cookie(std::nullopt);
  impl_->service->set_username(given(username));
  impl_->service->set_password(given(password));
}

void JSONRPCBackend::backend_exit() {
  const auto table = impl_->state->current();
  if (table->contains("backend_exit")) {
    table->call("backend_exit");
    return;
  }
  Backend::backend_exit();
}

}  // namespace VEMO::Backend
