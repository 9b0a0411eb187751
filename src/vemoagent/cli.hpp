// The agent's command line: console output conventions, level options and the command tree.
// The root options are read first and the root callback (console logging, command-line values,
// configuration load, plugin registration) runs before a command is resolved, so plugin groups
// exist by then; the root's own --help and --version answer without it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemoagent/command_helpers.hpp"

namespace CLI {
class App;
}

namespace vemoagent {

inline constexpr std::string_view LOG_FORMAT =
    "%(log_color)s[%(vemolevel)d] [%(asctime)s.%(msecs)03d]%(reset)s [%(contextstring)-25s] "
    "%(message)s   (%(filename)s:%(lineno)d)";

// A command of a tree that another runtime owns (a plugin's click group), as the command tree
// shows it.
struct CommandNode {
  std::string name;
  bool group = false;
  std::vector<CommandNode> children{};
};

class VemoAgentCLI : public CommandHost {
 public:
  explicit VemoAgentCLI(VemoAgent& agent);
  ~VemoAgentCLI();

  // Runs the command line (program name first); returns the exit code. Errors of the root
  // callback and of commands propagate to the caller.
  int run(const std::vector<std::string>& args);

  // Adds a command (with an action: the exit code it returns) or a group (without one).
  CLI::App* add_command(CLI::App* parent, const std::string& name, const std::string& short_help,
                        const std::string& help, std::function<int()> action = {}) override;
  // A group that another runtime parses itself (a plugin's click group): the arguments after
  // its name reach `run` untouched (--help too) and its result is the exit code; `tree` lists
  // its commands for the command tree.
  CLI::App* add_external_group(CLI::App* parent, const std::string& name, const std::string& help,
                               std::function<int(const std::vector<std::string>&)> run,
                               std::function<std::vector<CommandNode>()> tree);
  // Removes every command of a group.
  void clear_group(CLI::App* group);
  // The root, and a group by its path ("service", "plugin").
  CLI::App* root();
  CLI::App* group(std::string_view path);

  // The command tree as printed by `self command-tree` (markup).
  std::string command_tree() const;

  void _callback();

  int reload_service() override;
  // `self upgrade` once the source is a URL: stops a running service, upgrades the program's own
  // directory and starts the service again; failures are reported, the exit code stays 0.
  int self_upgrade(const std::string& source);

  VemoAgent& vemo_agent() override { return agent_; }

  struct Impl;

 private:
  VemoAgent& agent_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemoagent
