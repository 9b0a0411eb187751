// The Windows API calls the common foundation needs, behind one interface. On Windows the real
// implementation sits behind it; here the interface lets the Windows logic be built and tested
// with a recording stand-in. Without an installed implementation every call fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemocommon/utils/environment.hpp"

namespace vemocommon::system {

inline constexpr uint32_t LOCKFILE_FAIL_IMMEDIATELY = 0x00000001;
inline constexpr uint32_t LOCKFILE_EXCLUSIVE_LOCK = 0x00000002;

struct SystemTime {
  int year = 0, month = 0, day_of_week = 0, day = 0, hour = 0, minute = 0, second = 0,
      milliseconds = 0;
};

using WinHandle = intptr_t;

inline constexpr uint32_t MAXIMUM_ALLOWED = 0x02000000;
inline constexpr int SECURITY_DELEGATION = 3;  // SECURITY_IMPERSONATION_LEVEL
inline constexpr int TOKEN_PRIMARY = 1;        // TOKEN_TYPE

struct WinProcessEntry {
  uint32_t pid = 0;
  std::string name;
};

// STARTUPINFO with every member optional: an unset one keeps the system's default.
struct StartupInfo {
  std::optional<std::string> desktop, title;
  std::optional<uint32_t> x, y, x_size, y_size, x_count_chars, y_count_chars, fill_attribute, flags;
  std::optional<uint16_t> show_window;
  std::optional<WinHandle> std_input, std_output, std_error;
  std::optional<WinHandle> attribute_list;  // STARTUPINFOEX
  bool operator==(const StartupInfo&) const = default;
};

// The arguments of CreateProcess in their order.
struct CreateProcessArgs {
  std::optional<std::string> application_name;
  std::optional<std::string> command_line;
  std::optional<WinHandle> process_attributes, thread_attributes;
  bool inherit_handles = false;
  uint32_t creation_flags = 0;
  std::optional<utils::EnvMap> environment;
  std::optional<std::string> current_directory;
  StartupInfo startup_info;
};

struct ProcessInformation {
  WinHandle process = 0, thread = 0;
  uint32_t process_id = 0, thread_id = 0;
};

// --- the management library's Windows layer ------------------------------------------------------

// Predefined registry roots, as the system numbers them.
inline constexpr WinHandle HKEY_CURRENT_USER = static_cast<WinHandle>(0x80000001);
inline constexpr WinHandle HKEY_LOCAL_MACHINE = static_cast<WinHandle>(0x80000002);
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr uint32_t REG_SZ = 1, REG_EXPAND_SZ = 2, REG_BINARY = 3, REG_DWORD = 4,
                          REG_MULTI_SZ = 7, REG_QWORD = 11;

// Windows error numbers the layer tells apart.
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERROR_NOT_CONNECTED = 2250;
inline constexpr uint32_t ERROR_BAD_FORMAT = 11;
inline constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr uint32_t ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr uint32_t ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr uint32_t ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// A registry value as RegQueryValueEx hands it over: its type and its raw data.
struct RegistryData {
  uint32_t type = 0;
  std::string data;
};

// One IP_ADDR_STRING entry.
struct IpAddrString {
  std::string address, mask;
  uint32_t context = 0;
};

// The fields of IP_ADAPTER_INFO (narrow texts, the address lists in their order).
struct AdapterInfo {
  uint32_t combo_index = 0;
  std::string adapter_name, description;
  std::string address;  // up to 8 bytes of physical address
  uint32_t index = 0, type = 0;
  bool dhcp_enabled = false;
  std::vector<IpAddrString> ip_address_list, gateway_list, dhcp_server;
};
// The bytes one IP_ADAPTER_INFO record takes in a 64-bit program.
inline constexpr uint32_t ADAPTER_INFO_SIZE = 704;

// The fields of MIB_IFROW the layer reads.
struct IfRow {
  uint32_t index = 0;
  std::string descr;  // bDescr up to its first zero byte
  uint32_t in_octets = 0, out_octets = 0;
};
inline constexpr uint32_t MIB_IFROW_SIZE = 860;

// A buffer-filling call's answer: the Windows error (0, or the overflow error with the size
// needed) and what fitted.
template <typename Row>
struct BufferAnswer {
  uint32_t error = 0;
  uint32_t needed = 0;
  std::vector<Row> rows;
};

struct DiskFreeSpace {
  uint64_t sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, total_clusters = 0;
};

// NETRESOURCE as WNetAddConnection2 takes it.
struct NetResource {
  uint32_t type = 0;  // RESOURCETYPE_DISK = 1
  std::string local_name, remote_name;
  std::optional<std::string> provider;
};
inline constexpr uint32_t RESOURCETYPE_DISK = 1;
inline constexpr uint32_t CONNECT_UPDATE_PROFILE = 1;

// USER_INFO_1 of NetUserAdd.
struct UserInfo1 {
  std::string name, password;
  uint32_t priv = 0;
  std::optional<std::string> home_dir, comment, script_path;
  uint32_t flags = 0;
};
inline constexpr uint32_t USER_PRIV_USER = 1;
inline constexpr uint32_t UF_SCRIPT = 0x0001;
inline constexpr uint32_t UF_NORMAL_ACCOUNT = 0x0200;

// One row of WTSEnumerateSessions.
struct WtsSession {
  uint32_t session_id = 0;
  std::string win_station_name;
  uint32_t state = 0;
};
inline constexpr int WTS_USER_NAME = 5, WTS_DOMAIN_NAME = 7, WTS_CLIENT_PROTOCOL_TYPE = 16;

inline constexpr uint32_t TOKEN_ASSIGN_PRIMARY = 0x0001, TOKEN_DUPLICATE = 0x0002,
                          TOKEN_QUERY = 0x0008, TOKEN_ADJUST_PRIVILEGES = 0x0020,
                          TOKEN_READ = 0x20008, TOKEN_WRITE = 0x200E0;
inline constexpr uint32_t SE_PRIVILEGE_ENABLED = 0x2;
inline constexpr int SECURITY_IDENTIFICATION = 1;
inline constexpr uint32_t PROCESS_TERMINATE = 0x0001;
inline constexpr uint32_t TH32CS_SNAPPROCESS = 0x2;
inline constexpr uint32_t NORMAL_PRIORITY_CLASS = 0x20, CREATE_NEW_CONSOLE = 0x10,
                          CREATE_NO_WINDOW = 0x08000000;
inline constexpr uint32_t WAIT_OBJECT_0 = 0, WAIT_TIMEOUT = 0x102;
inline constexpr uint32_t STILL_ACTIVE = 259;

// One access-control entry as the layer copies it between lists.
struct AceEntry {
  uint8_t type = 0;   // ACCESS_ALLOWED_ACE_TYPE ...
  uint8_t flags = 0;  // inheritance flags
  uint32_t mask = 0;
  std::string sid;                                                // text form
  std::optional<std::string> object_type, inherited_object_type;  // object entries only
  bool operator==(const AceEntry&) const = default;
};
inline constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0, ACCESS_DENIED_ACE_TYPE = 1,
                         SYSTEM_AUDIT_ACE_TYPE = 2, ACCESS_ALLOWED_OBJECT_ACE_TYPE = 5,
                         ACCESS_DENIED_OBJECT_ACE_TYPE = 6, SYSTEM_AUDIT_OBJECT_ACE_TYPE = 7;
inline constexpr uint8_t OBJECT_INHERIT_ACE = 0x1, CONTAINER_INHERIT_ACE = 0x2,
                         NO_PROPAGATE_INHERIT_ACE = 0x4, INHERIT_ONLY_ACE = 0x8;
inline constexpr uint32_t DELETE_RIGHT = 0x10000, READ_CONTROL = 0x20000, WRITE_DAC = 0x40000,
                          WRITE_OWNER = 0x80000;
inline constexpr uint32_t DESKTOP_RIGHTS_NINE = 0x1FF;  // the nine DESKTOP_ rights
inline constexpr uint32_t DESKTOP_ALL_RIGHTS =
    DESKTOP_RIGHTS_NINE | DELETE_RIGHT | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
inline constexpr uint32_t WINSTA_ALL_RIGHTS =
    0x37F | DELETE_RIGHT | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
inline constexpr uint32_t GENERIC_RIGHTS = 0xF0000000;  // read, write, execute, all
inline constexpr uint32_t SE_GROUP_LOGON_ID = 0xC0000000;
inline constexpr uint32_t DF_ALLOWOTHERACCOUNTHOOK = 0x1;
inline constexpr uint32_t LOGON32_LOGON_INTERACTIVE = 2, LOGON32_LOGON_NEW_CREDENTIALS = 9,
                          LOGON32_PROVIDER_DEFAULT = 0;
inline constexpr uint32_t STARTF_USESHOWWINDOW = 0x1, STARTF_USESTDHANDLES = 0x100;
inline constexpr uint16_t SW_NORMAL = 1;
inline constexpr uint32_t WM_CLOSE = 0x0010;

struct TokenGroup {
  std::string sid;
  uint32_t attributes = 0;
};

// A failing Windows call as the layer raises it: OSError carrying the Windows error number.
[[noreturn]] void raise_winerror(uint32_t code, std::string_view function);

class WindowsApi {
 public:
  virtual ~WindowsApi() = default;
  // _get_osfhandle
  virtual intptr_t get_osfhandle(int fd) = 0;
  // LockFileEx / UnlockFileEx over an OVERLAPPED whose Offset/OffsetHigh come from `offset`;
  // false when the call failed.
  virtual bool lock_file_ex(intptr_t handle, uint32_t flags, uint32_t reserved, uint32_t length_low,
                            uint32_t length_high, uint64_t offset) = 0;
  virtual bool unlock_file_ex(intptr_t handle, uint32_t reserved, uint32_t length_low,
                              uint32_t length_high, uint64_t offset) = 0;
  // SetSystemTime; failures raise the Windows API error.
  virtual void set_system_time(const SystemTime& t) = 0;
  // UUID property of every instance of WMI Win32_ComputerSystemProduct.
  virtual std::vector<std::string> computer_system_product_uuids() = 0;
  // The process snapshot (image names as the system reports them).
  virtual std::vector<WinProcessEntry> enum_processes() = 0;
  // ProcessIdToSessionId; PermissionError when the process denies access.
  virtual uint32_t process_id_to_session_id(uint32_t pid) = 0;
  // OpenProcess, OpenProcessToken and DuplicateTokenEx; failures raise the Windows API error.
  virtual WinHandle open_process(uint32_t desired_access, bool inherit, uint32_t pid) = 0;
  virtual WinHandle open_process_token(WinHandle process, uint32_t desired_access) = 0;
  virtual WinHandle duplicate_token_ex(WinHandle token, uint32_t desired_access,
                                       int impersonation_level, int token_type) = 0;
  // CreateEnvironmentBlock of the token's user.
  virtual utils::EnvMap create_environment_block(WinHandle token, bool inherit) = 0;
  virtual ProcessInformation create_process(const CreateProcessArgs& args) = 0;
  virtual ProcessInformation create_process_as_user(WinHandle token,
                                                    const CreateProcessArgs& args) = 0;
  virtual void close_handle(WinHandle handle) = 0;

  // The calls below serve the management library's Windows layer. Each fails with
  // NotImplementedError unless an implementation provides it; failures of the system raise
  // OSError carrying the Windows error number (raise_winerror).

  // Host facts: the program's own width, IsWow64Process of GetCurrentProcess, the version the
  // running Windows reports (major, minor), GetComputerName, and the resolver's fully
  // qualified name of the local host.
  virtual bool is_64bit_program();
  virtual bool is_wow64_process();
  virtual std::pair<uint32_t, uint32_t> get_version();
  virtual std::string get_computer_name();
  virtual std::string resolver_fqdn();
  // GetFileVersionInfoSize and GetFileVersionInfo: the raw version resource block of a program
  // image, undecoded. A file that is no program image fails with ERROR_BAD_EXE_FORMAT (or
  // ERROR_BAD_FORMAT), one without a version resource with an ERROR_RESOURCE_*_NOT_FOUND.
  virtual std::string get_file_version_info(const std::string& filename);

  // Registry: RegOpenKeyEx, RegQueryValueEx, RegCreateKeyEx (every missing key on the path),
  // RegSetValueEx, RegCreateKey, RegCloseKey.
  virtual WinHandle reg_open_key_ex(WinHandle root, const std::string& sub_key, uint32_t options,
                                    uint32_t access);
  virtual RegistryData reg_query_value_ex(WinHandle key, const std::string& value_name);
  virtual WinHandle reg_create_key_ex(WinHandle root, const std::string& sub_key, uint32_t options,
                                      uint32_t access);
  virtual void reg_set_value_ex(WinHandle key, const std::string& value_name, uint32_t type,
                                const std::string& data);
  virtual WinHandle reg_create_key(WinHandle root, const std::string& sub_key);
  virtual void reg_close_key(WinHandle key);

  // Privileges and shutdown: GetCurrentProcess (a pseudo handle, never closed),
  // LookupPrivilegeValue on the local system, AdjustTokenPrivileges with one privilege,
  // InitiateSystemShutdown and AbortSystemShutdown of the local machine.
  virtual WinHandle get_current_process();
  virtual uint64_t lookup_privilege_value(const std::string& name);
  virtual void adjust_token_privileges(WinHandle token, bool disable_all, uint64_t luid,
                                       uint32_t attributes);
  virtual void initiate_system_shutdown(const std::string& message, uint32_t timeout,
                                        bool force_apps_closed, bool reboot);
  virtual void abort_system_shutdown();

  // IP Helper: GetAdaptersInfo and GetIfTable into a buffer of `buffer_size` bytes.
  virtual BufferAnswer<AdapterInfo> get_adapters_info(uint32_t buffer_size);
  virtual BufferAnswer<IfRow> get_if_table(uint32_t buffer_size, bool sort);

  // The process snapshot walked entry by entry: CreateToolhelp32Snapshot, Process32First and
  // Process32Next (none once the walk fails), TerminateProcess.
  virtual WinHandle create_toolhelp32_snapshot(uint32_t flags, uint32_t pid);
  virtual std::optional<WinProcessEntry> process32_first(WinHandle snapshot);
  virtual std::optional<WinProcessEntry> process32_next(WinHandle snapshot);
  virtual void terminate_process(WinHandle process, uint32_t exit_code);

  // Drives: GetDriveType of a root, GetLogicalDriveStrings, GetDiskFreeSpace.
  virtual uint32_t get_drive_type(const std::string& root);
  virtual std::vector<std::string> get_logical_drive_strings();
  virtual DiskFreeSpace get_disk_free_space(const std::string& path);

  // Network drives: WNetAddConnection2 and WNetCancelConnection2.
  virtual void wnet_add_connection2(const NetResource& resource,
                                    const std::optional<std::string>& password,
                                    const std::optional<std::string>& username, uint32_t flags);
  virtual void wnet_cancel_connection2(const std::string& name, uint32_t flags, bool force);

  // Local accounts: NetUserAdd (level 1), NetUserDel, NetUserEnum (level 0, the names),
  // NetLocalGroupAddMembers (level 3), LookupAccountName with ConvertSidToStringSid on the
  // local system, DeleteProfile.
  virtual void net_user_add(const std::string& server, const UserInfo1& info);
  virtual void net_user_del(const std::string& server, const std::string& username);
  virtual std::vector<std::string> net_user_enum(const std::string& server);
  virtual void net_local_group_add_members(const std::string& server, const std::string& group,
                                           const std::vector<std::string>& members);
  virtual std::string lookup_account_name_sid(const std::string& account);
  virtual void delete_profile(const std::string& sid);

  // Terminal services on WTS_CURRENT_SERVER_HANDLE.
  virtual std::vector<WtsSession> wts_enumerate_sessions();
  // WTSQuerySessionInformation of a text class (user name, domain name).
  virtual std::string wts_query_session_text(uint32_t session_id, int info_class);
  virtual uint32_t wts_query_client_protocol(uint32_t session_id);
  virtual uint32_t wts_get_active_console_session_id();
  virtual void wts_logoff_session(uint32_t session_id, bool wait);
  virtual void wts_disconnect_session(uint32_t session_id, bool wait);

  // Tokens and processes: SetTokenInformation with TokenSessionId, WaitForSingleObject,
  // GetExitCodeProcess.
  virtual void set_token_session_id(WinHandle token, uint32_t session_id);
  virtual uint32_t wait_for_single_object(WinHandle handle, uint32_t milliseconds);
  virtual uint32_t get_exit_code_process(WinHandle process);

  // Desktops: CreateDesktop in the calling process's window station (the access list of its
  // "default" desktop when `default_dacl`), CloseDesktop.
  virtual WinHandle create_desktop(const std::string& name, uint32_t flags, uint32_t access,
                                   bool default_dacl);
  virtual void close_desktop(WinHandle desktop);

  // Window stations, thread desktops, access lists and impersonation: the process window
  // station and the thread desktop are the system's (never closed); an opened window station
  // closes with CloseWindowStation, an opened desktop with CloseDesktop.
  virtual WinHandle get_process_window_station();
  virtual uint32_t get_current_thread_id();
  virtual WinHandle get_thread_desktop(uint32_t thread_id);
  virtual WinHandle open_window_station(const std::string& name, bool inherit, uint32_t access);
  virtual void set_process_window_station(WinHandle station);
  virtual void close_window_station(WinHandle station);
  virtual WinHandle open_desktop(const std::string& name, uint32_t flags, bool inherit,
                                 uint32_t access);
  virtual void set_thread_desktop(WinHandle desktop);
  // GetUserObjectSecurity with the DACL: its entries, none when the object has no DACL;
  // SetUserObjectSecurity with a new DACL (present, not defaulted).
  virtual std::optional<std::vector<AceEntry>> get_user_object_dacl(WinHandle object);
  virtual void set_user_object_dacl(WinHandle object, const std::vector<AceEntry>& dacl);
  // GetTokenInformation with TokenGroups.
  virtual std::vector<TokenGroup> get_token_groups(WinHandle token);
  virtual WinHandle logon_user(const std::string& user, const std::string& domain,
                               const std::string& password, uint32_t logon_type, uint32_t provider);
  virtual WinHandle load_user_profile(WinHandle token, const std::string& user);
  virtual void unload_user_profile(WinHandle token, WinHandle profile);
  virtual void impersonate_logged_on_user(WinHandle token);
  virtual void revert_to_self();

  // Top-level windows (EnumWindows), their process (GetWindowThreadProcessId), SendMessage.
  virtual std::vector<WinHandle> enum_windows();
  virtual uint32_t get_window_thread_process_id(WinHandle window);
  virtual void send_message(WinHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam);
  // LookupAccountSid on the local system of a SID text: the account name.
  virtual std::string lookup_account_sid_name(const std::string& sid);
  // OpenInputDesktop, GetUserObjectInformation with UOI_NAME, CreateWindowStation (an
  // inheritable handle, no security descriptor), EnumDesktops, SwitchDesktop.
  virtual WinHandle open_input_desktop(uint32_t flags, bool inherit, uint32_t access);
  virtual std::string get_user_object_name(WinHandle object);
  virtual WinHandle create_window_station(const std::string& name, uint32_t flags, uint32_t access);
  virtual std::vector<std::string> enum_desktops(WinHandle station);
  virtual void switch_desktop(WinHandle desktop);

  // Performance data helper: the index of an English counter or object name in the system's
  // name table, PdhLookupPerfNameByIndex, PdhEnumObjectItems (PERF_DETAIL_WIZARD) of the local
  // machine, PdhOpenQuery, PdhMakeCounterPath (no machine, no parent, instance index -1),
  // PdhAddCounter, PdhCollectQueryData, PdhGetFormattedCounterValue with PDH_FMT_LONG,
  // PdhRemoveCounter, PdhCloseQuery.
  struct PdhItems {
    std::vector<std::string> counters, instances;
  };
  virtual uint32_t perf_name_index(const std::string& english_name);
  virtual std::string pdh_lookup_perf_name_by_index(uint32_t index);
  virtual PdhItems pdh_enum_object_items(const std::string& object);
  virtual WinHandle pdh_open_query();
  virtual std::string pdh_make_counter_path(const std::string& object, const std::string& instance,
                                            const std::string& counter);
  virtual WinHandle pdh_add_counter(WinHandle query, const std::string& path);
  virtual void pdh_collect_query_data(WinHandle query);
  virtual int64_t pdh_get_formatted_long(WinHandle counter);
  virtual void pdh_remove_counter(WinHandle counter);
  virtual void pdh_close_query(WinHandle query);

  // COM on the calling thread, and the raw network counters of WMI
  // (Win32_PerfRawData_Tcpip_NetworkInterface of the local service): every instance, or those
  // whose Name equals `name`.
  struct WmiNetworkRow {
    std::string name;
    uint64_t bytes_received = 0, bytes_sent = 0;
  };
  virtual void co_initialize();
  virtual void co_uninitialize();
  virtual std::vector<WmiNetworkRow> wmi_network_interfaces(const std::optional<std::string>& name);
};

// The installed implementation: the system's own on Windows, elsewhere none unless a test
// installed one.
WindowsApi& windows_api();
#ifdef _WIN32
std::shared_ptr<WindowsApi> make_native_windows_api();
#endif
std::shared_ptr<WindowsApi> set_windows_api(std::shared_ptr<WindowsApi> api);

}  // namespace vemocommon::system
