// Script mode of the process actions: which interpreter runs a script, the command line it is
// run with and the text encoding of its input and output. The Windows forms (cmd, PowerShell,
// chcp) sit behind the platform's is_windows() and are tested here with a stand-in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vemoscript/temp_files.hpp"

namespace vemoscript {

// The argument vector for "cmd", "powershell" or "bash". FileNotFoundError when the program
// cannot be found.
std::vector<std::string> get_interpreter_command(
    const std::string& interpreter, const std::string& script_file,
    const std::optional<std::vector<std::string>>& arguments);

// The encoding of a child's input and output for an interpreter (none: a custom one). Worked
// out once per argument for the life of the program; never fails ("utf-8" at last).
std::string get_process_io_encoding(const std::optional<std::string>& interpreter);

// What the platform looks like to the two functions above; tests install a stand-in.
struct InterpreterPlatform {
  std::function<bool()> is_windows;
  // The search path's hit for a program name (none when there is none).
  std::function<std::optional<std::string>(const std::string&)> which;
  std::function<bool(const std::string&)> is_file;
  std::function<std::optional<std::string>(const std::string&)> get_env;
  // The output of `chcp` run through the command interpreter.
  std::function<std::string()> chcp_output;
  std::function<std::optional<std::string>()> preferred_encoding;
  std::function<std::optional<std::string>()> locale_encoding;
};
InterpreterPlatform real_interpreter_platform();
// Installs a stand-in (none: the real platform) and forgets the cached encodings.
void set_interpreter_platform(std::optional<InterpreterPlatform> platform);

// The interpreter as a caller gives it: a name or one word (text), or a command (list).
using InterpreterChoice = std::variant<std::string, std::vector<std::string>>;

struct ScriptSetup {
  std::vector<std::string> command;
  std::optional<std::string> script;       // the normalised body (script text only)
  std::optional<std::string> script_path;  // the caller's file (script file only)
  // The temporary file that will hold a body (script text only): named here, made and written
  // only when the run starts.
  std::optional<std::string> temp_path;
  std::string encoding;
};

// The preparation of script mode. `script` is a body or (`script_is_path`) a file's path.
ScriptSetup prepare_script(const std::string& script, bool script_is_path,
                           const std::optional<InterpreterChoice>& interpreter,
                           const std::vector<std::string>& arguments,
                           const std::optional<std::string>& encoding);

// The lines of a UTF-8 text split at every line boundary (LF, CR LF, CR, VT, FF, FS, GS, RS,
// NEL, LS, PS), their ends removed; a final end yields no empty last line.
std::vector<std::string> split_lines(std::string_view text);
// The same lines as views into `text`.
std::vector<std::string_view> split_line_views(std::string_view text);

// Splits text into lines at every line boundary, joins them with the platform's separator and
// ends with one; for "cmd" puts "@echo off" first unless the text begins with "@echo ".
std::string normalise_script_body(const std::string& body, const std::string& interpreter);

// The platform's line separator ("\r\n" on Windows).
std::string line_separator();

}  // namespace vemoscript
