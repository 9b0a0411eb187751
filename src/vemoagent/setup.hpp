// Preparing the machine for the agent: the variable-data and configuration directories, the
// configuration file (from the installed template when missing or empty, then the
// administrator's alone) and on POSIX systems the link /etc/vemo-agent to the configuration
// directory. It never raises: each step logs its failure and the next one runs.
//
// `system_link` false leaves the link alone: the agent's `run` from a build tree (not an
// installed program) would otherwise tie the host's /etc to one clone's configuration, and a
// second clone's run would then read the first one's. The command `setup` always makes it.
#pragma once

#include <string>

namespace vemoagent {

class VemoAgent;

void setup(VemoAgent& agent, bool interactive = false, bool system_link = true);

// The system link's path: "/etc/vemo-agent" unless a test moved it. Returns the previous one.
std::string system_config_link();
std::string set_system_config_link(std::string path);

}  // namespace vemoagent
