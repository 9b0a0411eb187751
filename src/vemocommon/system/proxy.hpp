// Settles the proxy use of a connection: the system's settings (environment, completed on Linux
// from the environment files), one explicit proxy, or none. The result lands in the session's
// proxy map and in the process-wide variables http_proxy, https_proxy and no_proxy, which are
// read and written through the environment module only. HTTP clients take the outcome as
// explicit options (proxy_options()) instead of letting their library read the environment.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vemocommon::system {

inline const std::vector<std::string> DEFAULT_NO_PROXY_ADDRESSES = {
    "::1", "127.0.0.1", "ip6-localhost", "ip6-loopback", "localhost"};
inline const std::vector<std::string> PROXY_ENVIRONMENT_FILES = {
    "/etc/environment", "/etc/sysconfig/proxy", "/etc/default"};
// The CA-bundle variables through which HTTP libraries would pick a trust store from the
// environment.
inline const std::vector<std::string> CA_BUNDLE_VARIABLES = {"CURL_CA_BUNDLE",
                                                             "REQUESTS_CA_BUNDLE"};

// The part of an HTTP session that this settles: proxy URL per scheme ("http", "https").
struct ProxySession {
  std::map<std::string, std::string> proxies;
};

// proxy_url: "system" (any case), an explicit URL or host, or nullopt/empty for no proxy.
std::shared_ptr<ProxySession> prepare_proxy_environment(
    const std::string& hostname, const std::optional<std::string>& proxy_url = "system",
    const std::optional<std::vector<std::string>>& no_proxy_addresses = std::nullopt,
    std::shared_ptr<ProxySession> session = nullptr);

// Sets proxy variables that are missing or empty from the files (earlier files win; none
// given: the environment files below); does nothing on systems other than Linux. A file that
// cannot be read ends the call with its error.
void update_environment_from_config_files(
    const std::optional<std::vector<std::string>>& files = std::nullopt);

// The environment files that the "system" setting reads: PROXY_ENVIRONMENT_FILES until replaced.
// Replacing them returns the list replaced; tests give files of their own, so that the host's
// files do not decide the outcome.
std::vector<std::string> proxy_environment_files();
std::vector<std::string> set_proxy_environment_files(std::vector<std::string> files);

// What an HTTP client hands its library: the proxies of the session when it has any, else the
// environment's variables (empty texts when unset).
struct ProxyOptions {
  std::string http_proxy, https_proxy, no_proxy;
};
ProxyOptions proxy_options(const ProxySession& session);

}  // namespace vemocommon::system
