#include "vemoagent/windows/service.hpp"

#include <chrono>
#include <iostream>
#include <mutex>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemoagent::windows {

using namespace vemocommon;

namespace {

logging::VEMOLogger& windows_service_log() { return logging::get_logger(); }

// The service failed with an error of its own (ERROR_EXCEPTION_IN_SERVICE).
constexpr uint32_t EXIT_CODE_SERVICE_ERROR = 1064;

// Runs a handler's inner step; an error is logged with its traceback and goes no further.
template <typename F>
void windows_service_guarded(const char* message, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    windows_service_log().error(message, error_text(e), logging::ExcInfo{});
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Framework

ServiceFramework::ServiceFramework(std::string service_name)
    : service_name_(std::move(service_name)) {
  service_control_api()->register_control_handler(
      service_name_, [this](uint32_t control, uint32_t event_type, uintptr_t data) {
        dispatch_control(control, event_type, data);
      });
}

void ServiceFramework::SvcInterrogate() { ReportServiceStatus(last_state()); }

void ServiceFramework::SvcOtherEx(uint32_t, uint32_t, uintptr_t) {}

void ServiceFramework::ReportServiceStatus(uint32_t state, uint32_t wait_hint,
                                           uint32_t win32_exit_code) {
  ServiceStatusInfo status;
  status.current_state = state;
  status.wait_hint = wait_hint;
  status.win32_exit_code = win32_exit_code;
  status.controls_accepted =
      state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  {
    std::lock_guard lock(status_mutex_);
    check_point_ = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : check_point_ + 1;
    status.check_point = check_point_;
    last_state_ = state;
  }
  service_control_api()->set_service_status(status);
}

uint32_t ServiceFramework::last_state() const {
  std::lock_guard lock(status_mutex_);
  return last_state_;
}

void ServiceFramework::dispatch_control(uint32_t control, uint32_t event_type, uintptr_t data) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SvcStop();
    case SERVICE_CONTROL_SHUTDOWN:
      return SvcShutdown();
    case SERVICE_CONTROL_INTERROGATE:
      return SvcInterrogate();
    default:
      return SvcOtherEx(control, event_type, data);
  }
}

// ---------------------------------------------------------------------------------------------
// The agent's service

std::atomic<VemoAgent*> VemoAgentService::vemo_agent{nullptr};

namespace {
const char* announce_service() {
  windows_service_log().debug("VemoAgentService initializing");
  return SERVICE_NAME;
}
}  // namespace

VemoAgentService::VemoAgentService() try : ServiceFramework(announce_service()) {
  // The process-wide default time-out of new sockets has no counterpart here: every client of
  // this program sets its own connect and read time-outs.
} catch (const std::exception& e) {
  windows_service_log().error("Error in __init__: %s", error_text(e), logging::ExcInfo{});
  // The error goes on to the dispatcher (a function-try-block raises it again).
}

VemoAgent& VemoAgentService::agent() {
  VemoAgent* agent = vemo_agent.load();
  if (!agent) throw RuntimeError("No agent set for the service");
  return *agent;
}

void VemoAgentService::SvcRun() {
  windows_service_guarded("Error in SvcRun %s", [this] {
    auto& log = windows_service_log();
    log.notice("Service starting");
    const double start = utils::monotonic_seconds();
    ReportServiceStatus(SERVICE_RUNNING);
    log.debug("Took %0.2f seconds to report service running status",
              utils::monotonic_seconds() - start);
    service_control_api()->report_event(service_name(), EVENTLOG_INFORMATION_TYPE,
                                        EVENT_SERVICE_STARTED, {service_name(), ""});
    agent().run();
    try {
      log.notice("Service stopping");
      ReportServiceStatus(SERVICE_STOPPED);
      service_control_api()->report_event(service_name(), EVENTLOG_INFORMATION_TYPE,
                                          EVENT_SERVICE_STOPPED, {service_name(), ""});
    } catch (const std::exception& e) {
      log.info("%s", error_text(e), logging::ExcInfo{});
    }
  });
}

void VemoAgentService::SvcStop() {
  windows_service_guarded("Error in SvcStop: %s", [this] {
    windows_service_log().notice("Service handling stop request");
    ReportServiceStatus(SERVICE_STOP_PENDING);
    agent().stop();
  });
}

void VemoAgentService::SvcShutdown() {
  windows_service_guarded("Error in SvcShutdown: %s", [this] {
    windows_service_log().notice("Service handling shutdown request");
    ReportServiceStatus(SERVICE_STOP_PENDING);
    agent().stop();
  });
}

void VemoAgentService::SvcInterrogate() {
  // Kept as it always was: the answer is "running" whatever the state.
  windows_service_guarded("Error in SvcInterrogate: %s", [this] {
    windows_service_log().notice("Service handling interrogate request");
    ReportServiceStatus(SERVICE_RUNNING);
  });
}

void VemoAgentService::SvcOtherEx(uint32_t control, uint32_t event_type, uintptr_t data) {
  windows_service_guarded("Error in SvcOtherEx %s", [&] {
    windows_service_log().info("Service handling other control request: %r - %r - %r",
                               static_cast<int64_t>(control), static_cast<int64_t>(event_type),
                               static_cast<int64_t>(data));
    if (control == SERVICE_CONTROL_RELOAD_CONFIG) {
      windows_service_log().notice("Reloading configuration on custom control code %r",
                                   static_cast<int64_t>(control));
      agent().reload_config();
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Service functions

ServiceStatus service_status() {
  return service_control_api()->query_service_status(SERVICE_NAME).current_state == SERVICE_RUNNING
             ? ServiceStatus::RUNNING
             : ServiceStatus::STOPPED;
}

void service_run(VemoAgent& agent) {
  VemoAgentService::vemo_agent = &agent;
  service_control_api()->start_dispatcher(SERVICE_NAME, [] {
    std::unique_ptr<VemoAgentService> service;
    try {
      service = std::make_unique<VemoAgentService>();
    } catch (const std::exception&) {
      // Logged by the construction; the manager learns that the service could not start.
      ServiceStatusInfo failed;
      failed.win32_exit_code = EXIT_CODE_SERVICE_ERROR;
      service_control_api()->set_service_status(failed);
      return;
    }
    service->SvcRun();
    // A run that failed before its own report must still end the service for the manager.
    if (service->last_state() != SERVICE_STOPPED)
      service->ReportServiceStatus(SERVICE_STOPPED, 0, EXIT_CODE_SERVICE_ERROR);
  });
}

void service_start() { service_control_api()->start_service(SERVICE_NAME); }

void service_stop() { service_control_api()->control_service(SERVICE_NAME, SERVICE_CONTROL_STOP); }

void service_restart() {
  auto api = service_control_api();
  try {
    api->control_service(SERVICE_NAME, SERVICE_CONTROL_STOP);
  } catch (const OSError& e) {
    if (e.error_number() != ERROR_SERVICE_NOT_ACTIVE) throw;
  }
  const auto& clock = utils::clock();
  const auto deadline = clock.monotonic() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double>(RESTART_STOP_WAIT));
  while (api->query_service_status(SERVICE_NAME).current_state != SERVICE_STOPPED &&
         clock.monotonic() < deadline)
    clock.sleep_for(std::chrono::milliseconds(500));
  api->start_service(SERVICE_NAME);
}

void service_reload() {
  service_control_api()->control_service(SERVICE_NAME, SERVICE_CONTROL_RELOAD_CONFIG);
}

ServiceRegistration service_registration(const std::vector<std::string>& arguments) {
  ServiceRegistration r;
  r.name = SERVICE_NAME;
  r.display_name = SERVICE_DISPLAY_NAME;
  r.description = SERVICE_DESCRIPTION;
  r.binary_path = "\"" + service_control_api()->module_file_name() + "\"";
  std::string joined;
  for (const auto& a : arguments) joined += (joined.empty() ? "" : " ") + a;
  if (!joined.empty()) r.binary_path += " " + joined;
  return r;
}

void service_install(const std::vector<std::string>& arguments) {
  service_control_api()->create_service(service_registration(arguments));
}

void service_remove() { service_control_api()->delete_service(SERVICE_NAME); }

int handle_commandline(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? "vemo-agent" : argv[0];
  const std::string command = argv.size() > 1 ? argv[1] : "";
  try {
    if (command == "install") {
      service_install({"service", "run"});
    } else if (command == "remove") {
      service_remove();
    } else if (command == "start") {
      service_start();
    } else if (command == "stop") {
      service_stop();
    } else if (command == "restart") {
      service_restart();
    } else if (command == "status") {
      std::cout << service_status_value(service_status()) << "\n";
    } else {
      std::cerr << "Usage: " << program << " install|remove|start|stop|restart|status\n";
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "Error: " << error_text(e) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace vemoagent::windows
