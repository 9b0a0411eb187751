#include "vemoagent/service.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "vemoagent/plugins.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemoagent {

using namespace vemocommon;
namespace cl = vemocommon::client;
namespace mb = vemocommon::messagebus;

namespace {

constexpr const char* SERVICE_CONFIG_CALLBACK = "vemo_service";
constexpr auto SERVICE_TICK = std::chrono::milliseconds(500);
constexpr int SERVICE_BACKOFF_STEPS = 10;

logging::VEMOLogger& service_logger() {
  // The logging configuration forgets context names when it is applied again; naming ours
  // each time keeps it across reloads.
  auto& l = logging::get_logger("vemoagent");
  l.set_context_name("service_connection");
  return l;
}

std::string seconds_2f(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", seconds);
  return buffer;
}

// A text setting that is set and not empty.
std::optional<std::string> setting(const Value& value) {
  if (!value.is_text() || value.as_text().empty()) return std::nullopt;
  return std::string(value.as_text());
}

bool unset(const std::optional<std::string>& text) { return !text || text->empty(); }

// The keys as the set they are, written as Python writes a set of texts.
std::string keys_display(const std::set<std::string>& keys) {
  std::string out = "{";
  for (const auto& key : keys) {
    if (out.size() > 1) out += ", ";
    out += Value(key).display();
  }
  return out + "}";
}

}  // namespace

std::string_view connection_state_value(ConnectionState state) {
  static constexpr std::string_view values[] = {"disconnected", "connecting", "connected",
                                                "disconnecting"};
  return values[static_cast<int>(state)];
}

std::string_view desired_state_value(DesiredState state) {
  static constexpr std::string_view values[] = {"connected", "disconnected", "reconnected",
                                                "stopped"};
  return values[static_cast<int>(state)];
}

void VemoAgentMessagebusListener::message_received(const mb::Message& message) {
  const auto* request = dynamic_cast<const mb::TraceRequestMessage*>(&message);
  if (!request) return;
  messagebus()->send_message(mb::make_trace_response(*request));
}

// Everything the thread touches.
struct VemoService::State {
  std::unique_ptr<cl::ServiceClient> client;
  std::shared_ptr<VemoAgentMessagebusListener> listener =
      std::make_shared<VemoAgentMessagebusListener>();
  std::atomic<DesiredState> desired{DesiredState::DISCONNECTED};
  std::atomic<double> last_config_change{utils::monotonic_seconds()};
  // Counts the service settings' changes: a missing setting is warned about again after one.
  std::atomic<unsigned> config_changes{0};

  // A service that is not configured (the embedded default) fails every attempt the same way:
  // said once as a warning naming the setting, then at debug level, and as a warning again an
  // hour later or as soon as the settings change. Touched by the thread only.
  struct UnconfiguredWarning {
    std::string setting;
    unsigned config_changes = 0;
    utils::Clock::MonoTime at;
  };
  std::optional<UnconfiguredWarning> last_unconfigured_warning;

  // The connection state; a waiter for a state waits for "its event", which is set exactly
  // while the state holds.
  mutable std::mutex state_lock;
  mutable std::condition_variable state_changed;
  ConnectionState connection = ConnectionState::DISCONNECTED;

  Event stopped;

  // At rest the thread sleeps until someone wants something else: a tick here would wake an
  // otherwise idle agent twice a second for nothing.
  std::mutex desire_lock;
  std::condition_variable desire_changed;

  void set_desired(DesiredState wanted) {
    {
      std::lock_guard guard(desire_lock);
      desired = wanted;
    }
    desire_changed.notify_all();
  }
  void note_config_change() {
    {
      std::lock_guard guard(desire_lock);
      last_config_change = utils::monotonic_seconds();
      ++config_changes;
    }
    desire_changed.notify_all();
  }
  void rest_while(DesiredState desired_now) {
    std::unique_lock guard(desire_lock);
    desire_changed.wait(guard, [&] { return desired != desired_now; });
  }

  ConnectionState connection_state() const {
    std::lock_guard guard(state_lock);
    return connection;
  }
  void set_connection_state(ConnectionState state) {
    {
      std::lock_guard guard(state_lock);
      connection = state;
    }
    state_changed.notify_all();
  }
  bool wait_for_connection_state(ConnectionState state, double timeout) {
    std::unique_lock guard(state_lock);
    if (connection == state) return true;
    const auto until = [&] { return connection == state; };
    if (timeout < 0) {
      state_changed.wait(guard, until);
      return true;
    }
    return utils::clock().wait_for(state_changed, guard,
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::duration<double>(timeout)),
                                   until);
  }

  // Sets the desired state; with a time-out that is not negative waits for the state.
  void want(DesiredState wanted, ConnectionState state, double timeout, const char* doing) {
    set_desired(wanted);
    if (timeout < 0) return;
    if (!wait_for_connection_state(state, timeout))
      throw TimeoutError("Timed out after " + seconds_2f(timeout) + " seconds while " + doing +
                         " VEMO Service");
  }

  void run() {
    logging::log_context context(Value::map({{"instance", "service_connection"}}), false);
    for (;;) {
      auto& log = service_logger();
      const DesiredState desired_now = desired;
      const ConnectionState connection_now = connection_state();
      log.trace("VEMO Service connection loop, desired state: %s, connection state: %s",
                std::string(desired_state_value(desired_now)),
                std::string(connection_state_value(connection_now)));
      bool acted = false;
      if (desired_now == DesiredState::DISCONNECTED || desired_now == DesiredState::STOPPED) {
        if (connection_now != ConnectionState::DISCONNECTED) {
          disconnect_step();
          acted = true;
        }
        if (desired_now == DesiredState::STOPPED) {
          log.info("VEMO Service stopping");
          try {
            client->stop();
          } catch (const std::exception& e) {
            log.warning("Error while stopping VEMO Service Client: %s", std::string(e.what()));
          }
          stopped.set();
          return;
        }
      } else if (connection_now != ConnectionState::CONNECTED ||
                 desired_now == DesiredState::RECONNECTED) {
        attempt(desired_now, connection_now);
        acted = true;
      }
      if (acted)
        utils::clock().sleep_for(SERVICE_TICK);
      else
        rest_while(desired_now);
    }
  }

  void attempt(DesiredState desired_now, ConnectionState connection_now) {
    auto& log = service_logger();
    // Only the state this tick acted on becomes "connected": a stop or a disconnect that came
    // in since the tick looked must not be overwritten.
    DesiredState expected = desired_now;
    if (!desired.compare_exchange_strong(expected, DesiredState::CONNECTED)) return;
    if (connection_now == ConnectionState::CONNECTED) disconnect_step();
    set_connection_state(ConnectionState::CONNECTING);
    const double change_seen = last_config_change;
    const DesiredState desired_seen = desired;
    const char* missing = nullptr;
    try {
      if (client->addresses().empty()) {
        missing = "vemo_service.url";
        throw ValueError("VEMO Service URL is not configured");
      }
      if (unset(client->username())) {
        missing = "vemo_service.username";
        throw ValueError("VEMO Service username is not configured");
      }
      if (unset(client->password())) {
        missing = "vemo_service.password";
        throw ValueError("VEMO Service password is not configured");
      }
      const auto user = client->username();
      log.info("Connecting to VEMO Service at %r as user %r", client->base_url(),
               user ? Value(*user) : Value());
      client->connect(true);
      set_connection_state(ConnectionState::CONNECTED);
      // A reconnect asked for before this attempt took its settings is served by it; one that
      // came with a configuration change during the attempt still needs its own attempt, or
      // the new address or user would never be used.
      if (last_config_change == change_seen) {
        DesiredState reconnect = DesiredState::RECONNECTED;
        desired.compare_exchange_strong(reconnect, DesiredState::CONNECTED);
      }
      log.essential("Connected to VEMO Service");
    } catch (const std::exception& e) {
      if (!missing) {
        log.warning("Failed to connect to VEMO Service: %s", std::string(e.what()));
      } else if (warn_unconfigured(missing)) {
        log.warning(
            "Failed to connect to VEMO Service: %s (set %s; this warning repeats at most once an "
            "hour until the setting changes)",
            std::string(e.what()), std::string(missing));
      } else {
        log.debug("Failed to connect to VEMO Service: %s", std::string(e.what()));
      }
      // A new setting or wish ends the back-off at once.
      std::unique_lock guard(desire_lock);
      utils::clock().sleep_unless(desire_changed, guard, SERVICE_TICK * SERVICE_BACKOFF_STEPS, [&] {
        return last_config_change != change_seen || desired != desired_seen;
      });
    }
  }

  // Whether the missing setting is to be warned about now (see last_unconfigured_warning).
  bool warn_unconfigured(const std::string& setting) {
    constexpr auto REPEAT = std::chrono::hours(1);
    const auto now = utils::clock().monotonic();
    const unsigned changes = config_changes;
    auto& last = last_unconfigured_warning;
    if (last && last->setting == setting && last->config_changes == changes &&
        now - last->at < REPEAT)
      return false;
    last = UnconfiguredWarning{setting, changes, now};
    return true;
  }

  void disconnect_step() {
    auto& log = service_logger();
    log.info("Disconnecting from VEMO Service");
    set_connection_state(ConnectionState::DISCONNECTING);
    try {
      client->disconnect();
    } catch (const std::exception& e) {
      log.warning("Error while disconnecting from VEMO Service: %s", std::string(e.what()));
    }
    set_connection_state(ConnectionState::DISCONNECTED);
  }

  void on_config_change(const Config& new_config, const std::set<std::string>& changed_keys) {
    auto& log = service_logger();
    log.debug("VEMO Service config changed, changed keys: %s", keys_display(changed_keys));
    const auto changed = [&](const char* key) { return changed_keys.count(key) > 0; };
    // An emptied setting is not applied: the client keeps what it had.
    if (changed("vemo_service.url"))
      if (auto url = setting(new_config.get("vemo_service.url")))
        client->set_addresses(Value(*url));
    if (changed("vemo_service.username"))
      if (auto user = setting(new_config.get("vemo_service.username"))) client->set_username(user);
    if (changed("vemo_service.password"))
      if (auto password = new_config.password(); password && !password->empty())
        client->set_password(password);
    note_config_change();
    if (changed("vemo_service.url") || changed("vemo_service.username")) {
      log.notice("Service config changed, reconnecting to VEMO Service");
      set_desired(DesiredState::RECONNECTED);
    } else {
      log.info("Service config changed, but no need to reconnect to VEMO Service");
    }
  }
};

class VemoService::PluginFace final : public VemoServiceFace {
 public:
  explicit PluginFace(VemoService& service) : service_(service) {}
  std::shared_ptr<cl::ServiceClient> get_service_client() override {
    return service_.share_service_client();
  }
  void connect(double wait_timeout) override { service_.connect(wait_timeout); }
  void disconnect(double wait_timeout) override { service_.disconnect(wait_timeout); }
  std::string connection_state() const override {
    return std::string(connection_state_value(service_.connection_state()));
  }
  bool wait_for_connection_state(const std::string& state, double timeout) override {
    for (auto s : {ConnectionState::DISCONNECTED, ConnectionState::CONNECTING,
                   ConnectionState::CONNECTED, ConnectionState::DISCONNECTING})
      if (connection_state_value(s) == state) return service_.wait_for_connection_state(s, timeout);
    throw ValueError("'" + state + "' is not a valid ConnectionState");
  }

 private:
  VemoService& service_;
};

VemoService::VemoService(VemoAgent& agent) : agent_(agent), state_(std::make_shared<State>()) {
  service_logger().debug("Creating new VEMO Service Client");
  const Config config = agent.config();
  cl::ServiceClientOptions options;
  if (const Value& user = config.get("vemo_service.username"); user.is_text())
    options.username = user.as_text();
  options.password = config.password();
  options.user_agent = std::string("vemo-agent ") + VERSION;
  options.ca_cert_file = config.ca_cert_file();
  options.verify = config.get("vemo_service.verify");
  options.jsonrpc_create_methods = true;
  options.jsonrpc_create_objects = true;
  const Value& url = config.get("vemo_service.url");
  state_->client = std::make_unique<cl::ServiceClient>(
      url.is_text() && !url.as_text().empty() ? url : Value(), options);
  state_->client->messagebus().register_messagebus_listener(state_->listener);
  std::weak_ptr<State> weak = state_;
  agent.register_config_changed_callback(
      SERVICE_CONFIG_CALLBACK,
      [weak](const Config& new_config, const std::set<std::string>& keys) {
        if (auto state = weak.lock()) state->on_config_change(new_config, keys);
      },
      std::vector<std::string>{"vemo_service.*"});
  plugin_face_ = std::make_unique<PluginFace>(*this);
  set_vemo_service_face(agent, plugin_face_.get());
}

VemoService::~VemoService() {
  set_vemo_service_face(agent_, nullptr);
  agent_.unregister_config_changed_callback(SERVICE_CONFIG_CALLBACK);
  bool started = false;
  {
    std::lock_guard guard(thread_lock_);
    started = thread_ != nullptr;
  }
  if (started) stop();
}

void VemoService::start() {
  std::lock_guard guard(thread_lock_);
  if (thread_) throw RuntimeError("VEMO Service thread already started");
  // The thread holds the state: one that outlives stop's bound still finds everything.
  thread_ = std::make_unique<AgentThread>("VemoService", [state = state_] { state->run(); });
}

void VemoService::connect(double wait_timeout) {
  state_->want(DesiredState::CONNECTED, ConnectionState::CONNECTED, wait_timeout, "connecting to");
}

void VemoService::disconnect(double wait_timeout) {
  state_->want(DesiredState::DISCONNECTED, ConnectionState::DISCONNECTED, wait_timeout,
               "disconnecting from");
}

void VemoService::stop() {
  state_->set_desired(DesiredState::STOPPED);
  if (!state_->stopped.wait(10.0)) return;
  // The thread has done its work; let it return too, so that it no longer counts as running.
  std::lock_guard guard(thread_lock_);
  if (thread_) thread_->join(1.0);
}

bool VemoService::wait_for_connection_state(ConnectionState state, double timeout) {
  return state_->wait_for_connection_state(state, timeout);
}

ConnectionState VemoService::connection_state() const { return state_->connection_state(); }
DesiredState VemoService::desired_state() const { return state_->desired; }

bool VemoService::is_alive() const {
  std::lock_guard guard(thread_lock_);
  return thread_ && thread_->is_alive();
}

cl::ServiceClient& VemoService::get_service_client() { return *state_->client; }

std::shared_ptr<cl::ServiceClient> VemoService::share_service_client() {
  return std::shared_ptr<cl::ServiceClient>(state_, state_->client.get());
}

void VemoService::on_config_change(const Config& new_config,
                                   const std::set<std::string>& changed_keys) {
  state_->on_config_change(new_config, changed_keys);
}

}  // namespace vemoagent
