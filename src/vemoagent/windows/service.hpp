// The Windows service "vemo-agent": a small service framework over the service calls (control
// dispatch, status reports with their check points, event-log entries), the service class that
// hosts the agent, and the functions that install, remove, start, stop, restart, query and
// reload it through the service control manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vemoagent/agent.hpp"
#include "vemoagent/windows/service_api.hpp"

namespace vemoagent::windows {

inline constexpr const char* SERVICE_NAME = "vemo-agent";
inline constexpr const char* SERVICE_DISPLAY_NAME = "vemo-agent";
inline constexpr const char* SERVICE_DESCRIPTION = "VEMO Agent";
// The first user-defined control code: reload the configuration.
inline constexpr uint32_t SERVICE_CONTROL_RELOAD_CONFIG = 128;
// The framework's event-log entries (information type, the service name as first string).
inline constexpr uint32_t EVENT_SERVICE_STARTED = 1002;
inline constexpr uint32_t EVENT_SERVICE_STOPPED = 1004;
// How long service_restart waits for the service to stop before it starts it again.
inline constexpr double RESTART_STOP_WAIT = 30.0;

// The framework's part of a service: it registers the control handler for the service name,
// dispatches the controls to the handlers below and reports the service's status.
class ServiceFramework {
 public:
  explicit ServiceFramework(std::string service_name);
  virtual ~ServiceFramework() = default;
  ServiceFramework(const ServiceFramework&) = delete;
  ServiceFramework& operator=(const ServiceFramework&) = delete;

  virtual void SvcRun() = 0;
  virtual void SvcStop() = 0;
  virtual void SvcShutdown() {}
  virtual void SvcInterrogate();
  virtual void SvcOtherEx(uint32_t control, uint32_t event_type, uintptr_t data);

  // Pending states count their check point up; stop and shutdown are accepted except while
  // the service starts.
  void ReportServiceStatus(uint32_t state, uint32_t wait_hint = 5000, uint32_t win32_exit_code = 0);
  void dispatch_control(uint32_t control, uint32_t event_type, uintptr_t data);
  const std::string& service_name() const { return service_name_; }
  // The state of the last report (start pending before the first).
  uint32_t last_state() const;

 private:
  std::string service_name_;
  mutable std::mutex status_mutex_;
  uint32_t check_point_ = 0;
  uint32_t last_state_ = SERVICE_START_PENDING;
};

class VemoAgentService : public ServiceFramework {
 public:
  // The agent the service hosts; set before the dispatcher starts.
  static std::atomic<VemoAgent*> vemo_agent;

  VemoAgentService();
  void SvcRun() override;
  void SvcStop() override;
  void SvcShutdown() override;
  void SvcInterrogate() override;
  void SvcOtherEx(uint32_t control, uint32_t event_type, uintptr_t data) override;

 private:
  VemoAgent& agent();
};

ServiceStatus service_status();
// Hosts the agent as the service on the calling thread; returns when the service has ended.
void service_run(VemoAgent& agent);
void service_start();
void service_stop();
// Stops the service, waits up to RESTART_STOP_WAIT seconds for it to stop, then starts it.
void service_restart();
void service_reload();
void service_install(const std::vector<std::string>& arguments);
void service_remove();
// The framework's own command line for this service ("install", "remove", "start", "stop",
// "restart", "status"); argv[0] is the program. The exit code.
int handle_commandline(const std::vector<std::string>& argv);

// The registration service_install creates for the arguments.
ServiceRegistration service_registration(const std::vector<std::string>& arguments);

}  // namespace vemoagent::windows
