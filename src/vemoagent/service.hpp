// The agent's one connection to the management service: a background thread that owns the
// service client and drives it towards the state the rest of the agent asks for, retries after
// failures and follows changes of the `vemo_service` section; and the agent's messagebus
// listener, which answers the service's trace requests.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "vemoagent/agent.hpp"
#include "vemocommon/client/messagebus.hpp"

namespace vemocommon::client {
class ServiceClient;
}

namespace vemoagent {

enum class ConnectionState { DISCONNECTED, CONNECTING, CONNECTED, DISCONNECTING };
enum class DesiredState { CONNECTED, DISCONNECTED, RECONNECTED, STOPPED };
std::string_view connection_state_value(ConnectionState state);
std::string_view desired_state_value(DesiredState state);

class VemoAgentMessagebusListener : public vemocommon::client::MessagebusListener {
 public:
  VemoAgentMessagebusListener() = default;
  void message_received(const vemocommon::messagebus::Message& message) override;
};

class VemoService : public AgentComponent {
 public:
  // Builds the client from the agent's current configuration; the thread is not started.
  explicit VemoService(VemoAgent& agent);
  // Stops the thread (as stop does) and leaves the agent's callbacks.
  ~VemoService() override;
  VemoService(const VemoService&) = delete;
  VemoService& operator=(const VemoService&) = delete;

  void start();
  // Negative time-out: return at once; else TimeoutError when the state does not come in time.
  void connect(double wait_timeout = -1);
  void disconnect(double wait_timeout = -1);
  // Waits up to 10 s for the thread to end; never raises.
  void stop() override;
  // Negative time-out: without limit.
  bool wait_for_connection_state(ConnectionState state, double timeout = -1);
  ConnectionState connection_state() const;
  DesiredState desired_state() const;
  bool is_alive() const;

  // The owned client, for callers that need requests or messagebus listeners of their own; not
  // to be replaced or stopped.
  vemocommon::client::ServiceClient& get_service_client();
  // The client, owned together with the service's state (which outlives the service while
  // the pointer is held).
  std::shared_ptr<vemocommon::client::ServiceClient> share_service_client();

  void on_config_change(const Config& new_config, const std::set<std::string>& changed_keys);

  struct State;
  class PluginFace;

 private:
  VemoAgent& agent_;
  std::shared_ptr<State> state_;
  // What plugins see as vemo_agent.vemo_service while this object exists.
  std::unique_ptr<PluginFace> plugin_face_;
  mutable std::mutex thread_lock_;
  std::unique_ptr<AgentThread> thread_;
};

}  // namespace vemoagent
