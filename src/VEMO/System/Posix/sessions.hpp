// X display sessions of a Linux host, found in the environments of the running processes (read
// from the process table below the root prefix), access to a display for another local user,
// commands run for a session; and the DHCP and Samba services, the DHCP server's files, the
// systemd service list and the system clock.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VEMO/System/Posix/execute.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/environment.hpp"

namespace VEMO::System::Posix {

// One process of the table whose environment could be read, with its owner's name.
struct ProcessEnvironment {
  int pid = 0;
  std::string owner;
  vemocommon::utils::EnvMap env;
};
// In ascending process id; processes that refuse or vanish while read are skipped.
std::vector<ProcessEnvironment> readProcessEnvironments();

// The session ids of the platform's layer (Linux: display names, macOS: [1]). The arguments
// are kept for a common call form.
std::vector<vemocommon::Value> getActiveSessionIds(const vemocommon::Value& protocol = {},
                                                   const vemocommon::Value& states = {});
// The first session id, or null.
vemocommon::Value getActiveSessionId();
vemocommon::Value getActiveConsoleSessionId();
// The layer's session information: SessionId, and on Linux DomainName and UserName.
vemocommon::Map getSessionInformation(const vemocommon::Value& sessionId);
std::vector<vemocommon::Map> getActiveSessionInformation();
// The layer's access to a session for `username`, and the environment for a process there.
vemocommon::utils::EnvMap grant_session_access(const std::string& username,
                                               const vemocommon::Value& session_id);

struct RunInSessionOptions {
  std::optional<std::string> sessionId = std::nullopt;
  bool waitForProcessEnding = true;
  // 0: wait for as long as it takes.
  double timeoutSeconds = 0;
  bool shell = true;
};
// Without waiting: the started process (the caller's from then on: its merged output, its end)
// and its id; after waiting,
// nothing. RuntimeError "Timed out after <s> seconds while waiting for process <pid>" after
// killing a child that outlived the time-out.
struct SessionCommandResult {
  std::shared_ptr<ProcessStream> process;
  vemocommon::Value threadHandle;
  vemocommon::Value processId;
  vemocommon::Value threadId;
};
SessionCommandResult runCommandInSession(const Command& command,
                                         const RunInSessionOptions& options = {});

// The first existing fixed place, else the default; RuntimeError without either.
std::string locateDHCPDConfig(const std::optional<std::string>& default_ = std::nullopt);
std::string locateDHCPDInit(const std::optional<std::string>& default_ = std::nullopt);
// A command text for the shell of execute.
std::string getDHCPDRestartCommand(const std::optional<std::string>& default_ = std::nullopt);
// Remembered once found; null when none is found (errors on the way included).
std::optional<std::string> getDHCPServiceName();
std::string getSambaServiceName(const std::optional<std::string>& default_ = std::nullopt,
                                bool staticFallback = true);
// The names of the units that `systemctl list-unit-files` (or the given lines) names.
std::set<std::string> getServiceNames(
    const std::optional<std::vector<std::string>>& serviceStatusOutput = std::nullopt);
// Test only: forgets the remembered DHCP and Samba service names.
void resetServiceNames();

// "2014-07-15 13:20:24.085661" as local time through `date`. A text in another form is logged
// and ignored; a `date` that fails raises its RuntimeError with the tool's output.
void setLocalSystemTime(const std::string& timestring);

}  // namespace VEMO::System::Posix

namespace VEMO::System::Linux {

// The Linux layer's sessions, which the POSIX base reaches through the layer's table.

// The displays of the processes with USER and DISPLAY (user displays before greeter ones),
// sorted by the number their digits form.
std::vector<std::string> getActiveSessionIds();
// SessionId, DomainName (the process's HOST, else the host name in upper case), UserName.
vemocommon::Map getSessionInformation(const std::string& sessionId);
// Lets `username` use the display of `session_id` (`sudo -u <owner> xhost +si:localuser:<name>`
// in the display's session) and gives the environment for a process there: this process's own,
// with only DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS taken from the
// session's process, never variables that steer what runs as root. ValueError "Session <id> not
// found" without a process on that display that has XAUTHORITY.
vemocommon::utils::EnvMap grant_session_access(const std::string& username,
                                               const std::string& session_id);

}  // namespace VEMO::System::Linux
