#include "vemoagent/agent.hpp"

#include <execinfo.h>
#include <fnmatch.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "vemoagent/cli.hpp"
#include "vemoagent/ipc.hpp"
#include "vemoagent/linux/agent_linux.hpp"
#include "vemoagent/macos/agent_macos.hpp"
#include "vemoagent/plugins.hpp"
#include "vemoagent/service.hpp"
#include "vemoagent/setup.hpp"
#include "vemoagent/utils.hpp"
#include "vemoagent/webserver/web_server.hpp"
#include "vemoagent/windows/agent_windows.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/handler.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/types/record.hpp"

namespace vemoagent {

namespace fs = std::filesystem;
using namespace vemocommon;

namespace {

logging::VEMOLogger& root_logger() { return logging::get_logger(); }

// Why a log target cannot be written to, or empty when it can.
std::string unwritable_reason(const std::string& path, std::string_view what) {
  const fs::path p(path);
  std::error_code ec;
  const std::string parent = p.parent_path().string();
  if (fs::exists(p, ec)) {
    if (::access(path.c_str(), W_OK) != 0)
      return std::string(what) + " '" + path + "' is not writable.";
    return {};
  }
  if (!fs::exists(p.parent_path(), ec))
    return std::string(what) + " directory '" + parent + "' does not exist.";
  if (::access(parent.c_str(), W_OK) != 0)
    return std::string(what) + " directory '" + parent + "' is not writable.";
  return {};
}

}  // namespace

std::string platform_description() {
  utsname u{};
  if (::uname(&u) != 0) return VemoAgent::system_name();
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

std::string_view service_status_value(ServiceStatus status) {
  return status == ServiceStatus::RUNNING ? "running" : "stopped";
}

ConfigChangedCallbackThread::ConfigChangedCallbackThread(std::string callback_name,
                                                         ConfigChangedCallback callback,
                                                         Config new_config,
                                                         std::set<std::string> changed_config_keys)
    : thread_(std::make_unique<AgentThread>(
          "ConfigChangedCallbackThread",
          [name = std::move(callback_name), callback = std::move(callback),
           config = std::move(new_config), keys = std::move(changed_config_keys)] {
            try {
              callback(config, keys);
            } catch (const std::exception& e) {
              root_logger().error("Error in config changed callback %s: %s", name,
                                  std::string(e.what()), logging::ExcInfo{});
            }
          })) {}

VemoAgent::VemoAgent() : cli_(std::make_unique<VemoAgentCLI>(*this)) {
  plugin_manager_ = make_plugin_host(*this);
}

VemoAgent::~VemoAgent() {
  callback_runs_->close_and_wait();
  // The plugin host goes first: Python that still runs (atexit handlers as the interpreter ends,
  // a thread left running) is refused the agent before any part of it is gone.
  plugin_manager_.reset();
}

bool CallbackRuns::begin(const std::string& name) {
  std::lock_guard lock(mutex);
  if (closed) return false;
  ++running[name];
  return true;
}

void CallbackRuns::enter(const std::string& name) {
  std::lock_guard lock(mutex);
  threads.emplace(std::this_thread::get_id(), name);
}

void CallbackRuns::end(const std::string& name) {
  std::lock_guard lock(mutex);
  threads.erase(std::this_thread::get_id());
  if (--running[name] == 0) running.erase(name);
  changed.notify_all();
}

void CallbackRuns::wait_for(const std::string& name) {
  std::unique_lock lock(mutex);
  const auto own = threads.find(std::this_thread::get_id());
  const int self = own != threads.end() && own->second == name ? 1 : 0;
  wait_logged(lock, [&] {
    const auto it = running.find(name);
    return (it == running.end() ? 0 : it->second) <= self;
  });
}

void CallbackRuns::close_and_wait() {
  std::unique_lock lock(mutex);
  closed = true;
  const int self = threads.count(std::this_thread::get_id()) ? 1 : 0;
  wait_logged(lock, [&] {
    int total = 0;
    for (const auto& [n, count] : running) total += count;
    return total <= self;
  });
}

void CallbackRuns::wait_logged(std::unique_lock<std::mutex>& lock,
                               const std::function<bool()>& done) {
  if (changed.wait_for(lock, std::chrono::seconds(3), done)) return;
  std::string names;
  for (const auto& [n, count] : running) names += (names.empty() ? "" : ", ") + n;
  root_logger().warning("Waiting for config changed callbacks still running: %s", names);
  changed.wait(lock, done);
}

std::string VemoAgent::system_name() {
  if (system::is_windows()) return "Windows";
  if (system::is_macos()) return "Darwin";
  return "Linux";
}

Config VemoAgent::config() const {
  std::lock_guard lock(config_mutex_);
  if (!config_) throw RuntimeError("Configuration not loaded");
  return *config_;
}

bool VemoAgent::has_config() const {
  std::lock_guard lock(config_mutex_);
  return config_ != nullptr;
}

Map VemoAgent::dynamic_config() const {
  std::lock_guard lock(dynamic_mutex_);
  return _dynamic_config;
}

void VemoAgent::configure_logging() {
  const Config cfg = config();
  const int db_level = static_cast<int>(cfg.get("logging.database_level").as_int());
  const int file_level = static_cast<int>(cfg.get("logging.file_level").as_int());
  logging::LoggingConfig lc;
  lc.stderr_level = static_cast<int>(cfg.get("logging.stderr_level").as_int());
  lc.db_max_records = cfg.get("logging.database_max_records").as_int();
  std::string db_reason, file_reason;
  if (db_level != 0) {
    const std::string db = cfg.log_database();
    db_reason = unwritable_reason(db, "Log database");
    if (db_reason.empty()) {
      lc.log_db = db;
      lc.db_level = db_level;
    }
  } else {
    lc.db_level = 0;
  }
  const Value& log_file = cfg.get("logging.log_file");
  if (file_level != 0 && log_file.is_text()) {
    file_reason = unwritable_reason(std::string(log_file.as_text()), "Log file");
    if (file_reason.empty()) {
      lc.log_file = log_file.as_text();
      lc.file_level = file_level;
    }
  } else {
    lc.file_level = 0;
  }
  logging::logging_config(lc);
  if (!db_reason.empty()) root_logger().info("Not logging to database: %s", db_reason);
  if (!file_reason.empty()) root_logger().info("Not logging to file: %s", file_reason);
  // The packet library that plugins may load announces itself at start-up; keep it quiet.
  logging::get_logger("scapy.runtime").set_level(logging::NONE);
}

Config VemoAgent::load_config() { return load_config_with(dynamic_config()); }

Config VemoAgent::load_config_with(const Map& dynamic) {
  root_logger().info("Loading config");
  Map additional = cli_config_;
  update_dict_recursive(additional, dynamic);
  try {
    auto loaded = std::make_shared<const Config>(vemoagent::load_config(additional));
    {
      std::lock_guard lock(config_mutex_);
      config_ = loaded;
    }
  } catch (const types::ValidationError& e) {
    throw ValueError(std::string("Failed to load config: ") + e.what());
  }
  configure_logging();
  return config();
}

Config VemoAgent::reload_config(std::string_view trigger_changed) {
  return reload_config_with(trigger_changed, nullptr);
}

Config VemoAgent::reload_config_with(std::string_view trigger_changed, const Map* dynamic) {
  root_logger().info("Reloading config");
  std::shared_ptr<const Config> old;
  {
    std::lock_guard lock(config_mutex_);
    old = config_;
  }
  const Config fresh = dynamic ? load_config_with(*dynamic) : load_config();
  if (dynamic) {
    // Kept only now that they loaded: values that fail would fail every later reload.
    std::lock_guard lock(dynamic_mutex_);
    _dynamic_config = *dynamic;
  }
  std::set<std::string> changed;
  if (trigger_changed == "all")
    changed = get_changed_keys({}, fresh.as_dict("json"));
  else if (trigger_changed == "changed" && old)
    // Plain values: a password change shows there (the typed form masks it).
    changed = get_changed_keys(old->as_dict("json"), fresh.as_dict("json"));
  if (!changed.empty()) _call_config_changed_callbacks(changed);
  return fresh;
}

void VemoAgent::update_dynamic_config(const Map& new_dynamic_config,
                                      std::string_view trigger_changed) {
  // One update at a time, each merged into a copy of what the last good one left.
  std::lock_guard update(dynamic_update_mutex_);
  Map candidate = dynamic_config();
  update_dict_recursive(candidate, new_dynamic_config, true, true);
  reload_config_with(trigger_changed, &candidate);
  root_logger().debug("Dynamic config updated: %s", Value(dynamic_config()).display());
}

void VemoAgent::register_config_changed_callback(
    const std::string& name, ConfigChangedCallback callback,
    std::optional<std::vector<std::string>> config_filter) {
  std::lock_guard lock(callbacks_mutex_);
  for (auto& c : _config_changed_callbacks)
    if (c.name == name) {
      c.fn = std::move(callback);
      c.patterns = config_filter.value_or(std::vector<std::string>{});
      return;
    }
  _config_changed_callbacks.push_back(
      {name, std::move(callback), config_filter.value_or(std::vector<std::string>{})});
}

void VemoAgent::unregister_config_changed_callback(const std::string& name) {
  {
    std::lock_guard lock(callbacks_mutex_);
    std::erase_if(_config_changed_callbacks, [&](const Callback& c) { return c.name == name; });
  }
  // Whoever unregisters is about to go: a call of theirs still running must end first (unless
  // it is the very call that unregisters).
  callback_runs_->wait_for(name);
}

bool VemoAgent::pattern_matches(const std::string& pattern, const std::string& key) const {
  // No FNM_PATHNAME or FNM_PERIOD: "*" crosses the dots of a dotted key.
  return ::fnmatch(pattern.c_str(), key.c_str(), system::is_windows() ? FNM_CASEFOLD : 0) == 0;
}

void VemoAgent::_call_config_changed_callbacks(const std::set<std::string>& changed_keys) {
  if (changed_keys.empty()) return;
  std::vector<Callback> snapshot;
  {
    std::lock_guard lock(callbacks_mutex_);
    snapshot = _config_changed_callbacks;
  }
  const Config current = config();
  std::vector<std::unique_ptr<ConfigChangedCallbackThread>> threads;
  for (const auto& c : snapshot) {
    std::set<std::string> keys;
    if (c.patterns.empty()) {
      keys = changed_keys;
    } else {
      for (const auto& key : changed_keys)
        for (const auto& p : c.patterns)
          if (pattern_matches(p, key)) {
            keys.insert(key);
            break;
          }
    }
    if (keys.empty()) continue;
    if (!callback_runs_->begin(c.name)) continue;
    auto runs = callback_runs_;
    auto fn = [runs, name = c.name, inner = c.fn](const Config& config,
                                                  const std::set<std::string>& changed) {
      struct End {
        CallbackRuns& runs;
        const std::string& name;
        ~End() { runs.end(name); }
      } end{*runs, name};
      runs->enter(name);
      inner(config, changed);
    };
    threads.push_back(std::make_unique<ConfigChangedCallbackThread>(c.name, std::move(fn), current,
                                                                    std::move(keys)));
  }
  // A slow callback goes on in the background; the reload does not wait for it beyond this.
  for (auto& t : threads) t->join(3.0);
}

void VemoAgent::_handle_ipc_message(const IPCMessage& message) {
  const auto& cmd = message.command;
  const bool has_data = message.data.truthy();
  if (cmd == "reload_config") {
    root_logger().notice("Received IPC command to reload config");
    reload_config();
  } else if (cmd == "dynamic_config" && has_data && message.data.is_map()) {
    root_logger().notice("Received IPC command to update dynamic config with data: %s",
                         message.data);
    update_dynamic_config(message.data.as_map());
  } else if (cmd == "shutdown") {
    root_logger().notice("Received IPC command to shutdown");
    stop();
  } else if (cmd == "test") {
    root_logger().notice("Received test IPC message with data: %s", message.data);
  } else {
    root_logger().warning("Unknown IPC command received: %s", cmd);
  }
}

void VemoAgent::setup(bool interactive, bool system_link) {
  vemoagent::setup(*this, interactive, system_link);
}

void VemoAgent::run() {
  const std::string mode(config().get("general.run_mode").as_text());
  if (mode == "system") {
    if (const auto pid = get_vemo_agent_pid(true)) {
      console_print({"vemo-agent already running (pid " + std::to_string(*pid) + ")"},
                    {.output_type = OutputType::ERROR_MESSAGE});
      throw SystemExit(1);
    }
    // An installed agent links /etc/vemo-agent to its configuration; one run from a build tree
    // (./run.sh, the tests) leaves the host's /etc alone.
    setup(false, is_frozen());
    int holder = 0;
    instance_lock_ =
        take_instance_lock((fs::path(config().var_dir()) / "vemo-agent.lock").string(), holder);
    if (instance_lock_.get() < 0) {
      console_print({"vemo-agent already running (pid " + std::to_string(holder) + ")"},
                    {.output_type = OutputType::ERROR_MESSAGE});
      throw SystemExit(1);
    }
  } else if (mode == "user") {
    throw NotImplementedError("Mode USER not implemented");
  } else {
    throw NotImplementedError("Mode " + mode + " not implemented");
  }
  // Only now is this the one agent: a second start refused above never claims to be running.
  root_logger().essential("vemo-agent %s running on '%s'", VERSION, platform_description());
  enable_fault_handler();
  // The IPC reader, the web server, the service connection (connecting) and then the plugins
  // start here, in this order, as they arrive.
  ipc_message_reader_ = start_ipc_message_reader(*this);
  web_server_ = std::make_unique<webserver::WebServer>(*this);
  init_vemo_service();
  if (plugin_manager_) plugin_manager_->load_plugins(false);
  _started.set();
  root_logger().debug("Running until stop is requested");
  // The wait ends early for a signal or a stop: at rest the main thread sleeps.
  while (!_should_stop.is_set()) wait_for_stop_request(60.0);
  shutdown();
}

void VemoAgent::init_vemo_service(bool connect) {
  if (vemo_service_) return;
  vemo_service_ = std::make_unique<VemoService>(*this);
  vemo_service_->start();
  if (connect) vemo_service_->connect();
}

void VemoAgent::wait_for_stop_request(double timeout) { _should_stop.wait(timeout); }

void VemoAgent::stop(bool wait, double timeout) {
  _should_stop.set();
  wake_main_loop();
  if (wait) _stopped.wait(timeout);
}

void VemoAgent::shutdown() {
  root_logger().notice("Shutting down");
  // No reload may restart a component after it stopped: no callback starts from here on, and
  // those running end before anything stops.
  callback_runs_->close_and_wait();
  if (plugin_manager_) plugin_manager_->stop();
  if (web_server_) {
    root_logger().notice("Stopping web server");
    web_server_->stop();
  }
  if (vemo_service_) {
    root_logger().notice("Stopping VEMO service");
    vemo_service_->stop();
  }
  if (ipc_message_reader_) {
    root_logger().notice("Stopping IPC message reader");
    ipc_message_reader_->stop();
  }
  _stopped.set();
  const auto self = std::this_thread::get_id();
  for (const auto& t : running_threads())
    if (t.id != self && !thread_excused_after_shutdown(t))
      root_logger().warning("Running thread after shutdown: %s", t.describe());
  root_logger().essential("Shutdown complete");
  logging::shutdown();
}

bool thread_excused_after_shutdown(const ThreadDescription& thread) {
  return thread.pool_worker || thread.name == "ServiceConnectionThread" ||
         thread.name == "SQLiteHandlerWriter";
}

namespace {

[[noreturn]] void not_implemented(const char* what) {
  throw NotImplementedError(std::string("Service ") + what + " not implemented on '" +
                            VemoAgent::system_name() + "'");
}

}  // namespace

void VemoAgent::service_install(bool) { not_implemented("install"); }
void VemoAgent::service_remove() { not_implemented("remove"); }
void VemoAgent::service_run() { not_implemented("run"); }
void VemoAgent::service_start() { not_implemented("start"); }
void VemoAgent::service_stop() { not_implemented("stop"); }
void VemoAgent::service_restart() { not_implemented("restart"); }
ServiceStatus VemoAgent::service_status() { not_implemented("status"); }
int VemoAgent::service_reload() { not_implemented("reload"); }

std::optional<int> VemoAgent::running_agent_pid() {
  if (system::is_windows()) return std::nullopt;
  return get_vemo_agent_pid(true);
}

std::unique_ptr<VemoAgent> get_agent() {
  if (system::is_linux()) return std::make_unique<VemoAgentLinux>();
  if (system::is_macos()) return std::make_unique<VemoAgentMacOS>();
  if (system::is_windows()) return std::make_unique<VemoAgentWindows>();
  throw RuntimeError("Operating system not supported");
}

namespace {

extern "C" void on_fatal_signal(int sig) {
  // One write for the heading: other threads may still be logging to stderr, and a line of
  // theirs must not land between "Fatal error: " and the signal's name.
  char heading[256];
  size_t used = 0;
  const auto put = [&](const char* text) {
    while (*text && used < sizeof heading) heading[used++] = *text++;
  };
  put("Fatal error: ");
  put(::strsignal(sig));
  put("\n\nStack of the faulting thread (most recent call first):\n");
  [[maybe_unused]] const ssize_t n = ::write(2, heading, used);
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  ::backtrace_symbols_fd(frames, count, 2);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void enable_fault_handler() {
  static bool enabled = false;
  if (enabled) return;
  enabled = true;
  // backtrace loads its unwinder on first use, which a signal handler must not do.
  void* warm[1];
  ::backtrace(warm, 1);
  static std::vector<char> alt_stack(64 * 1024);
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &action, nullptr);
}

}  // namespace vemoagent
