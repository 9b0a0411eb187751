// A Windows API stand-in that records every call and answers from scripted results.
#pragma once

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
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
  vemocommon::system::WinHandle open_process(uint32_t access, bool inherit, uint32_t pid) override {
    calls.push_back("OpenProcess(" + hex(access) + "," + std::to_string(inherit) + "," +
                    std::to_string(pid) + ")");
    return new_handle();
  }
  vemocommon::system::WinHandle open_process_token(vemocommon::system::WinHandle process,
                                                   uint32_t access) override {
    calls.push_back("OpenProcessToken(" + std::to_string(process) + "," + hex(access) + ")");
    return new_handle();
  }
  vemocommon::system::WinHandle duplicate_token_ex(vemocommon::system::WinHandle token,
                                                   uint32_t access, int level, int type) override {
    calls.push_back("DuplicateTokenEx(" + std::to_string(token) + "," + hex(access) + "," +
                    std::to_string(level) + "," + std::to_string(type) + ")");
    return new_handle();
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
    created = args;
    return {1, 2, 4242, 4243};
  }
  vemocommon::system::ProcessInformation create_process_as_user(
      vemocommon::system::WinHandle token,
      const vemocommon::system::CreateProcessArgs& args) override {
    calls.push_back("CreateProcessAsUser(" + std::to_string(token) + ")");
    created = args;
    created_with_token = token;
    return {3, 4, 4244, 4245};
  }
  void close_handle(vemocommon::system::WinHandle handle) override {
    calls.push_back("CloseHandle(" + std::to_string(handle) + ")");
    std::erase(open_handles, handle);
  }

 private:
  vemocommon::system::WinHandle new_handle() {
    open_handles.push_back(next_handle);
    return next_handle++;
  }
  static std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
  }
};

}  // namespace vemotest
