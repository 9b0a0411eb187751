#include "vemocommon/client/service_client_factory.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include "vemocommon/utils/source_location.hpp"

#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/setup.hpp"
#include "vemocommon/server/vemoconfd.hpp"

namespace vemocommon::client {

namespace {

logging::VEMOLogger& factory_log() { return logging::get_logger("vemocommon.client"); }

bool empty_value(const Value& v) {
  if (v.is_null()) return true;
  if (v.is_text()) return v.as_text().empty();
  if (v.is_list()) return v.as_list().empty();
  return false;
}

bool names_mode(const Value& verify, const std::string& mode) {
  if (verify.is_text()) return verify.as_text() == mode;
  if (verify.is_list())
    for (const auto& m : verify.as_list())
      if (m.is_text() && m.as_text() == mode) return true;
  return false;
}

std::string config_text(config::VemoConfig& config, const char* category, const char* key) {
  const Value v = config.get(category, key);
  return v.is_null() ? std::string() : v.text();
}

std::string or_config(const std::optional<std::string>& given, const std::string& fallback) {
  return given && !given->empty() ? *given : fallback;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

}  // namespace

std::string program_file_name() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return std::filesystem::path(first).filename().string();
}

std::unique_ptr<ServiceClient> get_service_client(const ServiceClientFactoryOptions& o) {
  const std::string user_agent = o.user_agent ? *o.user_agent
                                              : std::string("service-client/") +
                                                    VEMOCOMMON_VERSION + "/" + program_file_name();
  auto config = get_vemo_config();
  std::string service_url = config_text(*config, "service", "url");
  if (!service_url.empty())
    service_url = ServiceClient::normalize_service_address(service_url).first;
  // A path in either address is dropped: the client uses its default RPC path.
  const std::string address = o.address && !o.address->empty()
                                  ? ServiceClient::normalize_service_address(*o.address).first
                                  : service_url;
  Value verify = empty_value(o.verify) ? Value("vemo_ca") : o.verify;
  std::optional<std::string> ca_cert_file = o.ca_cert_file;
  std::optional<bool> client_cert_auth = o.client_cert_auth;
  std::optional<std::string> cert_file = o.client_cert_file, key_file = o.client_key_file,
                             key_password = o.client_key_password;

  const std::string role = config_text(*config, "host", "server-role");
  if ((role == "configserver" || role == "depotserver") && !address.empty() &&
      (address == service_url || ServiceClient::is_local_address(address))) {
    if (!ca_cert_file && file_exists(config::VEMO_CA_CERT_FILE))
      ca_cert_file = config::VEMO_CA_CERT_FILE;
    if (!names_mode(verify, "accept_all") && ca_cert_file == config::VEMO_CA_CERT_FILE)
      verify = Value("strict_check");
    if (!client_cert_auth) client_cert_auth = true;
  }
  if (key_file && ca_cert_file && !client_cert_auth) client_cert_auth = true;

  if (client_cert_auth.value_or(false) && (!cert_file || !key_file)) {
    const Map daemon = server::get_vemoconfd_config(Map{{"ssl_server_key", Value("")},
                                                        {"ssl_server_cert", Value("")},
                                                        {"ssl_server_key_passphrase", Value("")}});
    factory_log().debug("vemoconfd config: %r", Value(daemon));
    const std::string key = daemon.get("ssl_server_key", Value("")).text();
    const std::string cert = daemon.get("ssl_server_cert", Value("")).text();
    const std::string passphrase = daemon.get("ssl_server_key_passphrase", Value("")).text();
    if (file_exists(key) && file_exists(cert)) {
      cert_file = cert;
      key_file = key;
      key_password = passphrase.empty() ? std::nullopt : std::optional<std::string>(passphrase);
    }
  }

  ServiceClientOptions options;
  options.username = or_config(o.username, config_text(*config, "host", "id"));
  options.password = or_config(o.password, config_text(*config, "host", "key"));
  options.totp = o.totp;
  options.sso = o.sso;
  options.client_cert_file = cert_file;
  options.client_key_file = key_file;
  options.client_key_password = key_password;
  options.ca_cert_file = ca_cert_file;
  options.verify = verify;
  options.session_cookie = o.session_cookie;
  options.session_lifetime = o.session_lifetime;
  options.proxy_url = o.proxy_url;
  options.user_agent = user_agent;
  options.connect_timeout = o.connect_timeout;
  options.max_time_diff = o.max_time_diff;
  options.jsonrpc_create_objects = o.jsonrpc_create_objects;
  options.jsonrpc_create_methods = o.jsonrpc_create_methods;
  auto client =
      std::make_unique<ServiceClient>(address.empty() ? Value() : Value(address), options);
  if (o.auto_connect) {
    client->connect();
    factory_log().info("Connected to %s", client->server_name());
  }
  return client;
}

namespace {

std::pair<Value, ServiceClientOptions> backend_manager_settings(
    const std::optional<std::string>& username, const std::optional<std::string>& password) {
  const auto here = vemocommon::utils::source_location::current();
  logging::show_warning(
      "BackendManager is deprecated, please use "
      "vemocommon.client.vemoservice.get_service_client()",
      here.file_name(), static_cast<int>(here.line()));
  auto config = get_vemo_config();
  const std::string url = config_text(*config, "service", "url");
  ServiceClientOptions options;
  options.username = or_config(username, config_text(*config, "host", "id"));
  options.password = or_config(password, config_text(*config, "host", "key"));
  options.user_agent =
      std::string("BackendManager/") + VEMOCOMMON_VERSION + "/" + program_file_name();
  options.ca_cert_file = config::VEMO_CA_CERT_FILE;
  options.verify = Value("strict_check");
  options.jsonrpc_create_objects = true;
  options.jsonrpc_create_methods = true;
  return {url.empty() ? Value() : Value(url), std::move(options)};
}

}  // namespace

BackendManager::BackendManager(const std::optional<std::string>& username,
                               const std::optional<std::string>& password)
    : BackendManager(backend_manager_settings(username, password)) {}

BackendManager::BackendManager(std::pair<Value, ServiceClientOptions> settings)
    : ServiceClient(settings.first, std::move(settings.second)) {
  connect();
}

}  // namespace vemocommon::client
