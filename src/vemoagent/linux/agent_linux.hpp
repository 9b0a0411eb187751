// The agent on Linux. Signal handling and the systemd service operations arrive with the POSIX
// integration; until then the base operations hold.
#pragma once

#include "vemoagent/agent.hpp"

namespace vemoagent {

class VemoAgentLinux : public VemoAgent {
 public:
  using VemoAgent::VemoAgent;
};

}  // namespace vemoagent
