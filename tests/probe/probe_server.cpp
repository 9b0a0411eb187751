// vemo-probe commands of the server helpers and trust stores (each takes --log-level N):
//   set-rights [path]
//   server setup-users [--ignore-errors] | server vemoconfd-config [template-json]
//   trust-store info | install <pem> | load <name> | remove <name> [sha1]
#include <fstream>
#include <iostream>
#include <iterator>

#include "probe.hpp"
#include "probe_options.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/server/rights.hpp"
#include "vemocommon/server/setup.hpp"
#include "vemocommon/server/vemoconfd.hpp"
#include "vemocommon/ssl/trust_store.hpp"

namespace {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

int set_rights_cmd(const probe::Args& args) {
  const auto rest = probe::take_log_level(args);
  vemocommon::server::set_rights(rest.empty() ? "/" : rest[0]);
  return 0;
}

int server_cmd(const probe::Args& args) {
  auto rest = probe::take_log_level(args);
  if (!rest.empty() && rest[0] == "setup-users") {
    const bool ignore = rest.size() == 2 && rest[1] == "--ignore-errors";
    if (rest.size() > 2 || (rest.size() == 2 && !ignore))
      throw vemocommon::ValueError("usage: server setup-users [--ignore-errors]");
    vemocommon::server::setup_users_and_groups(ignore);
    return 0;
  }
  if (!rest.empty() && rest[0] == "vemoconfd-config" && rest.size() <= 2) {
    std::optional<Map> templ;
    if (rest.size() == 2) templ = probe::read_value(rest[1]).as_map();
    const Map result = vemocommon::server::get_vemoconfd_config(templ);
    vemocommon::logging::get_logger("vemocommon.server").info("config: %s", Value(result));
    std::cout << probe::write_value(Value(result)) << '\n';
    return 0;
  }
  throw vemocommon::ValueError(
      "usage: server setup-users [--ignore-errors] | server vemoconfd-config [template-json]");
}

int trust_store_cmd(const probe::Args& args) {
  const auto rest = probe::take_log_level(args);
  const std::string usage =
      "usage: trust-store info | install <pem> | load <name> | remove <name> [sha1]";
  if (rest.empty()) throw vemocommon::ValueError(usage);
  namespace ssl = vemocommon::ssl;
  ssl::LinuxTrustStore store;
  const std::string& verb = rest[0];
  if (verb == "info") {
    const auto info = ssl::get_system_ca_cert_info();
    List cmd;
    for (const auto& a : info.ca_cert_update_cmd) cmd.emplace_back(a);
    std::cout << probe::write_value(Value(Map{{"ca_cert_path", info.ca_cert_path},
                                              {"ca_cert_update_cmd", Value(std::move(cmd))},
                                              {"custom_ca_certs_path", info.custom_ca_certs_path}}))
              << '\n';
  } else if (verb == "install" && rest.size() == 2) {
    std::ifstream in(rest[1], std::ios::binary);
    if (!in) throw vemocommon::FileNotFoundError("No such file: " + rest[1]);
    store.install_ca(
        ssl::Certificate::from_pem(std::string(std::istreambuf_iterator<char>(in), {})));
  } else if (verb == "load" && rest.size() == 2) {
    for (const auto& cert : store.load_cas(rest[1]))
      std::cout << probe::write_value(Value(Map{{"subject", ssl::common_name(cert).value_or("")},
                                                {"sha1", ssl::sha1_fingerprint(cert)}}))
                << '\n';
  } else if (verb == "remove" && (rest.size() == 2 || rest.size() == 3)) {
    const auto fp = rest.size() == 3 ? std::optional<std::string>(rest[2]) : std::nullopt;
    std::cout << (store.remove_ca(rest[1], fp) ? "true" : "false") << '\n';
  } else {
    throw vemocommon::ValueError(usage);
  }
  return 0;
}

}  // namespace

probe::Registrar set_rights_reg{"set-rights", "set-rights [path]: apply the server file rights",
                                set_rights_cmd};
probe::Registrar server_reg{"server", "server setup-users|vemoconfd-config: server set-up",
                            server_cmd};
probe::Registrar trust_store_reg{
    "trust-store", "trust-store info|install|load|remove: the system's CA store", trust_store_cmd};
