// The program vemo-agent.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vemoagent/agent.hpp"
#include "vemoagent/cli.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/subprocess.hpp"

namespace {

// An interrupt outside the main loop's wait (which handles its own) ends the program the way a
// keyboard interrupt reaching the entry point does; only async-signal-safe calls here.
extern "C" void on_entry_interrupt(int) {
  static const char text[] = "Interrupted\n";
  [[maybe_unused]] ssize_t n = ::write(2, text, sizeof text - 1);
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vemocommon;
  // `--version` alone is answered before the agent and its command line are built (most of the
  // time of a short command); the text is the one the command line's version flag prints.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", vemoagent::VERSION);
    return 0;
  }
  std::signal(SIGINT, on_entry_interrupt);
  system::patch_popen();
  logging::get_logger("vemoagent");
  const std::vector<std::string> args(argv, argv + argc);
  try {
    auto agent = vemoagent::get_agent();
    return agent->cli().run(args);
  } catch (const vemoagent::SystemExit& e) {
    return e.code();
  } catch (const std::exception& e) {
    logging::get_logger().error("%s", std::string(e.what()), logging::ExcInfo{});
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
