// The real Windows port, shared by its units (windows_api_win32*.cpp, one per group of calls):
// the text and handle helpers and the class over the system's own functions. Compiled only for
// Windows.
#pragma once

#ifdef _WIN32

// Our headers come before the system's: several of the port's constants share their names with
// the system's macros (same values), which must not be defined yet where ours are declared.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/windows_api.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// The headers below need the basic types of windows.h first.
#include <io.h>
#include <iphlpapi.h>
#include <lm.h>
#include <objbase.h>
#include <pdh.h>
#include <pdhmsg.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wbemidl.h>
#include <winnetwk.h>
#include <winver.h>
#include <wtsapi32.h>

namespace vemocommon::system::win32 {

// --- texts ---------------------------------------------------------------------------------------

inline std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string narrow(const wchar_t* s, std::size_t length) {
  if (!s || length == 0) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

inline std::string narrow(const wchar_t* s) {
  return s ? narrow(s, std::wcslen(s)) : std::string();
}

// The entries of a list of texts each ended by a zero, the list by an empty one.
inline std::vector<std::string> multi_sz(const wchar_t* p) {
  std::vector<std::string> out;
  while (p && *p) {
    const std::size_t n = std::wcslen(p);
    out.push_back(narrow(p, n));
    p += n + 1;
  }
  return out;
}

inline const wchar_t* optional_wide(const std::optional<std::string>& s, std::wstring& keep) {
  if (!s) return nullptr;
  keep = wide(*s);
  return keep.c_str();
}

template <typename T>
inline T* as_ptr(WinHandle h) {
  return reinterpret_cast<T*>(h);
}

template <typename T>
inline WinHandle as_handle(T* p) {
  return reinterpret_cast<WinHandle>(p);
}

inline HANDLE h_of(WinHandle h) { return reinterpret_cast<HANDLE>(h); }

[[noreturn]] inline void last_error(const char* function) {
  raise_winerror(GetLastError(), function);
}

inline void check(BOOL ok, const char* function) {
  if (!ok) last_error(function);
}

inline void check_status(DWORD status, const char* function) {
  if (status != ERROR_SUCCESS) raise_winerror(status, function);
}

// --- security identifiers and access lists -------------------------------------------------------

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

inline std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  check(ConvertSidToStringSidW(sid, &text), "ConvertSidToStringSid");
  std::unique_ptr<wchar_t, LocalFreeDeleter> owned(text);
  return narrow(text);
}

inline std::unique_ptr<void, LocalFreeDeleter> sid_of(const std::string& text) {
  PSID sid = nullptr;
  check(ConvertStringSidToSidW(wide(text).c_str(), &sid), "ConvertStringSidToSid");
  return std::unique_ptr<void, LocalFreeDeleter>(sid);
}

inline std::string guid_text(const GUID& g) {
  wchar_t buf[40];
  StringFromGUID2(g, buf, 40);
  return narrow(buf);
}

inline GUID guid_of(const std::string& text) {
  GUID g{};
  std::wstring w = wide(text);
  if (FAILED(IIDFromString(w.data(), &g))) raise_winerror(ERROR_INVALID_PARAMETER, "IIDFromString");
  return g;
}

inline bool is_object_ace(uint8_t type) {
  return type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
         type == SYSTEM_AUDIT_OBJECT_ACE_TYPE;
}

inline AceEntry entry_of(const void* ace) {
  const auto* header = static_cast<const ACE_HEADER*>(ace);
  AceEntry e;
  e.type = header->AceType;
  e.flags = header->AceFlags;
  if (is_object_ace(e.type)) {
    // The object entries share one layout; the GUIDs present are named by Flags and the SID
    // follows the ones that are.
    const auto* o = static_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(ace);
    e.mask = o->Mask;
    const BYTE* p = reinterpret_cast<const BYTE*>(&o->ObjectType);
    if (o->Flags & ACE_OBJECT_TYPE_PRESENT) {
      e.object_type = guid_text(*reinterpret_cast<const GUID*>(p));
      p += sizeof(GUID);
    }
    if (o->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) {
      e.inherited_object_type = guid_text(*reinterpret_cast<const GUID*>(p));
      p += sizeof(GUID);
    }
    e.sid = sid_text(const_cast<BYTE*>(p));
  } else {
    const auto* a = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    e.mask = a->Mask;
    e.sid = sid_text(const_cast<DWORD*>(&a->SidStart));
  }
  return e;
}

// The security descriptor of a user object with its DACL, or none when the call fails.
inline std::vector<BYTE> object_dacl_descriptor(HANDLE object) {
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  GetUserObjectSecurity(object, &what, nullptr, 0, &needed);
  if (needed == 0) last_error("GetUserObjectSecurity");
  std::vector<BYTE> sd(needed);
  check(GetUserObjectSecurity(object, &what, sd.data(), needed, &needed), "GetUserObjectSecurity");
  return sd;
}

class Win32Api final : public WindowsApi {
 public:
  intptr_t get_osfhandle(int fd) override;
  bool lock_file_ex(intptr_t handle, uint32_t flags, uint32_t reserved, uint32_t length_low,
                    uint32_t length_high, uint64_t offset) override;
  bool unlock_file_ex(intptr_t handle, uint32_t reserved, uint32_t length_low, uint32_t length_high,
                      uint64_t offset) override;
  void set_system_time(const SystemTime& t) override;
  std::vector<std::string> computer_system_product_uuids() override;
  std::vector<WinProcessEntry> enum_processes() override;
  uint32_t process_id_to_session_id(uint32_t pid) override;
  WinHandle open_process(uint32_t access, bool inherit, uint32_t pid) override;
  WinHandle open_process_token(WinHandle process, uint32_t access) override;
  WinHandle duplicate_token_ex(WinHandle token, uint32_t access, int level, int type) override;
  utils::EnvMap create_environment_block(WinHandle token, bool inherit) override;
  ProcessInformation create_process(const CreateProcessArgs& args) override;
  ProcessInformation create_process_as_user(WinHandle token,
                                            const CreateProcessArgs& args) override;
  void close_handle(WinHandle handle) override;

  // --- host facts ---
  bool is_64bit_program() override;
  bool is_wow64_process() override;
  std::pair<uint32_t, uint32_t> get_version() override;
  std::string get_computer_name() override;
  std::string resolver_fqdn() override;
  std::string get_file_version_info(const std::string& filename) override;

  // --- registry ---
  WinHandle reg_open_key_ex(WinHandle root, const std::string& sub_key, uint32_t options,
                            uint32_t access) override;
  RegistryData reg_query_value_ex(WinHandle key, const std::string& value_name) override;
  WinHandle reg_create_key_ex(WinHandle root, const std::string& sub_key, uint32_t options,
                              uint32_t access) override;
  void reg_set_value_ex(WinHandle key, const std::string& value_name, uint32_t type,
                        const std::string& data) override;
  WinHandle reg_create_key(WinHandle root, const std::string& sub_key) override;
  void reg_close_key(WinHandle key) override;

  // --- privileges and shutdown ---
  WinHandle get_current_process() override;
  uint64_t lookup_privilege_value(const std::string& name) override;
  void adjust_token_privileges(WinHandle token, bool disable_all, uint64_t luid,
                               uint32_t attributes) override;
  void initiate_system_shutdown(const std::string& message, uint32_t timeout,
                                bool force_apps_closed, bool reboot) override;
  void abort_system_shutdown() override;

  // --- IP Helper ---
  BufferAnswer<AdapterInfo> get_adapters_info(uint32_t buffer_size) override;
  BufferAnswer<IfRow> get_if_table(uint32_t buffer_size, bool sort) override;

  // --- processes ---
  WinHandle create_toolhelp32_snapshot(uint32_t flags, uint32_t pid) override;
  std::optional<WinProcessEntry> process32_first(WinHandle snapshot) override;
  std::optional<WinProcessEntry> process32_next(WinHandle snapshot) override;
  void terminate_process(WinHandle process, uint32_t exit_code) override;

  // --- drives ---
  uint32_t get_drive_type(const std::string& root) override;
  std::vector<std::string> get_logical_drive_strings() override;
  DiskFreeSpace get_disk_free_space(const std::string& path) override;

  // --- network drives ---
  void wnet_add_connection2(const NetResource& r, const std::optional<std::string>& password,
                            const std::optional<std::string>& username, uint32_t flags) override;
  void wnet_cancel_connection2(const std::string& name, uint32_t flags, bool force) override;

  // --- local accounts ---
  void net_user_add(const std::string& server, const UserInfo1& info) override;
  void net_user_del(const std::string& server, const std::string& username) override;
  std::vector<std::string> net_user_enum(const std::string& server) override;
  void net_local_group_add_members(const std::string& server, const std::string& group,
                                   const std::vector<std::string>& members) override;
  std::string lookup_account_name_sid(const std::string& account) override;
  void delete_profile(const std::string& sid) override;

  // --- terminal services ---
  std::vector<WtsSession> wts_enumerate_sessions() override;
  std::string wts_query_session_text(uint32_t session_id, int info_class) override;
  uint32_t wts_query_client_protocol(uint32_t session_id) override;
  uint32_t wts_get_active_console_session_id() override;
  void wts_logoff_session(uint32_t session_id, bool wait) override;
  void wts_disconnect_session(uint32_t session_id, bool wait) override;

  // --- tokens and processes ---
  void set_token_session_id(WinHandle token, uint32_t session_id) override;
  uint32_t wait_for_single_object(WinHandle handle, uint32_t milliseconds) override;
  uint32_t get_exit_code_process(WinHandle process) override;

  // --- window stations and desktops ---
  WinHandle create_desktop(const std::string& name, uint32_t flags, uint32_t access,
                           bool default_dacl) override;
  void close_desktop(WinHandle desktop) override;
  WinHandle get_process_window_station() override;
  uint32_t get_current_thread_id() override;
  WinHandle get_thread_desktop(uint32_t thread_id) override;
  WinHandle open_window_station(const std::string& name, bool inherit, uint32_t access) override;
  void set_process_window_station(WinHandle station) override;
  void close_window_station(WinHandle station) override;
  WinHandle open_desktop(const std::string& name, uint32_t flags, bool inherit,
                         uint32_t access) override;
  void set_thread_desktop(WinHandle desktop) override;
  std::optional<std::vector<AceEntry>> get_user_object_dacl(WinHandle object) override;
  void set_user_object_dacl(WinHandle object, const std::vector<AceEntry>& dacl) override;
  std::vector<TokenGroup> get_token_groups(WinHandle token) override;
  WinHandle logon_user(const std::string& user, const std::string& domain,
                       const std::string& password, uint32_t logon_type,
                       uint32_t provider) override;
  WinHandle load_user_profile(WinHandle token, const std::string& user) override;
  void unload_user_profile(WinHandle token, WinHandle profile) override;
  void impersonate_logged_on_user(WinHandle token) override;
  void revert_to_self() override;

  // --- windows ---
  std::vector<WinHandle> enum_windows() override;
  uint32_t get_window_thread_process_id(WinHandle window) override;
  void send_message(WinHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) override;
  std::string lookup_account_sid_name(const std::string& sid) override;
  WinHandle open_input_desktop(uint32_t flags, bool inherit, uint32_t access) override;
  std::string get_user_object_name(WinHandle object) override;
  WinHandle create_window_station(const std::string& name, uint32_t flags,
                                  uint32_t access) override;
  std::vector<std::string> enum_desktops(WinHandle station) override;
  void switch_desktop(WinHandle desktop) override;

  // --- performance data ---
  uint32_t perf_name_index(const std::string& english_name) override;
  std::string pdh_lookup_perf_name_by_index(uint32_t index) override;
  PdhItems pdh_enum_object_items(const std::string& object) override;
  WinHandle pdh_open_query() override;
  std::string pdh_make_counter_path(const std::string& object, const std::string& instance,
                                    const std::string& counter) override;
  WinHandle pdh_add_counter(WinHandle query, const std::string& path) override;
  void pdh_collect_query_data(WinHandle query) override;
  int64_t pdh_get_formatted_long(WinHandle counter) override;
  void pdh_remove_counter(WinHandle counter) override;
  void pdh_close_query(WinHandle query) override;

  // --- COM and WMI ---
  void co_initialize() override;
  void co_uninitialize() override;
  std::vector<WmiNetworkRow> wmi_network_interfaces(
      const std::optional<std::string>& name) override;
};

}  // namespace vemocommon::system::win32

#endif  // _WIN32
