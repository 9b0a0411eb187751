#include "vemoagent/posix/agent_posix.hpp"

#include <csignal>

#include "vemoagent/posix/signals.hpp"
#include "vemoagent/utils.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"

namespace vemoagent {

using namespace vemocommon;

VemoAgentPosix::VemoAgentPosix() = default;
VemoAgentPosix::~VemoAgentPosix() = default;

void VemoAgentPosix::setup(bool interactive, bool system_link) {
  auto& log = logging::get_logger();
  if (posix::on_main_thread()) {
    log.debug("Setting up signal handlers for Posix");
    if (!signals_) signals_ = std::make_unique<posix::SignalReader>();
  } else {
    log.debug("Not setting up signal handlers, not in main thread");
  }
  VemoAgent::setup(interactive, system_link);
}

void VemoAgentPosix::service_run() { run(); }

int VemoAgentPosix::service_reload() {
  logging::get_logger().info("Reloading configuration");
  const auto pid = get_vemo_agent_pid(true);
  if (!pid) throw RuntimeError("Failed to find running vemo-agent process");
  if (::kill(*pid, SIGHUP) != 0) OSError::raise_from_errno(errno);
  return *pid;
}

void VemoAgentPosix::wait_for_stop_request(double timeout) {
  if (!signals_) return VemoAgent::wait_for_stop_request(timeout);
  if (const int sig = signals_->wait(timeout)) handle_signal(sig);
}

void VemoAgentPosix::wake_main_loop() {
  if (signals_) signals_->wake();
}

void VemoAgentPosix::handle_signal(int sig) {
  auto& log = logging::get_logger();
  log.info("Received signal %d", static_cast<int64_t>(sig));
  if (sig == SIGINT || sig == SIGTERM) {
    stop();
  } else if (sig == SIGHUP) {
    // A broken file must not end the agent: it keeps the configuration it has.
    try {
      reload_config();
    } catch (const std::exception& e) {
      log.error("%s", std::string(e.what()), logging::ExcInfo{});
    }
  }
}

}  // namespace vemoagent
