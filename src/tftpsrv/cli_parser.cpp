#include "tftpsrv/cli_parser.hpp"

#include <malloc.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tftpsrv/protocols.hpp"
#include "tftpsrv/version.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/file_handler.hpp"
#include "vemocommon/logging/formatter.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/stream_handler.hpp"
#include "vemocommon/system/info.hpp"

namespace tftpsrv {

namespace logging = vemocommon::logging;

namespace {

constexpr const char* PROG = "tftpsrv";
constexpr const char* USAGE =
    "usage: tftpsrv [-h] [--host HOST] [-p PORT] [--ack-timeout ACK_TIMEOUT]\n"
    "               [--conn-timeout CONN_TIMEOUT] [--max-transfers N]\n"
    "               [--max-transfers-per-address N] [--loops N] [-l FILE_LOG] [-v]\n"
    "               [--version]\n";

[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << USAGE << PROG << ": error: " << message << "\n";
  std::exit(2);
}

// The help shows the program's one usage (the one a usage error shows too) ahead of the option
// texts, so CLI11's own usage line is left out.
class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() { column_width(33); }
  std::string make_usage(const CLI::App*, std::string) const override { return ""; }
};

// A positive number check whose name does not join the value name in the help ("N", as in the
// usage, not "N:POSITIVE").
CLI::Validator positive() { return CLI::Validator(CLI::PositiveNumber).description(""); }

void configure_logging(const CliOptions& options) {
  auto& root = logging::get_logger();
  if (auto handlers = root.handlers())
    for (const auto& h : *handlers) root.remove_handler(h);
  std::shared_ptr<logging::Handler> handler;
  if (options.file_log)
    handler = std::make_shared<logging::FileHandler>(*options.file_log);
  else
    handler = std::make_shared<logging::StreamHandler>(logging::LogStream::standard_error());
  handler->set_formatter(
      std::make_shared<logging::Formatter>("%(asctime)s [%(levelname)s] %(message)s"));
  root.add_handler(handler);
  root.set_level(options.verbose ? logging::DEBUG : logging::INFO);
}

}  // namespace

void print_version() { std::cout << "tftpsrv version: " << VERSION << std::endl; }

CliOptions parse_cli_arguments(int argc, const char* const* argv) {
  CliOptions options;
  CLI::App app{"TFTP server", PROG};
  app.formatter(std::make_shared<HelpFormatter>());
  app.add_option("--host", options.host,
                 "IP of the interface the server will listen on. Default: 0.0.0.0")
      ->type_name("HOST");
  app.add_option("-p,--port", options.port,
                 "Port the server will listen on. Default: 9069. TFTP standard-compliant port: 69 "
                 "- requires superuser privileges.")
      ->type_name("PORT");
  app.add_option("--ack-timeout", options.timeout,
                 "Timeout for each ACK of the lock-step. Default: 0.5.")
      ->type_name("ACK_TIMEOUT");
  app.add_option("--conn-timeout", options.conn_timeout,
                 "Timeout before the server gives up on a transfer and closes the connection. "
                 "Default: 3.")
      ->type_name("CONN_TIMEOUT");
  app.add_option("--max-transfers", options.max_transfers,
                 "Transfers running at once; more requests are refused. Default: 256.")
      ->type_name("N")
      ->check(positive());
  app.add_option("--max-transfers-per-address", options.max_transfers_per_address,
                 "Transfers running at once for one client address; more requests from it are "
                 "answered \"Server busy\". Default: 8, since network-booting clients each have "
                 "an address of their own; raise it when many clients reach the server from one "
                 "address (through a relay or NAT).")
      ->type_name("N")
      ->check(positive());
  app.add_option("--loops", options.loops,
                 "Event loops that run the transfers at most, each on a thread of its own, "
                 "started as transfers need them. Default: one per processor the server may run "
                 "on, and while other tasks keep those processors busy, one more for each further "
                 "transfer (up to 16 per processor), each ending with its transfer; never more "
                 "than --max-transfers.")
      ->type_name("N")
      ->check(positive());
  app.add_option("-l,--file-log", options.file_log, "Append output to log file.")
      ->type_name("FILE_LOG");
  app.add_flag("-v,--verbose", options.verbose, "Enable debug-level logging.");
  app.add_flag("--version", options.version, "Show the version and exit.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << USAGE << "\n" << app.help("", CLI::AppFormatMode::Normal);
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    usage_error(e.what());
  }
  if (options.version) {
    print_version();
    std::exit(0);
  }
  configure_logging(options);
  return options;
}

int main(int argc, const char* const* argv) {
  const CliOptions options = parse_cli_arguments(argc, argv);
  auto& log = logging::get_logger();
  OptionMap extra;
  extra.set("timeout", options.timeout);
  extra.set("conn_timeout", options.conn_timeout);
  try {
    // Before the start is announced: a port out of range starts nothing.
    if (options.port < 0 || options.port > 65535)
      throw vemocommon::OSError("port must be 0-65535.", EINVAL);
    log.info("Starting TFTP server on %s:%s", options.host, options.port);
    // An interrupt right after "Listening..." must stop the server in order, not kill it:
    // hold it back until run() has its handler in place.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    // The processors the server may run on (a pinned server gets fewer than the machine has).
    const int cpus = static_cast<int>(vemocommon::system::usable_cpus());
    // Each loop's thread would get an allocator arena of its own (as many as --loops asks), and
    // an arena keeps its last free block when trimmed: after a storm those blocks alone outweigh
    // the server at rest. One arena per usable processor is as many as can run at once.
    ::mallopt(M_ARENA_MAX, cpus);
    ServerSettings settings;
    settings.max_transfers = options.max_transfers;
    settings.max_transfers_per_address = options.max_transfers_per_address;
    // A loop that sleeps between datagrams is woken by the client's datagram, and on a machine
    // with idle processors that wake-up (an interrupt to another processor) costs the sender more
    // than the transfer's own work. A loop per processor the server may use, each serving many
    // transfers, is mostly awake while a storm lasts; more loops only sleep more often.
    settings.loops = options.loops > 0 ? options.loops : std::clamp(cpus, 1, options.max_transfers);
    // On a busy machine a storm is served best by a loop per transfer (see TFTPServer): as many
    // as a storm on this many processors may need, never more than the transfers. A number of
    // loops given is the most there are.
    if (options.loops <= 0)
      settings.busy_loops = std::clamp(16 * cpus, settings.loops, options.max_transfers);
    TFTPServer server(options.host, static_cast<uint16_t>(options.port), std::move(extra),
                      std::move(settings));
    // only an interrupt stops the server in order; TERM keeps its default action
    server.run(true);
  } catch (const std::exception& e) {
    // standard error shows it in any case; a log file gets it too
    if (options.file_log) log.critical("%s", e.what());
    std::cerr << PROG << ": " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace tftpsrv
