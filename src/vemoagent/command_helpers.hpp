// What the command groups share with the command line that holds them: console output
// conventions, the level options' values, and the command line as a group's module sees it
// (adding commands, the agent they act on). The groups' modules include this, not the command
// line itself, which includes them.
#pragma once

#include <functional>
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

// The command line as the module of a command group sees it.
class CommandHost {
 public:
  // Adds a command (with an action: the exit code it returns) or a group (without one).
  virtual CLI::App* add_command(CLI::App* parent, const std::string& name,
                                const std::string& short_help, const std::string& help,
                                std::function<int()> action = {}) = 0;
  virtual VemoAgent& vemo_agent() = 0;
  // `service reload` and `config reload`: asks the running agent to reload; the exit code.
  virtual int reload_service() = 0;

  // Follow time-out of `log tail` (none: follow without end).
  static std::optional<double> _log_follow_timeout;

 protected:
  ~CommandHost() = default;
};

}  // namespace vemoagent
