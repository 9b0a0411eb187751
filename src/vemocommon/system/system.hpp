// The system facade: one set of operations whose implementation is chosen from the running
// system when the program loads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/system/file_lock.hpp"
#include "vemocommon/system/info_system.hpp"
#include "vemocommon/system/processes.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::system {

class Popen;

// One logged-in user session (filled by the session helpers of Linux).
struct Session {
  std::string id;                   // the terminal, or the display of a graphical login
  std::optional<std::string> type;  // "x11", "tty" or "pts"; nullopt when none fits
  std::string username;
  std::string terminal;  // same value as id
  int login_pid = 0;
  double started = 0;  // seconds since the epoch
};

struct SystemFacade {
  std::string system;
  std::function<std::string()> get_system_uuid;
  std::function<void(const DateTime&)> set_system_datetime;
  // lock_file with this system's rules.
  std::function<std::unique_ptr<FileLock>(int fd, const LockOptions&, std::function<void()>)>
      lock_file;
  // Linux only (empty elsewhere): the logged-in sessions, optionally of one user and type, and
  // a command started in one of them with pipes for its three streams.
  std::function<std::vector<Session>(const std::optional<std::string>& username,
                                     const std::optional<std::string>& session_type)>
      get_user_sessions;
  std::function<std::unique_ptr<Popen>(const std::vector<std::string>& command,
                                       const std::string& session_id, bool shell, bool impersonate)>
      run_process_in_session;
};

// The facade for a system name; NotImplementedError "Unsupported system: <name>" for others.
SystemFacade make_system_facade(const std::string& system);
// The running system's facade.
const SystemFacade& system_facade();

std::string get_system_uuid();
void set_system_datetime(const DateTime& utc);

}  // namespace vemocommon::system
