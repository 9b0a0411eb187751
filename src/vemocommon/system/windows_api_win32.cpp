// The real Windows port: every call of WindowsApi on the system's own functions. Compiled only
// for Windows; elsewhere this unit is empty and the port stays the stand-in a test installs.
// Texts cross the port as UTF-8 and reach the system through its wide-character functions.
// Here files, time, processes and tokens, host facts, the registry, privileges, IP Helper and
// drives; the other groups in windows_api_win32_<group>.cpp (desktops, netapi, pdh, wmi, wts).
#ifdef _WIN32

#include "vemocommon/system/windows_api_win32.hpp"

namespace vemocommon::system::win32 {

namespace {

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

}  // namespace

intptr_t Win32Api::get_osfhandle(int fd) { return _get_osfhandle(fd); }

bool Win32Api::lock_file_ex(intptr_t handle, uint32_t flags, uint32_t reserved, uint32_t length_low,
                            uint32_t length_high, uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return LockFileEx(h_of(handle), flags, reserved, length_low, length_high, &o) != FALSE;
}

bool Win32Api::unlock_file_ex(intptr_t handle, uint32_t reserved, uint32_t length_low,
                              uint32_t length_high, uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return UnlockFileEx(h_of(handle), reserved, length_low, length_high, &o) != FALSE;
}

void Win32Api::set_system_time(const SystemTime& t) {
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

std::vector<WinProcessEntry> Win32Api::enum_processes() {
  const WinHandle snapshot = create_toolhelp32_snapshot(TH32CS_SNAPPROCESS, 0);
  std::vector<WinProcessEntry> out;
  for (auto e = process32_first(snapshot); e; e = process32_next(snapshot)) out.push_back(*e);
  CloseHandle(h_of(snapshot));
  return out;
}

uint32_t Win32Api::process_id_to_session_id(uint32_t pid) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid, &session)) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED)
      throw PermissionError("[WinError 5] ProcessIdToSessionId failed", static_cast<int>(error));
    raise_winerror(error, "ProcessIdToSessionId");
  }
  return session;
}

WinHandle Win32Api::open_process(uint32_t access, bool inherit, uint32_t pid) {
  HANDLE h = OpenProcess(access, inherit, pid);
  if (!h) last_error("OpenProcess");
  return as_handle(h);
}

WinHandle Win32Api::open_process_token(WinHandle process, uint32_t access) {
  HANDLE token = nullptr;
  check(OpenProcessToken(h_of(process), access, &token), "OpenProcessToken");
  return as_handle(token);
}

WinHandle Win32Api::duplicate_token_ex(WinHandle token, uint32_t access, int level, int type) {
  HANDLE copy = nullptr;
  check(DuplicateTokenEx(h_of(token), access, nullptr,
                         static_cast<SECURITY_IMPERSONATION_LEVEL>(level),
                         static_cast<TOKEN_TYPE>(type), &copy),
        "DuplicateTokenEx");
  return as_handle(copy);
}

utils::EnvMap Win32Api::create_environment_block(WinHandle token, bool inherit) {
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

ProcessInformation Win32Api::create_process(const CreateProcessArgs& args) {
  return start_process(nullptr, args);
}

ProcessInformation Win32Api::create_process_as_user(WinHandle token,
                                                    const CreateProcessArgs& args) {
  return start_process(h_of(token), args);
}

void Win32Api::close_handle(WinHandle handle) { check(CloseHandle(h_of(handle)), "CloseHandle"); }

bool Win32Api::is_64bit_program() { return sizeof(void*) == 8; }

bool Win32Api::is_wow64_process() {
  BOOL wow64 = FALSE;
  check(IsWow64Process(GetCurrentProcess(), &wow64), "IsWow64Process");
  return wow64 != FALSE;
}

std::pair<uint32_t, uint32_t> Win32Api::get_version() {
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

std::string Win32Api::get_computer_name() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  check(GetComputerNameW(buf, &size), "GetComputerName");
  return narrow(buf, size);
}

std::string Win32Api::resolver_fqdn() {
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

std::string Win32Api::get_file_version_info(const std::string& filename) {
  const std::wstring name = wide(filename);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(name.c_str(), &ignored);
  if (size == 0) last_error("GetFileVersionInfoSize");
  std::string block(size, '\0');
  check(GetFileVersionInfoW(name.c_str(), 0, size, block.data()), "GetFileVersionInfo");
  return block;
}

WinHandle Win32Api::reg_open_key_ex(WinHandle root, const std::string& sub_key, uint32_t options,
                                    uint32_t access) {
  HKEY key = nullptr;
  check_status(RegOpenKeyExW(as_ptr<HKEY__>(root), wide(sub_key).c_str(), options, access, &key),
               "RegOpenKeyEx");
  return as_handle(key);
}

RegistryData Win32Api::reg_query_value_ex(WinHandle key, const std::string& value_name) {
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

WinHandle Win32Api::reg_create_key_ex(WinHandle root, const std::string& sub_key, uint32_t options,
                                      uint32_t access) {
  HKEY key = nullptr;
  check_status(RegCreateKeyExW(as_ptr<HKEY__>(root), wide(sub_key).c_str(), 0, nullptr, options,
                               access, nullptr, &key, nullptr),
               "RegCreateKeyEx");
  return as_handle(key);
}

void Win32Api::reg_set_value_ex(WinHandle key, const std::string& value_name, uint32_t type,
                                const std::string& data) {
  check_status(
      RegSetValueExW(as_ptr<HKEY__>(key), wide(value_name).c_str(), 0, type,
                     reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size())),
      "RegSetValueEx");
}

WinHandle Win32Api::reg_create_key(WinHandle root, const std::string& sub_key) {
  HKEY key = nullptr;
  check_status(RegCreateKeyW(as_ptr<HKEY__>(root), wide(sub_key).c_str(), &key), "RegCreateKey");
  return as_handle(key);
}

void Win32Api::reg_close_key(WinHandle key) {
  check_status(RegCloseKey(as_ptr<HKEY__>(key)), "RegCloseKey");
}

WinHandle Win32Api::get_current_process() { return as_handle(GetCurrentProcess()); }

uint64_t Win32Api::lookup_privilege_value(const std::string& name) {
  LUID luid{};
  check(LookupPrivilegeValueW(nullptr, wide(name).c_str(), &luid), "LookupPrivilegeValue");
  return (static_cast<uint64_t>(static_cast<uint32_t>(luid.HighPart)) << 32) | luid.LowPart;
}

void Win32Api::adjust_token_privileges(WinHandle token, bool disable_all, uint64_t luid,
                                       uint32_t attributes) {
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Luid.LowPart = static_cast<DWORD>(luid & 0xFFFFFFFF);
  tp.Privileges[0].Luid.HighPart = static_cast<LONG>(luid >> 32);
  tp.Privileges[0].Attributes = attributes;
  check(AdjustTokenPrivileges(h_of(token), disable_all, &tp, 0, nullptr, nullptr),
        "AdjustTokenPrivileges");
}

void Win32Api::initiate_system_shutdown(const std::string& message, uint32_t timeout,
                                        bool force_apps_closed, bool reboot) {
  std::wstring text = wide(message);
  check(InitiateSystemShutdownW(nullptr, text.data(), timeout, force_apps_closed, reboot),
        "InitiateSystemShutdown");
}

void Win32Api::abort_system_shutdown() {
  check(AbortSystemShutdownW(nullptr), "AbortSystemShutdown");
}

BufferAnswer<AdapterInfo> Win32Api::get_adapters_info(uint32_t buffer_size) {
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

BufferAnswer<IfRow> Win32Api::get_if_table(uint32_t buffer_size, bool sort) {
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
    answer.rows.push_back(
        {row.dwIndex, std::string(descr, strnlen(descr, length)), row.dwInOctets, row.dwOutOctets});
  }
  return answer;
}

WinHandle Win32Api::create_toolhelp32_snapshot(uint32_t flags, uint32_t pid) {
  HANDLE h = CreateToolhelp32Snapshot(flags, pid);
  if (h == INVALID_HANDLE_VALUE) last_error("CreateToolhelp32Snapshot");
  return as_handle(h);
}

std::optional<WinProcessEntry> Win32Api::process32_first(WinHandle snapshot) {
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  return process_entry(Process32FirstW(h_of(snapshot), &e), e);
}

std::optional<WinProcessEntry> Win32Api::process32_next(WinHandle snapshot) {
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  return process_entry(Process32NextW(h_of(snapshot), &e), e);
}

void Win32Api::terminate_process(WinHandle process, uint32_t exit_code) {
  check(TerminateProcess(h_of(process), exit_code), "TerminateProcess");
}

uint32_t Win32Api::get_drive_type(const std::string& root) {
  return GetDriveTypeW(wide(root).c_str());
}

std::vector<std::string> Win32Api::get_logical_drive_strings() {
  const DWORD needed = GetLogicalDriveStringsW(0, nullptr);
  if (needed == 0) last_error("GetLogicalDriveStrings");
  std::vector<wchar_t> buf(needed + 1, L'\0');
  if (GetLogicalDriveStringsW(needed, buf.data()) == 0) last_error("GetLogicalDriveStrings");
  return multi_sz(buf.data());
}

DiskFreeSpace Win32Api::get_disk_free_space(const std::string& path) {
  DWORD spc = 0, bps = 0, free_clusters = 0, total = 0;
  check(GetDiskFreeSpaceW(wide(path).c_str(), &spc, &bps, &free_clusters, &total),
        "GetDiskFreeSpace");
  return {spc, bps, free_clusters, total};
}

void Win32Api::set_token_session_id(WinHandle token, uint32_t session_id) {
  DWORD id = session_id;
  check(SetTokenInformation(h_of(token), TokenSessionId, &id, sizeof id), "SetTokenInformation");
}

uint32_t Win32Api::wait_for_single_object(WinHandle handle, uint32_t milliseconds) {
  const DWORD r = WaitForSingleObject(h_of(handle), milliseconds);
  if (r == WAIT_FAILED) last_error("WaitForSingleObject");
  return r;
}

uint32_t Win32Api::get_exit_code_process(WinHandle process) {
  DWORD code = 0;
  check(GetExitCodeProcess(h_of(process), &code), "GetExitCodeProcess");
  return code;
}

}  // namespace vemocommon::system::win32

namespace vemocommon::system {

std::shared_ptr<WindowsApi> make_native_windows_api() {
  return std::make_shared<win32::Win32Api>();
}

}  // namespace vemocommon::system

#endif  // _WIN32
