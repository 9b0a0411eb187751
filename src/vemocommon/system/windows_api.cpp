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
  std::optional<uint32_t> find_process_in_session(const std::string&, uint32_t) override { fail(); }
  utils::EnvMap user_environment_block(uint32_t) override { fail(); }
  uint32_t create_process(const std::vector<std::string>&, const utils::EnvMap&) override {
    fail();
  }
  void install_session_create_process() override { fail(); }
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
