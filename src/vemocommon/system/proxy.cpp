#include "vemocommon/system/proxy.hpp"
#include "vemocommon/utils/strings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/system/info_system.hpp"
#include "vemocommon/utils/environment.hpp"

namespace vemocommon::system {

namespace {

logging::VEMOLogger& proxy_log() { return logging::get_logger("vemocommon.general"); }

std::string add_scheme(const std::string& value) {
  if (value.empty() || value.find("://") != std::string::npos) return value;
  proxy_log().debug("Adding schema '%s://' to form proxy url from host '%s'", "http", value);
  return "http://" + value;
}

// The password of "scheme://user:password@host": the text between the first ":" of the
// user information and its last "@".
void register_password(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of("/?#", start);
  std::string authority =
      url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string::npos) return;
  std::string userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string::npos) return;
  std::string password = userinfo.substr(colon + 1);
  if (!password.empty()) logging::secret_filter().add_secrets({password});
}

Value env_display(const char* name) {
  auto v = utils::get_env(name);
  return v ? Value(*v) : Value();
}

std::mutex g_environment_files_lock;
std::vector<std::string> g_environment_files = PROXY_ENVIRONMENT_FILES;

}  // namespace

std::vector<std::string> proxy_environment_files() {
  std::lock_guard lock(g_environment_files_lock);
  return g_environment_files;
}

std::vector<std::string> set_proxy_environment_files(std::vector<std::string> files) {
  std::lock_guard lock(g_environment_files_lock);
  return std::exchange(g_environment_files, std::move(files));
}

void update_environment_from_config_files(const std::optional<std::vector<std::string>>& files) {
  if (std::string_view(system::SYSTEM) != "linux") return;
  for (const auto& path : files ? *files : proxy_environment_files()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    proxy_log().debug("Updating environment from %s", path);
    std::ifstream in(path, std::ios::binary);
    if (!in) OSError::raise_from_errno(errno, path);
    std::string line;
    while (std::getline(in, line)) {
      line = utils::trim(line);
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = utils::trim(line.substr(0, eq));
      if (key.rfind("export", 0) == 0) key = key.substr(6);
      key = utils::lower_ascii(utils::trim(key));
      std::string value = utils::trim(line.substr(eq + 1), " \t'\"");
      if (value.empty()) continue;
      if (key != "http_proxy" && key != "https_proxy" && key != "no_proxy") continue;
      auto current = utils::get_env(key);
      if (current && !current->empty()) continue;
      utils::set_env(key, value);
    }
    if (in.bad()) OSError::raise_from_errno(errno, path);
  }
}

std::shared_ptr<ProxySession> prepare_proxy_environment(
    const std::string& hostname, const std::optional<std::string>& proxy_url,
    const std::optional<std::vector<std::string>>& no_proxy_addresses,
    std::shared_ptr<ProxySession> session) {
  for (const auto& var : CA_BUNDLE_VARIABLES) utils::unset_env(var);
  const std::vector<std::string>& defaults =
      no_proxy_addresses ? *no_proxy_addresses : DEFAULT_NO_PROXY_ADDRESSES;
  if (!session) session = std::make_shared<ProxySession>();
  const bool explicit_url =
      proxy_url && !proxy_url->empty() && utils::lower_ascii(*proxy_url) != "system";
  std::string url;
  if (explicit_url) {
    register_password(*proxy_url);
    url = add_scheme(*proxy_url);
  }

  if (!proxy_url || proxy_url->empty()) {
    proxy_log().debug("Not using a proxy");
    utils::set_env("no_proxy", "*");
  } else {
    try {
      update_environment_from_config_files();
    } catch (const std::exception& e) {
      proxy_log().error("Failed to update environment from config files: %s", error_text(e));
    }
    std::string http = utils::get_env_or("http_proxy", ""),
                https = utils::get_env_or("https_proxy", "");
    std::string no_proxy = utils::get_env_or("no_proxy", "");
    register_password(http);
    register_password(https);
    // (the variables are registered before anything below logs them)
    std::vector<std::string> no_proxy_list;
    size_t pos = 0;
    while (pos <= no_proxy.size()) {
      auto comma = no_proxy.find(',', pos);
      std::string item = utils::trim(
          no_proxy.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      if (!item.empty()) no_proxy_list.push_back(item);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    {
      List l;
      for (const auto& i : no_proxy_list) l.emplace_back(i);
      proxy_log().debug(
          "Current proxy related environment variables: http_proxy=%s, https_proxy=%s, "
          "no_proxy=%s, no_proxy_list=%s",
          http, https, no_proxy, Value(std::move(l)));
    }
    if (!explicit_url) {
      proxy_log().debug("Using system proxy settings");
      if (!http.empty()) utils::set_env("http_proxy", add_scheme(http));
      if (!https.empty()) utils::set_env("https_proxy", add_scheme(https));
      if (!(no_proxy_list.size() == 1 && no_proxy_list[0] == "*"))
        no_proxy_list.insert(no_proxy_list.end(), defaults.begin(), defaults.end());
    } else {
      proxy_log().debug("Using explicit proxy URL: %s", url);
      if (std::find(defaults.begin(), defaults.end(), hostname) != defaults.end()) {
        proxy_log().info("Not using proxy for address %s", hostname);
      } else {
        session->proxies["http"] = url;
        session->proxies["https"] = url;
        utils::unset_env("http_proxy");
        utils::unset_env("https_proxy");
      }
      no_proxy_list = defaults;
    }
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const auto& i : no_proxy_list)
      if (seen.insert(i).second) distinct.push_back(i);
    std::string joined;
    for (const auto& i : distinct) joined += (joined.empty() ? "" : ",") + i;
    utils::set_env("no_proxy", joined);
  }
  if (explicit_url) {
    proxy_log().info("Using proxy settings: http_proxy=%r, https_proxy=%r, no_proxy=%r", url, url,
                     env_display("no_proxy"));
  } else {
    proxy_log().info("Using proxy settings: http_proxy=%r, https_proxy=%r, no_proxy=%r",
                     env_display("http_proxy"), env_display("https_proxy"),
                     env_display("no_proxy"));
  }
  return session;
}

ProxyOptions proxy_options(const ProxySession& session) {
  ProxyOptions o;
  auto http = session.proxies.find("http"), https = session.proxies.find("https");
  o.http_proxy = http != session.proxies.end() ? http->second : utils::get_env_or("http_proxy", "");
  o.https_proxy =
      https != session.proxies.end() ? https->second : utils::get_env_or("https_proxy", "");
  o.no_proxy = utils::get_env_or("no_proxy", "");
  return o;
}

}  // namespace vemocommon::system
