// The command group `log`: the newest records of the agent's log database and the records that
// follow them, the whole log as text, and pruning.
//
// While `log tail -f` shows levels the agent does not store, it raises the agent's stored level
// over the command ring and sets it back when it ends. The agent keeps one dynamic level, not one
// per follower: with two followers at once, the first to end sets it back for both, and the
// other sees only what the configured level stores from then on.
#pragma once

namespace CLI {
class App;
}

namespace vemoagent {

class CommandHost;

// Adds tail, dump and prune to the group.
void add_log_commands(CommandHost& cli, CLI::App* group);

}  // namespace vemoagent
