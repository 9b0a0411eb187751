// The agent's runner of outside programs: an argument vector (never a shell text), both output
// streams captured as UTF-8 and logged, an optional time-out and an optional exit-code check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vemocommon/system/subprocess.hpp"

namespace vemoagent {

struct RunCommandOptions {
  std::optional<double> timeout{};  // seconds; the program is killed when it passes
  bool check = true;                // a non-zero exit code raises CalledProcessError
  // The level of the output's log line: an internal level, or below 10 a user level.
  std::optional<int> log_level_output{};
};

// Bytes that are not UTF-8 become U+FFFD, one for each maximal bad sequence start.
std::string decode_utf8_replace(std::string_view bytes);

vemocommon::system::CompletedProcess run_command(const std::vector<std::string>& args,
                                                 const RunCommandOptions& options = {});

}  // namespace vemoagent
