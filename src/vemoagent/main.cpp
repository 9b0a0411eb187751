// The program vemo-agent.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "vemoagent/agent.hpp"
#include "vemoagent/cli.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/subprocess.hpp"

int main(int argc, char** argv) {
  using namespace vemocommon;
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
