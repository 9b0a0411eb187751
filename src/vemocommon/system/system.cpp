#include "vemocommon/system/system.hpp"

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/darwin.hpp"
#include "vemocommon/system/linux.hpp"
#include "vemocommon/system/linux/sessions.hpp"
#include "vemocommon/system/windows.hpp"

namespace vemocommon::system {

SystemFacade make_system_facade(const std::string& system) {
  SystemFacade f;
  f.system = system;
  if (system == "linux") {
    f.get_system_uuid = [] { return linux_os::get_system_uuid(); };
    f.set_system_datetime = linux_os::set_system_datetime;
    f.get_user_sessions = [](const std::optional<std::string>& username,
                             const std::optional<std::string>& session_type) {
      return linux_os::get_user_sessions(username, session_type);
    };
    f.run_process_in_session = [](const std::vector<std::string>& command,
                                  const std::string& session_id, bool shell, bool impersonate) {
      return linux_os::run_process_in_session(command, session_id, shell, impersonate);
    };
  } else if (system == "darwin") {
    f.get_system_uuid = darwin::get_system_uuid;
    f.set_system_datetime = darwin::set_system_datetime;
  } else if (system == "windows") {
    f.get_system_uuid = windows::get_system_uuid;
    f.set_system_datetime = windows::set_system_datetime;
  } else {
    throw NotImplementedError("Unsupported system: " + system);
  }
  const std::string lock_system = system == "windows" ? "windows" : "posix";
  f.lock_file = [lock_system](int fd, const LockOptions& o, std::function<void()> flush) {
    return std::make_unique<FileLock>(fd, o, std::move(flush), lock_system);
  };
  return f;
}

const SystemFacade& system_facade() {
  static const SystemFacade f = make_system_facade(SYSTEM);
  return f;
}

std::string get_system_uuid() { return system_facade().get_system_uuid(); }
void set_system_datetime(const DateTime& utc) { system_facade().set_system_datetime(utc); }

}  // namespace vemocommon::system
