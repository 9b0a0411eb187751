// The agent and what it owns (its events, its service face, its web server) as Python reaches
// them: a plugin's `vemo_agent`, a change callback's agent, the web server's get_vemo_agent.
// The agent ends with the program while Python may still run (atexit handlers as the
// interpreter ends, a thread left running), so the host ends this before the agent goes and
// every entry holds a use of it: a kept agent then raises instead of reaching freed memory.
#pragma once

#include "vemocommon/python/alive.hpp"

namespace vemoagent::python {

// Never freed: a thread left running may still look.
vemocommon::python::Alive& agent_alive();

// A use of the agent for the length of one call; raises RuntimeError once the agent has ended.
vemocommon::python::AliveRef::Use use_agent();

}  // namespace vemoagent::python
