#include "vemoagent/setup.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "vemoagent/agent.hpp"
#include "vemoagent/windows/lock_down.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/info.hpp"

namespace vemoagent {

namespace fs = std::filesystem;
using namespace vemocommon;

namespace {

std::mutex g_link_mutex;
std::string g_link = "/etc/vemo-agent";

logging::VEMOLogger& setup_logger() {
  auto& l = logging::get_logger("vemoagent.setup");
  l.set_context_name("setup");
  return l;
}

// Owner root:root and mode 0600, so that only the administrator reads the secrets in it.
void restrict_to_root(const std::string& file) {
  const passwd* user = ::getpwnam("root");
  if (!user) throw KeyError("getpwnam(): name not found: 'root'");
  const uid_t uid = user->pw_uid;
  const group* grp = ::getgrnam("root");
  if (!grp) throw KeyError("getgrnam(): name not found: 'root'");
  if (::chown(file.c_str(), uid, grp->gr_gid) != 0) OSError::raise_from_errno(errno, file);
  if (::chmod(file.c_str(), 0600) != 0) OSError::raise_from_errno(errno, file);
}

void setup_config_file(const Config& config, bool system_link) {
  const std::string config_file = config.config_file();
  setup_logger().info("Setting up config file '%s'", config_file);
  const fs::path dir = fs::path(config_file).parent_path();
  if (!fs::is_directory(dir)) {
    setup_logger().warning("Config directory '%s' does not exist", dir.string());
    return;
  }
  std::error_code ec;
  if (!fs::exists(config_file, ec) || fs::file_size(config_file) == 0) {
    setup_logger().notice("Creating config file '%s'", config_file);
    const std::string tmpl = Config::dist_data_dir() + "/common/system.toml";
    fs::copy_file(tmpl, config_file, fs::copy_options::overwrite_existing);
    fs::permissions(config_file, fs::status(tmpl).permissions());
  }
  if (system::is_windows()) {
    windows::lock_down_file(config_file);
    return;
  }
  restrict_to_root(config_file);
  const std::string link = system_config_link();
  if (!system_link) {
    setup_logger().info(
        "Leaving system config link '%s' alone: this agent is not an installed program (the "
        "command 'setup' makes the link)",
        link);
    return;
  }
  // exists() follows the link: a link that leads somewhere is kept as it is.
  if (fs::exists(link, ec)) {
    setup_logger().debug("System config link '%s' already exists", link);
    return;
  }
  const std::string config_dir = config.config_dir();
  // A dangling one (a relative var directory given once, a removed directory) is replaced.
  if (fs::is_symlink(fs::symlink_status(link, ec))) {
    setup_logger().notice("Replacing dangling system config link '%s' -> '%s'", link,
                          fs::read_symlink(link, ec).string());
    fs::remove(link);
  }
  setup_logger().info("Creating system config link '%s' -> '%s'", link, config_dir);
  fs::create_directories(fs::path(link).parent_path());
  fs::create_directory_symlink(config_dir, link);
}

}  // namespace

std::string system_config_link() {
  std::lock_guard lock(g_link_mutex);
  return g_link;
}

std::string set_system_config_link(std::string path) {
  std::lock_guard lock(g_link_mutex);
  std::swap(g_link, path);
  return path;
}

void setup(VemoAgent& agent, bool, bool system_link) {
  std::optional<Config> loaded;
  try {
    loaded = agent.config();
  } catch (const std::exception& e) {
    setup_logger().error("Failed to setup file: %s", std::string(e.what()), logging::ExcInfo{});
    return;
  }
  const Config& config = *loaded;
  try {
    fs::create_directories(config.var_dir());
    fs::create_directories(config.config_dir());
    // Without its plugin directory every command of a fresh install warns that it is missing.
    const auto& plugin_dir = config.get("general.plugin_dir");
    if (plugin_dir.is_text() && !plugin_dir.as_text().empty())
      fs::create_directories(std::string(plugin_dir.as_text()));
  } catch (const std::exception& e) {
    setup_logger().error("Failed to setup file: %s", std::string(e.what()), logging::ExcInfo{});
  }
  try {
    setup_config_file(config, system_link);
  } catch (const std::exception& e) {
    setup_logger().error("Failed to setup config file: %s", std::string(e.what()),
                         logging::ExcInfo{});
  }
}

}  // namespace vemoagent
