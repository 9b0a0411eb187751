// The Windows service over the recording stand-in of the service calls: the registration, the
// service functions' calls and errors, the hosted agent driven through the dispatcher by the
// manager's controls (stop, shutdown, interrogate, the reload code 128 and others), handler
// errors kept away from the manager, and the console handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "recording_service_control.hpp"
#include "support.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "vemoagent/setup.hpp"
#include "vemoagent/windows/agent_windows.hpp"
#include "vemoagent/windows/service.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/utils/clock.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vemoagent;
namespace win = vemoagent::windows;
namespace logging = vemocommon::logging;
using agenttest::RecordingServiceControl;
using ServiceCalls = std::vector<std::string>;

// The agent as the service hosts it: its main loop waits for the stop request only.
class HostedAgent : public VemoAgentWindows {
 public:
  std::atomic<int> runs{0}, reloads{0};
  std::atomic<bool> fail_run{false}, fail_reload{false};
  void run() override {
    ++runs;
    if (fail_run) throw vemocommon::RuntimeError("run broke");
    while (!_should_stop.is_set()) _should_stop.wait(0.05);
  }
  Config reload_config(std::string_view trigger_changed = "changed") override {
    ++reloads;
    if (fail_reload) throw vemocommon::ValueError("bad configuration");
    return VemoAgent::reload_config(trigger_changed);
  }
};

class WindowsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = win::set_service_control_api(api_);
    previous_link_ = set_system_config_link(dir_ + "/etc/vemo-agent");
    agenttest::write_file(dir_ + "/agent.toml", "");
    agent_.set_cli_config(Map{{"config_file", dir_ + "/agent.toml"},
                              {"general", Value(Map{{"var_dir", dir_ + "/var"}})}});
    agent_.load_config();
  }
  void TearDown() override {
    set_system_config_link(previous_link_);
    win::set_service_control_api(previous_);
    win::VemoAgentService::vemo_agent = nullptr;
  }
  void install() { api_->services["vemo-agent"] = win::service_registration({"service", "run"}); }
  std::vector<uint32_t> reported_states() const {
    std::vector<uint32_t> out;
    for (const auto& r : api_->reports()) out.push_back(r.current_state);
    return out;
  }
  // Runs the service on a thread as the manager would start it; waits until it reports running.
  void start_hosted() {
    service_thread_ = std::thread([this] { agent_.service_run(); });
    ASSERT_TRUE(
        support::eventually([&] { return api_->has_handler() && !api_->reports().empty(); }));
  }
  void join_hosted() {
    if (service_thread_.joinable()) service_thread_.join();
  }

  vemocommon::system::TempDir tmp_{support::scratch_base()};
  std::string dir_ = tmp_.path();
  agenttest::PrivateSystemConfig system_config_{dir_};
  std::shared_ptr<RecordingServiceControl> api_ = std::make_shared<RecordingServiceControl>();
  std::shared_ptr<win::ServiceControlApi> previous_;
  std::string previous_link_;
  HostedAgent agent_;
  std::thread service_thread_;
};

TEST_F(WindowsServiceTest, InstallRegistersTheAgentProgramWithServiceRun) {
  agent_.service_install(false);
  ASSERT_EQ(api_->services.count("vemo-agent"), 1u);
  const auto& r = api_->services["vemo-agent"];
  EXPECT_EQ(r.name, "vemo-agent");
  EXPECT_EQ(r.display_name, "vemo-agent");
  EXPECT_EQ(r.description, "VEMO Agent");
  EXPECT_EQ(r.service_type, win::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(r.start_type, win::SERVICE_AUTO_START);
  EXPECT_EQ(r.error_control, win::SERVICE_ERROR_NORMAL);
  EXPECT_FALSE(r.interactive);
  EXPECT_EQ(r.binary_path, "\"C:\\Program Files\\vemo-agent\\vemo-agent.exe\" service run");
  EXPECT_TRUE(r.dependencies.empty());
  EXPECT_FALSE(r.account);
  EXPECT_FALSE(r.password);
  EXPECT_FALSE(r.delayed_start);
  EXPECT_EQ(api_->calls(), (ServiceCalls{"CreateService vemo-agent"}));

  // Over an installed service: the manager's error, nothing stopped or removed first.
  EXPECT_EQ(support::error_of<vemocommon::OSError>([&] { agent_.service_install(true); }),
            "[WinError 1073] The specified service already exists.");
  EXPECT_EQ(api_->calls(), (ServiceCalls{"CreateService vemo-agent", "CreateService vemo-agent"}));

  api_->services.clear();
  agent_.service_install(true);
  EXPECT_EQ(api_->calls().back(), "StartService vemo-agent");
}

TEST_F(WindowsServiceTest, RemoveIgnoresTheStopButNotTheRemoval) {
  install();
  agent_.service_remove();
  EXPECT_EQ(api_->calls(),
            (ServiceCalls{"ControlService vemo-agent 1", "DeleteService vemo-agent"}));
  EXPECT_TRUE(api_->services.empty());
  EXPECT_EQ(support::error_of<vemocommon::OSError>([&] { agent_.service_remove(); }),
            "[WinError 1060] The specified service does not exist as an installed service.");
}

TEST_F(WindowsServiceTest, OnlyTheRunningStateCountsAsRunning) {
  EXPECT_THROW(agent_.service_status(), vemocommon::OSError);
  install();
  for (const auto& [state, status] : std::vector<std::pair<uint32_t, ServiceStatus>>{
           {win::SERVICE_RUNNING, ServiceStatus::RUNNING},
           {win::SERVICE_STOP_PENDING, ServiceStatus::STOPPED},
           {win::SERVICE_START_PENDING, ServiceStatus::STOPPED},
           {win::SERVICE_PAUSED, ServiceStatus::STOPPED},
           {win::SERVICE_STOPPED, ServiceStatus::STOPPED}}) {
    api_->states["vemo-agent"] = {state};
    EXPECT_EQ(agent_.service_status(), status) << state;
  }
}

TEST_F(WindowsServiceTest, ReloadFindsTheAgentFirstThenSendsTheReloadCode) {
  install();
  agent_.find_running_agent = [] { return std::optional<int>(); };
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { agent_.service_reload(); }),
            "Failed to find running vemo-agent process");
  EXPECT_TRUE(api_->calls().empty());
  agent_.find_running_agent = [] { return std::optional<int>(4711); };
  EXPECT_EQ(agent_.service_reload(), 4711);
  EXPECT_EQ(api_->calls(), (ServiceCalls{"ControlService vemo-agent 128"}));
}

TEST_F(WindowsServiceTest, RestartWaitsForTheStopThenStarts) {
  vemocommon::utils::ScopedClock clock(std::make_shared<vemocommon::utils::ManualClock>());
  install();
  api_->states["vemo-agent"] = {win::SERVICE_RUNNING, win::SERVICE_STOP_PENDING,
                                win::SERVICE_STOP_PENDING, win::SERVICE_STOPPED};
  agent_.service_restart();
  EXPECT_EQ(api_->calls(),
            (ServiceCalls{"ControlService vemo-agent 1", "QueryServiceStatus vemo-agent",
                          "QueryServiceStatus vemo-agent", "QueryServiceStatus vemo-agent",
                          "StartService vemo-agent"}));
  // A service that never stops: the start comes after the bound, and the manager decides.
  api_->states["vemo-agent"] = {win::SERVICE_STOP_PENDING};
  const auto before = vemocommon::utils::clock().monotonic();
  agent_.service_restart();
  EXPECT_GE(vemocommon::utils::clock().monotonic() - before, std::chrono::seconds(30));
  EXPECT_EQ(api_->calls().back(), "StartService vemo-agent");
}

TEST_F(WindowsServiceTest, ManagerControlsDriveTheHostedAgent) {
  for (const uint32_t stop_control : {win::SERVICE_CONTROL_STOP, win::SERVICE_CONTROL_SHUTDOWN}) {
    SCOPED_TRACE(stop_control);
    api_ = std::make_shared<RecordingServiceControl>();
    win::set_service_control_api(api_);
    agent_._should_stop.clear();
    agent_.reloads = 0;
    agenttest::LogCapture log;
    start_hosted();
    EXPECT_EQ(win::VemoAgentService::vemo_agent.load(), &agent_);

    api_->send_control(win::SERVICE_CONTROL_RELOAD_CONFIG);
    EXPECT_EQ(agent_.reloads, 1);
    EXPECT_EQ(
        log.capture->count("Reloading configuration on custom control code 128", logging::NOTICE),
        1);
    api_->send_control(200, 7);
    EXPECT_EQ(agent_.reloads, 1);
    EXPECT_EQ(log.capture->count("Service handling other control request: 200 - 7 - 0"), 1);
    api_->send_control(win::SERVICE_CONTROL_INTERROGATE);
    api_->send_control(stop_control);
    join_hosted();

    EXPECT_EQ(agent_.runs.exchange(0), 1);
    EXPECT_EQ(reported_states(),
              (std::vector<uint32_t>{win::SERVICE_RUNNING, win::SERVICE_RUNNING,
                                     win::SERVICE_STOP_PENDING, win::SERVICE_STOPPED}));
    const auto reports = api_->reports();
    EXPECT_EQ(reports[0].controls_accepted,
              win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_EQ(reports[2].check_point, 1u);
    EXPECT_EQ(reports[3].check_point, 0u);
    EXPECT_EQ(reports[3].win32_exit_code, 0u);
    const auto events = api_->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, win::EVENT_SERVICE_STARTED);
    EXPECT_EQ(events[1].id, win::EVENT_SERVICE_STOPPED);
    for (const auto& e : events) {
      EXPECT_EQ(e.source, "vemo-agent");
      EXPECT_EQ(e.type, win::EVENTLOG_INFORMATION_TYPE);
      EXPECT_EQ(e.strings, (std::vector<std::string>{"vemo-agent", ""}));
    }
    EXPECT_EQ(log.capture->count(stop_control == win::SERVICE_CONTROL_STOP
                                     ? "Service handling stop request"
                                     : "Service handling shutdown request",
                                 logging::NOTICE),
              1);
  }
}

TEST_F(WindowsServiceTest, HandlerErrorsStayAwayFromTheManager) {
  agenttest::LogCapture log;
  agent_.fail_reload = true;
  start_hosted();
  api_->send_control(win::SERVICE_CONTROL_RELOAD_CONFIG);
  EXPECT_EQ(log.capture->count("Error in SvcOtherEx bad configuration", logging::ERROR), 1);
  api_->send_control(win::SERVICE_CONTROL_STOP);
  join_hosted();
  EXPECT_EQ(reported_states().back(), win::SERVICE_STOPPED);

  // A main loop that fails: logged, and the manager still learns that the service ended.
  api_ = std::make_shared<RecordingServiceControl>();
  win::set_service_control_api(api_);
  agent_.fail_run = true;
  agent_.service_run();
  EXPECT_EQ(log.capture->count("Error in SvcRun run broke", logging::ERROR), 1);
  ASSERT_FALSE(api_->reports().empty());
  EXPECT_EQ(api_->reports().back().current_state, win::SERVICE_STOPPED);
  EXPECT_EQ(api_->reports().back().win32_exit_code, 1064u);
}

TEST_F(WindowsServiceTest, ConsoleHandlersOnlyOnTheMainThreadAndOnlyToStop) {
  agenttest::LogCapture log;
  std::thread([&] { agent_.setup(); }).join();
  EXPECT_EQ(
      log.capture->count("Not setting up signal handlers, not in main thread", logging::DEBUG), 1);
  EXPECT_FALSE(api_->console_event(win::CTRL_C_EVENT));

  agent_.setup();
  EXPECT_EQ(log.capture->count("Setting up signal handlers for Windows", logging::DEBUG), 1);
  EXPECT_FALSE(api_->console_event(6));  // a shutdown of the console is not ours
  EXPECT_FALSE(agent_._should_stop.is_set());
  EXPECT_TRUE(api_->console_event(win::CTRL_BREAK_EVENT));
  EXPECT_TRUE(agent_._should_stop.is_set());
  EXPECT_EQ(log.capture->count("Received signal 21", logging::INFO), 1);
  agent_._should_stop.clear();
  EXPECT_TRUE(api_->console_event(win::CTRL_C_EVENT));
  EXPECT_TRUE(agent_._should_stop.is_set());
  EXPECT_EQ(agent_.reloads, 0);
}

TEST(WindowsServiceCommandLine, TheFrameworkCommandsMapToTheServiceFunctions) {
  auto api = std::make_shared<RecordingServiceControl>();
  auto previous = win::set_service_control_api(api);
  EXPECT_EQ(win::handle_commandline({"vemo-agent.exe", "install"}), 0);
  EXPECT_EQ(api->services.at("vemo-agent").binary_path,
            "\"C:\\Program Files\\vemo-agent\\vemo-agent.exe\" service run");
  EXPECT_EQ(win::handle_commandline({"vemo-agent.exe", "install"}), 1);
  EXPECT_EQ(win::handle_commandline({"vemo-agent.exe", "bogus"}), 2);
  EXPECT_EQ(win::handle_commandline({"vemo-agent.exe", "remove"}), 0);
  EXPECT_TRUE(api->services.empty());
  win::set_service_control_api(previous);
}

}  // namespace
