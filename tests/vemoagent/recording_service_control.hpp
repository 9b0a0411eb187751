// A stand-in for the Windows service calls: it keeps the installed services and their states,
// records every call, and plays the service control manager's dispatcher: the service main runs
// on a thread of its own while the controls a test sends reach the handler on the thread that
// started the dispatcher.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vemoagent/windows/service_api.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace agenttest {

class RecordingServiceControl : public vemoagent::windows::ServiceControlApi {
 public:
  using Registration = vemoagent::windows::ServiceRegistration;
  using Status = vemoagent::windows::ServiceStatusInfo;
  struct Event {
    std::string source;
    uint16_t type;
    uint32_t id;
    std::vector<std::string> strings;
  };

  std::string module = "C:\\Program Files\\vemo-agent\\vemo-agent.exe";
  std::map<std::string, Registration> services;
  // The state a query or a control answers with, per service.
  std::map<std::string, std::deque<uint32_t>> states;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Status> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool has_handler() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
  }
  // A control from the manager; handled on the dispatcher's thread, waited for.
  void send_control(uint32_t control, uint32_t event_type = 0) {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = ++sent_;
    controls_.push_back({control, event_type});
    cv_.notify_all();
    cv_.wait(lock, [&] { return handled_ >= ticket; });
  }
  // A console event as the console would deliver it (on a thread of its own).
  bool console_event(uint32_t ctrl_type) {
    std::function<bool(uint32_t)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = console_handler_;
    }
    bool handled = false;
    std::thread([&] { handled = handler && handler(ctrl_type); }).join();
    return handled;
  }

  void create_service(const Registration& r) override {
    record("CreateService " + r.name);
    std::lock_guard lock(mutex_);
    if (services.count(r.name))
      throw vemocommon::OSError("[WinError 1073] The specified service already exists.", 1073);
    services[r.name] = r;
  }
  void delete_service(const std::string& name) override {
    record("DeleteService " + name);
    std::lock_guard lock(mutex_);
    require(name);
    services.erase(name);
  }
  void start_service(const std::string& name) override {
    record("StartService " + name);
    std::lock_guard lock(mutex_);
    require(name);
  }
  Status control_service(const std::string& name, uint32_t control) override {
    record("ControlService " + name + " " + std::to_string(control));
    std::lock_guard lock(mutex_);
    require(name);
    return {.current_state = state(name)};
  }
  Status query_service_status(const std::string& name) override {
    record("QueryServiceStatus " + name);
    std::lock_guard lock(mutex_);
    require(name);
    return {.current_state = state(name)};
  }
  void start_dispatcher(const std::string& name, ServiceMain service_main) override {
    record("StartServiceCtrlDispatcher " + name);
    bool done = false;
    std::thread service([&] {
      service_main();
      std::lock_guard lock(mutex_);
      done = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return done || !controls_.empty(); });
      if (controls_.empty()) break;
      const auto [control, event_type] = controls_.front();
      controls_.pop_front();
      const auto handler = handler_;
      lock.unlock();
      if (handler) handler(control, event_type, 0);
      lock.lock();
      ++handled_;
      cv_.notify_all();
    }
    lock.unlock();
    service.join();
  }
  void register_control_handler(const std::string& name, ControlHandler handler) override {
    record("RegisterServiceCtrlHandlerEx " + name);
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void set_service_status(const Status& status) override {
    record("SetServiceStatus " + std::to_string(status.current_state));
    std::lock_guard lock(mutex_);
    reports_.push_back(status);
    cv_.notify_all();
  }
  void report_event(const std::string& source, uint16_t type, uint32_t id,
                    const std::vector<std::string>& strings) override {
    record("ReportEvent " + std::to_string(id));
    std::lock_guard lock(mutex_);
    events_.push_back({source, type, id, strings});
  }
  void set_console_ctrl_handler(std::function<bool(uint32_t)> handler) override {
    record("SetConsoleCtrlHandler");
    std::lock_guard lock(mutex_);
    console_handler_ = std::move(handler);
  }
  std::string module_file_name() override { return module; }
  bool on_main_thread() override { return std::this_thread::get_id() == main_thread_; }

 private:
  void record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  void require(const std::string& name) const {
    if (!services.count(name))
      throw vemocommon::OSError(
          "[WinError 1060] The specified service does not exist as an installed service.", 1060);
  }
  // The next scripted state; the last one stays.
  uint32_t state(const std::string& name) {
    auto& queue = states[name];
    if (queue.empty()) return vemoagent::windows::SERVICE_STOPPED;
    const uint32_t s = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return s;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<Status> reports_;
  std::vector<Event> events_;
  ControlHandler handler_;
  std::function<bool(uint32_t)> console_handler_;
  std::deque<std::pair<uint32_t, uint32_t>> controls_;
  uint64_t sent_ = 0, handled_ = 0;
  std::thread::id main_thread_ = std::this_thread::get_id();
};

}  // namespace agenttest
