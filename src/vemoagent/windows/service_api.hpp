// The Windows calls of the agent's service: the service control manager, the service control
// dispatcher with its handler and status reports, the event log and the console control
// handler, behind one interface. The Windows build installs the real calls; elsewhere every call
// fails unless a test installs its own stand-in, so the service logic is built and tested here.
// Failures raise OSError with the Windows error ("[WinError 1060] ...", the code as errno).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vemoagent::windows {

// Service states (SERVICE_STATUS.dwCurrentState).
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;
// Controls.
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
// Registration.
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
// Event log entry types.
inline constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x4;
// Console control events.
inline constexpr uint32_t CTRL_C_EVENT = 0;
inline constexpr uint32_t CTRL_BREAK_EVENT = 1;
// Windows errors the service code looks at.
inline constexpr int ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr int ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr int ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr int ERROR_SERVICE_EXISTS = 1073;

// CreateService's arguments with the description and delayed start of ChangeServiceConfig2.
struct ServiceRegistration {
  std::string name;
  std::string display_name;
  std::string description;
  uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t start_type = SERVICE_AUTO_START;
  uint32_t error_control = SERVICE_ERROR_NORMAL;
  bool interactive = false;
  // The program's quoted path and its arguments.
  std::string binary_path;
  std::vector<std::string> dependencies;
  // None: the local system account.
  std::optional<std::string> account, password;
  bool delayed_start = false;
  bool operator==(const ServiceRegistration&) const = default;
};

// SERVICE_STATUS as reported and queried.
struct ServiceStatusInfo {
  uint32_t current_state = SERVICE_STOPPED;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  bool operator==(const ServiceStatusInfo&) const = default;
};

class ServiceControlApi {
 public:
  virtual ~ServiceControlApi() = default;
  // The service control manager, each call opening the manager and the service by name.
  virtual void create_service(const ServiceRegistration& registration) = 0;
  virtual void delete_service(const std::string& name) = 0;
  virtual void start_service(const std::string& name) = 0;
  // ControlService; the status the service answers with.
  virtual ServiceStatusInfo control_service(const std::string& name, uint32_t control) = 0;
  virtual ServiceStatusInfo query_service_status(const std::string& name) = 0;

  // StartServiceCtrlDispatcher for one service: blocks the calling thread until the service has
  // ended; the manager runs `service_main` on a thread of its own.
  using ServiceMain = std::function<void()>;
  virtual void start_dispatcher(const std::string& name, ServiceMain service_main) = 0;
  // RegisterServiceCtrlHandlerEx: the manager's controls arrive at the handler (on the
  // dispatcher's thread).
  using ControlHandler = std::function<void(uint32_t control, uint32_t event_type, uintptr_t data)>;
  virtual void register_control_handler(const std::string& name, ControlHandler handler) = 0;
  virtual void set_service_status(const ServiceStatusInfo& status) = 0;
  // ReportEvent into the application log under the source `source`.
  virtual void report_event(const std::string& source, uint16_t type, uint32_t event_id,
                            const std::vector<std::string>& strings) = 0;

  // SetConsoleCtrlHandler; the handler answers whether it handled the event.
  virtual void set_console_ctrl_handler(std::function<bool(uint32_t ctrl_type)> handler) = 0;
  // GetModuleFileName of the running program.
  virtual std::string module_file_name() = 0;
  // Whether the calling thread is the process's main thread.
  virtual bool on_main_thread() = 0;
};

// The installed calls; off Windows a stand-in whose every call raises NotImplementedError.
std::shared_ptr<ServiceControlApi> service_control_api();
// Installs `api` (null: back to the default); returns the previous one.
std::shared_ptr<ServiceControlApi> set_service_control_api(std::shared_ptr<ServiceControlApi> api);

}  // namespace vemoagent::windows
