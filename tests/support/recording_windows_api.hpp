// A Windows API stand-in that records every call and answers from scripted results. Every
// handle it hands out is counted with its kind until the fitting close call takes it back;
// tests end with no_leaks(). Any call may be scripted to fail: fail_with["OpenProcessToken"]
// = {0, 5} lets the first call succeed and fails the second with Windows error 5.
#pragma once

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/windows_api.hpp"

namespace vemotest {

class RecordingWindowsApi : public vemocommon::system::WindowsApi {
 public:
  std::vector<std::string> calls;
  std::deque<bool> lock_results;  // answers of lock_file_ex; empty: success
  std::vector<std::string> uuids;
  // The process snapshot: pid, image name, session (nullopt: the process denies access).
  struct Process {
    uint32_t pid;
    std::string name;
    std::optional<uint32_t> session;
  };
  std::vector<Process> processes;
  vemocommon::utils::EnvMap user_env;
  std::optional<vemocommon::system::CreateProcessArgs> created;
  std::optional<vemocommon::system::WinHandle> created_with_token;
  std::vector<vemocommon::system::WinHandle> open_handles;
  vemocommon::system::WinHandle next_handle = 100;
  vemocommon::system::SystemTime set_time;
  bool fail_set_time = false;

  // --- scripting of the management library's Windows layer ---
  std::map<std::string, std::deque<uint32_t>> fail_with;
  // Handles given out and not yet closed, with their kind ("handle", "key", "desktop").
  std::map<vemocommon::system::WinHandle, std::string> live;
  std::vector<std::string> bad_closes;  // closes of unknown handles or with the wrong call
  int opened = 0, closed = 0;
  bool no_leaks() const { return live.empty() && bad_closes.empty() && opened == closed; }

  bool program64 = true, wow64 = false;
  std::pair<uint32_t, uint32_t> version{10, 0};
  std::string computer_name = "PC1", fqdn = "pc1";
  // Registry: "root\\subkey" (lower case) -> value name -> data.
  std::map<std::string, std::map<std::string, vemocommon::system::RegistryData>> registry;
  std::vector<vemocommon::system::AdapterInfo> adapters;
  std::vector<vemocommon::system::IfRow> if_rows;
  bool snapshot_walk_fails = false;
  std::vector<uint32_t> terminated;             // ids of terminated process handles
  std::map<std::string, uint32_t> drive_types;  // "g:" -> type; missing: 1 (no root)
  std::vector<std::string> logical_drives;      // "C:\\" ...
  vemocommon::system::DiskFreeSpace disk_space;
  std::map<std::string, std::string> connections;  // local name -> remote name
  std::optional<vemocommon::system::NetResource> last_resource;
  std::optional<std::string> last_user, last_password;
  std::set<std::string> users;
  std::vector<std::string> group_adds;      // "group:member"
  std::map<std::string, std::string> sids;  // account -> SID text
  struct Session {
    uint32_t id;
    std::string station;
    uint32_t state;
    std::string user, domain;
    uint32_t protocol;
  };
  std::vector<Session> sessions;
  uint32_t console_session = 1;
  // Processes created through the stand-in get counted handles (off: the fixed 1..4).
  bool track_process_handles = false;
  int waits_before_end = 0;  // WAIT_TIMEOUT answers before the process ends; <0: never
  uint32_t exit_code = 0;

  vemocommon::system::WinHandle open_process(uint32_t access, bool inherit, uint32_t pid) override {
    calls.push_back("OpenProcess(" + hex(access) + "," + std::to_string(inherit) + "," +
                    std::to_string(pid) + ")");
    maybe_fail("OpenProcess");
    auto h = new_handle();
    process_of[h] = pid;
    return h;
  }
  vemocommon::system::WinHandle open_process_token(vemocommon::system::WinHandle process,
                                                   uint32_t access) override {
    calls.push_back("OpenProcessToken(" + std::to_string(process) + "," + hex(access) + ")");
    maybe_fail("OpenProcessToken");
    return new_handle();
  }
  vemocommon::system::WinHandle duplicate_token_ex(vemocommon::system::WinHandle token,
                                                   uint32_t access, int level, int type) override {
    calls.push_back("DuplicateTokenEx(" + std::to_string(token) + "," + hex(access) + "," +
                    std::to_string(level) + "," + std::to_string(type) + ")");
    maybe_fail("DuplicateTokenEx");
    return new_handle();
  }
  bool is_64bit_program() override { return program64; }
  bool is_wow64_process() override {
    calls.push_back("IsWow64Process");
    maybe_fail("IsWow64Process");
    return wow64;
  }
  std::pair<uint32_t, uint32_t> get_version() override { return version; }
  std::string get_computer_name() override {
    maybe_fail("GetComputerName");
    return computer_name;
  }
  std::string resolver_fqdn() override { return fqdn; }
  // Version resource blocks by file name; a file not listed is missing (ERROR_FILE_NOT_FOUND).
  std::map<std::string, std::string> version_blocks;
  std::string get_file_version_info(const std::string& filename) override {
    calls.push_back("GetFileVersionInfo(" + filename + ")");
    maybe_fail("GetFileVersionInfo");
    auto it = version_blocks.find(filename);
    if (it == version_blocks.end())
      vemocommon::system::raise_winerror(vemocommon::system::ERROR_FILE_NOT_FOUND,
                                         "GetFileVersionInfoSize");
    return it->second;
  }

  vemocommon::system::WinHandle reg_open_key_ex(vemocommon::system::WinHandle root,
                                                const std::string& sub, uint32_t options,
                                                uint32_t access) override {
    calls.push_back("RegOpenKeyEx(" + key_name(root, sub) + "," + std::to_string(options) + "," +
                    hex(access) + ")");
    maybe_fail("RegOpenKeyEx");
    if (!registry.count(key_name(root, sub)))
      vemocommon::system::raise_winerror(vemocommon::system::ERROR_FILE_NOT_FOUND, "RegOpenKeyEx");
    auto h = new_handle("key");
    key_of[h] = key_name(root, sub);
    return h;
  }
  vemocommon::system::RegistryData reg_query_value_ex(vemocommon::system::WinHandle key,
                                                      const std::string& name) override {
    calls.push_back("RegQueryValueEx(" + name + ")");
    maybe_fail("RegQueryValueEx");
    auto& values = registry[key_of.at(key)];
    auto it = values.find(name);
    if (it == values.end())
      vemocommon::system::raise_winerror(vemocommon::system::ERROR_FILE_NOT_FOUND,
                                         "RegQueryValueEx");
    return it->second;
  }
  vemocommon::system::WinHandle reg_create_key_ex(vemocommon::system::WinHandle root,
                                                  const std::string& sub, uint32_t options,
                                                  uint32_t access) override {
    calls.push_back("RegCreateKeyEx(" + key_name(root, sub) + "," + std::to_string(options) + "," +
                    hex(access) + ")");
    maybe_fail("RegCreateKeyEx");
    registry[key_name(root, sub)];
    auto h = new_handle("key");
    key_of[h] = key_name(root, sub);
    return h;
  }
  void reg_set_value_ex(vemocommon::system::WinHandle key, const std::string& name, uint32_t type,
                        const std::string& data) override {
    calls.push_back("RegSetValueEx(" + name + "," + std::to_string(type) + ")");
    maybe_fail("RegSetValueEx");
    registry[key_of.at(key)][name] = {type, data};
  }
  vemocommon::system::WinHandle reg_create_key(vemocommon::system::WinHandle root,
                                               const std::string& sub) override {
    calls.push_back("RegCreateKey(" + key_name(root, sub) + ")");
    maybe_fail("RegCreateKey");
    registry[key_name(root, sub)];
    return new_handle("key");
  }
  void reg_close_key(vemocommon::system::WinHandle key) override {
    calls.push_back("RegCloseKey(" + std::to_string(key) + ")");
    take_back(key, "key");
  }

  vemocommon::system::WinHandle get_current_process() override { return -1; }
  uint64_t lookup_privilege_value(const std::string& name) override {
    calls.push_back("LookupPrivilegeValue(" + name + ")");
    maybe_fail("LookupPrivilegeValue");
    return 7000 + name.size();
  }
  void adjust_token_privileges(vemocommon::system::WinHandle token, bool disable_all, uint64_t luid,
                               uint32_t attributes) override {
    calls.push_back("AdjustTokenPrivileges(" + std::to_string(token) + "," +
                    std::to_string(disable_all) + "," + std::to_string(luid) + "," +
                    std::to_string(attributes) + ")");
    maybe_fail("AdjustTokenPrivileges");
  }
  void initiate_system_shutdown(const std::string& message, uint32_t timeout, bool force,
                                bool reboot) override {
    calls.push_back("InitiateSystemShutdown(" + message + "," + std::to_string(timeout) + "," +
                    std::to_string(force) + "," + std::to_string(reboot) + ")");
    maybe_fail("InitiateSystemShutdown");
  }
  void abort_system_shutdown() override {
    calls.push_back("AbortSystemShutdown");
    maybe_fail("AbortSystemShutdown");
  }

  vemocommon::system::BufferAnswer<vemocommon::system::AdapterInfo> get_adapters_info(
      uint32_t size) override {
    calls.push_back("GetAdaptersInfo(" + std::to_string(size) + ")");
    maybe_fail("GetAdaptersInfo");
    const uint32_t needed =
        static_cast<uint32_t>(adapters.size()) * vemocommon::system::ADAPTER_INFO_SIZE;
    if (adapters.empty()) return {232, 0, {}};  // ERROR_NO_DATA
    if (size < needed) return {vemocommon::system::ERROR_BUFFER_OVERFLOW, needed, {}};
    return {0, needed, adapters};
  }
  vemocommon::system::BufferAnswer<vemocommon::system::IfRow> get_if_table(uint32_t size,
                                                                           bool sort) override {
    calls.push_back("GetIfTable(" + std::to_string(size) + "," + std::to_string(sort) + ")");
    maybe_fail("GetIfTable");
    const uint32_t needed =
        4 + static_cast<uint32_t>(if_rows.size()) * vemocommon::system::MIB_IFROW_SIZE;
    if (size < needed) return {vemocommon::system::ERROR_INSUFFICIENT_BUFFER, needed, {}};
    return {0, needed, if_rows};
  }

  vemocommon::system::WinHandle create_toolhelp32_snapshot(uint32_t flags, uint32_t pid) override {
    calls.push_back("CreateToolhelp32Snapshot(" + std::to_string(flags) + "," +
                    std::to_string(pid) + ")");
    maybe_fail("CreateToolhelp32Snapshot");
    auto h = new_handle();
    cursor[h] = 0;
    return h;
  }
  std::optional<vemocommon::system::WinProcessEntry> process32_first(
      vemocommon::system::WinHandle snap) override {
    calls.push_back("Process32First");
    if (snapshot_walk_fails) return std::nullopt;
    cursor[snap] = 0;
    return entry_at(snap);
  }
  std::optional<vemocommon::system::WinProcessEntry> process32_next(
      vemocommon::system::WinHandle snap) override {
    ++cursor[snap];
    return entry_at(snap);
  }
  void terminate_process(vemocommon::system::WinHandle process, uint32_t code) override {
    calls.push_back("TerminateProcess(" + std::to_string(process) + "," + std::to_string(code) +
                    ")");
    maybe_fail("TerminateProcess");
    terminated.push_back(process_of.count(process) ? process_of[process] : 0);
  }

  uint32_t get_drive_type(const std::string& root) override {
    calls.push_back("GetDriveType(" + root + ")");
    auto it = drive_types.find(root);
    return it == drive_types.end() ? 1 : it->second;
  }
  std::vector<std::string> get_logical_drive_strings() override {
    calls.push_back("GetLogicalDriveStrings");
    maybe_fail("GetLogicalDriveStrings");
    return logical_drives;
  }
  vemocommon::system::DiskFreeSpace get_disk_free_space(const std::string& path) override {
    calls.push_back("GetDiskFreeSpace(" + path + ")");
    maybe_fail("GetDiskFreeSpace");
    return disk_space;
  }

  void wnet_add_connection2(const vemocommon::system::NetResource& r,
                            const std::optional<std::string>& password,
                            const std::optional<std::string>& user, uint32_t flags) override {
    calls.push_back("WNetAddConnection2(" + r.local_name + "," + r.remote_name + "," +
                    std::to_string(flags) + ")");
    maybe_fail("WNetAddConnection2");
    last_resource = r;
    last_user = user;
    last_password = password;
    connections[r.local_name] = r.remote_name;
  }
  void wnet_cancel_connection2(const std::string& name, uint32_t flags, bool force) override {
    calls.push_back("WNetCancelConnection2(" + name + "," + std::to_string(flags) + "," +
                    std::to_string(force) + ")");
    maybe_fail("WNetCancelConnection2");
    if (!connections.erase(name))
      vemocommon::system::raise_winerror(vemocommon::system::ERROR_NOT_CONNECTED,
                                         "WNetCancelConnection2");
  }

  void net_user_add(const std::string& server, const vemocommon::system::UserInfo1& info) override {
    calls.push_back("NetUserAdd(" + server + "," + info.name + "," + std::to_string(info.priv) +
                    "," + hex(info.flags) + ")");
    maybe_fail("NetUserAdd");
    if (!users.insert(info.name).second)
      vemocommon::system::raise_winerror(2224, "NetUserAdd");  // NERR_UserExists
  }
  void net_user_del(const std::string& server, const std::string& name) override {
    calls.push_back("NetUserDel(" + server + "," + name + ")");
    maybe_fail("NetUserDel");
    if (!users.erase(name))
      vemocommon::system::raise_winerror(2221, "NetUserDel");  // NERR_UserNotFound
  }
  std::vector<std::string> net_user_enum(const std::string& server) override {
    calls.push_back("NetUserEnum(" + server + ")");
    maybe_fail("NetUserEnum");
    return {users.begin(), users.end()};
  }
  void net_local_group_add_members(const std::string& server, const std::string& group,
                                   const std::vector<std::string>& members) override {
    calls.push_back("NetLocalGroupAddMembers(" + server + "," + group + ")");
    maybe_fail("NetLocalGroupAddMembers");
    for (auto& m : members) group_adds.push_back(group + ":" + m);
  }
  std::string lookup_account_name_sid(const std::string& account) override {
    calls.push_back("LookupAccountName(" + account + ")");
    maybe_fail("LookupAccountName");
    auto it = sids.find(account);
    if (it == sids.end()) vemocommon::system::raise_winerror(1332, "LookupAccountName");
    return it->second;
  }
  void delete_profile(const std::string& sid) override {
    calls.push_back("DeleteProfile(" + sid + ")");
    maybe_fail("DeleteProfile");
  }

  std::vector<vemocommon::system::WtsSession> wts_enumerate_sessions() override {
    calls.push_back("WTSEnumerateSessions");
    maybe_fail("WTSEnumerateSessions");
    std::vector<vemocommon::system::WtsSession> out;
    for (auto& s : sessions) out.push_back({s.id, s.station, s.state});
    return out;
  }
  std::string wts_query_session_text(uint32_t id, int info_class) override {
    calls.push_back("WTSQuerySessionInformation(" + std::to_string(id) + "," +
                    std::to_string(info_class) + ")");
    maybe_fail("WTSQuerySessionInformation");
    const Session& s = session(id);
    return info_class == vemocommon::system::WTS_USER_NAME ? s.user : s.domain;
  }
  uint32_t wts_query_client_protocol(uint32_t id) override {
    calls.push_back("WTSQuerySessionInformation(" + std::to_string(id) + ",16)");
    return session(id).protocol;
  }
  uint32_t wts_get_active_console_session_id() override {
    maybe_fail("WTSGetActiveConsoleSessionId");
    return console_session;
  }
  void wts_logoff_session(uint32_t id, bool wait) override {
    calls.push_back("WTSLogoffSession(" + std::to_string(id) + "," + std::to_string(wait) + ")");
  }
  void wts_disconnect_session(uint32_t id, bool wait) override {
    calls.push_back("WTSDisconnectSession(" + std::to_string(id) + "," + std::to_string(wait) +
                    ")");
  }
  void set_token_session_id(vemocommon::system::WinHandle token, uint32_t id) override {
    calls.push_back("SetTokenInformation(" + std::to_string(token) + ",TokenSessionId," +
                    std::to_string(id) + ")");
    maybe_fail("SetTokenInformation");
  }
  uint32_t wait_for_single_object(vemocommon::system::WinHandle, uint32_t) override {
    if (waits_before_end < 0) return vemocommon::system::WAIT_TIMEOUT;
    if (waits_before_end > 0) {
      --waits_before_end;
      return vemocommon::system::WAIT_TIMEOUT;
    }
    return vemocommon::system::WAIT_OBJECT_0;
  }
  uint32_t get_exit_code_process(vemocommon::system::WinHandle) override { return exit_code; }
  vemocommon::system::WinHandle create_desktop(const std::string& name, uint32_t flags,
                                               uint32_t access, bool default_dacl) override {
    calls.push_back("CreateDesktop(" + name + "," + std::to_string(flags) + "," + hex(access) +
                    "," + std::to_string(default_dacl) + ")");
    maybe_fail("CreateDesktop");
    return new_handle("desktop");
  }
  void close_desktop(vemocommon::system::WinHandle desktop) override {
    calls.push_back("CloseDesktop(" + std::to_string(desktop) + ")");
    maybe_fail("CloseDesktop");
    take_back(desktop, "desktop");
  }

  // Window stations, desktops and impersonation. The process's own station and the thread's
  // desktop are fixed system handles (900, 901), never closed.
  std::map<vemocommon::system::WinHandle, std::optional<std::vector<vemocommon::system::AceEntry>>>
      dacls;
  std::vector<vemocommon::system::TokenGroup> token_groups;
  vemocommon::system::WinHandle process_station = 900, thread_desktop = 901;
  vemocommon::system::WinHandle get_process_window_station() override { return process_station; }
  uint32_t get_current_thread_id() override { return 77; }
  vemocommon::system::WinHandle get_thread_desktop(uint32_t) override { return thread_desktop; }
  vemocommon::system::WinHandle open_window_station(const std::string& name, bool inherit,
                                                    uint32_t access) override {
    calls.push_back("OpenWindowStation(" + name + "," + std::to_string(inherit) + "," +
                    hex(access) + ")");
    maybe_fail("OpenWindowStation");
    return new_handle("winsta");
  }
  void set_process_window_station(vemocommon::system::WinHandle h) override {
    calls.push_back("SetProcessWindowStation(" + std::to_string(h) + ")");
    maybe_fail("SetProcessWindowStation");
    process_station = h;
  }
  void close_window_station(vemocommon::system::WinHandle h) override {
    calls.push_back("CloseWindowStation(" + std::to_string(h) + ")");
    take_back(h, "winsta");
  }
  vemocommon::system::WinHandle open_desktop(const std::string& name, uint32_t flags, bool inherit,
                                             uint32_t access) override {
    calls.push_back("OpenDesktop(" + name + "," + std::to_string(flags) + "," +
                    std::to_string(inherit) + "," + hex(access) + ")");
    maybe_fail("OpenDesktop");
    return new_handle("desktop");
  }
  void set_thread_desktop(vemocommon::system::WinHandle h) override {
    calls.push_back("SetThreadDesktop(" + std::to_string(h) + ")");
    maybe_fail("SetThreadDesktop");
    thread_desktop = h;
  }
  std::optional<std::vector<vemocommon::system::AceEntry>> get_user_object_dacl(
      vemocommon::system::WinHandle h) override {
    calls.push_back("GetUserObjectSecurity(" + std::to_string(h) + ")");
    maybe_fail("GetUserObjectSecurity");
    return dacls[h];
  }
  void set_user_object_dacl(vemocommon::system::WinHandle h,
                            const std::vector<vemocommon::system::AceEntry>& dacl) override {
    calls.push_back("SetUserObjectSecurity(" + std::to_string(h) + "," +
                    std::to_string(dacl.size()) + ")");
    maybe_fail("SetUserObjectSecurity");
    dacls[h] = dacl;
  }
  std::vector<vemocommon::system::TokenGroup> get_token_groups(
      vemocommon::system::WinHandle) override {
    calls.push_back("GetTokenInformation(TokenGroups)");
    return token_groups;
  }
  vemocommon::system::WinHandle logon_user(const std::string& user, const std::string& domain,
                                           const std::string&, uint32_t type,
                                           uint32_t provider) override {
    calls.push_back("LogonUser(" + user + "," + domain + "," + std::to_string(type) + "," +
                    std::to_string(provider) + ")");
    maybe_fail("LogonUser");
    return new_handle();
  }
  vemocommon::system::WinHandle load_user_profile(vemocommon::system::WinHandle token,
                                                  const std::string& user) override {
    calls.push_back("LoadUserProfile(" + std::to_string(token) + "," + user + ")");
    maybe_fail("LoadUserProfile");
    return new_handle("profile");
  }
  void unload_user_profile(vemocommon::system::WinHandle token,
                           vemocommon::system::WinHandle profile) override {
    calls.push_back("UnloadUserProfile(" + std::to_string(token) + "," + std::to_string(profile) +
                    ")");
    take_back(profile, "profile");
  }
  void impersonate_logged_on_user(vemocommon::system::WinHandle token) override {
    calls.push_back("ImpersonateLoggedOnUser(" + std::to_string(token) + ")");
    maybe_fail("ImpersonateLoggedOnUser");
  }
  void revert_to_self() override { calls.push_back("RevertToSelf"); }

  std::vector<std::pair<vemocommon::system::WinHandle, uint32_t>> windows;  // window, pid
  std::map<std::string, std::string> sid_names;
  std::map<vemocommon::system::WinHandle, std::string> object_names;
  std::vector<std::string> desktops;
  std::vector<vemocommon::system::WinHandle> enum_windows() override {
    calls.push_back("EnumWindows");
    std::vector<vemocommon::system::WinHandle> out;
    for (auto& w : windows) out.push_back(w.first);
    return out;
  }
  uint32_t get_window_thread_process_id(vemocommon::system::WinHandle window) override {
    for (auto& w : windows)
      if (w.first == window) return w.second;
    return 0;
  }
  void send_message(vemocommon::system::WinHandle window, uint32_t message, uintptr_t wparam,
                    intptr_t lparam) override {
    calls.push_back("SendMessage(" + std::to_string(window) + "," + hex(message) + "," +
                    std::to_string(wparam) + "," + std::to_string(lparam) + ")");
  }
  std::string lookup_account_sid_name(const std::string& sid) override {
    calls.push_back("LookupAccountSid(" + sid + ")");
    maybe_fail("LookupAccountSid");
    return sid_names.at(sid);
  }
  vemocommon::system::WinHandle open_input_desktop(uint32_t flags, bool inherit,
                                                   uint32_t access) override {
    calls.push_back("OpenInputDesktop(" + std::to_string(flags) + "," + std::to_string(inherit) +
                    "," + hex(access) + ")");
    maybe_fail("OpenInputDesktop");
    const auto h = new_handle("desktop");
    object_names[h] = "Default";
    return h;
  }
  std::string get_user_object_name(vemocommon::system::WinHandle object) override {
    calls.push_back("GetUserObjectInformation(" + std::to_string(object) + ",UOI_NAME)");
    maybe_fail("GetUserObjectInformation");
    return object_names[object];
  }
  vemocommon::system::WinHandle create_window_station(const std::string& name, uint32_t flags,
                                                      uint32_t access) override {
    calls.push_back("CreateWindowStation(" + name + "," + std::to_string(flags) + "," +
                    hex(access) + ")");
    maybe_fail("CreateWindowStation");
    return new_handle("winsta");
  }
  std::vector<std::string> enum_desktops(vemocommon::system::WinHandle station) override {
    calls.push_back("EnumDesktops(" + std::to_string(station) + ")");
    return desktops;
  }
  // Performance data: localized names by English name, interface instances, and the values each
  // counter path reads in turn (the last one repeats).
  std::map<std::string, std::string> perf_names{{"Network Interface", "Netzwerkschnittstelle"},
                                                {"Bytes In/sec", "Empfangene Bytes/s"},
                                                {"Bytes Sent/sec", "Gesendete Bytes/s"}};
  std::vector<std::string> pdh_instances;
  std::map<std::string, std::deque<int64_t>> pdh_values;
  uint32_t perf_name_index(const std::string& english) override {
    auto it = perf_names.find(english);
    if (it == perf_names.end()) vemocommon::system::raise_winerror(0xC0000BB8, "PerfNameIndex");
    return static_cast<uint32_t>(std::distance(perf_names.begin(), it)) * 2 + 2;
  }
  std::string pdh_lookup_perf_name_by_index(uint32_t index) override {
    auto it = perf_names.begin();
    std::advance(it, (index - 2) / 2);
    return it->second;
  }
  PdhItems pdh_enum_object_items(const std::string& object) override {
    calls.push_back("PdhEnumObjectItems(" + object + ")");
    maybe_fail("PdhEnumObjectItems");
    return {{perf_names["Bytes In/sec"], perf_names["Bytes Sent/sec"]}, pdh_instances};
  }
  vemocommon::system::WinHandle pdh_open_query() override {
    calls.push_back("PdhOpenQuery");
    maybe_fail("PdhOpenQuery");
    return new_handle("pdhquery");
  }
  std::string pdh_make_counter_path(const std::string& object, const std::string& instance,
                                    const std::string& counter) override {
    return "\\" + object + "(" + instance + ")\\" + counter;
  }
  vemocommon::system::WinHandle pdh_add_counter(vemocommon::system::WinHandle query,
                                                const std::string& path) override {
    calls.push_back("PdhAddCounter(" + std::to_string(query) + "," + path + ")");
    maybe_fail("PdhAddCounter");
    const auto h = new_handle("pdhcounter");
    counter_paths[h] = path;
    return h;
  }
  void pdh_collect_query_data(vemocommon::system::WinHandle) override {
    maybe_fail("PdhCollectQueryData");
  }
  int64_t pdh_get_formatted_long(vemocommon::system::WinHandle counter) override {
    auto& values = pdh_values[counter_paths[counter]];
    if (values.empty()) return 0;
    const int64_t v = values.front();
    if (values.size() > 1) values.pop_front();
    return v;
  }
  void pdh_remove_counter(vemocommon::system::WinHandle counter) override {
    calls.push_back("PdhRemoveCounter(" + std::to_string(counter) + ")");
    take_back(counter, "pdhcounter");
  }
  void pdh_close_query(vemocommon::system::WinHandle query) override {
    calls.push_back("PdhCloseQuery(" + std::to_string(query) + ")");
    take_back(query, "pdhquery");
  }

  // WMI rows, and the answers of successive sample queries (the query fails once they run out).
  std::vector<WmiNetworkRow> wmi_rows;
  std::deque<std::vector<WmiNetworkRow>> wmi_samples;
  void co_initialize() override { calls.push_back("CoInitialize"); }
  void co_uninitialize() override { calls.push_back("CoUninitialize"); }
  std::vector<WmiNetworkRow> wmi_network_interfaces(
      const std::optional<std::string>& name) override {
    calls.push_back("WMI NetworkInterface(" + name.value_or("*") + ")");
    maybe_fail("WMI");
    if (!name) return wmi_rows;
    if (wmi_samples.empty()) vemocommon::system::raise_winerror(0x80041010, "WMI");
    auto rows = wmi_samples.front();
    wmi_samples.pop_front();
    return rows;
  }

  void switch_desktop(vemocommon::system::WinHandle desktop) override {
    calls.push_back("SwitchDesktop(" + std::to_string(desktop) + ")");
    maybe_fail("SwitchDesktop");
  }

  intptr_t get_osfhandle(int fd) override {
    calls.push_back("get_osfhandle(" + std::to_string(fd) + ")");
    return 1000 + fd;
  }
  bool lock_file_ex(intptr_t h, uint32_t flags, uint32_t reserved, uint32_t low, uint32_t high,
                    uint64_t offset) override {
    calls.push_back("LockFileEx(" + std::to_string(h) + "," + std::to_string(flags) + "," +
                    std::to_string(reserved) + "," + std::to_string(low) + "," +
                    std::to_string(high) + "," + std::to_string(offset) + ")");
    if (lock_results.empty()) return true;
    bool r = lock_results.front();
    lock_results.pop_front();
    return r;
  }
  bool unlock_file_ex(intptr_t h, uint32_t reserved, uint32_t low, uint32_t high,
                      uint64_t offset) override {
    calls.push_back("UnlockFileEx(" + std::to_string(h) + "," + std::to_string(reserved) + "," +
                    std::to_string(low) + "," + std::to_string(high) + "," +
                    std::to_string(offset) + ")");
    return true;
  }
  void set_system_time(const vemocommon::system::SystemTime& t) override {
    calls.push_back("SetSystemTime");
    set_time = t;
    if (fail_set_time)
      throw vemocommon::OSError("[WinError 1314] A required privilege is not held by the client",
                                1314);
  }
  std::vector<std::string> computer_system_product_uuids() override {
    calls.push_back("WMI Win32_ComputerSystemProduct");
    return uuids;
  }
  std::vector<vemocommon::system::WinProcessEntry> enum_processes() override {
    calls.push_back("EnumProcesses");
    std::vector<vemocommon::system::WinProcessEntry> out;
    for (auto& p : processes) out.push_back({p.pid, p.name});
    return out;
  }
  uint32_t process_id_to_session_id(uint32_t pid) override {
    calls.push_back("ProcessIdToSessionId(" + std::to_string(pid) + ")");
    for (auto& p : processes)
      if (p.pid == pid && p.session) return *p.session;
    throw vemocommon::PermissionError("[WinError 5] Access is denied", 5);
  }
  vemocommon::utils::EnvMap create_environment_block(vemocommon::system::WinHandle token,
                                                     bool inherit) override {
    calls.push_back("CreateEnvironmentBlock(" + std::to_string(token) + "," +
                    std::to_string(inherit) + ")");
    return user_env;
  }
  vemocommon::system::ProcessInformation create_process(
      const vemocommon::system::CreateProcessArgs& args) override {
    calls.push_back("CreateProcess");
    maybe_fail("CreateProcess");
    created = args;
    if (track_process_handles) {
      const auto process = new_handle();
      return {process, new_handle(), 4242, 4243};
    }
    return {1, 2, 4242, 4243};
  }
  vemocommon::system::ProcessInformation create_process_as_user(
      vemocommon::system::WinHandle token,
      const vemocommon::system::CreateProcessArgs& args) override {
    calls.push_back("CreateProcessAsUser(" + std::to_string(token) + ")");
    created = args;
    created_with_token = token;
    if (track_process_handles) {
      const auto process = new_handle();
      return {process, new_handle(), 4244, 4245};
    }
    return {3, 4, 4244, 4245};
  }
  void close_handle(vemocommon::system::WinHandle handle) override {
    calls.push_back("CloseHandle(" + std::to_string(handle) + ")");
    std::erase(open_handles, handle);
    take_back(handle, "handle");
  }

  // A Windows error scripted for this call, raised as the real port raises it.
  void maybe_fail(const std::string& call) {
    auto it = fail_with.find(call);
    if (it == fail_with.end() || it->second.empty()) return;
    const uint32_t code = it->second.front();
    it->second.pop_front();
    if (code) vemocommon::system::raise_winerror(code, call);
  }

 private:
  std::map<vemocommon::system::WinHandle, std::string> key_of;
  std::map<vemocommon::system::WinHandle, uint32_t> process_of;
  std::map<vemocommon::system::WinHandle, std::size_t> cursor;
  std::map<vemocommon::system::WinHandle, std::string> counter_paths;

  vemocommon::system::WinHandle new_handle(const std::string& kind = "handle") {
    open_handles.push_back(next_handle);
    live[next_handle] = kind;
    ++opened;
    return next_handle++;
  }
  void take_back(vemocommon::system::WinHandle h, const std::string& kind) {
    auto it = live.find(h);
    if (it == live.end() || it->second != kind) {
      bad_closes.push_back(kind + " " + std::to_string(h));
      return;
    }
    live.erase(it);
    ++closed;
  }
  static std::string key_name(vemocommon::system::WinHandle root, const std::string& sub) {
    std::string out = root == vemocommon::system::HKEY_LOCAL_MACHINE ? "HKLM\\" : "HKCU\\";
    for (char c : sub) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  std::optional<vemocommon::system::WinProcessEntry> entry_at(vemocommon::system::WinHandle snap) {
    const std::size_t i = cursor[snap];
    if (i >= processes.size()) return std::nullopt;
    return vemocommon::system::WinProcessEntry{processes[i].pid, processes[i].name};
  }
  const Session& session(uint32_t id) {
    for (auto& s : sessions)
      if (s.id == id) return s;
    vemocommon::system::raise_winerror(7022, "WTSQuerySessionInformation");
  }
  static std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
  }
};

}  // namespace vemotest
