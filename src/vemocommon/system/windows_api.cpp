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

std::mutex g_mutex;
std::shared_ptr<WindowsApi>& slot() {
  static std::shared_ptr<WindowsApi> api = std::make_shared<Unavailable>();
  return api;
}

}  // namespace

WindowsApi& windows_api() {
  std::lock_guard lock(g_mutex);
  return *slot();
}

std::shared_ptr<WindowsApi> set_windows_api(std::shared_ptr<WindowsApi> api) {
  std::lock_guard lock(g_mutex);
  auto previous = slot();
  slot() = api ? std::move(api) : std::make_shared<Unavailable>();
  return previous;
}

}  // namespace vemocommon::system
