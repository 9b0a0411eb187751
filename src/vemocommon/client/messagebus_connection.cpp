// The messagebus thread: its attempts to connect, the websocket's handlers (open, error, close,
// frames), the restored channel subscriptions and the callbacks of the listeners.
#include "vemocommon/client/messagebus_internal.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <stdexcept>
#include <utility>

#include "vemocommon/client/client_internal.hpp"
#include "vemocommon/client/messagebus_listener_internal.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/compression.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/random.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::client {

namespace mb = vemocommon::messagebus;
using mb::Message;

namespace {

// The error a failed attempt or connection hands to `connect` callers and listeners.
class MessagebusConnectionError : public std::runtime_error {
 public:
  MessagebusConnectionError(const std::string& message, int status)
      : std::runtime_error(message), status(status) {}
  int status;
};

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

bool Messagebus::Impl::wait_stop(double seconds) {
  const auto step = std::chrono::milliseconds(100);
  auto left =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  while (left.count() > 0) {
    if (stop_event.is_set()) return true;
    const auto d = std::min<std::chrono::nanoseconds>(left, step);
    utils::clock().sleep_for(d);
    left -= d;
  }
  return stop_event.is_set();
}

void Messagebus::Impl::run_loop() {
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

void Messagebus::Impl::attempt() {
  client_log().notice("Connecting to VEMO messagebus");
  if (connected) drop();
  mb::WebsocketHandlers h;
  h.on_open = [this] { on_open(); };
  h.on_error = [this](const mb::WebsocketError& e) { on_error(e); };
  h.on_close = [this](std::optional<int> code, std::optional<std::string> reason) {
    on_close(code, reason);
  };
  h.on_message = [this](std::string&& data, bool) { on_message(std::move(data)); };
  // The callbacks of the messages that came together wake the pool once.
  h.on_pause = [this] {
    start_run();
    CallbackThread::release_wakeups();
  };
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
  // Nothing gathered waits for a pause that did not come.
  start_run();
  CallbackThread::release_wakeups();
  std::lock_guard guard(ws_lock);
  if (websocket == ws) websocket.reset();
}

void Messagebus::Impl::settle_outcome(std::exception_ptr error, int status) {
  {
    std::lock_guard guard(error_lock);
    if (!outcome_pending) return;
    outcome_pending = false;
    last_error = std::move(error);
    last_error_status = status;
  }
  connected_result.set();
}

void Messagebus::Impl::on_open() {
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

void Messagebus::Impl::on_error(const mb::WebsocketError& e) {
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

void Messagebus::Impl::on_close(std::optional<int> code, std::optional<std::string> reason) {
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
  kept_runs = {};
  disconnected_result.set();
  emit_all("messagebus_connection_closed",
           [this](MessagebusListener& l) { l.messagebus_connection_closed(self); });
}

void Messagebus::Impl::on_message(std::string&& data) {
  const auto pass = owner_gate.enter();
  if (!pass) return;
  if (self.threaded_callbacks) CallbackThread::hold_wakeups();  // until the websocket pauses
  try {
    const std::string raw =
        self.compression == "lz4" ? system::decompress_data(data, "lz4") : std::move(data);
    std::shared_ptr<const Message> message(Message::from_msgpack(raw));
    const int64_t now = mb::timestamp();
    const bool expired = message->expired(now);
    if (expired)
      client_log().info("Received expired message: %r (expires=%d, timestamp=%d)", message->repr(),
                        message->expires(), now);
    if (const auto* event = dynamic_cast<const mb::ChannelSubscriptionEventMessage*>(message.get()))
      subscription_event(*event);
    const auto listeners = listener_snapshot();
    bool counted = false;
    for (const auto& listener : *listeners) {
      if (!listener->accepts(message->type())) continue;
      if (self.threaded_callbacks && !listener->ordered_dispatch() &&
          !dynamic_cast<JSONRPCResponseListener*>(listener.get())) {
        if (!run) run = std::make_shared<MessagebusRun>(shared_from_this());
        run->calls.push_back({message, listener, expired});
        if (!std::exchange(counted, true)) run->bytes += raw.size();
        continue;
      }
      if (expired)
        emit(
            "expired_message_received",
            [message](MessagebusListener& l) { l.expired_message_received(*message); }, listener);
      else
        emit(
            "message_received", [message](MessagebusListener& l) { l.message_received(*message); },
            listener);
    }
  } catch (const std::exception& e) {
    client_log().error("Failed to process websocket message: %s (id=%r)", std::string(e.what()),
                       vid(), logging::ExcInfo{});
  }
}

void Messagebus::Impl::start_run() {
  if (!run) return;
  auto started = std::exchange(run, nullptr);
  if (started->bytes <= kKeptRunBytes) {
    kept_runs[next_kept] = started;
    next_kept = (next_kept + 1) % kKeptRuns;
  }
  try {
    CallbackThread::start_run(std::move(started));
  } catch (const std::exception& e) {
    client_log().error("Failed to start callbacks: %s (id=%r)", std::string(e.what()), vid());
  }
}

void Messagebus::Impl::subscription_event(const mb::ChannelSubscriptionEventMessage& event) {
  std::vector<std::string> restore;
  List listed;
  {
    std::lock_guard guard(channels_lock);
    subscribed_channels.clear();
    for (const auto& c : event.subscribed_channels()) subscribed_channels.emplace_back(c.as_text());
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
  const mb::ChannelSubscriptionRequestMessage request(Map{{"sender", Value("@")},
                                                          {"channel", Value("service:messagebus")},
                                                          {"channels", Value(channels)},
                                                          {"operation", Value("add")}});
  self.send_message(request);
}

void Messagebus::Impl::close_websocket() {
  std::shared_ptr<mb::WebsocketClient> ws;
  {
    std::lock_guard guard(ws_lock);
    ws = websocket;
  }
  if (ws) close_logged(*ws);
}

void Messagebus::Impl::close_logged(mb::WebsocketClient& ws) {
  try {
    ws.close();
  } catch (const std::exception& e) {
    client_log().error("Failed to close websocket: %s (id=%r)", std::string(e.what()), vid());
  }
}

void Messagebus::Impl::drop() {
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

void Messagebus::Impl::report_callback_error(const char* name, const MessagebusListener& listener,
                                             const std::string& what) {
  client_log().error("Error running callback %r on listener %r: %s (id=%r)", std::string(name),
                     listener_class_name(listener), what, vid(), logging::ExcInfo{});
}

template <typename Call>
void Messagebus::Impl::emit(const char* name, Call call,
                            const std::shared_ptr<MessagebusListener>& listener) {
  // A waiting JSON-RPC caller is told on this thread: its callback only hands the answer over,
  // and it must not queue behind callbacks that may be the very callers waiting for it.
  if (!self.threaded_callbacks || dynamic_cast<JSONRPCResponseListener*>(listener.get())) {
    // A callback here may wait for one handed to the pool before.
    if (!self.threaded_callbacks) CallbackThread::release_wakeups();
    // A listener on this thread may destroy the Messagebus: the call looks at the gate first.
    try {
      if (const auto pass = owner_gate.enter(name, listener.get())) call(*listener);
    } catch (const std::exception& e) {
      report_callback_error(name, *listener, e.what());
    }
    return;
  }
  // Threaded callbacks may start after the Messagebus is gone: each call looks at the gate. The
  // job owns what it needs and nothing more (it is made for every message).
  auto job = [impl = shared_from_this(), call = std::move(call), listener, name] {
    const auto pass = impl->owner_gate.enter(name, listener.get());
    if (pass) call(*listener);
  };
  try {
    if (listener->ordered_dispatch()) {
      auto& q = listener->ordered_queue();
      std::lock_guard guard(q.lock);
      q.jobs.push_back(std::move(job));
      if (!q.draining) {
        q.draining = true;
        CallbackThread::start([impl = shared_from_this(), listener, name] {
          drain(*listener, [&](const std::string& what) {
            impl->report_callback_error(name, *listener, what);
          });
        });
      }
    } else {
      CallbackThread::start(std::move(job));
    }
  } catch (const std::exception& e) {
    report_callback_error(name, *listener, e.what());
  }
}

void Messagebus::Impl::drain(MessagebusListener& listener,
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

void Messagebus::Impl::emit_all(const char* name,
                                const std::function<void(MessagebusListener&)>& call) {
  const auto listeners = listener_snapshot();
  for (const auto& listener : *listeners) emit(name, call, listener);
}

}  // namespace vemocommon::client
