// vemo-probe: a test-only command line that exposes library calls to the shell.
// Conventions: values travel as JSON Lines (one per line on stdin, one result per line on
// stdout); bytes are {"$bytes":"<base64>"}, date-times {"$datetime":"<ISO 8601>"}; an error
// prints one line "!<ErrorClass>: <message>" and the probe goes on with the next line; the
// message is whole (a NUL in it included), with line feeds and carriage returns written as \n
// and \r so that it stays one line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace probe {

using Args = std::vector<std::string>;
using Command = std::function<int(const Args& args)>;

// Registers a subcommand; use at namespace scope: `static probe::Registrar r{"name", "help", fn};`
struct Registrar {
  Registrar(std::string name, std::string help, Command command);
};

// Tagged JSON line <-> Value.
vemocommon::Value read_value(const std::string& line);
std::string write_value(const vemocommon::Value& value);

// Runs fn for every non-empty line of stdin; exceptions become "!Class: message" lines.
void for_each_line(const std::function<void(const std::string& line)>& fn);
// Prints the one-line error report for the current exception.
void print_error(const std::exception& e);
// That line, without its line feed.
std::string error_line(const std::exception& e);
// Sends the libraries' log to stderr, warning level and up ("[LEVEL] message") unless
// "--log-level N" among `given` says otherwise; the other arguments come back in their order.
Args with_log_level(const Args& given);
// A command's run: its --log-level taken first, an exception printed as the error line (exit
// status 1), 0 otherwise.
int guarded(const Args& given, const std::function<void(const Args& args)>& body);
// The text with line feeds and carriage returns written as \n and \r.
std::string one_line(const std::string& text);

// The session handlers on a connected messagebus: `sessions serve ...`, also reached as
// `messagebus serve ...` (args[0] is "serve").
int sessions_serve(const Args& args);

}  // namespace probe

namespace probe_package {
// Runs a package command body; an error is the one-line report and exit code 1.
int guarded(const std::function<void()>& body);
}  // namespace probe_package
