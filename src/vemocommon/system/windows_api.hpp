// The Windows API calls the common foundation needs, behind one interface. On Windows the real
// implementation sits behind it; here the interface lets the Windows logic be built and tested
// with a recording stand-in. Without an installed implementation every call fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
};

// The installed implementation; on this platform none unless a test installed one.
WindowsApi& windows_api();
std::shared_ptr<WindowsApi> set_windows_api(std::shared_ptr<WindowsApi> api);

}  // namespace vemocommon::system
