// What the program finds in the Python face (vemoscript_python.so beside it) by name.
#pragma once

#include <optional>
#include <string>

namespace vemoscript {

class VemoScript;

// Starts the interpreter (facades from `facades_dir`) and runs the script file for the runner;
// the exit status the script asked for, or none. A script's error arrives as ScriptError.
using RunScriptFile = std::optional<int> (*)(VemoScript& runner, const std::string& facades_dir,
                                             const std::string& script_file);
inline constexpr const char* RUN_SCRIPT_FILE_SYMBOL = "vemo_script_run_file";

}  // namespace vemoscript
