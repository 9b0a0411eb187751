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
  // Process id of the process with this image name in a terminal-services session.
  virtual std::optional<uint32_t> find_process_in_session(const std::string& name,
                                                          uint32_t session_id) = 0;
  // OpenProcess + OpenProcessToken + CreateEnvironmentBlock(inherit=FALSE) of that process's
  // user.
  virtual utils::EnvMap user_environment_block(uint32_t pid) = 0;
  // The low-level process creation (the session-aware CreateProcess once installed).
  virtual uint32_t create_process(const std::vector<std::string>& args,
                                  const utils::EnvMap& env) = 0;
  // patch_create_process: installs the session-aware creation.
  virtual void install_session_create_process() = 0;
};

// The installed implementation; on this platform none unless a test installed one.
WindowsApi& windows_api();
std::shared_ptr<WindowsApi> set_windows_api(std::shared_ptr<WindowsApi> api);

}  // namespace vemocommon::system
