// The command group `config`: explain every key with its description and default, show the
// loaded configuration, edit the file in an editor, change keys in it and ask the running agent
// to reload.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace vemoagent {

class CommandHost;

// Adds explain, show, reload, edit and set to the group.
void add_config_commands(CommandHost& cli, CLI::App* group);

// The explanation of every key containing the search text (lower-cased), keys sorted, as
// console markup: the key in bold, its description as a text literal, its default, a blank line.
std::string explain_config(const std::optional<std::string>& search = std::nullopt);
// The default of a dotted key as the explanation shows it: "None" for none (and for a key that
// has no default or cannot be looked up), Python's text forms otherwise, the verification mode
// as its type and member name.
std::string config_default_text(std::string_view dotted_key);

// The editor and the file as the argument vector to run: VISUAL, else EDITOR, else "editor"
// when it is on the search path, else "vi". The variable names a program, never a shell text.
std::vector<std::string> editor_command(const std::string& file);

}  // namespace vemoagent
