#include "vemocommon/system/windows_api.hpp"

#include <mutex>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::system {

namespace {

class Unavailable final : public WindowsApi {
  [[noreturn]] static void fail() { throw NotImplementedError("Windows API not available"); }

 public:
  intptr_t get_osfhandle(int) override { fail(); }
  bool lock_file_ex(intptr_t, uint32_t, uint32_t, uint32_t, uint32_t, uint64_t) override { fail(); }
  bool unlock_file_ex(intptr_t, uint32_t, uint32_t, uint32_t, uint64_t) override { fail(); }
  void set_system_time(const SystemTime&) override { fail(); }
  std::vector<std::string> computer_system_product_uuids() override { fail(); }
  std::vector<WinProcessEntry> enum_processes() override { fail(); }
  uint32_t process_id_to_session_id(uint32_t) override { fail(); }
  WinHandle open_process(uint32_t, bool, uint32_t) override { fail(); }
  WinHandle open_process_token(WinHandle, uint32_t) override { fail(); }
  WinHandle duplicate_token_ex(WinHandle, uint32_t, int, int) override { fail(); }
  utils::EnvMap create_environment_block(WinHandle, bool) override { fail(); }
  ProcessInformation create_process(const CreateProcessArgs&) override { fail(); }
  ProcessInformation create_process_as_user(WinHandle, const CreateProcessArgs&) override {
    fail();
  }
  void close_handle(WinHandle) override { fail(); }
};

[[noreturn]] void missing_call() { throw NotImplementedError("Windows API not available"); }

std::shared_ptr<WindowsApi> default_api() {
#ifdef _WIN32
  return make_native_windows_api();
#else
  return std::make_shared<Unavailable>();
#endif
}

std::mutex g_mutex;
std::shared_ptr<WindowsApi>& slot() {
  static std::shared_ptr<WindowsApi> api = default_api();
  return api;
}

}  // namespace

void raise_winerror(uint32_t code, std::string_view function) {
  throw OSError("[WinError " + std::to_string(code) + "] " + std::string(function) + " failed",
                static_cast<int>(code));
}

bool WindowsApi::is_64bit_program() { missing_call(); }
bool WindowsApi::is_wow64_process() { missing_call(); }
std::pair<uint32_t, uint32_t> WindowsApi::get_version() { missing_call(); }
std::string WindowsApi::get_computer_name() { missing_call(); }
std::string WindowsApi::resolver_fqdn() { missing_call(); }
std::string WindowsApi::get_file_version_info(const std::string&) { missing_call(); }
WinHandle WindowsApi::reg_open_key_ex(WinHandle, const std::string&, uint32_t, uint32_t) {
  missing_call();
}
RegistryData WindowsApi::reg_query_value_ex(WinHandle, const std::string&) { missing_call(); }
WinHandle WindowsApi::reg_create_key_ex(WinHandle, const std::string&, uint32_t, uint32_t) {
  missing_call();
}
void WindowsApi::reg_set_value_ex(WinHandle, const std::string&, uint32_t, const std::string&) {
  missing_call();
}
WinHandle WindowsApi::reg_create_key(WinHandle, const std::string&) { missing_call(); }
void WindowsApi::reg_close_key(WinHandle) { missing_call(); }
WinHandle WindowsApi::get_current_process() { missing_call(); }
uint64_t WindowsApi::lookup_privilege_value(const std::string&) { missing_call(); }
void WindowsApi::adjust_token_privileges(WinHandle, bool, uint64_t, uint32_t) { missing_call(); }
void WindowsApi::initiate_system_shutdown(const std::string&, uint32_t, bool, bool) {
  missing_call();
}
void WindowsApi::abort_system_shutdown() { missing_call(); }
BufferAnswer<AdapterInfo> WindowsApi::get_adapters_info(uint32_t) { missing_call(); }
BufferAnswer<IfRow> WindowsApi::get_if_table(uint32_t, bool) { missing_call(); }
WinHandle WindowsApi::create_toolhelp32_snapshot(uint32_t, uint32_t) { missing_call(); }
std::optional<WinProcessEntry> WindowsApi::process32_first(WinHandle) { missing_call(); }
std::optional<WinProcessEntry> WindowsApi::process32_next(WinHandle) { missing_call(); }
void WindowsApi::terminate_process(WinHandle, uint32_t) { missing_call(); }
uint32_t WindowsApi::get_drive_type(const std::string&) { missing_call(); }
std::vector<std::string> WindowsApi::get_logical_drive_strings() { missing_call(); }
DiskFreeSpace WindowsApi::get_disk_free_space(const std::string&) { missing_call(); }
void WindowsApi::wnet_add_connection2(const NetResource&, const std::optional<std::string>&,
                                      const std::optional<std::string>&, uint32_t) {
  missing_call();
}
void WindowsApi::wnet_cancel_connection2(const std::string&, uint32_t, bool) { missing_call(); }
void WindowsApi::net_user_add(const std::string&, const UserInfo1&) { missing_call(); }
void WindowsApi::net_user_del(const std::string&, const std::string&) { missing_call(); }
std::vector<std::string> WindowsApi::net_user_enum(const std::string&) { missing_call(); }
void WindowsApi::net_local_group_add_members(const std::string&, const std::string&,
                                             const std::vector<std::string>&) {
  missing_call();
}
std::string WindowsApi::lookup_account_name_sid(const std::string&) { missing_call(); }
void WindowsApi::delete_profile(const std::string&) { missing_call(); }
std::vector<WtsSession> WindowsApi::wts_enumerate_sessions() { missing_call(); }
std::string WindowsApi::wts_query_session_text(uint32_t, int) { missing_call(); }
uint32_t WindowsApi::wts_query_client_protocol(uint32_t) { missing_call(); }
uint32_t WindowsApi::wts_get_active_console_session_id() { missing_call(); }
void WindowsApi::wts_logoff_session(uint32_t, bool) { missing_call(); }
void WindowsApi::wts_disconnect_session(uint32_t, bool) { missing_call(); }
void WindowsApi::set_token_session_id(WinHandle, uint32_t) { missing_call(); }
uint32_t WindowsApi::wait_for_single_object(WinHandle, uint32_t) { missing_call(); }
uint32_t WindowsApi::get_exit_code_process(WinHandle) { missing_call(); }
WinHandle WindowsApi::create_desktop(const std::string&, uint32_t, uint32_t, bool) {
  missing_call();
}
void WindowsApi::close_desktop(WinHandle) { missing_call(); }
WinHandle WindowsApi::get_process_window_station() { missing_call(); }
uint32_t WindowsApi::get_current_thread_id() { missing_call(); }
WinHandle WindowsApi::get_thread_desktop(uint32_t) { missing_call(); }
WinHandle WindowsApi::open_window_station(const std::string&, bool, uint32_t) { missing_call(); }
void WindowsApi::set_process_window_station(WinHandle) { missing_call(); }
void WindowsApi::close_window_station(WinHandle) { missing_call(); }
WinHandle WindowsApi::open_desktop(const std::string&, uint32_t, bool, uint32_t) { missing_call(); }
void WindowsApi::set_thread_desktop(WinHandle) { missing_call(); }
std::optional<std::vector<AceEntry>> WindowsApi::get_user_object_dacl(WinHandle) { missing_call(); }
void WindowsApi::set_user_object_dacl(WinHandle, const std::vector<AceEntry>&) { missing_call(); }
std::vector<TokenGroup> WindowsApi::get_token_groups(WinHandle) { missing_call(); }
WinHandle WindowsApi::logon_user(const std::string&, const std::string&, const std::string&,
                                 uint32_t, uint32_t) {
  missing_call();
}
WinHandle WindowsApi::load_user_profile(WinHandle, const std::string&) { missing_call(); }
void WindowsApi::unload_user_profile(WinHandle, WinHandle) { missing_call(); }
void WindowsApi::impersonate_logged_on_user(WinHandle) { missing_call(); }
void WindowsApi::revert_to_self() { missing_call(); }
std::vector<WinHandle> WindowsApi::enum_windows() { missing_call(); }
uint32_t WindowsApi::get_window_thread_process_id(WinHandle) { missing_call(); }
void WindowsApi::send_message(WinHandle, uint32_t, uintptr_t, intptr_t) { missing_call(); }
std::string WindowsApi::lookup_account_sid_name(const std::string&) { missing_call(); }
WinHandle WindowsApi::open_input_desktop(uint32_t, bool, uint32_t) { missing_call(); }
std::string WindowsApi::get_user_object_name(WinHandle) { missing_call(); }
WinHandle WindowsApi::create_window_station(const std::string&, uint32_t, uint32_t) {
  missing_call();
}
std::vector<std::string> WindowsApi::enum_desktops(WinHandle) { missing_call(); }
void WindowsApi::switch_desktop(WinHandle) { missing_call(); }
uint32_t WindowsApi::perf_name_index(const std::string&) { missing_call(); }
std::string WindowsApi::pdh_lookup_perf_name_by_index(uint32_t) { missing_call(); }
WindowsApi::PdhItems WindowsApi::pdh_enum_object_items(const std::string&) { missing_call(); }
WinHandle WindowsApi::pdh_open_query() { missing_call(); }
std::string WindowsApi::pdh_make_counter_path(const std::string&, const std::string&,
                                              const std::string&) {
  missing_call();
}
WinHandle WindowsApi::pdh_add_counter(WinHandle, const std::string&) { missing_call(); }
void WindowsApi::pdh_collect_query_data(WinHandle) { missing_call(); }
int64_t WindowsApi::pdh_get_formatted_long(WinHandle) { missing_call(); }
void WindowsApi::pdh_remove_counter(WinHandle) { missing_call(); }
void WindowsApi::pdh_close_query(WinHandle) { missing_call(); }
void WindowsApi::co_initialize() { missing_call(); }
void WindowsApi::co_uninitialize() { missing_call(); }
std::vector<WindowsApi::WmiNetworkRow> WindowsApi::wmi_network_interfaces(
    const std::optional<std::string>&) {
  missing_call();
}

WindowsApi& windows_api() {
  std::lock_guard lock(g_mutex);
  return *slot();
}

std::shared_ptr<WindowsApi> set_windows_api(std::shared_ptr<WindowsApi> api) {
  std::lock_guard lock(g_mutex);
  auto previous = slot();
  slot() = api ? std::move(api) : default_api();
  return previous;
}

}  // namespace vemocommon::system
