// The agent on Windows: console control handlers for BREAK and INT (stop only: reloads come
// through the service's control code), and the service operations on the service "vemo-agent".
#pragma once

#include <functional>
#include <optional>

#include "vemoagent/agent.hpp"

namespace vemoagent {

// The signal numbers the console events stand for.
inline constexpr int WINDOWS_SIGINT = 2;
inline constexpr int WINDOWS_SIGBREAK = 21;

class VemoAgentWindows : public VemoAgent {
 public:
  void setup(bool interactive = false, bool system_link = true) override;
  // Installs with the arguments "service run"; an installed service is not replaced.
  void service_install(bool start = false) override;
  void service_remove() override;
  void service_run() override;
  void service_start() override;
  void service_stop() override;
  void service_restart() override;
  ServiceStatus service_status() override;
  // Sends the reload control code to the service; returns the running agent's pid.
  int service_reload() override;

  // The search for the running agent (the process scan; tests give their own).
  std::function<std::optional<int>()> find_running_agent;

 protected:
  void handle_signal(int sig);
};

}  // namespace vemoagent
