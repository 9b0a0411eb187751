#include "vemocommon/client/messagebus.hpp"

#include <pthread.h>

#include <cxxabi.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <typeinfo>
#include <utility>

#include "vemocommon/client/client_internal.hpp"
#include "vemocommon/client/jsonrpc.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/messagebus/websocket.hpp"
#include "vemocommon/system/compression.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/random.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::client {

namespace mb = vemocommon::messagebus;
using mb::Message;

namespace {

std::atomic<int64_t> next_messagebus_id{1};

std::string type_name(const void* object, const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  (void)object;
  return out;
}

// The error a failed attempt or connection hands to `connect` callers and listeners.
class MessagebusConnectionError : public std::runtime_error {
 public:
  MessagebusConnectionError(const std::string& message, int status)
      : std::runtime_error(message), status(status) {}
  int status;
};

std::string percent_encode_cookie_value(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : value) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Parses a whole number as Python's int() does (blanks around it allowed); nullopt otherwise.
std::optional<int64_t> whole_number(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, last - first + 1);
  std::size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(text[j]))) return std::nullopt;
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double clamp_hint(int64_t hint) { return static_cast<double>(std::clamp<int64_t>(hint, 1, 7200)); }

int random_between(int low, int high) {
  if (high <= low) return low;
  const std::string bytes = utils::random_bytes(4);
  uint32_t r = 0;
  for (const unsigned char b : bytes) r = (r << 8) | b;
  return low + static_cast<int>(r % static_cast<uint32_t>(high - low + 1));
}

}  // namespace

// A one-shot flag that threads wait on; outside the anonymous namespace, as the state structs
// below hold it.
class MessagebusEvent {
 public:
  void set() {
    std::lock_guard guard(lock_);
    set_ = true;
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard guard(lock_);
    set_ = false;
  }
  bool is_set() const {
    std::lock_guard guard(lock_);
    return set_;
  }
  bool wait(std::optional<double> timeout) {
    std::unique_lock guard(lock_);
    if (!timeout) {
      cv_.wait(guard, [this] { return set_; });
      return true;
    }
    return cv_.wait_for(guard, std::chrono::duration<double>(*timeout), [this] { return set_; });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The messagebus thread, its websocket and the callback threads may outlive the Messagebus (its
// join gives up after a while). Whatever they do with the Messagebus or its client happens
// inside a pass of this gate; the Messagebus's destructor shuts the gate and waits a while for
// the passes of other threads to end, so nothing reaches either object once it has returned. A
// pass held by the destroying thread itself (a listener that destroys its messagebus) is not
// waited for; the callers look again at the gate before each further use. A pass still held
// when the wait gives up (a callback blocked for good) is named in the log: shutting down must
// not hang on it.
class MessagebusOwnerGate {
 public:
  class Pass {
   public:
    Pass() = default;
    Pass(MessagebusOwnerGate* gate, uint64_t ticket) : gate_(gate), ticket_(ticket) {}
    Pass(Pass&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), ticket_(other.ticket_) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->leave(ticket_);
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    MessagebusOwnerGate* gate_ = nullptr;
    uint64_t ticket_ = 0;
  };

  // An empty pass once the gate is shut: the owner is gone or going. `what` and `listener`
  // name the holder for the log (the listener stays alive while its callback holds the pass).
  Pass enter(const char* what = "messagebus thread", const MessagebusListener* listener = nullptr) {
    std::lock_guard guard(lock_);
    if (shut_) return Pass();
    const uint64_t ticket = ++last_ticket_;
    users_.emplace(ticket, User{std::this_thread::get_id(), what, listener});
    return Pass(this, ticket);
  }
  // Waits up to `timeout` seconds (on the clock seam) for the other threads' passes; returns
  // what still holds one.
  std::vector<std::string> shut(double timeout) {
    const auto me = std::this_thread::get_id();
    std::unique_lock guard(lock_);
    shut_ = true;
    auto others_gone = [&] {
      return std::all_of(users_.begin(), users_.end(),
                         [&](const auto& entry) { return entry.second.thread == me; });
    };
    utils::clock().wait_for(idle_, guard,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::duration<double>(timeout)),
                            others_gone);
    std::vector<std::string> left;
    for (const auto& [ticket, user] : users_) {
      if (user.thread == me) continue;
      std::string what = user.what;
      if (user.listener) what += " on listener " + type_name(user.listener, typeid(*user.listener));
      left.push_back(std::move(what));
    }
    return left;
  }

 private:
  struct User {
    std::thread::id thread;
    const char* what;
    const MessagebusListener* listener;
  };
  void leave(uint64_t ticket) {
    std::lock_guard guard(lock_);
    users_.erase(ticket);
    idle_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable idle_;
  std::map<uint64_t, User> users_;
  uint64_t last_ticket_ = 0;
  bool shut_ = false;
};

// --- listeners ---------------------------------------------------------------------------------

struct MessagebusListener::OrderedQueue {
  std::mutex lock;
  std::deque<std::function<void()>> jobs;
  bool draining = false;
};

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

MessagebusListener::Registration::Registration(Messagebus& messagebus,
                                               std::shared_ptr<MessagebusListener> listener)
    : messagebus_(messagebus), listener_(std::move(listener)) {
  messagebus_.register_messagebus_listener(listener_);
}
MessagebusListener::Registration::~Registration() {
  messagebus_.unregister_messagebus_listener(listener_);
}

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

// --- the messagebus ----------------------------------------------------------------------------

struct Messagebus::Impl : std::enable_shared_from_this<Impl> {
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
  std::shared_ptr<mb::WebsocketClient> websocket;

  std::mutex listener_lock;
  std::vector<std::shared_ptr<MessagebusListener>> listeners;

  std::mutex channels_lock;
  std::vector<std::string> subscribed_channels, channels_to_resubscribe;

  Value vid() const { return Value(id); }

  // The websocket to send on; RuntimeError when there is none open.
  std::shared_ptr<mb::WebsocketClient> open_websocket() {
    if (!connected) throw RuntimeError("Messagebus not connected (id=" + id + ")");
    std::lock_guard guard(ws_lock);
    if (!websocket) throw RuntimeError("Websocket connection not initialized (id=" + id + ")");
    return websocket;
  }
  // The frame of a message as it goes out.
  std::string frame(const Message& message) {
    client_log().debug("Sending message: %r (id=%r)", message.repr(), vid());
    std::string data = message.to_msgpack();
    if (self.compression == "lz4") data = system::compress_data(data, "lz4", 0, true);
    return data;
  }

  std::vector<std::shared_ptr<MessagebusListener>> listener_snapshot() {
    std::lock_guard guard(listener_lock);
    return listeners;
  }

  // Waits on the stop event through the clock seam, so a test clock runs the minutes at once.
  bool wait_stop(double seconds) {
    const auto step = std::chrono::milliseconds(100);
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
    while (left.count() > 0) {
      if (stop_event.is_set()) return true;
      const auto d = std::min<std::chrono::nanoseconds>(left, step);
      utils::clock().sleep_for(d);
      left -= d;
    }
    return stop_event.is_set();
  }

  void run_loop() {
    creator_context.run([this] {
      try {
        for (;;) {
          if (wait_stop(1.0)) return;
          if (!should_be_connected || connected) continue;
          const double wait = next_connect_wait;
          if (wait != 0) {
            client_log().info("Waiting %d seconds before reconnect (id=%r)",
                              static_cast<int64_t>(wait), vid());
            for (int64_t i = 0; i < static_cast<int64_t>(wait); ++i)
              if (wait_stop(1.0)) return;
          }
          next_connect_wait = 0;
          attempt();
        }
      } catch (const std::exception& e) {
        client_log().error("Messagebus thread failed: %s (id=%r)", std::string(e.what()), vid(),
                           logging::ExcInfo{});
      }
    });
    thread_done.set();
  }

  mb::WebsocketOptions websocket_options() {
    mb::WebsocketOptions o;
    const ConnectionSettings settings = client.connection_settings();
    std::string base = settings.base_url;
    if (base.rfind("https://", 0) == 0) base = "wss://" + base.substr(8);
    o.url = base + PATH;
    if (!self.compression.empty()) o.url += "?compression=" + self.compression;
    for (auto [name, value] : client.default_headers()) {
      if (utils::lower_ascii(name) == "user-agent") value += "/messagebus";
      o.headers.emplace_back(name, value);
    }
    const auto user = client.username(), password = client.password();
    if (user || password)
      o.headers.emplace_back(
          "Authorization",
          "Basic " + utils::base64_encode(user.value_or("") + ":" + password.value_or("")));
    if (const auto cookie = client.session_cookie()) {
      const auto eq = cookie->find('=');
      if (eq != std::string::npos)
        o.cookie =
            cookie->substr(0, eq) + "=" + percent_encode_cookie_value(cookie->substr(eq + 1));
      else
        o.cookie = *cookie;
    }
    o.tls.verify = !client.has_mode(ServiceVerificationFlags::ACCEPT_ALL);
    o.tls.ca_file = client.ca_cert_file();
    o.tls.cert_file = client.client_cert_file();
    o.tls.key_file = client.client_key_file();
    o.tls.key_password = client.client_key_password();

    const auto host = split_base_address(settings.base_url).bare_host();
    const auto proxy_url = client.proxy_url();
    std::string proxy;
    if (proxy_url && utils::lower_ascii(*proxy_url) == "system") {
      proxy = utils::get_env_or("https_proxy", "");
      if (!proxy.empty() && host_in_no_proxy(host, utils::get_env_or("no_proxy", "")))
        proxy.clear();
    } else if (proxy_url) {
      proxy = *proxy_url;
    }
    if (!proxy.empty()) {
      const AddressParts parts =
          split_base_address(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
      o.proxy.host = parts.bare_host();
      if (proxy.find(':', proxy.find("://") == std::string::npos ? 0 : proxy.find("://") + 3) !=
          std::string::npos)
        o.proxy.port = parts.port;
      o.proxy.username = parts.username;
      o.proxy.password = parts.password;
    }
    o.connect_timeout = connect_timeout;
    o.ping_interval = self.ping_interval;
    o.ping_timeout = self.ping_timeout;
    return o;
  }

  static bool host_in_no_proxy(const std::string& host, const std::string& no_proxy) {
    for (auto entry : utils::split(no_proxy, ',')) {
      entry = utils::lower_ascii(utils::trim(entry));
      if (entry.empty()) continue;
      if (entry == "*") return true;
      if (!entry.empty() && entry[0] == '.') entry = entry.substr(1);
      if (host == entry) return true;
      if (host.size() > entry.size() && host.ends_with("." + entry)) return true;
    }
    return false;
  }

  void emit(const char* name, const std::function<void(MessagebusListener&)>& call,
            const std::shared_ptr<MessagebusListener>& listener) {
    auto impl = shared_from_this();
    auto report = [impl, name, listener](const std::string& what) {
      client_log().error("Error running callback %r on listener %r: %s (id=%r)", std::string(name),
                         type_name(listener.get(), typeid(*listener)), what, impl->vid(),
                         logging::ExcInfo{});
    };
    // Threaded callbacks may start after the Messagebus is gone, and a listener on this thread
    // may have destroyed it: each call looks at the gate.
    auto job = [impl, call, listener, name] {
      const auto pass = impl->owner_gate.enter(name, listener.get());
      if (pass) call(*listener);
    };
    try {
      // A waiting JSON-RPC caller is told on this thread: its callback only hands the answer over,
      // and it must not queue behind callbacks that may be the very callers waiting for it.
      if (!self.threaded_callbacks || dynamic_cast<JSONRPCResponseListener*>(listener.get())) {
        job();
      } else if (listener->ordered_dispatch()) {
        auto& q = listener->ordered_queue();
        std::lock_guard guard(q.lock);
        q.jobs.push_back(job);
        if (!q.draining) {
          q.draining = true;
          CallbackThread::start([listener, report] { drain(*listener, report); });
        }
      } else {
        CallbackThread::start(job);
      }
    } catch (const std::exception& e) {
      report(e.what());
    }
  }

  static void drain(MessagebusListener& listener,
                    const std::function<void(const std::string&)>& report) {
    auto& q = listener.ordered_queue();
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard guard(q.lock);
        if (q.jobs.empty()) {
          q.draining = false;
          return;
        }
        job = std::move(q.jobs.front());
        q.jobs.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        report(e.what());
      }
    }
  }

  void emit_all(const char* name, const std::function<void(MessagebusListener&)>& call) {
    for (const auto& listener : listener_snapshot()) emit(name, call, listener);
  }

  void attempt() {
    client_log().notice("Connecting to VEMO messagebus");
    if (connected) drop();
    mb::WebsocketHandlers h;
    h.on_open = [this] { on_open(); };
    h.on_error = [this](const mb::WebsocketError& e) { on_error(e); };
    h.on_close = [this](std::optional<int> code, std::optional<std::string> reason) {
      on_close(code, reason);
    };
    h.on_message = [this](std::string&& data, bool) { on_message(std::move(data)); };
    h.on_ping = [](const std::string&) { client_log().debug("Received ping"); };
    h.on_pong = [](const std::string&) { client_log().debug("Received pong"); };
    h.trace_enabled = [] { return client_log().is_enabled_for(logging::TRACE); };
    h.dump = [](const std::string& title, const std::string& text) {
      client_log().trace("--- %s ---\n%s\n%s", title, text, std::string(23, '-'));
    };
    std::shared_ptr<mb::WebsocketClient> ws;
    mb::WebsocketOptions options;
    {
      const auto pass = owner_gate.enter();
      if (!pass) return;
      try {
        options = websocket_options();
        ws = std::make_shared<mb::WebsocketClient>(options, h);
      } catch (const std::exception& e) {
        mb::WebsocketError error;
        error.message = e.what();
        on_error(error);
        on_close(std::nullopt, std::nullopt);
        return;
      }
      {
        std::lock_guard guard(ws_lock);
        websocket = ws;
        // A stop that came while this attempt was being set up found no websocket to close.
        if (stop_event.is_set()) ws->close();
      }
      emit_all("messagebus_connection_open",
               [this](MessagebusListener& l) { l.messagebus_connection_open(self); });
    }
    client_log().debug(
        "Websocket options: tls=(verify=%r, ca_file=%r, cert_file=%r), proxy_type=%r, "
        "proxy_host=%r, proxy_port=%r, proxy_user=%r, no_proxy=%r, connect_timeout=%r, "
        "ping_interval=%r, ping_timeout=%r",
        options.tls.verify, options.tls.ca_file ? Value(*options.tls.ca_file) : Value(),
        options.tls.cert_file ? Value(*options.tls.cert_file) : Value(),
        options.proxy.host.empty() ? Value() : Value("http"), options.proxy.host,
        options.proxy.port ? Value(*options.proxy.port) : Value(),
        options.proxy.username ? Value(*options.proxy.username) : Value(),
        Value(utils::get_env_or("no_proxy", "")), options.connect_timeout, options.ping_interval,
        options.ping_timeout);
    ws->run();
    std::lock_guard guard(ws_lock);
    if (websocket == ws) websocket.reset();
  }

  void settle_outcome(std::exception_ptr error, int status) {
    {
      std::lock_guard guard(error_lock);
      if (!outcome_pending) return;
      outcome_pending = false;
      last_error = std::move(error);
      last_error_status = status;
    }
    connected_result.set();
  }

  void on_open() {
    const auto pass = owner_gate.enter();
    if (!pass) {
      // Nobody is left to use the connection.
      close_websocket();
      return;
    }
    client_log().notice("Connected to VEMO messagebus (id=%r)", vid());
    next_connect_wait = 0;
    connected = true;
    if (client_was_connected_on_loss.exchange(false)) client.impl_->connected = true;
    settle_outcome(nullptr, 0);
    emit_all("messagebus_connection_established",
             [this](MessagebusListener& l) { l.messagebus_connection_established(self); });
  }

  void on_error(const mb::WebsocketError& e) {
    const auto pass = owner_gate.enter();
    if (!pass) return;
    client_log().warning("Websocket error: %s (id=%r)", e.message, vid());
    try {
      std::optional<std::string> hint;
      if (e.status == 503) {
        for (const auto& [name, value] : e.headers)
          if (utils::lower_ascii(name) == "retry-after") {
            hint = value;
            break;
          }
      }
      if (!hint && e.raw_data) {
        for (auto line : utils::split(utils::lower_ascii(*e.raw_data), '\n')) {
          if (line.rfind("retry-after:", 0) == 0) {
            hint = line.substr(12);
            break;
          }
        }
      }
      if (hint) {
        const auto number = whole_number(*hint);
        if (!number)
          throw ValueError("invalid literal for int() with base 10: " + Value(*hint).display());
        if (*number != 0) next_connect_wait = clamp_hint(*number);
      }
    } catch (const std::exception& err) {
      client_log().error("Error in websocket error handler: %s", std::string(err.what()));
    }
    const auto error = std::make_exception_ptr(MessagebusConnectionError(e.message, e.status));
    settle_outcome(error, e.status);
    emit_all("messagebus_connection_failed",
             [this, error](MessagebusListener& l) { l.messagebus_connection_failed(self, error); });
  }

  void on_close(std::optional<int> code, std::optional<std::string> reason) {
    const auto pass = owner_gate.enter();
    if (!pass) return;
    client_log().info(
        "Websocket closed with status_code=%r and message=%r, (should_be_connected=%r, id=%r)",
        code ? Value(*code) : Value(), reason ? Value(*reason) : Value(), bool(should_be_connected),
        vid());
    connected = false;
    if (should_be_connected && client.connected()) {
      // Directly: no connection events, and the server name and version stay.
      client.impl_->connected = false;
      client_was_connected_on_loss = true;
    }
    if (code && *code == 1013) {
      double wait = 60;
      static const types::Regex hint_pattern(R"(retry-after:\s*(\d+))", {.ignore_case = true});
      if (reason) {
        if (auto m = hint_pattern.search(*reason))
          if (auto n = whole_number(m->group(1).value_or(""))) wait = clamp_hint(*n);
      }
      next_connect_wait = wait;
    }
    {
      std::lock_guard guard(channels_lock);
      channels_to_resubscribe.clear();
      for (const auto& c : subscribed_channels)
        if (c.rfind("session:", 0) != 0) channels_to_resubscribe.push_back(c);
    }
    next_connect_wait =
        next_connect_wait + random_between(self.reconnect_wait_min, self.reconnect_wait_max);
    disconnected_result.set();
    emit_all("messagebus_connection_closed",
             [this](MessagebusListener& l) { l.messagebus_connection_closed(self); });
  }

  void on_message(std::string&& data) {
    const auto pass = owner_gate.enter();
    if (!pass) return;
    try {
      const std::string raw =
          self.compression == "lz4" ? system::decompress_data(data, "lz4") : std::move(data);
      std::shared_ptr<const Message> message(Message::from_msgpack(raw));
      const int64_t now = mb::timestamp();
      const bool expired = message->expired(now);
      if (expired)
        client_log().info("Received expired message: %r (expires=%d, timestamp=%d)",
                          message->repr(), message->expires(), now);
      if (const auto* event =
              dynamic_cast<const mb::ChannelSubscriptionEventMessage*>(message.get()))
        subscription_event(*event);
      for (const auto& listener : listener_snapshot()) {
        if (!listener->accepts(message->type())) continue;
        if (expired)
          emit(
              "expired_message_received",
              [message](MessagebusListener& l) { l.expired_message_received(*message); }, listener);
        else
          emit(
              "message_received",
              [message](MessagebusListener& l) { l.message_received(*message); }, listener);
      }
    } catch (const std::exception& e) {
      client_log().error("Failed to process websocket message: %s (id=%r)", std::string(e.what()),
                         vid(), logging::ExcInfo{});
    }
  }

  void subscription_event(const mb::ChannelSubscriptionEventMessage& event) {
    std::vector<std::string> restore;
    List listed;
    {
      std::lock_guard guard(channels_lock);
      subscribed_channels.clear();
      for (const auto& c : event.subscribed_channels())
        subscribed_channels.emplace_back(c.as_text());
      for (const auto& c : subscribed_channels) listed.push_back(Value(c));
      if (!channels_to_resubscribe.empty()) {
        for (const auto& c : channels_to_resubscribe)
          if (std::find(subscribed_channels.begin(), subscribed_channels.end(), c) ==
              subscribed_channels.end())
            restore.push_back(c);
        channels_to_resubscribe.clear();
      }
    }
    client_log().info("Current channel subscriptions: %r", Value(listed));
    if (restore.empty()) return;
    List channels;
    for (const auto& c : restore) channels.push_back(Value(c));
    client_log().info("Restoring channel subscriptions: %r", Value(channels));
    const mb::ChannelSubscriptionRequestMessage request(
        Map{{"sender", Value("@")},
            {"channel", Value("service:messagebus")},
            {"channels", Value(channels)},
            {"operation", Value("add")}});
    self.send_message(request);
  }

  // Starts closing the current websocket, also one that is still opening.
  void close_websocket() {
    std::shared_ptr<mb::WebsocketClient> ws;
    {
      std::lock_guard guard(ws_lock);
      ws = websocket;
    }
    if (ws) close_logged(*ws);
  }

  void close_logged(mb::WebsocketClient& ws) {
    try {
      ws.close();
    } catch (const std::exception& e) {
      client_log().error("Failed to close websocket: %s (id=%r)", std::string(e.what()), vid());
    }
  }

  // Closes the websocket; its close handler runs on the messagebus thread when it has ended.
  void drop() {
    client_log().notice("Disconnecting from VEMO messagebus (id=%r)", vid());
    disconnected_result.clear();
    std::shared_ptr<mb::WebsocketClient> ws;
    {
      std::lock_guard guard(ws_lock);
      ws = std::move(websocket);
    }
    if (ws && ws->is_open()) close_logged(*ws);
    connected = false;
    disconnected_result.set();
  }
};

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
  auto& list = impl_->listeners;
  if (std::find(list.begin(), list.end(), listener) != list.end()) return;
  if (!listener->messagebus()) listener->set_messagebus(this);
  list.push_back(listener);
  // After stop() no answer can come: a caller that starts waiting now is released at once.
  if (impl_->stop_event.is_set())
    if (auto* waiting = dynamic_cast<JSONRPCResponseListener*>(listener.get()))
      waiting->messagebus_stopped();
}

void Messagebus::unregister_messagebus_listener(
    const std::shared_ptr<MessagebusListener>& listener) {
  std::lock_guard guard(impl_->listener_lock);
  auto& list = impl_->listeners;
  list.erase(std::remove(list.begin(), list.end(), listener), list.end());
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
  for (const auto& listener : impl_->listener_snapshot())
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
