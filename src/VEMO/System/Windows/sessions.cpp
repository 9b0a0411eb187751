// Terminal-services sessions, session tokens and commands started in a user's session.
#include <array>
#include <chrono>

#include "VEMO/System/Windows/windows.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/windows/owned_handle.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::System::Windows {

namespace api = vemocommon::system;
using vemocommon::Value;

namespace {

auto& session_log() { return vemocommon::logging::get_logger("vemo.general"); }

constexpr std::array<const char*, 10> kStateNames = {
    "active", "connected", "connect_query", "shadow", "disconnected",
    "idle",   "listen",    "reset",         "down",   "init"};
constexpr std::array<const char*, 3> kProtocolNames = {"console", "citrix", "rdp"};
constexpr uint32_t kWtsActive = 0, kWtsDisconnected = 4;

template <std::size_t N>
std::optional<uint32_t> table_value(const Value& v, const std::array<const char*, N>& names) {
  if (v.is_int() && !v.is_bool()) {
    const int64_t i = v.as_int();
    if (i >= 0 && static_cast<std::size_t>(i) < N) return static_cast<uint32_t>(i);
    return std::nullopt;
  }
  if (v.is_text())
    for (std::size_t i = 0; i < N; ++i)
      if (v.as_text() == names[i]) return static_cast<uint32_t>(i);
  return std::nullopt;
}

template <std::size_t N>
std::string table_name(uint32_t value, const std::array<const char*, N>& names) {
  return value < N ? names[value] : "unknown";
}

std::string shown(const Value& v) { return v.is_text() ? std::string(v.as_text()) : v.display(); }

}  // namespace

std::vector<uint32_t> getActiveSessionIds(const std::optional<NameOrValue>& protocol,
                                          const std::optional<std::vector<NameOrValue>>& states) {
  std::vector<uint32_t> wanted_states;
  if (!states) {
    wanted_states = {kWtsActive, kWtsDisconnected};
  } else {
    for (const auto& s : *states) {
      if (auto v = table_value(s, kStateNames))
        wanted_states.push_back(*v);
      else
        session_log().warning("Invalid session state '%s'", shown(s));
    }
  }
  std::optional<uint32_t> wanted_protocol;
  if (protocol && !protocol->is_null()) {
    wanted_protocol = table_value(*protocol, kProtocolNames);
    if (!wanted_protocol) session_log().warning("Invalid session protocol '%s'", shown(*protocol));
  }
  api::WindowsApi& w = api::windows_api();
  std::vector<uint32_t> ids;
  for (const auto& session : w.wts_enumerate_sessions()) {
    if (!wanted_states.empty() &&
        std::find(wanted_states.begin(), wanted_states.end(), session.state) == wanted_states.end())
      continue;
    if (w.wts_query_session_text(session.session_id, api::WTS_USER_NAME).empty()) continue;
    if (wanted_protocol && w.wts_query_client_protocol(session.session_id) != *wanted_protocol)
      continue;
    ids.push_back(session.session_id);
  }
  return ids;
}

std::optional<uint32_t> getActiveSessionId() {
  const auto ids = getActiveSessionIds();
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

uint32_t getActiveConsoleSessionId() {
  try {
    return api::windows_api().wts_get_active_console_session_id();
  } catch (const std::exception& e) {
    session_log().warning("Failed to get WTSGetActiveConsoleSessionId: %s, returning 1", e.what());
    return 1;
  }
}

Value getSessionInformation(int64_t sessionId) {
  api::WindowsApi& w = api::windows_api();
  vemocommon::Map info;
  for (const auto& session : w.wts_enumerate_sessions()) {
    if (static_cast<int64_t>(session.session_id) != sessionId) continue;
    const uint32_t protocol = w.wts_query_client_protocol(session.session_id);
    info.set("SessionId", static_cast<int64_t>(session.session_id));
    info.set("WinStationName", session.win_station_name);
    info.set("State", static_cast<int64_t>(session.state));
    info.set("UserName", w.wts_query_session_text(session.session_id, api::WTS_USER_NAME));
    info.set("Protocol", static_cast<int64_t>(protocol));
    info.set("DomainName", w.wts_query_session_text(session.session_id, api::WTS_DOMAIN_NAME));
    info.set("StateName", table_name(session.state, kStateNames));
    info.set("ProtocolName", table_name(protocol, kProtocolNames));
    break;
  }
  return Value(std::move(info));
}

Value getActiveSessionInformation() {
  vemocommon::List out;
  for (const uint32_t id : getActiveSessionIds()) out.push_back(getSessionInformation(id));
  return Value(std::move(out));
}

std::vector<uint32_t> getUserSessionIds(const std::string& username) {
  if (username.empty()) return {};
  const std::string wanted = vemocommon::utils::lower_ascii(
      username.substr(username.find('\\') == std::string::npos ? 0 : username.rfind('\\') + 1));
  std::vector<uint32_t> ids;
  const Value sessions = getActiveSessionInformation();
  for (const Value& info : sessions.as_list())
    if (vemocommon::utils::lower_ascii(std::string(info.as_map().find("UserName")->as_text())) ==
        wanted)
      ids.push_back(static_cast<uint32_t>(info.as_map().find("SessionId")->as_int()));
  return ids;
}

uint32_t _getSessionIdByUsername(const std::string& username) {
  const std::string wanted = vemocommon::utils::lower_ascii(username);
  const Value sessions = getActiveSessionInformation();
  for (const Value& info : sessions.as_list())
    if (vemocommon::utils::lower_ascii(std::string(info.as_map().find("UserName")->as_text())) ==
        wanted)
      return static_cast<uint32_t>(info.as_map().find("SessionId")->as_int());
  throw vemocommon::ValueError("Session of user " + username + " not found");
}

namespace {

// Session 0 is never logged off or disconnected: 0 and none fall back to the user's session,
// then to the console's.
uint32_t target_session(std::optional<int64_t> session_id,
                        const std::optional<std::string>& username) {
  int64_t id = session_id.value_or(0);
  if (!id && username && !username->empty()) id = _getSessionIdByUsername(*username);
  if (!id) id = getActiveConsoleSessionId();
  return static_cast<uint32_t>(id);
}

}  // namespace

void logoffSession(std::optional<int64_t> session_id, const std::optional<std::string>& username) {
  if (const uint32_t id = target_session(session_id, username))
    api::windows_api().wts_logoff_session(id, false);
}

void lockSession(std::optional<int64_t> session_id, const std::optional<std::string>& username) {
  if (const uint32_t id = target_session(session_id, username))
    api::windows_api().wts_disconnect_session(id, false);
}

std::optional<WinHandle> createDesktop(const std::string& name,
                                       const std::optional<std::string>& runCommand) {
  api::WindowsApi& w = api::windows_api();
  std::optional<WinHandle> desktop;
  try {
    desktop = w.create_desktop(name, 0, api::MAXIMUM_ALLOWED, true);
  } catch (const std::exception& e) {
    session_log().error("Failed to create desktop '%s': %s", name, e.what());
  }
  if (!runCommand) return desktop;
  // The command starts even when the desktop could not be made (it may exist already).
  api::OwnedWinHandle owned_desktop;
  if (desktop) owned_desktop = api::OwnedWinHandle(*desktop, &api::WindowsApi::close_desktop);
  api::CreateProcessArgs args;
  args.command_line = *runCommand;
  args.inherit_handles = true;
  args.creation_flags = api::CREATE_NEW_CONSOLE;
  args.current_directory = "c:\\";
  args.startup_info.desktop = name;
  // The started process's handles are not kept; a failed start releases the desktop too,
  // since the caller never gets it.
  const api::ProcessInformation started = w.create_process(args);
  api::OwnedWinHandle process(started.process), thread(started.thread);
  return desktop ? std::optional<WinHandle>(owned_desktop.release()) : std::nullopt;
}

std::string getActiveDesktopName() {
  api::WindowsApi& w = api::windows_api();
  api::OwnedWinHandle desktop(w.open_input_desktop(0, true, api::MAXIMUM_ALLOWED),
                              &api::WindowsApi::close_desktop);
  return w.get_user_object_name(desktop.get());
}

std::optional<WinHandle> createWindowStation(const std::string& name) {
  try {
    return api::windows_api().create_window_station(name, 0, api::MAXIMUM_ALLOWED);
  } catch (const std::exception& e) {
    session_log().error("Failed to create window station '%s': %s", name, e.what());
    return std::nullopt;
  }
}

std::vector<std::string> getDesktops(std::optional<WinHandle> winsta) {
  api::WindowsApi& w = api::windows_api();
  std::vector<std::string> names;
  for (const auto& name : w.enum_desktops(winsta ? *winsta : w.get_process_window_station()))
    names.push_back(vemocommon::utils::lower_ascii(name));
  return names;
}

void switchDesktop(const std::string& name) {
  api::WindowsApi& w = api::windows_api();
  // Switched, then closed: the switch outlives the handle.
  api::OwnedWinHandle desktop(w.open_desktop(name, 0, false, api::MAXIMUM_ALLOWED),
                              &api::WindowsApi::close_desktop);
  w.switch_desktop(desktop.get());
}

WinHandle getUserToken(std::optional<int64_t> sessionId, const std::string& duplicateFrom) {
  if (!sessionId || *sessionId < 0) {
    const auto active = getActiveSessionId();
    if (!active)
      throw vemocommon::RuntimeError(
          "Failed to get user token, no session with a logged-on user found");
    sessionId = *active;
  }
  const uint32_t pid = getPid(duplicateFrom, sessionId);
  if (!pid)
    throw vemocommon::RuntimeError("Failed to get user token, pid of '" + duplicateFrom +
                                   "' not found in session '" + std::to_string(*sessionId) + "'");
  api::WindowsApi& w = api::windows_api();
  api::OwnedWinHandle process, token, duplicate;
  // Released process first, then its token, on every path; the duplicate only on failure.
  auto release = [&] {
    process.reset();
    token.reset();
  };
  try {
    process = api::OwnedWinHandle(w.open_process(api::MAXIMUM_ALLOWED, false, pid));
    token = api::OwnedWinHandle(w.open_process_token(
        process.get(), api::TOKEN_ADJUST_PRIVILEGES | api::TOKEN_QUERY | api::TOKEN_DUPLICATE |
                           api::TOKEN_ASSIGN_PRIMARY | api::TOKEN_READ | api::TOKEN_WRITE));
    duplicate = api::OwnedWinHandle(w.duplicate_token_ex(
        token.get(), api::MAXIMUM_ALLOWED, api::SECURITY_IDENTIFICATION, api::TOKEN_PRIMARY));
    w.set_token_session_id(duplicate.get(), static_cast<uint32_t>(*sessionId));
    w.adjust_token_privileges(duplicate.get(), false, w.lookup_privilege_value("SeDebugPrivilege"),
                              api::SE_PRIVILEGE_ENABLED);
  } catch (...) {
    release();
    duplicate.reset();
    throw;
  }
  release();
  return duplicate.release();
}

void wait_for_process(WinHandle process, uint32_t processId, int64_t timeoutSeconds) {
  double counted = 0.0;
  while (api::windows_api().wait_for_single_object(process, 0) == api::WAIT_TIMEOUT) {
    if (timeoutSeconds > 0 && counted >= static_cast<double>(timeoutSeconds)) {
      terminateProcess(std::nullopt, processId);
      throw vemocommon::RuntimeError("Timed out after " + Value(counted).display() +
                                     " seconds while waiting for process " +
                                     std::to_string(processId));
    }
    vemocommon::utils::clock().sleep_for(std::chrono::milliseconds(100));
    counted += 0.1;
  }
}

StartedProcess runCommandInSession(const std::string& command, const RunInSessionOptions& o) {
  std::string desktop = vemocommon::utils::lower_ascii(o.desktop);
  if (desktop.find('\\') == std::string::npos) desktop = "winsta0\\" + desktop;
  std::optional<int64_t> sessionId = o.sessionId;
  session_log().debug("Session id given: %s",
                      sessionId ? std::to_string(*sessionId) : std::string("None"));
  if (!sessionId || *sessionId < 0) {
    session_log().debug("No session id given, running in active session");
    if (const auto active = getActiveSessionId())
      sessionId = *active;
    else
      sessionId.reset();
  }
  const std::string desktop_name = desktop.substr(desktop.rfind('\\') + 1);
  if (desktop_name != "default" && desktop_name != "winlogon") {
    session_log().info("Creating new desktop '%s'", desktop_name);
    try {
      if (auto created = createDesktop(desktop_name))
        api::OwnedWinHandle(*created, &api::WindowsApi::close_desktop).reset();
    } catch (const std::exception& e) {
      session_log().warning("Failed to create desktop '%s': %s", desktop_name, e.what());
    }
  }
  api::WindowsApi& w = api::windows_api();
  api::OwnedWinHandle token(getUserToken(sessionId, o.duplicateFrom));
  api::CreateProcessArgs args;
  args.command_line = command;
  args.inherit_handles = true;
  args.creation_flags = api::NORMAL_PRIORITY_CLASS | (o.noWindow ? api::CREATE_NO_WINDOW : 0);
  args.startup_info.desktop = desktop;
  session_log().notice("Executing: '%s' in session '%s' on desktop '%s'", command,
                       sessionId ? std::to_string(*sessionId) : std::string("None"), desktop);
  const api::ProcessInformation started = w.create_process_as_user(token.get(), args);
  api::OwnedWinHandle process(started.process), thread(started.thread);
  session_log().info("Process startet, pid: %d", started.process_id);
  if (!o.waitForProcessEnding) {
    token.reset();
    return {Value(static_cast<int64_t>(process.release())),
            Value(static_cast<int64_t>(thread.release())),
            Value(static_cast<int64_t>(started.process_id)),
            Value(static_cast<int64_t>(started.thread_id))};
  }
  // Released in the order process, thread, token on every path out of the wait.
  auto release = [&] {
    process.reset();
    thread.reset();
    token.reset();
  };
  try {
    session_log().info("Waiting for process ending: %d (timeout: %d seconds)", started.process_id,
                       o.timeoutSeconds);
    wait_for_process(process.get(), started.process_id, o.timeoutSeconds);
    const uint32_t code = w.get_exit_code_process(process.get());
    if (code == 0)
      session_log().notice("Process %d ended with exit code %d", started.process_id, code);
    else
      session_log().warning("Process %d ended with exit code %d", started.process_id, code);
  } catch (...) {
    release();
    throw;
  }
  release();
  return {};
}

}  // namespace VEMO::System::Windows
