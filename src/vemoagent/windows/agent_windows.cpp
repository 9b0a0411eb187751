#include "vemoagent/windows/agent_windows.hpp"

#include "vemoagent/utils.hpp"
#include "vemoagent/windows/service.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"

namespace vemoagent {

using namespace vemocommon;

void VemoAgentWindows::setup(bool interactive, bool system_link) {
  auto& log = logging::get_logger();
  auto api = windows::service_control_api();
  if (api->on_main_thread()) {
    log.debug("Setting up signal handlers for Windows");
    api->set_console_ctrl_handler([this](uint32_t ctrl_type) {
      if (ctrl_type == windows::CTRL_C_EVENT) {
        handle_signal(WINDOWS_SIGINT);
      } else if (ctrl_type == windows::CTRL_BREAK_EVENT) {
        handle_signal(WINDOWS_SIGBREAK);
      } else {
        return false;
      }
      return true;
    });
  } else {
    log.debug("Not setting up signal handlers, not in main thread");
  }
  VemoAgent::setup(interactive, system_link);
}

void VemoAgentWindows::handle_signal(int sig) {
  logging::get_logger().info("Received signal %d", static_cast<int64_t>(sig));
  if (sig == WINDOWS_SIGINT || sig == WINDOWS_SIGBREAK) stop();
}

void VemoAgentWindows::service_install(bool start) {
  windows::service_install({"service", "run"});
  if (start) service_start();
}

void VemoAgentWindows::service_remove() {
  try {
    service_stop();
  } catch (const std::exception&) {
    // Not running, or not even installed: removing goes on.
  }
  windows::service_remove();
}

void VemoAgentWindows::service_run() { windows::service_run(*this); }
void VemoAgentWindows::service_start() { windows::service_start(); }
void VemoAgentWindows::service_stop() { windows::service_stop(); }
void VemoAgentWindows::service_restart() { windows::service_restart(); }
ServiceStatus VemoAgentWindows::service_status() { return windows::service_status(); }

int VemoAgentWindows::service_reload() {
  const auto pid = find_running_agent ? find_running_agent() : get_vemo_agent_pid(true);
  if (!pid) throw RuntimeError("Failed to find running vemo-agent process");
  windows::service_reload();
  return *pid;
}

}  // namespace vemoagent
