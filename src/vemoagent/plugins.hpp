// The plugin host as the program holds it, without Python: plugin directories are found here;
// the Python face (the shared module vemo_python.so beside the program) is loaded only when the
// plugin directory holds a plugin, and then does the rest. So an agent without plugins, and
// --version or --help, never map the interpreter.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemoagent/agent.hpp"

namespace vemocommon::logging {
class VEMOLogger;
}
namespace vemocommon::client {
class ServiceClient;
}

namespace vemoagent {

// The path's UTF-8 bytes as one big-endian number written in base 62 ("0"-"9", "A"-"Z",
// "a"-"z"); "/a" -> "39d".
std::string encode_plugin_path(const std::string& path);
// The reverse; ValueError for a digit outside the alphabet.
std::string decode_plugin_path(const std::string& text);
// "vemoagent.plugin_" + the encoded path.
std::string plugin_module_name(const std::string& path);

inline constexpr const char* PLUGIN_MANAGER_LOGGER = "vemoagent.plugin_manager";
vemocommon::logging::VEMOLogger& plugin_manager_logger();

// The plugin directories (entries holding python/__init__.py) of the configured plugin
// directory, in listing order, with the discovery log lines; entries for which `loaded` is true
// are skipped as already loaded. None when the directory is unset or missing.
std::optional<std::vector<std::string>> plugin_directories(
    const Config& config, const std::function<bool(const std::string&)>& loaded);

// The host the agent owns: delegates to the Python face once a plugin exists.
std::unique_ptr<PluginHost> make_plugin_host(VemoAgent& agent);

// The service connection thread as plugins reach it (`vemo_agent.vemo_service`): its client and
// the desired-state operations. The thread implements it and announces itself with
// set_vemo_service_face while it exists; without one plugins see None.
class VemoServiceFace {
 public:
  virtual ~VemoServiceFace() = default;
  // Shared with the service's own state: a plugin that keeps the client past the service's end
  // keeps it alive rather than holding freed memory.
  virtual std::shared_ptr<vemocommon::client::ServiceClient> get_service_client() = 0;
  // A negative time-out returns at once; otherwise TimeoutError when the state does not come.
  virtual void connect(double wait_timeout) = 0;
  virtual void disconnect(double wait_timeout) = 0;
  // "disconnected", "connecting", "connected" or "disconnecting".
  virtual std::string connection_state() const = 0;
  virtual bool wait_for_connection_state(const std::string& state, double timeout) = 0;
};
void set_vemo_service_face(const VemoAgent& agent, VemoServiceFace* face);
VemoServiceFace* vemo_service_face(const VemoAgent& agent);

// The entry point the shared module exports (C linkage, looked up by dlsym).
using CreatePluginHost = PluginHost* (*)(VemoAgent& agent, const std::string& facades_dir);
inline constexpr const char* CREATE_PLUGIN_HOST_SYMBOL = "vemo_python_create_plugin_host";
// Closes the host as the program ends (the host itself is never freed: threads that entered
// before may still look at it).
using ClosePluginHost = void (*)();
inline constexpr const char* CLOSE_PLUGIN_HOST_SYMBOL = "vemo_python_close_plugin_host";

}  // namespace vemoagent
