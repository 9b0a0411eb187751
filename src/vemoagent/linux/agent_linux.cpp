#include "vemoagent/linux/agent_linux.hpp"

#include "vemocommon/system/subprocess.hpp"

namespace vemoagent {

int run_systemctl(const std::vector<std::string>& args, double timeout) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  vemocommon::system::PopenOptions options;
  options.args = std::move(argv);
  vemocommon::system::Popen process(std::move(options));
  try {
    return process.wait(timeout);
  } catch (const vemocommon::TimeoutError&) {
    process.kill();
    process.wait();
    throw;
  }
}

ServiceStatus VemoAgentLinux::service_status() {
  return run_systemctl({"is-active", "--quiet", "vemo-agent"}, 10) == 0 ? ServiceStatus::RUNNING
                                                                        : ServiceStatus::STOPPED;
}

}  // namespace vemoagent
