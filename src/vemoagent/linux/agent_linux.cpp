#include "vemoagent/linux/agent_linux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vemoagent/utils.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemoagent {

namespace fs = std::filesystem;
using namespace vemocommon;

namespace {

logging::VEMOLogger& linux_logger() { return logging::get_logger("vemoagent"); }

std::vector<std::string> systemctl_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string read_unit_source(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) OSError::raise_from_errno(errno, path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) OSError::raise_from_errno(EIO, path);
  return text.str();
}

// The shipped unit names the packaged program's place; the unit installed runs the program
// that installs it, wherever the installation put it.
std::string unit_for_this_program(std::string unit) {
  const std::string key = "\nExecStart=";
  auto at = unit.find(key);
  if (at == std::string::npos) return unit;
  at += key.size();
  const auto end = unit.find_first_of(" \t\n", at);
  const std::string program = (fs::path(executable_dir()) / "vemo-agent").string();
  unit.replace(at, (end == std::string::npos ? unit.size() : end) - at, program);
  return unit;
}

}  // namespace

int run_systemctl(const std::vector<std::string>& args, double timeout, bool quiet) {
  system::PopenOptions options;
  options.args = systemctl_argv(args);
  if (quiet) options.set_stdout(system::Stdio::null()).set_stderr(system::Stdio::pipe());
  system::Popen process(std::move(options));
  try {
    if (!quiet) return process.wait(timeout);
    const auto said = process.communicate({}, timeout);
    if (!said.err.empty())
      linux_logger().debug("systemctl %s: %s", utils::join(args, " "), said.err);
    return *process.returncode();
  } catch (const TimeoutError&) {
    process.kill();
    process.wait();
    throw;
  }
}

void check_systemctl(const std::vector<std::string>& args, double timeout) {
  const int code = run_systemctl(args, timeout);
  if (code != 0) throw system::CalledProcessError(systemctl_argv(args), code, "", "");
}

std::string systemd_unit_source() {
  return (fs::path(Config::dist_data_dir()) / "linux" / "vemo-agent.service").string();
}

void VemoAgentLinux::service_install(bool start) {
  if (service_status() == ServiceStatus::RUNNING) service_stop();
  // Replaced whole, so systemd never reads half a unit; 0644 whatever an older copy had.
  utils::replace_file(
      SYSTEMD_UNIT_FILE, unit_for_this_program(read_unit_source(systemd_unit_source())),
      {.new_mode = 0644, .existing_mode = [](mode_t, gid_t) -> mode_t { return 0644; }});
  check_systemctl({"daemon-reload"}, 10);
  check_systemctl({"enable", SYSTEMD_UNIT}, 10);
  if (start) service_start();
}

void VemoAgentLinux::service_remove() {
  try {
    service_stop();
  } catch (const std::exception& e) {
    // A unit that is not installed cannot be stopped; removing it goes on regardless.
    linux_logger().debug("Ignoring failure to stop the service: %s", std::string(e.what()));
  }
  if (::unlink(SYSTEMD_UNIT_FILE) != 0 && errno != ENOENT)
    OSError::raise_from_errno(errno, SYSTEMD_UNIT_FILE);
  check_systemctl({"daemon-reload"}, 10);
}

void VemoAgentLinux::service_start() { check_systemctl({"start", SYSTEMD_UNIT}, 20); }

void VemoAgentLinux::service_stop() {
  auto& log = linux_logger();
  const auto invocation = utils::get_env("INVOCATION_ID");
  if (invocation && !invocation->empty()) {
    log.info("Stopping vemo-agent by sending SIGTERM");
    const auto pid = get_vemo_agent_pid(true);
    if (!pid) {
      log.info("vemo-agent not running");
      throw NotRunningError("vemo-agent is not running, nothing was stopped");
    }
    log.info("Sending SIGTERM to vemo-agent with PID %d", static_cast<int64_t>(*pid));
    if (::kill(*pid, SIGTERM) != 0) OSError::raise_from_errno(errno);
    return;
  }
  log.info("Calling systemctl to stop vemo-agent");
  check_systemctl({"stop", SYSTEMD_UNIT}, 20);
}

void VemoAgentLinux::service_stop_if_running() {
  const auto invocation = utils::get_env("INVOCATION_ID");
  // Under systemd the stop looks for the agent itself.
  if ((!invocation || invocation->empty()) && service_status() != ServiceStatus::RUNNING &&
      !running_agent_pid())
    throw NotRunningError("vemo-agent is not running, nothing was stopped");
  service_stop();
}

void VemoAgentLinux::service_restart() { check_systemctl({"restart", SYSTEMD_UNIT}, 20); }

ServiceStatus VemoAgentLinux::service_status() {
  // Only the exit code answers. What systemctl says besides (a host without systemd, a unit it
  // does not know) came before every reload by signal and every upgrade as if it were an error.
  return run_systemctl({"is-active", "--quiet", SYSTEMD_UNIT}, 10, true) == 0
             ? ServiceStatus::RUNNING
             : ServiceStatus::STOPPED;
}

}  // namespace vemoagent
