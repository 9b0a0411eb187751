// The one agent object of a process: the current configuration and the values that beat the
// configuration file (command line, dynamic values), the logging settings, the configuration
// change callbacks, the IPC commands, the main loop and the shutdown in a fixed order. The
// platform variants add signal handling and the operating-system service operations.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vemoagent/config.hpp"
#include "vemoagent/threads.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemoagent {

class VemoAgentCLI;
class VemoService;

// The agent's version (the program's, not the library's).
inline constexpr const char* VERSION = "4.3.16.0";

// A service stop that found nothing to stop (the command line says so, and it is no failure).
class NotRunningError : public vemocommon::RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* class_name() const noexcept override { return "NotRunningError"; }
};

// The state of the operating-system service.
enum class ServiceStatus { STOPPED, RUNNING };
std::string_view service_status_value(ServiceStatus status);

using ConfigChangedCallback =
    std::function<void(const Config& new_config, const std::set<std::string>& changed_config_keys)>;

// A command that arrived over the IPC ring.
struct IPCMessage {
  std::string command;
  Value data;
};

// What run starts and shutdown stops besides the agent itself; the IPC reader, the web server,
// the service connection and the plugin host implement it as they arrive.
class AgentComponent {
 public:
  virtual ~AgentComponent() = default;
  // Stops the component and waits for it (each its own bound).
  virtual void stop() = 0;
};

// The plugin host as the agent and its command line see it.
class PluginHost : public AgentComponent {
 public:
  // Finds the plugins, registers their configuration models and command groups and, unless
  // `config_only`, starts the enabled ones.
  virtual void load_plugins(bool config_only) = 0;
};

// A request to end the process with an exit code (the entry point turns it into the code).
class SystemExit : public std::exception {
 public:
  explicit SystemExit(int code) : code_(code) {}
  int code() const noexcept { return code_; }
  const char* what() const noexcept override { return "SystemExit"; }

 private:
  int code_;
};

// Runs one callback once on a background thread; an error is logged and goes no further.
class ConfigChangedCallbackThread {
 public:
  ConfigChangedCallbackThread(std::string callback_name, ConfigChangedCallback callback,
                              Config new_config, std::set<std::string> changed_config_keys);
  bool join(std::optional<double> timeout) { return thread_->join(timeout); }

 private:
  std::unique_ptr<AgentThread> thread_;
};

// The config-change callbacks running now, by name: unregistering a name waits for its running
// calls, shutdown for all of them. Shared with the callback threads, so a thread that outlives
// the agent holds this and not the agent.
struct CallbackRuns {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> running;
  std::map<std::thread::id, std::string> threads;
  bool closed = false;
  // False once closed: the call does not start.
  bool begin(const std::string& name);
  void enter(const std::string& name);
  void end(const std::string& name);
  void wait_for(const std::string& name);
  void close_and_wait();

 private:
  void wait_logged(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);
};

class VemoAgent {
 public:
  VemoAgent();
  virtual ~VemoAgent();
  VemoAgent(const VemoAgent&) = delete;
  VemoAgent& operator=(const VemoAgent&) = delete;

  void configure_logging();
  Config load_config();
  // trigger_changed: "changed", "all" or "none".
  virtual Config reload_config(std::string_view trigger_changed = "changed");
  void update_dynamic_config(const Map& new_dynamic_config,
                             std::string_view trigger_changed = "changed");
  // Callbacks are known by their names; registering a name again replaces its patterns (and
  // function). No patterns: every key.
  void register_config_changed_callback(
      const std::string& name, ConfigChangedCallback callback,
      std::optional<std::vector<std::string>> config_filter = std::nullopt);
  void unregister_config_changed_callback(const std::string& name);
  void _call_config_changed_callbacks(const std::set<std::string>& changed_keys);
  void _handle_ipc_message(const IPCMessage& message);

  // `system_link`: see vemoagent::setup (setup.hpp).
  virtual void setup(bool interactive = false, bool system_link = true);
  virtual void run();
  // Creates the service connection thread once and starts it; with `connect` it asks it to
  // connect, without waiting.
  void init_vemo_service(bool connect = true);
  VemoService* vemo_service() const { return vemo_service_.get(); }
  // Sets the stop event; with `wait`, waits up to `timeout` seconds for the shutdown to finish.
  void stop(bool wait = false, double timeout = 15.0);
  void shutdown();

  virtual void service_install(bool start = false);
  virtual void service_remove();
  virtual void service_run();
  virtual void service_start();
  virtual void service_stop();
  virtual void service_restart();
  virtual ServiceStatus service_status();
  virtual int service_reload();
  // An agent that runs without the service manager (started by hand, by ./run.sh): its pid,
  // found by the running-agent check (POSIX), else nullopt.
  virtual std::optional<int> running_agent_pid();
  // `service stop`: the stop, or NotRunningError when nothing runs (default: the stop).
  virtual void service_stop_if_running() { service_stop(); }

  // The current configuration; RuntimeError before the first load.
  Config config() const;
  bool has_config() const;
  void set_cli_config(Map values) { cli_config_ = std::move(values); }
  const Map& cli_config() const { return cli_config_; }
  Map dynamic_config() const;
  VemoAgentCLI& cli() { return *cli_; }
  PluginHost* plugin_manager() const { return plugin_manager_.get(); }
  void set_plugin_manager(std::unique_ptr<PluginHost> host) { plugin_manager_ = std::move(host); }
  // The web server once run has created it (a webserver::WebServer), else null.
  AgentComponent* web_server() const { return web_server_.get(); }

  Event _should_stop;
  Event _stopped;
  Event _started;

  // "Linux", "Darwin", "Windows": the names the service texts use.
  static std::string system_name();

 protected:
  // The main loop's wait between looks at the stop event; the platform variants also take
  // their signals here.
  virtual void wait_for_stop_request(double timeout);
  // Ends the main loop's current wait (the base waits on the stop event, which stop sets).
  virtual void wake_main_loop() {}
  // Matching of change patterns; case is ignored on Windows only.
  virtual bool pattern_matches(const std::string& pattern, const std::string& key) const;

 private:
  struct Callback {
    std::string name;
    ConfigChangedCallback fn;
    std::vector<std::string> patterns;
  };
  Config load_config_with(const Map& dynamic);
  // With `dynamic`, those dynamic values replace the kept ones once they have loaded.
  Config reload_config_with(std::string_view trigger_changed, const Map* dynamic);

  mutable std::mutex callbacks_mutex_;
  std::shared_ptr<CallbackRuns> callback_runs_ = std::make_shared<CallbackRuns>();
  std::mutex dynamic_update_mutex_;
  std::vector<Callback> _config_changed_callbacks;
  mutable std::mutex dynamic_mutex_;
  Map _dynamic_config;
  Map cli_config_;
  mutable std::mutex config_mutex_;
  std::shared_ptr<const Config> config_;
  // Seams for the IPC reader, the web server and the service connection: set by their
  // init_… operations when those components exist, stopped by shutdown in reverse start order.
  std::unique_ptr<VemoService> vemo_service_;
  std::unique_ptr<AgentComponent> web_server_;
  std::unique_ptr<AgentComponent> ipc_message_reader_;
  std::unique_ptr<PluginHost> plugin_manager_;
  std::unique_ptr<VemoAgentCLI> cli_;
  // Held from start-up to the end of the process: a second agent on the same var directory
  // does not start, whoever else runs programs of that name.
  vemocommon::utils::UniqueFd instance_lock_;
};

// "Linux 6.1.0-13-amd64 x86_64": the system, its release and the machine type.
std::string platform_description();

// The agent for the running system; RuntimeError "Operating system not supported" elsewhere.
std::unique_ptr<VemoAgent> get_agent();

// Threads excused from the warning after shutdown.
bool thread_excused_after_shutdown(const ThreadDescription& thread);

// Writes the stack of the faulting thread to stderr when the process dies of a fatal signal.
void enable_fault_handler();

}  // namespace vemoagent
