// The command line of the TFTP server program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tftpsrv {

struct CliOptions {
  std::string host = "0.0.0.0";
  int port = 9069;
  double timeout = 0.5;       // --ack-timeout
  double conn_timeout = 3.0;  // --conn-timeout
  int max_transfers = 256;
  int max_transfers_per_address = 8;
  int loops = 0;  // 0: one per processor the server may run on, more while they are busy
  std::optional<std::string> file_log;
  bool verbose = false;
  bool version = false;
};

// Parses the command line and configures logging. Ends the program: with 0 after the help or
// the version line, with 2 and the usage for a bad value or an unknown option.
CliOptions parse_cli_arguments(int argc, const char* const* argv);

// Prints "tftpsrv version: 1.3.0".
void print_version();

// The program: serves the working directory until an interrupt. Returns the exit code.
int main(int argc, const char* const* argv);

}  // namespace tftpsrv
