// The real Windows port: every call of WindowsApi on the system's own functions. Compiled only
// for Windows; elsewhere this unit is empty and the port stays the stand-in a test installs.
// Texts cross the port as UTF-8 and reach the system through its wide-character functions.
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

namespace vemocommon::system {

namespace {

// --- texts ---------------------------------------------------------------------------------------

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s, std::size_t length) {
  if (!s || length == 0) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

std::string narrow(const wchar_t* s) { return s ? narrow(s, std::wcslen(s)) : std::string(); }

// The entries of a list of texts each ended by a zero, the list by an empty one.
std::vector<std::string> multi_sz(const wchar_t* p) {
  std::vector<std::string> out;
  while (p && *p) {
    const std::size_t n = std::wcslen(p);
    out.push_back(narrow(p, n));
    p += n + 1;
  }
  return out;
}

const wchar_t* optional_wide(const std::optional<std::string>& s, std::wstring& keep) {
  if (!s) return nullptr;
  keep = wide(*s);
  return keep.c_str();
}

template <typename T>
T* as_ptr(WinHandle h) {
  return reinterpret_cast<T*>(h);
}

template <typename T>
WinHandle as_handle(T* p) {
  return reinterpret_cast<WinHandle>(p);
}

HANDLE h_of(WinHandle h) { return reinterpret_cast<HANDLE>(h); }

[[noreturn]] void last_error(const char* function) { raise_winerror(GetLastError(), function); }

void check(BOOL ok, const char* function) {
  if (!ok) last_error(function);
}

void check_status(DWORD status, const char* function) {
  if (status != ERROR_SUCCESS) raise_winerror(status, function);
}

// --- security identifiers and access lists -------------------------------------------------------

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  check(ConvertSidToStringSidW(sid, &text), "ConvertSidToStringSid");
  std::unique_ptr<wchar_t, LocalFreeDeleter> owned(text);
  return narrow(text);
}

std::unique_ptr<void, LocalFreeDeleter> sid_of(const std::string& text) {
  PSID sid = nullptr;
  check(ConvertStringSidToSidW(wide(text).c_str(), &sid), "ConvertStringSidToSid");
  return std::unique_ptr<void, LocalFreeDeleter>(sid);
}

std::string guid_text(const GUID& g) {
  wchar_t buf[40];
  StringFromGUID2(g, buf, 40);
  return narrow(buf);
}

GUID guid_of(const std::string& text) {
  GUID g{};
  std::wstring w = wide(text);
  if (FAILED(IIDFromString(w.data(), &g))) raise_winerror(ERROR_INVALID_PARAMETER, "IIDFromString");
  return g;
}

bool is_object_ace(uint8_t type) {
  return type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
         type == SYSTEM_AUDIT_OBJECT_ACE_TYPE;
}

AceEntry entry_of(const void* ace) {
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
std::vector<BYTE> object_dacl_descriptor(HANDLE object) {
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  GetUserObjectSecurity(object, &what, nullptr, 0, &needed);
  if (needed == 0) last_error("GetUserObjectSecurity");
  std::vector<BYTE> sd(needed);
  check(GetUserObjectSecurity(object, &what, sd.data(), needed, &needed), "GetUserObjectSecurity");
  return sd;
}

// --- WMI -----------------------------------------------------------------------------------------

template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// COM for the duration of one query; balanced only when this call started it.
struct ComScope {
  bool started;
  ComScope() : started(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComScope() {
    if (started) CoUninitialize();
  }
};

void check_hr(HRESULT hr, const char* what) {
  if (FAILED(hr)) raise_winerror(static_cast<uint32_t>(hr), what);
}

std::string variant_text(const VARIANT& v) {
  if (v.vt == VT_BSTR && v.bstrVal) return narrow(v.bstrVal, SysStringLen(v.bstrVal));
  VARIANT copy;
  VariantInit(&copy);
  std::string out;
  if (SUCCEEDED(VariantChangeType(&copy, const_cast<VARIANT*>(&v), 0, VT_BSTR)) && copy.bstrVal)
    out = narrow(copy.bstrVal, SysStringLen(copy.bstrVal));
  VariantClear(&copy);
  return out;
}

// Rows of a WQL query on root\cimv2, each property as text (WMI hands 64-bit counts as text).
std::vector<std::vector<std::string>> wmi_query(const std::wstring& wql,
                                                const std::vector<std::wstring>& properties) {
  ComScope com;
  ComPtr<IWbemLocator> locator;
  check_hr(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                            reinterpret_cast<void**>(locator.out())),
           "CoCreateInstance(WbemLocator)");
  ComPtr<IWbemServices> services;
  BSTR root = SysAllocString(L"ROOT\\CIMV2");
  const HRESULT connected =
      locator->ConnectServer(root, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out());
  SysFreeString(root);
  check_hr(connected, "IWbemLocator::ConnectServer");
  check_hr(
      CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                        RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
      "CoSetProxyBlanket");
  ComPtr<IEnumWbemClassObject> rows;
  BSTR language = SysAllocString(L"WQL");
  BSTR query = SysAllocString(wql.c_str());
  const HRESULT ran = services->ExecQuery(
      language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, rows.out());
  SysFreeString(language);
  SysFreeString(query);
  check_hr(ran, "IWbemServices::ExecQuery");
  std::vector<std::vector<std::string>> out;
  for (;;) {
    ComPtr<IWbemClassObject> row;
    ULONG got = 0;
    const HRESULT next = rows->Next(static_cast<LONG>(WBEM_INFINITE), 1, row.out(), &got);
    check_hr(next, "IEnumWbemClassObject::Next");
    if (got == 0) break;
    std::vector<std::string> values;
    for (const auto& property : properties) {
      VARIANT v;
      VariantInit(&v);
      check_hr(row->Get(property.c_str(), 0, &v, nullptr, nullptr), "IWbemClassObject::Get");
      values.push_back(v.vt == VT_NULL || v.vt == VT_EMPTY ? std::string() : variant_text(v));
      VariantClear(&v);
    }
    out.push_back(std::move(values));
  }
  return out;
}

uint64_t count_of(const std::string& text) {
  try {
    return text.empty() ? 0 : std::stoull(text);
  } catch (const std::exception&) {
    return 0;
  }
}

// A text inside single quotes of a WQL string.
std::wstring wql_quoted(const std::string& text) {
  std::wstring out = L"'";
  for (const wchar_t c : wide(text)) {
    if (c == L'\'' || c == L'\\') out += L'\\';
    out += c;
  }
  return out + L"'";
}

// --- process creation ----------------------------------------------------------------------------

struct StartupBlock {
  STARTUPINFOEXW info{};
  std::wstring desktop, title;
};

void fill_startup(const StartupInfo& s, StartupBlock& b) {
  STARTUPINFOW& si = b.info.StartupInfo;
  si.cb = s.attribute_list ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  if (s.desktop) {
    b.desktop = wide(*s.desktop);
    si.lpDesktop = b.desktop.data();
  }
  if (s.title) {
    b.title = wide(*s.title);
    si.lpTitle = b.title.data();
  }
  si.dwX = s.x.value_or(0);
  si.dwY = s.y.value_or(0);
  si.dwXSize = s.x_size.value_or(0);
  si.dwYSize = s.y_size.value_or(0);
  si.dwXCountChars = s.x_count_chars.value_or(0);
  si.dwYCountChars = s.y_count_chars.value_or(0);
  si.dwFillAttribute = s.fill_attribute.value_or(0);
  si.dwFlags = s.flags.value_or(0);
  si.wShowWindow = s.show_window.value_or(0);
  si.hStdInput = s.std_input ? h_of(*s.std_input) : nullptr;
  si.hStdOutput = s.std_output ? h_of(*s.std_output) : nullptr;
  si.hStdError = s.std_error ? h_of(*s.std_error) : nullptr;
  if (s.attribute_list)
    b.info.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(*s.attribute_list);
}

// The environment as the system takes it: "name=value" texts, each ended by a zero, sorted by
// name without regard to case, the block ended by one more zero.
std::wstring environment_block(const utils::EnvMap& env) {
  std::vector<std::wstring> entries;
  for (const auto& [k, v] : env) entries.push_back(wide(k) + L"=" + wide(v));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

ProcessInformation start_process(HANDLE token, const CreateProcessArgs& a) {
  std::wstring application, command_line, directory, env;
  StartupBlock startup;
  fill_startup(a.startup_info, startup);
  DWORD flags = a.creation_flags;
  if (a.startup_info.attribute_list) flags |= EXTENDED_STARTUPINFO_PRESENT;
  void* environment = nullptr;
  if (a.environment) {
    env = environment_block(*a.environment);
    environment = env.data();
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  const wchar_t* app = optional_wide(a.application_name, application);
  // CreateProcess may write into the command line, so it gets a buffer of its own.
  if (a.command_line) command_line = wide(*a.command_line);
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  const wchar_t* cwd = optional_wide(a.current_directory, directory);
  auto* process_sa =
      a.process_attributes ? as_ptr<SECURITY_ATTRIBUTES>(*a.process_attributes) : nullptr;
  auto* thread_sa =
      a.thread_attributes ? as_ptr<SECURITY_ATTRIBUTES>(*a.thread_attributes) : nullptr;
  PROCESS_INFORMATION pi{};
  auto* si = reinterpret_cast<STARTUPINFOW*>(&startup.info);
  if (token) {
    check(CreateProcessAsUserW(token, app, a.command_line ? line.data() : nullptr, process_sa,
                               thread_sa, a.inherit_handles, flags, environment, cwd, si, &pi),
          "CreateProcessAsUser");
  } else {
    check(CreateProcessW(app, a.command_line ? line.data() : nullptr, process_sa, thread_sa,
                         a.inherit_handles, flags, environment, cwd, si, &pi),
          "CreateProcess");
  }
  return {as_handle(pi.hProcess), as_handle(pi.hThread), pi.dwProcessId, pi.dwThreadId};
}

std::optional<WinProcessEntry> process_entry(BOOL ok, const PROCESSENTRY32W& e) {
  if (!ok) return std::nullopt;
  return WinProcessEntry{e.th32ProcessID, narrow(e.szExeFile)};
}

// The list of a NetApi call, freed on every path.
struct NetBuffer {
  BYTE* p = nullptr;
  ~NetBuffer() {
    if (p) NetApiBufferFree(p);
  }
};

const wchar_t* server_name(const std::string& server, std::wstring& keep) {
  if (server.empty()) return nullptr;
  keep = wide(server);
  return keep.c_str();
}

BOOL CALLBACK collect_window(HWND window, LPARAM into) {
  reinterpret_cast<std::vector<WinHandle>*>(into)->push_back(as_handle(window));
  return TRUE;
}

BOOL CALLBACK collect_desktop(LPWSTR name, LPARAM into) {
  reinterpret_cast<std::vector<std::string>*>(into)->push_back(narrow(name));
  return TRUE;
}

void check_pdh(PDH_STATUS status, const char* function) {
  if (status != ERROR_SUCCESS) raise_winerror(static_cast<uint32_t>(status), function);
}

class Win32Api final : public WindowsApi {
 public:
  intptr_t get_osfhandle(int fd) override { return _get_osfhandle(fd); }

  bool lock_file_ex(intptr_t handle, uint32_t flags, uint32_t reserved, uint32_t length_low,
                    uint32_t length_high, uint64_t offset) override {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return LockFileEx(h_of(handle), flags, reserved, length_low, length_high, &o) != FALSE;
  }
  bool unlock_file_ex(intptr_t handle, uint32_t reserved, uint32_t length_low, uint32_t length_high,
                      uint64_t offset) override {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return UnlockFileEx(h_of(handle), reserved, length_low, length_high, &o) != FALSE;
  }

  void set_system_time(const SystemTime& t) override {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(t.year);
    st.wMonth = static_cast<WORD>(t.month);
    st.wDayOfWeek = static_cast<WORD>(t.day_of_week);
    st.wDay = static_cast<WORD>(t.day);
    st.wHour = static_cast<WORD>(t.hour);
    st.wMinute = static_cast<WORD>(t.minute);
    st.wSecond = static_cast<WORD>(t.second);
    st.wMilliseconds = static_cast<WORD>(t.milliseconds);
    check(SetSystemTime(&st), "SetSystemTime");
  }

  std::vector<std::string> computer_system_product_uuids() override {
    std::vector<std::string> out;
    for (auto& row : wmi_query(L"SELECT UUID FROM Win32_ComputerSystemProduct", {L"UUID"}))
      out.push_back(row.at(0));
    return out;
  }

  std::vector<WinProcessEntry> enum_processes() override {
    const WinHandle snapshot = create_toolhelp32_snapshot(TH32CS_SNAPPROCESS, 0);
    std::vector<WinProcessEntry> out;
    for (auto e = process32_first(snapshot); e; e = process32_next(snapshot)) out.push_back(*e);
    CloseHandle(h_of(snapshot));
    return out;
  }

  uint32_t process_id_to_session_id(uint32_t pid) override {
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session)) {
      const DWORD error = GetLastError();
      if (error == ERROR_ACCESS_DENIED)
        throw PermissionError("[WinError 5] ProcessIdToSessionId failed", static_cast<int>(error));
      raise_winerror(error, "ProcessIdToSessionId");
    }
    return session;
  }

  WinHandle open_process(uint32_t access, bool inherit, uint32_t pid) override {
    HANDLE h = OpenProcess(access, inherit, pid);
    if (!h) last_error("OpenProcess");
    return as_handle(h);
  }
  WinHandle open_process_token(WinHandle process, uint32_t access) override {
    HANDLE token = nullptr;
    check(OpenProcessToken(h_of(process), access, &token), "OpenProcessToken");
    return as_handle(token);
  }
  WinHandle duplicate_token_ex(WinHandle token, uint32_t access, int level, int type) override {
    HANDLE copy = nullptr;
    check(DuplicateTokenEx(h_of(token), access, nullptr,
                           static_cast<SECURITY_IMPERSONATION_LEVEL>(level),
                           static_cast<TOKEN_TYPE>(type), &copy),
          "DuplicateTokenEx");
    return as_handle(copy);
  }

  utils::EnvMap create_environment_block(WinHandle token, bool inherit) override {
    void* block = nullptr;
    check(CreateEnvironmentBlock(&block, h_of(token), inherit), "CreateEnvironmentBlock");
    utils::EnvMap out;
    for (const std::string& entry : multi_sz(static_cast<const wchar_t*>(block))) {
      // Entries of hidden per-drive directories start with "=": their name holds the first one.
      const std::size_t eq = entry.find('=', 1);
      if (eq == std::string::npos) continue;
      out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    DestroyEnvironmentBlock(block);
    return out;
  }

  ProcessInformation create_process(const CreateProcessArgs& args) override {
    return start_process(nullptr, args);
  }
  ProcessInformation create_process_as_user(WinHandle token,
                                            const CreateProcessArgs& args) override {
    return start_process(h_of(token), args);
  }
  void close_handle(WinHandle handle) override { check(CloseHandle(h_of(handle)), "CloseHandle"); }

  // --- host facts ---

  bool is_64bit_program() override { return sizeof(void*) == 8; }
  bool is_wow64_process() override {
    BOOL wow64 = FALSE;
    check(IsWow64Process(GetCurrentProcess(), &wow64), "IsWow64Process");
    return wow64 != FALSE;
  }
  std::pair<uint32_t, uint32_t> get_version() override {
    // GetVersionEx answers with the version the program was declared for; the kernel's own
    // call tells the truth.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                          reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                    : nullptr;
    if (!fn || fn(&info) != 0) raise_winerror(ERROR_CALL_NOT_IMPLEMENTED, "RtlGetVersion");
    return {info.dwMajorVersion, info.dwMinorVersion};
  }
  std::string get_computer_name() override {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    check(GetComputerNameW(buf, &size), "GetComputerName");
    return narrow(buf, size);
  }
  std::string resolver_fqdn() override {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) raise_winerror(WSAGetLastError(), "WSAStartup");
    struct Cleanup {
      ~Cleanup() { WSACleanup(); }
    } cleanup;
    char host[256] = {0};
    if (gethostname(host, sizeof host) != 0) raise_winerror(WSAGetLastError(), "gethostname");
    std::string name = host;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return name;
    std::vector<std::string> candidates;
    if (found->ai_canonname) candidates.emplace_back(found->ai_canonname);
    char reverse[NI_MAXHOST] = {0};
    if (getnameinfo(found->ai_addr, static_cast<socklen_t>(found->ai_addrlen), reverse,
                    sizeof reverse, nullptr, 0, NI_NAMEREQD) == 0)
      candidates.insert(candidates.begin(), reverse);
    freeaddrinfo(found);
    for (const auto& c : candidates)
      if (c.find('.') != std::string::npos) return c;
    return name;
  }
  std::string get_file_version_info(const std::string& filename) override {
    const std::wstring name = wide(filename);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(name.c_str(), &ignored);
    if (size == 0) last_error("GetFileVersionInfoSize");
    std::string block(size, '\0');
    check(GetFileVersionInfoW(name.c_str(), 0, size, block.data()), "GetFileVersionInfo");
    return block;
  }

  // --- registry ---

  WinHandle reg_open_key_ex(WinHandle root, const std::string& sub_key, uint32_t options,
                            uint32_t access) override {
    HKEY key = nullptr;
    check_status(RegOpenKeyExW(as_ptr<HKEY__>(root), wide(sub_key).c_str(), options, access, &key),
                 "RegOpenKeyEx");
    return as_handle(key);
  }
  RegistryData reg_query_value_ex(WinHandle key, const std::string& value_name) override {
    const std::wstring name = wide(value_name);
    for (;;) {
      DWORD type = 0, size = 0;
      check_status(
          RegQueryValueExW(as_ptr<HKEY__>(key), name.c_str(), nullptr, &type, nullptr, &size),
          "RegQueryValueEx");
      RegistryData out{type, std::string(size, '\0')};
      const LSTATUS status = RegQueryValueExW(as_ptr<HKEY__>(key), name.c_str(), nullptr, &type,
                                              reinterpret_cast<BYTE*>(out.data.data()), &size);
      if (status == ERROR_MORE_DATA) continue;  // grew between the two calls
      check_status(status, "RegQueryValueEx");
      out.type = type;
      out.data.resize(size);
      return out;
    }
  }
  WinHandle reg_create_key_ex(WinHandle root, const std::string& sub_key, uint32_t options,
                              uint32_t access) override {
    HKEY key = nullptr;
    check_status(RegCreateKeyExW(as_ptr<HKEY__>(root), wide(sub_key).c_str(), 0, nullptr, options,
                                 access, nullptr, &key, nullptr),
                 "RegCreateKeyEx");
    return as_handle(key);
  }
  void reg_set_value_ex(WinHandle key, const std::string& value_name, uint32_t type,
                        const std::string& data) override {
    check_status(
        RegSetValueExW(as_ptr<HKEY__>(key), wide(value_name).c_str(), 0, type,
                       reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size())),
        "RegSetValueEx");
  }
  WinHandle reg_create_key(WinHandle root, const std::string& sub_key) override {
    HKEY key = nullptr;
    check_status(RegCreateKeyW(as_ptr<HKEY__>(root), wide(sub_key).c_str(), &key), "RegCreateKey");
    return as_handle(key);
  }
  void reg_close_key(WinHandle key) override {
    check_status(RegCloseKey(as_ptr<HKEY__>(key)), "RegCloseKey");
  }

  // --- privileges and shutdown ---

  WinHandle get_current_process() override { return as_handle(GetCurrentProcess()); }
  uint64_t lookup_privilege_value(const std::string& name) override {
    LUID luid{};
    check(LookupPrivilegeValueW(nullptr, wide(name).c_str(), &luid), "LookupPrivilegeValue");
    return (static_cast<uint64_t>(static_cast<uint32_t>(luid.HighPart)) << 32) | luid.LowPart;
  }
  void adjust_token_privileges(WinHandle token, bool disable_all, uint64_t luid,
                               uint32_t attributes) override {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Luid.LowPart = static_cast<DWORD>(luid & 0xFFFFFFFF);
    tp.Privileges[0].Luid.HighPart = static_cast<LONG>(luid >> 32);
    tp.Privileges[0].Attributes = attributes;
    check(AdjustTokenPrivileges(h_of(token), disable_all, &tp, 0, nullptr, nullptr),
          "AdjustTokenPrivileges");
  }
  void initiate_system_shutdown(const std::string& message, uint32_t timeout,
                                bool force_apps_closed, bool reboot) override {
    std::wstring text = wide(message);
    check(InitiateSystemShutdownW(nullptr, text.data(), timeout, force_apps_closed, reboot),
          "InitiateSystemShutdown");
  }
  void abort_system_shutdown() override {
    check(AbortSystemShutdownW(nullptr), "AbortSystemShutdown");
  }

  // --- IP Helper ---

  BufferAnswer<AdapterInfo> get_adapters_info(uint32_t buffer_size) override {
    // The records hold pointers to one another: the buffer is aligned for them.
    std::vector<IP_ADAPTER_INFO> buffer(buffer_size / sizeof(IP_ADAPTER_INFO) + 1);
    ULONG size = buffer_size;
    const DWORD status = GetAdaptersInfo(buffer.data(), &size);
    BufferAnswer<AdapterInfo> answer{status, size, {}};
    if (status != ERROR_SUCCESS) return answer;
    auto addresses = [](const IP_ADDR_STRING* s) {
      std::vector<IpAddrString> out;
      for (; s; s = s->Next) out.push_back({s->IpAddress.String, s->IpMask.String, s->Context});
      return out;
    };
    for (const IP_ADAPTER_INFO* a = buffer.data(); a; a = a->Next) {
      AdapterInfo info;
      info.combo_index = a->ComboIndex;
      info.adapter_name = a->AdapterName;
      info.description = a->Description;
      info.address.assign(reinterpret_cast<const char*>(a->Address),
                          std::min<UINT>(a->AddressLength, MAX_ADAPTER_ADDRESS_LENGTH));
      info.index = a->Index;
      info.type = a->Type;
      info.dhcp_enabled = a->DhcpEnabled != 0;
      info.ip_address_list = addresses(&a->IpAddressList);
      info.gateway_list = addresses(&a->GatewayList);
      info.dhcp_server = addresses(&a->DhcpServer);
      answer.rows.push_back(std::move(info));
    }
    return answer;
  }
  BufferAnswer<IfRow> get_if_table(uint32_t buffer_size, bool sort) override {
    std::vector<DWORD> buffer(buffer_size / sizeof(DWORD) + 1);
    ULONG size = buffer_size;
    auto* table = reinterpret_cast<MIB_IFTABLE*>(buffer.data());
    const DWORD status = GetIfTable(table, &size, sort);
    BufferAnswer<IfRow> answer{status, size, {}};
    if (status != NO_ERROR) return answer;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_IFROW& row = table->table[i];
      const auto* descr = reinterpret_cast<const char*>(row.bDescr);
      const std::size_t length = std::min<std::size_t>(row.dwDescrLen, MAXLEN_IFDESCR);
      answer.rows.push_back({row.dwIndex, std::string(descr, strnlen(descr, length)),
                             row.dwInOctets, row.dwOutOctets});
    }
    return answer;
  }

  // --- processes ---

  WinHandle create_toolhelp32_snapshot(uint32_t flags, uint32_t pid) override {
    HANDLE h = CreateToolhelp32Snapshot(flags, pid);
    if (h == INVALID_HANDLE_VALUE) last_error("CreateToolhelp32Snapshot");
    return as_handle(h);
  }
  std::optional<WinProcessEntry> process32_first(WinHandle snapshot) override {
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    return process_entry(Process32FirstW(h_of(snapshot), &e), e);
  }
  std::optional<WinProcessEntry> process32_next(WinHandle snapshot) override {
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    return process_entry(Process32NextW(h_of(snapshot), &e), e);
  }
  void terminate_process(WinHandle process, uint32_t exit_code) override {
    check(TerminateProcess(h_of(process), exit_code), "TerminateProcess");
  }

  // --- drives ---

  uint32_t get_drive_type(const std::string& root) override {
    return GetDriveTypeW(wide(root).c_str());
  }
  std::vector<std::string> get_logical_drive_strings() override {
    const DWORD needed = GetLogicalDriveStringsW(0, nullptr);
    if (needed == 0) last_error("GetLogicalDriveStrings");
    std::vector<wchar_t> buf(needed + 1, L'\0');
    if (GetLogicalDriveStringsW(needed, buf.data()) == 0) last_error("GetLogicalDriveStrings");
    return multi_sz(buf.data());
  }
  DiskFreeSpace get_disk_free_space(const std::string& path) override {
    DWORD spc = 0, bps = 0, free_clusters = 0, total = 0;
    check(GetDiskFreeSpaceW(wide(path).c_str(), &spc, &bps, &free_clusters, &total),
          "GetDiskFreeSpace");
    return {spc, bps, free_clusters, total};
  }

  // --- network drives ---

  void wnet_add_connection2(const NetResource& r, const std::optional<std::string>& password,
                            const std::optional<std::string>& username, uint32_t flags) override {
    std::wstring local = wide(r.local_name), remote = wide(r.remote_name), provider, pw, user;
    NETRESOURCEW nr{};
    nr.dwType = r.type;
    nr.lpLocalName = local.empty() ? nullptr : local.data();
    nr.lpRemoteName = remote.data();
    if (r.provider) {
      provider = wide(*r.provider);
      nr.lpProvider = provider.data();
    }
    check_status(
        WNetAddConnection2W(&nr, optional_wide(password, pw), optional_wide(username, user), flags),
        "WNetAddConnection2");
  }
  void wnet_cancel_connection2(const std::string& name, uint32_t flags, bool force) override {
    check_status(WNetCancelConnection2W(wide(name).c_str(), flags, force), "WNetCancelConnection2");
  }

  // --- local accounts ---

  void net_user_add(const std::string& server, const UserInfo1& info) override {
    std::wstring srv, name = wide(info.name), password = wide(info.password), home, comment, script;
    USER_INFO_1 ui{};
    ui.usri1_name = name.data();
    ui.usri1_password = password.data();
    ui.usri1_priv = info.priv;
    ui.usri1_home_dir = const_cast<wchar_t*>(optional_wide(info.home_dir, home));
    ui.usri1_comment = const_cast<wchar_t*>(optional_wide(info.comment, comment));
    ui.usri1_script_path = const_cast<wchar_t*>(optional_wide(info.script_path, script));
    ui.usri1_flags = info.flags;
    DWORD bad_field = 0;
    check_status(NetUserAdd(server_name(server, srv), 1, reinterpret_cast<BYTE*>(&ui), &bad_field),
                 "NetUserAdd");
    SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
  }
  void net_user_del(const std::string& server, const std::string& username) override {
    std::wstring srv;
    check_status(NetUserDel(server_name(server, srv), wide(username).c_str()), "NetUserDel");
  }
  std::vector<std::string> net_user_enum(const std::string& server) override {
    std::wstring srv;
    std::vector<std::string> out;
    DWORD resume = 0;
    for (;;) {
      NetBuffer buf;
      DWORD read = 0, total = 0;
      const NET_API_STATUS status =
          NetUserEnum(server_name(server, srv), 0, FILTER_NORMAL_ACCOUNT, &buf.p,
                      MAX_PREFERRED_LENGTH, &read, &total, &resume);
      if (status != NERR_Success && status != ERROR_MORE_DATA)
        raise_winerror(status, "NetUserEnum");
      const auto* users = reinterpret_cast<const USER_INFO_0*>(buf.p);
      for (DWORD i = 0; i < read; ++i) out.push_back(narrow(users[i].usri0_name));
      if (status == NERR_Success) return out;
    }
  }
  void net_local_group_add_members(const std::string& server, const std::string& group,
                                   const std::vector<std::string>& members) override {
    std::wstring srv;
    std::vector<std::wstring> names;
    for (const auto& m : members) names.push_back(wide(m));
    std::vector<LOCALGROUP_MEMBERS_INFO_3> info(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) info[i].lgrmi3_domainandname = names[i].data();
    check_status(NetLocalGroupAddMembers(server_name(server, srv), wide(group).c_str(), 3,
                                         reinterpret_cast<BYTE*>(info.data()),
                                         static_cast<DWORD>(info.size())),
                 "NetLocalGroupAddMembers");
  }
  std::string lookup_account_name_sid(const std::string& account) override {
    const std::wstring name = wide(account);
    DWORD sid_size = 0, domain_size = 0;
    SID_NAME_USE use;
    LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
    if (sid_size == 0) last_error("LookupAccountName");
    std::vector<BYTE> sid(sid_size);
    std::vector<wchar_t> domain(domain_size + 1);
    check(LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(),
                             &domain_size, &use),
          "LookupAccountName");
    return sid_text(sid.data());
  }
  void delete_profile(const std::string& sid) override {
    check(DeleteProfileW(wide(sid).c_str(), nullptr, nullptr), "DeleteProfile");
  }

  // --- terminal services ---

  std::vector<WtsSession> wts_enumerate_sessions() override {
    WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    check(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count),
          "WTSEnumerateSessions");
    std::vector<WtsSession> out;
    for (DWORD i = 0; i < count; ++i)
      out.push_back({sessions[i].SessionId, narrow(sessions[i].pWinStationName),
                     static_cast<uint32_t>(sessions[i].State)});
    WTSFreeMemory(sessions);
    return out;
  }
  std::string wts_query_session_text(uint32_t session_id, int info_class) override {
    LPWSTR text = nullptr;
    DWORD bytes = 0;
    check(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session_id,
                                      static_cast<WTS_INFO_CLASS>(info_class), &text, &bytes),
          "WTSQuerySessionInformation");
    std::string out = narrow(text);
    WTSFreeMemory(text);
    return out;
  }
  uint32_t wts_query_client_protocol(uint32_t session_id) override {
    LPWSTR data = nullptr;
    DWORD bytes = 0;
    check(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session_id, WTSClientProtocolType,
                                      &data, &bytes),
          "WTSQuerySessionInformation");
    USHORT protocol = 0;
    if (bytes >= sizeof protocol) std::memcpy(&protocol, data, sizeof protocol);
    WTSFreeMemory(data);
    return protocol;
  }
  uint32_t wts_get_active_console_session_id() override {
    const DWORD id = WTSGetActiveConsoleSessionId();
    if (id == 0xFFFFFFFF) raise_winerror(ERROR_NOT_FOUND, "WTSGetActiveConsoleSessionId");
    return id;
  }
  void wts_logoff_session(uint32_t session_id, bool wait) override {
    check(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, session_id, wait), "WTSLogoffSession");
  }
  void wts_disconnect_session(uint32_t session_id, bool wait) override {
    check(WTSDisconnectSession(WTS_CURRENT_SERVER_HANDLE, session_id, wait),
          "WTSDisconnectSession");
  }

  // --- tokens and processes ---

  void set_token_session_id(WinHandle token, uint32_t session_id) override {
    DWORD id = session_id;
    check(SetTokenInformation(h_of(token), TokenSessionId, &id, sizeof id), "SetTokenInformation");
  }
  uint32_t wait_for_single_object(WinHandle handle, uint32_t milliseconds) override {
    const DWORD r = WaitForSingleObject(h_of(handle), milliseconds);
    if (r == WAIT_FAILED) last_error("WaitForSingleObject");
    return r;
  }
  uint32_t get_exit_code_process(WinHandle process) override {
    DWORD code = 0;
    check(GetExitCodeProcess(h_of(process), &code), "GetExitCodeProcess");
    return code;
  }

  // --- window stations and desktops ---

  WinHandle create_desktop(const std::string& name, uint32_t flags, uint32_t access,
                           bool default_dacl) override {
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
  void close_desktop(WinHandle desktop) override {
    check(CloseDesktop(as_ptr<HDESK__>(desktop)), "CloseDesktop");
  }
  WinHandle get_process_window_station() override {
    HWINSTA station = GetProcessWindowStation();
    if (!station) last_error("GetProcessWindowStation");
    return as_handle(station);
  }
  uint32_t get_current_thread_id() override { return GetCurrentThreadId(); }
  WinHandle get_thread_desktop(uint32_t thread_id) override {
    HDESK desktop = GetThreadDesktop(thread_id);
    if (!desktop) last_error("GetThreadDesktop");
    return as_handle(desktop);
  }
  WinHandle open_window_station(const std::string& name, bool inherit, uint32_t access) override {
    std::wstring w = wide(name);
    HWINSTA station = OpenWindowStationW(w.data(), inherit, access);
    if (!station) last_error("OpenWindowStation");
    return as_handle(station);
  }
  void set_process_window_station(WinHandle station) override {
    check(SetProcessWindowStation(as_ptr<HWINSTA__>(station)), "SetProcessWindowStation");
  }
  void close_window_station(WinHandle station) override {
    check(CloseWindowStation(as_ptr<HWINSTA__>(station)), "CloseWindowStation");
  }
  WinHandle open_desktop(const std::string& name, uint32_t flags, bool inherit,
                         uint32_t access) override {
    HDESK desktop = OpenDesktopW(wide(name).c_str(), flags, inherit, access);
    if (!desktop) last_error("OpenDesktop");
    return as_handle(desktop);
  }
  void set_thread_desktop(WinHandle desktop) override {
    check(SetThreadDesktop(as_ptr<HDESK__>(desktop)), "SetThreadDesktop");
  }
  std::optional<std::vector<AceEntry>> get_user_object_dacl(WinHandle object) override {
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
  void set_user_object_dacl(WinHandle object, const std::vector<AceEntry>& dacl) override {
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
          ok = AddAuditAccessObjectAce(acl, ACL_REVISION_DS, e.flags, e.mask, ot, it, sid, TRUE,
                                       TRUE);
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
  std::vector<TokenGroup> get_token_groups(WinHandle token) override {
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
  WinHandle logon_user(const std::string& user, const std::string& domain,
                       const std::string& password, uint32_t logon_type,
                       uint32_t provider) override {
    std::wstring pw = wide(password);
    HANDLE token = nullptr;
    const BOOL ok = LogonUserW(wide(user).c_str(), wide(domain).c_str(), pw.c_str(), logon_type,
                               provider, &token);
    SecureZeroMemory(pw.data(), pw.size() * sizeof(wchar_t));
    check(ok, "LogonUser");
    return as_handle(token);
  }
  WinHandle load_user_profile(WinHandle token, const std::string& user) override {
    std::wstring name = wide(user);
    PROFILEINFOW profile{};
    profile.dwSize = sizeof profile;
    profile.lpUserName = name.data();
    check(LoadUserProfileW(h_of(token), &profile), "LoadUserProfile");
    return as_handle(profile.hProfile);
  }
  void unload_user_profile(WinHandle token, WinHandle profile) override {
    check(UnloadUserProfile(h_of(token), h_of(profile)), "UnloadUserProfile");
  }
  void impersonate_logged_on_user(WinHandle token) override {
    check(ImpersonateLoggedOnUser(h_of(token)), "ImpersonateLoggedOnUser");
  }
  void revert_to_self() override { check(RevertToSelf(), "RevertToSelf"); }

  // --- windows ---

  std::vector<WinHandle> enum_windows() override {
    std::vector<WinHandle> out;
    check(EnumWindows(collect_window, reinterpret_cast<LPARAM>(&out)), "EnumWindows");
    return out;
  }
  uint32_t get_window_thread_process_id(WinHandle window) override {
    DWORD pid = 0;
    GetWindowThreadProcessId(as_ptr<HWND__>(window), &pid);
    return pid;
  }
  void send_message(WinHandle window, uint32_t message, uintptr_t wparam,
                    intptr_t lparam) override {
    SendMessageW(as_ptr<HWND__>(window), message, wparam, lparam);
  }
  std::string lookup_account_sid_name(const std::string& sid) override {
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
  WinHandle open_input_desktop(uint32_t flags, bool inherit, uint32_t access) override {
    HDESK desktop = OpenInputDesktop(flags, inherit, access);
    if (!desktop) last_error("OpenInputDesktop");
    return as_handle(desktop);
  }
  std::string get_user_object_name(WinHandle object) override {
    DWORD needed = 0;
    GetUserObjectInformationW(h_of(object), UOI_NAME, nullptr, 0, &needed);
    if (needed == 0) last_error("GetUserObjectInformation");
    std::vector<wchar_t> name(needed / sizeof(wchar_t) + 1, L'\0');
    check(GetUserObjectInformationW(h_of(object), UOI_NAME, name.data(), needed, &needed),
          "GetUserObjectInformation");
    return narrow(name.data());
  }
  WinHandle create_window_station(const std::string& name, uint32_t flags,
                                  uint32_t access) override {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    HWINSTA station = CreateWindowStationW(wide(name).c_str(), flags, access, &sa);
    if (!station) last_error("CreateWindowStation");
    return as_handle(station);
  }
  std::vector<std::string> enum_desktops(WinHandle station) override {
    std::vector<std::string> out;
    check(
        EnumDesktopsW(as_ptr<HWINSTA__>(station), collect_desktop, reinterpret_cast<LPARAM>(&out)),
        "EnumDesktops");
    return out;
  }
  void switch_desktop(WinHandle desktop) override {
    check(SwitchDesktop(as_ptr<HDESK__>(desktop)), "SwitchDesktop");
  }

  // --- performance data ---

  uint32_t perf_name_index(const std::string& english_name) override {
    // The English names stand in the registry as pairs of texts: index, name.
    HKEY key = nullptr;
    check_status(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                               L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib\\009", 0,
                               KEY_READ, &key),
                 "RegOpenKeyEx");
    struct Close {
      HKEY k;
      ~Close() { RegCloseKey(k); }
    } close_key{key};
    const RegistryData data = reg_query_value_ex(as_handle(key), "Counter");
    std::vector<wchar_t> text(data.data.size() / sizeof(wchar_t) + 2, L'\0');
    std::memcpy(text.data(), data.data.data(), data.data.size());
    const auto entries = multi_sz(text.data());
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2)
      if (entries[i + 1] == english_name) return static_cast<uint32_t>(std::stoul(entries[i]));
    raise_winerror(static_cast<uint32_t>(PDH_CSTATUS_NO_OBJECT), "PerfNameIndex");
  }
  std::string pdh_lookup_perf_name_by_index(uint32_t index) override {
    DWORD size = 0;
    PdhLookupPerfNameByIndexW(nullptr, index, nullptr, &size);
    std::vector<wchar_t> name(size + 1, L'\0');
    check_pdh(PdhLookupPerfNameByIndexW(nullptr, index, name.data(), &size),
              "PdhLookupPerfNameByIndex");
    return narrow(name.data());
  }
  PdhItems pdh_enum_object_items(const std::string& object) override {
    const std::wstring name = wide(object);
    DWORD counters_size = 0, instances_size = 0;
    PDH_STATUS status = PdhEnumObjectItemsW(nullptr, nullptr, name.c_str(), nullptr, &counters_size,
                                            nullptr, &instances_size, PERF_DETAIL_WIZARD, 0);
    if (status != static_cast<PDH_STATUS>(PDH_MORE_DATA)) check_pdh(status, "PdhEnumObjectItems");
    std::vector<wchar_t> counters(counters_size + 1, L'\0'), instances(instances_size + 1, L'\0');
    check_pdh(PdhEnumObjectItemsW(nullptr, nullptr, name.c_str(), counters.data(), &counters_size,
                                  instances.data(), &instances_size, PERF_DETAIL_WIZARD, 0),
              "PdhEnumObjectItems");
    return {multi_sz(counters.data()), multi_sz(instances.data())};
  }
  WinHandle pdh_open_query() override {
    PDH_HQUERY query = nullptr;
    check_pdh(PdhOpenQueryW(nullptr, 0, &query), "PdhOpenQuery");
    return as_handle(query);
  }
  std::string pdh_make_counter_path(const std::string& object, const std::string& instance,
                                    const std::string& counter) override {
    std::wstring o = wide(object), i = wide(instance), c = wide(counter);
    PDH_COUNTER_PATH_ELEMENTS_W elements{};
    elements.szObjectName = o.data();
    elements.szInstanceName = i.data();
    elements.dwInstanceIndex = static_cast<DWORD>(-1);
    elements.szCounterName = c.data();
    DWORD size = 0;
    PdhMakeCounterPathW(&elements, nullptr, &size, 0);
    std::vector<wchar_t> path(size + 1, L'\0');
    check_pdh(PdhMakeCounterPathW(&elements, path.data(), &size, 0), "PdhMakeCounterPath");
    return narrow(path.data());
  }
  WinHandle pdh_add_counter(WinHandle query, const std::string& path) override {
    PDH_HCOUNTER counter = nullptr;
    check_pdh(PdhAddCounterW(as_ptr<void>(query), wide(path).c_str(), 0, &counter),
              "PdhAddCounter");
    return as_handle(counter);
  }
  void pdh_collect_query_data(WinHandle query) override {
    check_pdh(PdhCollectQueryData(as_ptr<void>(query)), "PdhCollectQueryData");
  }
  int64_t pdh_get_formatted_long(WinHandle counter) override {
    PDH_FMT_COUNTERVALUE value{};
    check_pdh(PdhGetFormattedCounterValue(as_ptr<void>(counter), PDH_FMT_LONG, nullptr, &value),
              "PdhGetFormattedCounterValue");
    return value.longValue;
  }
  void pdh_remove_counter(WinHandle counter) override {
    check_pdh(PdhRemoveCounter(as_ptr<void>(counter)), "PdhRemoveCounter");
  }
  void pdh_close_query(WinHandle query) override {
    check_pdh(PdhCloseQuery(as_ptr<void>(query)), "PdhCloseQuery");
  }

  // --- COM and WMI ---

  void co_initialize() override {
    const HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) raise_winerror(static_cast<uint32_t>(hr), "CoInitialize");
  }
  void co_uninitialize() override { CoUninitialize(); }
  std::vector<WmiNetworkRow> wmi_network_interfaces(
      const std::optional<std::string>& name) override {
    std::wstring wql =
        L"SELECT Name, BytesReceivedPersec, BytesSentPersec FROM "
        L"Win32_PerfRawData_Tcpip_NetworkInterface";
    if (name) wql += L" WHERE Name = " + wql_quoted(*name);
    std::vector<WmiNetworkRow> out;
    for (auto& row : wmi_query(wql, {L"Name", L"BytesReceivedPersec", L"BytesSentPersec"}))
      out.push_back({row.at(0), count_of(row.at(1)), count_of(row.at(2))});
    return out;
  }
};

}  // namespace

std::shared_ptr<WindowsApi> make_native_windows_api() { return std::make_shared<Win32Api>(); }

}  // namespace vemocommon::system

#endif  // _WIN32
