#include "vemocommon/system/windows_console.hpp"

#include <mutex>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::system {

namespace {

class UnavailableConsole final : public WindowsConsoleApi {
  [[noreturn]] static void fail() {
    throw NotImplementedError("Windows pseudo-console library not available");
  }

 public:
  uint32_t get_acp() override { fail(); }
  std::unique_ptr<PseudoConsole> spawn_pseudo_console(const PseudoConsoleSpawn&) override {
    fail();
  }
};

std::mutex console_api_mutex;
std::shared_ptr<WindowsConsoleApi>& console_api_slot() {
  static std::shared_ptr<WindowsConsoleApi> api = std::make_shared<UnavailableConsole>();
  return api;
}

}  // namespace

WindowsConsoleApi& windows_console_api() {
  std::lock_guard lock(console_api_mutex);
  return *console_api_slot();
}

std::shared_ptr<WindowsConsoleApi> set_windows_console_api(std::shared_ptr<WindowsConsoleApi> api) {
  std::lock_guard lock(console_api_mutex);
  auto previous = console_api_slot();
  console_api_slot() = api ? std::move(api) : std::make_shared<UnavailableConsole>();
  return previous;
}

}  // namespace vemocommon::system
