#include "VEMO/Backend/Manager/config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "VEMO/System/Posix/network.hpp"
#include "VEMO/Util/File/file.hpp"
#include "VEMO/Util/util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/backend_config.hpp"

namespace VEMO::Backend {

using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& config_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::mutex g_cache_mutex;
std::map<std::string, std::string, std::less<>> g_cache;

// The whole file as text; nullopt when it does not exist.
std::optional<std::string> read_config_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::nullopt;
    throw vemocommon::OSError(errno, std::strerror(errno), path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return VEMO::Util::File::decodeTextFile(text.str());
}

}  // namespace

BackendConfigFile loadBackendConfig(const std::string& path) {
  std::string text;
  {
    std::lock_guard lock(g_cache_mutex);
    auto it = g_cache.find(path);
    if (it != g_cache.end()) text = it->second;
  }
  if (text.empty()) {
    auto read = read_config_text(path);
    if (!read)
      throw vemocommon::BackendConfigurationError("Backend config file '" + path + "' not found");
    std::lock_guard lock(g_cache_mutex);
    // The first reader's text stays: every caller of the process sees the same file.
    text = g_cache.emplace(path, std::move(*read)).first->second;
  }
  auto parsed = vemocommon::utils::parse_backend_config(text, true);
  return BackendConfigFile{std::move(parsed.module), std::move(parsed.config),
                           std::move(parsed.config_not_map)};
}

void resetBackendConfigCache() {
  std::lock_guard lock(g_cache_mutex);
  g_cache.clear();
}

Map getBackendConfiguration(const std::string& backendConfigFile,
                            const std::optional<Map>& customGlobals) {
  config_log().info("Loading backend config '%s'", backendConfigFile);
  auto text = read_config_text(backendConfigFile);
  if (!text) vemocommon::OSError::raise_from_errno(ENOENT, backendConfigFile);
  auto parsed = vemocommon::utils::parse_backend_config(*text);
  // The file's own assignment replaces the starting value; without one the start stays.
  static const vemocommon::types::Regex config_line(R"((?m)^\s*config\s*\=)");
  if (customGlobals && !config_line.search(*text)) {
    if (const Value* start = customGlobals->find("config"); start && start->is_map())
      return start->as_map();
  }
  return parsed.config;
}

void updateConfigFile(const std::string& backendConfigFile, const Map& newConfig,
                      const std::function<void(const std::string&)>& notificationFunction) {
  const auto notify = [&](const std::string& text) {
    if (notificationFunction)
      notificationFunction(text);
    else
      config_log().notice("%s", text);
  };
  notify("Updating backend config '" + backendConfigFile + "'");
  auto text = read_config_text(backendConfigFile);
  if (!text) vemocommon::OSError::raise_from_errno(ENOENT, backendConfigFile);
  static const vemocommon::types::Regex config_line(R"(^\s*config\s*\=)");
  std::string out;
  for (const auto& line : VEMO::Util::File::splitTextLines(*text)) {
    if (config_line.search(line)) break;
    out += line;
  }
  // A last kept line without its line feed would swallow the assignment.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "config = " + VEMO::Util::objectToBeautifiedText(Value(newConfig), true) + "\n";
  std::ofstream file(backendConfigFile, std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  if (!file) throw vemocommon::OSError(errno, std::strerror(errno), backendConfigFile);
  notify("Backend config '" + backendConfigFile + "' updated");
}

Map _getSysConfig() {
  auto& log = config_log();
  log.notice("Getting current system config");
  const std::string fqdn = VEMO::System::Posix::getLocalFqdn();
  Map sys{{"fqdn", Value(fqdn)}, {"hostname", Value(fqdn.substr(0, fqdn.find('.')))}};
  const Map net = VEMO::System::Posix::getNetworkConfiguration();
  for (const char* key : {"ipAddress", "hardwareAddress", "netmask", "broadcast", "subnet"}) {
    const Value* v = net.find(key);
    sys.set(key, v ? *v : Value());
  }
  log.notice("System information:");
  log.notice("   ip address   : %s", sys.at("ipAddress"));
  log.notice("   netmask      : %s", sys.at("netmask"));
  log.notice("   subnet       : %s", sys.at("subnet"));
  log.notice("   broadcast    : %s", sys.at("broadcast"));
  log.notice("   fqdn         : %s", sys.at("fqdn"));
  log.notice("   hostname     : %s", sys.at("hostname"));
  return sys;
}

}  // namespace VEMO::Backend
