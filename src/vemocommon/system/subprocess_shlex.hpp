// Splitting a command text into an argument vector by the quoting rules of the POSIX shell, as
// the service side's shlex.split does: blanks separate words, single quotes keep everything,
// double quotes keep everything but a backslash before a double quote or a backslash, and a
// backslash outside quotes takes the next character as it is. No expansions, no comments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vemocommon::system {

// Raises ValueError "No closing quotation" or "No escaped character" (a backslash at the end).
std::vector<std::string> shlex_split(std::string_view text);

}  // namespace vemocommon::system
