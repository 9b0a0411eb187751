// The agent on Linux: the POSIX behaviour and the systemd unit "vemo-agent".
#pragma once

#include <string>
#include <vector>

#include "vemoagent/posix/agent_posix.hpp"

namespace vemoagent {

class VemoAgentLinux : public VemoAgentPosix {
 public:
  using VemoAgentPosix::VemoAgentPosix;
  ServiceStatus service_status() override;
};

// Runs systemctl with the agent's own output streams; its exit code. TimeoutError (the program
// killed) when it outlasts `timeout` seconds.
int run_systemctl(const std::vector<std::string>& args, double timeout);

}  // namespace vemoagent
