// Test helpers of the agent: a capture of the log records a logger receives, a private
// temporary directory and files in it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vemoagent/config.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/record.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/system/utilities.hpp"
#include "vemocommon/utils/environment.hpp"

namespace agenttest {

// The agent program the tests drive from outside.
inline const std::string AGENT = std::string(VEMO_BINARY_DIR) + "/bin/vemo-agent";

class Capture : public vemocommon::logging::Handler {
 public:
  // A level of its own: the logging configuration sets the root level to the lowest level of
  // the root's handlers, so the capture keeps everything flowing while agents reconfigure.
  Capture() : Handler(vemocommon::logging::SECRET) {}
  void emit(vemocommon::logging::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({record.levelno, record.get_message()});
  }
  std::string type_name() const override { return "Capture"; }
  std::vector<std::pair<int, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // How many messages start with the text (at the level, when one is given).
  int count(const std::string& prefix, int level = 0) const {
    int n = 0;
    for (const auto& [l, m] : lines())
      if (m.rfind(prefix, 0) == 0 && (level == 0 || l == level)) ++n;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

// Captures everything a logger (default: the root) receives while it lives.
struct LogCapture {
  explicit LogCapture(const std::string& name = {})
      : logger(vemocommon::logging::get_logger(name)),
        capture(std::make_shared<Capture>()),
        previous_level(logger.level()) {
    logger.set_level(vemocommon::logging::SECRET);
    logger.add_handler(capture);
  }
  ~LogCapture() {
    logger.remove_handler(capture);
    logger.set_level(previous_level);
  }
  vemocommon::logging::VEMOLogger& logger;
  std::shared_ptr<Capture> capture;
  int previous_level;
};

inline const std::string kNoWebServer = "[web_server]\nenabled = false\n";

// An agent's configuration file under test: its var directory below `dir`, no plugins, then
// `after` (by default the web server off).
inline std::string agent_config(const std::string& dir, const std::string& after = kNoWebServer) {
  return "[general]\nvar_dir = \"" + dir + "/var\"\nplugin_dir = \"\"\n" + after;
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// For its lifetime the agent reads a system-wide configuration file of the test's own in `dir`
// (absent unless the test writes it) and a fixed host name, never the machine's.
class PrivateSystemConfig {
 public:
  explicit PrivateSystemConfig(const std::string& dir) {
    vemocommon::config::ConfigSources sources;
    sources.config_file = dir + "/vemo.conf";
    sources.fqdn = [] { return std::string("host.example.org"); };
    vemoagent::set_system_config(std::make_shared<vemocommon::config::VemoConfig>(false, sources));
  }
  ~PrivateSystemConfig() { vemoagent::set_system_config(nullptr); }
  PrivateSystemConfig(const PrivateSystemConfig&) = delete;
  PrivateSystemConfig& operator=(const PrivateSystemConfig&) = delete;
};

// The program vemo-agent of the build with a configuration file of the test's own, its input
// empty; an hour of waiting would be a hang.
inline vemocommon::system::CompletedProcess run_agent(
    const std::string& config_file, const std::vector<std::string>& args,
    std::optional<vemocommon::utils::EnvMap> env = std::nullopt) {
  std::vector<std::string> argv{AGENT, "--config-file", config_file};
  argv.insert(argv.end(), args.begin(), args.end());
  vemocommon::system::RunOptions options;
  options.input = "";
  options.timeout = 120;
  options.env = std::move(env);
  return vemocommon::system::run(argv, options);
}

// Debian's Python on a script given as text, with arguments; its output.
inline vemocommon::system::CompletedProcess run_python(const std::string& script,
                                                       const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{VEMO_PYTHON, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  vemocommon::system::RunOptions options;
  options.timeout = 120;
  return vemocommon::system::run(argv, options);
}

// A Python peer of tests/peers with its arguments, in PID and mount namespaces of its own: the
// agents it starts see no others, their ring lies on a tmpfs on /dev/shm, and their system link
// lands in a layer over /etc kept on that tmpfs, so that nothing outlives the namespace. Its
// input is empty; five minutes of waiting would be a hang.
inline vemocommon::system::CompletedProcess run_private_peer(const std::string& script,
                                                             const std::vector<std::string>& args) {
  const char* const mounts =
      "mount --make-rprivate /; mount -t tmpfs tmpfs /dev/shm; mkdir /dev/shm/u /dev/shm/w; "
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=/dev/shm/u,workdir=/dev/shm/w /etc; "
      "exec \"$@\"";
  std::vector<std::string> argv{
      "unshare", "--pid", "--fork",    "--mount-proc",
      "-m",      "sh",    "-eu",       "-c",
      mounts,    "sh",    VEMO_PYTHON, std::string(VEMO_SOURCE_DIR "/tests/peers/") + script};
  argv.insert(argv.end(), args.begin(), args.end());
  vemocommon::system::RunOptions options;
  options.input = "";
  options.timeout = 300;
  return vemocommon::system::run(argv, options);
}

// The environment of this process with one variable changed (nullopt removes it).
inline vemocommon::utils::EnvMap environment_with(const std::string& name,
                                                  const std::optional<std::string>& value) {
  auto env = vemocommon::utils::environment_snapshot();
  if (value)
    env[name] = *value;
  else
    env.erase(name);
  return env;
}

}  // namespace agenttest
