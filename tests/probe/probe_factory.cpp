// vemo-probe service factory: the service client factory with the system configuration.
//   service factory [--address A] [--user U] [--password P] [--verify M] [--ca-file F]
//                   [--client-cert-auth true|false] [--no-connect] [--log-level N]
//   service factory --backend-manager [--user U] [--password P]: the older preset instead
// prints {"address", "username", "verify", "ca_cert_file", "client_cert_file",
// "client_key_file", "connected", "server_name"}.
#include <iostream>
#include <memory>

#include "probe.hpp"
#include "probe_options.hpp"
#include "vemocommon/client/service_client_factory.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace probe {

namespace {

vemocommon::Value optional_text(const std::optional<std::string>& t) {
  return t ? vemocommon::Value(*t) : vemocommon::Value();
}

}  // namespace

int service_factory(const Args& args) {
  namespace cl = vemocommon::client;
  const auto rest = take_log_level(args);
  const std::string usage =
      "usage: service factory [--address A] [--user U] [--password P] [--verify M] "
      "[--ca-file F] [--client-cert-auth true|false] [--no-connect] | --backend-manager";
  cl::ServiceClientFactoryOptions o;
  bool backend_manager = false;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const std::string& name = rest[i];
    if (name == "--no-connect") {
      o.auto_connect = false;
      continue;
    }
    if (name == "--backend-manager") {
      backend_manager = true;
      continue;
    }
    if (i + 1 >= rest.size()) throw vemocommon::ValueError(usage);
    const std::string& value = rest[++i];
    if (name == "--address") {
      o.address = value;
    } else if (name == "--user") {
      o.username = value;
    } else if (name == "--password") {
      o.password = value;
    } else if (name == "--verify") {
      o.verify = vemocommon::Value(value);
    } else if (name == "--ca-file") {
      o.ca_cert_file = value;
    } else if (name == "--client-cert-auth" && (value == "true" || value == "false")) {
      o.client_cert_auth = value == "true";
    } else {
      throw vemocommon::ValueError(usage);
    }
  }
  std::unique_ptr<cl::ServiceClient> client =
      backend_manager ? std::make_unique<cl::BackendManager>(o.username, o.password)
                      : cl::get_service_client(o);
  vemocommon::List modes;
  for (const auto& m : client->verify()) modes.emplace_back(std::string(m.value()));
  vemocommon::Map out{{"address", cl::strip_userinfo(client->base_url())},
                      {"username", optional_text(client->username())},
                      {"verify", vemocommon::Value(std::move(modes))},
                      {"ca_cert_file", optional_text(client->ca_cert_file())},
                      {"client_cert_file", optional_text(client->client_cert_file())},
                      {"client_key_file", optional_text(client->client_key_file())},
                      {"connected", client->connected()},
                      {"server_name", client->server_name()}};
  std::cout << write_value(vemocommon::Value(std::move(out))) << '\n';
  std::cout.flush();
  client->stop();
  return 0;
}

}  // namespace probe
