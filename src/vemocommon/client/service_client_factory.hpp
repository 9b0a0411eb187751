// A ServiceClient with the host's own credentials from the system-wide configuration file; on
// a config or depot server that talks to its own service, the server CA file checked strictly
// and the server daemon's key pair as client certificate.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vemocommon/client/service_client.hpp"

namespace vemocommon::client {

struct ServiceClientFactoryOptions {
  std::optional<std::string> address{};   // null or empty: the configured service URL
  std::optional<std::string> username{};  // null or empty: host.id
  std::optional<std::string> password{};  // null or empty: host.key
  std::optional<std::string> totp{};
  std::optional<std::string> client_cert_file{};
  std::optional<std::string> client_key_file{};
  std::optional<std::string> client_key_password{};
  std::optional<std::string> ca_cert_file{};
  Value verify{};  // null or empty: "vemo_ca"
  std::optional<bool> client_cert_auth{};
  bool auto_connect = true;
  bool sso = false;
  std::optional<std::string> session_cookie{};
  int session_lifetime = 150;
  std::optional<std::string> proxy_url = "system";
  std::optional<std::string> user_agent{};  // null: "service-client/<version>/<program>"
  double connect_timeout = 10.0;
  double max_time_diff = 0.0;
  bool jsonrpc_create_objects = true;
  bool jsonrpc_create_methods = true;
};

// The file name of the running program (last component of its first command-line argument).
std::string program_file_name();

std::unique_ptr<ServiceClient> get_service_client(const ServiceClientFactoryOptions& options = {});

// The older preset: settings from the system configuration, connected when built.
class BackendManager : public ServiceClient {
 public:
  explicit BackendManager(const std::optional<std::string>& username = std::nullopt,
                          const std::optional<std::string>& password = std::nullopt);

 private:
  explicit BackendManager(std::pair<Value, ServiceClientOptions> settings);
};

}  // namespace vemocommon::client
