// The agent on Linux: the POSIX behaviour and the systemd unit "vemo-agent".
//
// Every systemctl call but is-active must succeed: a unit that could not be enabled or started
// is reported as a failure with the command and its exit code, never as done.
#pragma once

#include <string>
#include <vector>

#include "vemoagent/posix/agent_posix.hpp"

namespace vemoagent {

inline constexpr const char* SYSTEMD_UNIT = "vemo-agent";
inline constexpr const char* SYSTEMD_UNIT_FILE = "/etc/systemd/system/vemo-agent.service";

class VemoAgentLinux : public VemoAgentPosix {
 public:
  using VemoAgentPosix::VemoAgentPosix;
  void service_install(bool start = false) override;
  void service_remove() override;
  void service_start() override;
  // Under systemd (INVOCATION_ID set) the running agent gets TERM directly: asking systemctl to
  // stop the unit from inside it would wait for itself.
  void service_stop() override;
  void service_stop_if_running() override;
  void service_restart() override;
  ServiceStatus service_status() override;
};

// Runs systemctl with the agent's own output streams (quiet: its output only in the debug log);
// its exit code. TimeoutError (the program killed) when it outlasts `timeout` seconds.
int run_systemctl(const std::vector<std::string>& args, double timeout, bool quiet = false);
// The same, and CalledProcessError naming the command and its exit code when it is not 0.
void check_systemctl(const std::vector<std::string>& args, double timeout);

// The unit file the installation ships: "linux/vemo-agent.service" in the data directory.
std::string systemd_unit_source();

}  // namespace vemoagent
