#include "vemoagent/windows/service_api.hpp"

#include <mutex>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemoagent::windows {

namespace {

class UnavailableServiceControl final : public ServiceControlApi {
  [[noreturn]] static void fail() {
    throw vemocommon::NotImplementedError("Windows service control not available");
  }

 public:
  void create_service(const ServiceRegistration&) override { fail(); }
  void delete_service(const std::string&) override { fail(); }
  void start_service(const std::string&) override { fail(); }
  ServiceStatusInfo control_service(const std::string&, uint32_t) override { fail(); }
  ServiceStatusInfo query_service_status(const std::string&) override { fail(); }
  void start_dispatcher(const std::string&, ServiceMain) override { fail(); }
  void register_control_handler(const std::string&, ControlHandler) override { fail(); }
  void set_service_status(const ServiceStatusInfo&) override { fail(); }
  void report_event(const std::string&, uint16_t, uint32_t,
                    const std::vector<std::string>&) override {
    fail();
  }
  void set_console_ctrl_handler(std::function<bool(uint32_t)>) override { fail(); }
  std::string module_file_name() override { fail(); }
  bool on_main_thread() override { fail(); }
};

std::mutex g_service_api_mutex;
std::shared_ptr<ServiceControlApi>& service_api_slot() {
  static std::shared_ptr<ServiceControlApi> api = std::make_shared<UnavailableServiceControl>();
  return api;
}

}  // namespace

std::shared_ptr<ServiceControlApi> service_control_api() {
  std::lock_guard lock(g_service_api_mutex);
  return service_api_slot();
}

std::shared_ptr<ServiceControlApi> set_service_control_api(std::shared_ptr<ServiceControlApi> api) {
  std::lock_guard lock(g_service_api_mutex);
  auto previous = service_api_slot();
  service_api_slot() = api ? std::move(api) : std::make_shared<UnavailableServiceControl>();
  return previous;
}

}  // namespace vemoagent::windows
