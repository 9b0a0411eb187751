// The agent on macOS: the POSIX behaviour alone; the service operations other than run and
// reload keep the core's "not implemented" answers.
#pragma once

#include "vemoagent/posix/agent_posix.hpp"

namespace vemoagent {

class VemoAgentMacOS : public VemoAgentPosix {
 public:
  using VemoAgentPosix::VemoAgentPosix;
};

}  // namespace vemoagent
