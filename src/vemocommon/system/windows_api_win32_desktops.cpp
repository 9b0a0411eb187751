// The Windows port: window stations, desktops, their access lists and windows
// (windows_api_win32.hpp).
#ifdef _WIN32

#include "vemocommon/system/windows_api_win32.hpp"

namespace vemocommon::system::win32 {

namespace {

BOOL CALLBACK collect_window(HWND window, LPARAM into) {
  reinterpret_cast<std::vector<WinHandle>*>(into)->push_back(as_handle(window));
  return TRUE;
}

BOOL CALLBACK collect_desktop(LPWSTR name, LPARAM into) {
  reinterpret_cast<std::vector<std::string>*>(into)->push_back(narrow(name));
  return TRUE;
}

}  // namespace

WinHandle Win32Api::create_desktop(const std::string& name, uint32_t flags, uint32_t access,
                                   bool default_dacl) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = FALSE;
  std::vector<BYTE> descriptor;
  if (default_dacl) {
    // The new desktop takes the access list of the station's "default" desktop; without it
    // the system's default list serves.
    try {
      HDESK def = OpenDesktopW(L"default", 0, FALSE, MAXIMUM_ALLOWED);
      if (!def) last_error("OpenDesktop");
      struct Close {
        HDESK d;
        ~Close() { CloseDesktop(d); }
      } close_default{def};
      descriptor = object_dacl_descriptor(def);
      sa.lpSecurityDescriptor = descriptor.data();
    } catch (const std::exception& e) {
      logging::get_logger("vemo.general").error("%s", e.what());
    }
  }
  HDESK desktop = CreateDesktopW(wide(name).c_str(), nullptr, nullptr, flags, access, &sa);
  if (!desktop) last_error("CreateDesktop");
  return as_handle(desktop);
}

void Win32Api::close_desktop(WinHandle desktop) {
  check(CloseDesktop(as_ptr<HDESK__>(desktop)), "CloseDesktop");
}

WinHandle Win32Api::get_process_window_station() {
  HWINSTA station = GetProcessWindowStation();
  if (!station) last_error("GetProcessWindowStation");
  return as_handle(station);
}

uint32_t Win32Api::get_current_thread_id() { return GetCurrentThreadId(); }

WinHandle Win32Api::get_thread_desktop(uint32_t thread_id) {
  HDESK desktop = GetThreadDesktop(thread_id);
  if (!desktop) last_error("GetThreadDesktop");
  return as_handle(desktop);
}

WinHandle Win32Api::open_window_station(const std::string& name, bool inherit, uint32_t access) {
  std::wstring w = wide(name);
  HWINSTA station = OpenWindowStationW(w.data(), inherit, access);
  if (!station) last_error("OpenWindowStation");
  return as_handle(station);
}

void Win32Api::set_process_window_station(WinHandle station) {
  check(SetProcessWindowStation(as_ptr<HWINSTA__>(station)), "SetProcessWindowStation");
}

void Win32Api::close_window_station(WinHandle station) {
  check(CloseWindowStation(as_ptr<HWINSTA__>(station)), "CloseWindowStation");
}

WinHandle Win32Api::open_desktop(const std::string& name, uint32_t flags, bool inherit,
                                 uint32_t access) {
  HDESK desktop = OpenDesktopW(wide(name).c_str(), flags, inherit, access);
  if (!desktop) last_error("OpenDesktop");
  return as_handle(desktop);
}

void Win32Api::set_thread_desktop(WinHandle desktop) {
  check(SetThreadDesktop(as_ptr<HDESK__>(desktop)), "SetThreadDesktop");
}

std::optional<std::vector<AceEntry>> Win32Api::get_user_object_dacl(WinHandle object) {
  std::vector<BYTE> sd = object_dacl_descriptor(h_of(object));
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  check(GetSecurityDescriptorDacl(sd.data(), &present, &acl, &defaulted),
        "GetSecurityDescriptorDacl");
  if (!present || !acl) return std::nullopt;
  std::vector<AceEntry> out;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    check(GetAce(acl, i, &ace), "GetAce");
    out.push_back(entry_of(ace));
  }
  return out;
}

void Win32Api::set_user_object_dacl(WinHandle object, const std::vector<AceEntry>& dacl) {
  std::vector<std::unique_ptr<void, LocalFreeDeleter>> sids;
  DWORD size = sizeof(ACL);
  for (const auto& e : dacl) {
    sids.push_back(sid_of(e.sid));
    // The largest entry layout with both object types, less the SID start it shares.
    size += sizeof(ACCESS_ALLOWED_OBJECT_ACE) + GetLengthSid(sids.back().get()) - sizeof(DWORD);
  }
  size = (size + 3) & ~DWORD{3};
  std::vector<BYTE> acl_buffer(size);
  auto* acl = reinterpret_cast<PACL>(acl_buffer.data());
  check(InitializeAcl(acl, size, ACL_REVISION_DS), "InitializeAcl");
  for (std::size_t i = 0; i < dacl.size(); ++i) {
    const AceEntry& e = dacl[i];
    PSID sid = sids[i].get();
    GUID object_type{}, inherited{};
    GUID* ot = nullptr;
    GUID* it = nullptr;
    if (e.object_type) {
      object_type = guid_of(*e.object_type);
      ot = &object_type;
    }
    if (e.inherited_object_type) {
      inherited = guid_of(*e.inherited_object_type);
      it = &inherited;
    }
    BOOL ok = FALSE;
    switch (e.type) {
      case ACCESS_ALLOWED_ACE_TYPE:
        ok = AddAccessAllowedAceEx(acl, ACL_REVISION_DS, e.flags, e.mask, sid);
        break;
      case ACCESS_DENIED_ACE_TYPE:
        ok = AddAccessDeniedAceEx(acl, ACL_REVISION_DS, e.flags, e.mask, sid);
        break;
      case SYSTEM_AUDIT_ACE_TYPE:
        ok = AddAuditAccessAceEx(acl, ACL_REVISION_DS, e.flags, e.mask, sid, TRUE, TRUE);
        break;
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
        ok = AddAccessAllowedObjectAce(acl, ACL_REVISION_DS, e.flags, e.mask, ot, it, sid);
        break;
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
        ok = AddAccessDeniedObjectAce(acl, ACL_REVISION_DS, e.flags, e.mask, ot, it, sid);
        break;
      case SYSTEM_AUDIT_OBJECT_ACE_TYPE:
        ok =
            AddAuditAccessObjectAce(acl, ACL_REVISION_DS, e.flags, e.mask, ot, it, sid, TRUE, TRUE);
        break;
      default:
        raise_winerror(ERROR_INVALID_PARAMETER, "AddAce");
    }
    check(ok, "AddAce");
  }
  SECURITY_DESCRIPTOR sd;
  check(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION),
        "InitializeSecurityDescriptor");
  check(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE), "SetSecurityDescriptorDacl");
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  check(SetUserObjectSecurity(h_of(object), &what, &sd), "SetUserObjectSecurity");
}

std::vector<TokenGroup> Win32Api::get_token_groups(WinHandle token) {
  DWORD needed = 0;
  GetTokenInformation(h_of(token), TokenGroups, nullptr, 0, &needed);
  if (needed == 0) last_error("GetTokenInformation");
  std::vector<DWORD> buffer(needed / sizeof(DWORD) + 1);
  check(GetTokenInformation(h_of(token), TokenGroups, buffer.data(), needed, &needed),
        "GetTokenInformation");
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  std::vector<TokenGroup> out;
  for (DWORD i = 0; i < groups->GroupCount; ++i)
    out.push_back({sid_text(groups->Groups[i].Sid), groups->Groups[i].Attributes});
  return out;
}

WinHandle Win32Api::logon_user(const std::string& user, const std::string& domain,
                               const std::string& password, uint32_t logon_type,
                               uint32_t provider) {
  std::wstring pw = wide(password);
  HANDLE token = nullptr;
  const BOOL ok = LogonUserW(wide(user).c_str(), wide(domain).c_str(), pw.c_str(), logon_type,
                             provider, &token);
  SecureZeroMemory(pw.data(), pw.size() * sizeof(wchar_t));
  check(ok, "LogonUser");
  return as_handle(token);
}

WinHandle Win32Api::load_user_profile(WinHandle token, const std::string& user) {
  std::wstring name = wide(user);
  PROFILEINFOW profile{};
  profile.dwSize = sizeof profile;
  profile.lpUserName = name.data();
  check(LoadUserProfileW(h_of(token), &profile), "LoadUserProfile");
  return as_handle(profile.hProfile);
}

void Win32Api::unload_user_profile(WinHandle token, WinHandle profile) {
  check(UnloadUserProfile(h_of(token), h_of(profile)), "UnloadUserProfile");
}

void Win32Api::impersonate_logged_on_user(WinHandle token) {
  check(ImpersonateLoggedOnUser(h_of(token)), "ImpersonateLoggedOnUser");
}

void Win32Api::revert_to_self() { check(RevertToSelf(), "RevertToSelf"); }

std::vector<WinHandle> Win32Api::enum_windows() {
  std::vector<WinHandle> out;
  check(EnumWindows(collect_window, reinterpret_cast<LPARAM>(&out)), "EnumWindows");
  return out;
}

uint32_t Win32Api::get_window_thread_process_id(WinHandle window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(as_ptr<HWND__>(window), &pid);
  return pid;
}

void Win32Api::send_message(WinHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  SendMessageW(as_ptr<HWND__>(window), message, wparam, lparam);
}

std::string Win32Api::lookup_account_sid_name(const std::string& sid) {
  auto owned = sid_of(sid);
  DWORD name_size = 0, domain_size = 0;
  SID_NAME_USE use;
  LookupAccountSidW(nullptr, owned.get(), nullptr, &name_size, nullptr, &domain_size, &use);
  if (name_size == 0) last_error("LookupAccountSid");
  std::vector<wchar_t> name(name_size + 1), domain(domain_size + 1);
  check(LookupAccountSidW(nullptr, owned.get(), name.data(), &name_size, domain.data(),
                          &domain_size, &use),
        "LookupAccountSid");
  return narrow(name.data());
}

WinHandle Win32Api::open_input_desktop(uint32_t flags, bool inherit, uint32_t access) {
  HDESK desktop = OpenInputDesktop(flags, inherit, access);
  if (!desktop) last_error("OpenInputDesktop");
  return as_handle(desktop);
}

std::string Win32Api::get_user_object_name(WinHandle object) {
  DWORD needed = 0;
  GetUserObjectInformationW(h_of(object), UOI_NAME, nullptr, 0, &needed);
  if (needed == 0) last_error("GetUserObjectInformation");
  std::vector<wchar_t> name(needed / sizeof(wchar_t) + 1, L'\0');
  check(GetUserObjectInformationW(h_of(object), UOI_NAME, name.data(), needed, &needed),
        "GetUserObjectInformation");
  return narrow(name.data());
}

WinHandle Win32Api::create_window_station(const std::string& name, uint32_t flags,
                                          uint32_t access) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HWINSTA station = CreateWindowStationW(wide(name).c_str(), flags, access, &sa);
  if (!station) last_error("CreateWindowStation");
  return as_handle(station);
}

std::vector<std::string> Win32Api::enum_desktops(WinHandle station) {
  std::vector<std::string> out;
  check(EnumDesktopsW(as_ptr<HWINSTA__>(station), collect_desktop, reinterpret_cast<LPARAM>(&out)),
        "EnumDesktops");
  return out;
}

void Win32Api::switch_desktop(WinHandle desktop) {
  check(SwitchDesktop(as_ptr<HDESK__>(desktop)), "SwitchDesktop");
}

}  // namespace vemocommon::system::win32

#endif  // _WIN32
