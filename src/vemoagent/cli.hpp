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

#include "vemocommon/logging/console.hpp"

namespace CLI {
class App;
}

namespace vemoagent {

class VemoAgent;

inline constexpr std::string_view LOG_FORMAT =
    "%(log_color)s[%(vemolevel)d] [%(asctime)s.%(msecs)03d]%(reset)s [%(contextstring)-25s] "
    "%(message)s   (%(filename)s:%(lineno)d)";

// The values level options accept (case ignored): each name beside the digit of its level.
const std::vector<std::string>& LOG_LEVELS();
// A digit or a level name (any case) -> 0-9; none stays none. ValueError for anything else.
std::optional<int> to_log_level(const std::optional<std::string>& value);

enum class OutputType {
  MESSAGE,
  INFO_MESSAGE,
  SUCCESS_MESSAGE,
  WARNING_MESSAGE,
  ERROR_MESSAGE,
  DATA
};

// Console styles, as blank-separated style words of the console's markup.
struct RichStyle {
  static constexpr std::string_view INFO = "bold";
  static constexpr std::string_view SUCCESS = "green bold";
  static constexpr std::string_view WARNING = "yellow bold";
  static constexpr std::string_view ERROR = "red bold";
  static constexpr std::string_view COMMAND = "cyan bold";
  static constexpr std::string_view COMMAND_GROUP = "white bold";
  // Colours 161 and 67 of the 256-colour palette.
  static constexpr std::string_view VEMO_MAGENTA = "rgb(215,0,95) bold";
  static constexpr std::string_view VEMO_BLUE = "rgb(95,135,175) bold";
};
// The markup text showing `text` (escaped) in a style.
std::string styled(std::string_view text, std::string_view style);

// A console on the stream; without one, standard output for DATA, standard error otherwise.
std::shared_ptr<vemocommon::logging::Console> get_console(
    OutputType output_type = OutputType::MESSAGE,
    std::shared_ptr<vemocommon::logging::LogStream> file = nullptr);

struct PrintOptions {
  // None: the style of the output kind.
  std::optional<std::string> style{};
  std::shared_ptr<vemocommon::logging::LogStream> file{};
  OutputType output_type = OutputType::MESSAGE;
  std::string end = "\n";
  bool markup = true;
};
// Prints the values, joined by blanks.
void console_print(const std::vector<std::string>& values, const PrintOptions& options = {});

// Prints a JSON text indented by two, its keys, texts, numbers and constants coloured when the
// console shows colour; on standard output unless a stream is given.
void print_json(std::string_view json_text,
                std::shared_ptr<vemocommon::logging::LogStream> file = nullptr);
// The markup print_json renders: the JSON text as it is, with its tokens styled.
std::string json_markup(std::string_view json_text);

// A command of a tree that another runtime owns (a plugin's click group), as the command tree
// shows it.
struct CommandNode {
  std::string name;
  bool group = false;
  std::vector<CommandNode> children{};
};

class VemoAgentCLI {
 public:
  explicit VemoAgentCLI(VemoAgent& agent);
  ~VemoAgentCLI();

  // Runs the command line (program name first); returns the exit code. Errors of the root
  // callback and of commands propagate to the caller.
  int run(const std::vector<std::string>& args);

  // Adds a command (with an action: the exit code it returns) or a group (without one).
  CLI::App* add_command(CLI::App* parent, const std::string& name, const std::string& short_help,
                        const std::string& help, std::function<int()> action = {});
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

  // `service reload` and `config reload`: asks the running agent to reload; the exit code.
  int reload_service();
  // `self upgrade` once the source is a URL: stops a running service, upgrades the program's own
  // directory and starts the service again; failures are reported, the exit code stays 0.
  int self_upgrade(const std::string& source);

  VemoAgent& vemo_agent() { return agent_; }

  // Follow time-out of `log tail` (none: follow without end).
  static std::optional<double> _log_follow_timeout;

  struct Impl;

 private:
  VemoAgent& agent_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemoagent
