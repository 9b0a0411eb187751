// A Windows API stand-in that records every call and answers from scripted results.
#pragma once

#include <deque>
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
  std::optional<uint32_t> explorer_pid;
  vemocommon::utils::EnvMap user_env;
  vemocommon::utils::EnvMap created_env;
  std::vector<std::string> created_args;
  vemocommon::system::SystemTime set_time;
  bool fail_set_time = false;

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
  std::optional<uint32_t> find_process_in_session(const std::string& name,
                                                  uint32_t session) override {
    calls.push_back("find_process(" + name + "," + std::to_string(session) + ")");
    return explorer_pid;
  }
  vemocommon::utils::EnvMap user_environment_block(uint32_t pid) override {
    calls.push_back("CreateEnvironmentBlock(" + std::to_string(pid) + ")");
    return user_env;
  }
  uint32_t create_process(const std::vector<std::string>& args,
                          const vemocommon::utils::EnvMap& env) override {
    calls.push_back("CreateProcess");
    created_args = args;
    created_env = env;
    return 4242;
  }
  void install_session_create_process() override { calls.push_back("patch_create_process"); }
};

}  // namespace vemotest
