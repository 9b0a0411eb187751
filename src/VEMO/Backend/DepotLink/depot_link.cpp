#include "VEMO/Backend/DepotLink/depot_link.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "VEMO/Backend/JSONRPC/jsonrpc_backend.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/objects/class_info.hpp"
#include "vemocommon/ssl/certs.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

namespace {

std::mutex g_factory_mutex;
DepotBackendFactory g_factory;
std::string g_ca_file = vemocommon::config::VEMO_CA_CERT_FILE;

// The CA file to verify a depot against: the server's, unless there is none or it holds no
// certificate. One that is there but cannot be read as certificates is still taken, so that the
// link fails rather than trusting whatever a first connect meets.
std::optional<std::string> depot_ca_file() {
  std::string path;
  {
    std::lock_guard guard(g_factory_mutex);
    path = g_ca_file;
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return path;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    if (vemocommon::ssl::certs_from_pem(text.str()).empty()) return std::nullopt;
  } catch (const std::exception&) {
  }
  return path;
}

std::unique_ptr<Backend> jsonrpc_depot_backend(const std::string& address,
                                               const std::string& username,
                                               const std::string& password) {
  // The remote backend as the dispatcher's module "JSONRPC" makes it, made here: the stack's
  // dispatcher builds the backends that use this file, so its registry lies above them.
  Map options{
      {"address", Value(address)}, {"username", Value(username)}, {"password", Value(password)}};
  // The link sends the host key: where this server signs its depots' certificates, a first
  // connect that takes whatever certificate the peer shows is no way to meet a depot.
  if (const auto ca = depot_ca_file()) {
    options.set("caCertFile", Value(*ca));
    options.set("verify", Value("strict_check"));
  }
  return std::make_unique<JSONRPCBackend>(BackendArgs(options));
}

// Refuses a host that is not stored as a depot server (a config server is one too). Asked of the
// store below the context's access control where the context has one: the question is what the
// host is, not what the caller may see of it (a client sees no depot record, yet its own updates
// are forwarded to its depot).
void require_stored_depot(Backend& context, const std::string& name) {
  Backend* store = context._get_backend_dispatcher();
  Backend& source = store ? *store : context;
  static const auto& depot = vemocommon::objects::get_object_type("VemoDepotserver");
  for (const auto& host : source.getExactObjectsOf("host", {"id"}, Map{{"id", Value(name)}}))
    if (host->is_instance_of(depot) &&
        vemocommon::types::forceUnicodeLower(host->get("id")) == name)
      return;
  throw vemocommon::BackendMissingDataError("'" + name + "' is not a depot server");
}

Value first_of(const Value& list) {
  if (!list.is_list() || list.as_list().empty()) return Value();
  return list.as_list().front();
}

}  // namespace

std::string setDepotCaCertFile(std::string path) {
  std::lock_guard guard(g_factory_mutex);
  std::swap(g_ca_file, path);
  return path;
}

DepotBackendFactory setDepotBackendFactory(DepotBackendFactory factory) {
  std::lock_guard guard(g_factory_mutex);
  DepotBackendFactory previous = std::move(g_factory);
  g_factory = std::move(factory);
  return previous;
}

std::unique_ptr<Backend> makeDepotBackend(const std::string& address, const std::string& username,
                                          const std::string& password) {
  DepotBackendFactory factory;
  {
    std::lock_guard guard(g_factory_mutex);
    factory = g_factory;
  }
  if (!factory) return jsonrpc_depot_backend(address, username, password);
  return factory(address, username, password);
}

std::string responsibleDepotOf(Backend& context, const std::string& clientId) {
  const auto states = context.getObjectsOf(
      "configState", {},
      Map{{"configId", Value("clientconfig.depot.id")}, {"objectId", Value(clientId)}});
  if (!states.empty()) {
    const Value depot = first_of(states.front()->get("values"));
    if (!depot.is_null()) return vemocommon::types::forceHostId(depot);
  }
  const auto configs =
      context.getObjectsOf("config", {}, Map{{"id", Value("clientconfig.depot.id")}});
  if (!configs.empty()) {
    const Value depot = first_of(configs.front()->get("defaultValues"));
    if (!depot.is_null()) return vemocommon::types::forceHostId(depot);
  }
  throw vemocommon::BackendUnaccomplishableError(
      "Failed to get depotserver for client '" + clientId +
      "', config 'clientconfig.depot.id' not set and no defaults found");
}

DepotLinks::DepotLinks(Backend& self, std::string ownDepotId, std::string path)
    : self_(self), own_(std::move(ownDepotId)), path_(std::move(path)) {}

DepotLinks::~DepotLinks() = default;

std::string DepotLinks::hostKey(Backend& source) {
  {
    std::lock_guard guard(lock_);
    if (key_) return *key_;
  }
  // Read without the lock: the read passes the whole stack, which may take its time.
  const auto hosts = source.getObjectsOf("host", {}, Map{{"id", Value(own_)}});
  Value key;
  if (!hosts.empty()) key = hosts.front()->get("vemoHostKey");
  if (key.is_null() || key.text().empty())
    throw vemocommon::BackendMissingDataError("Failed to get vemo host key for depot '" + own_ +
                                              "'");
  vemocommon::logging::secret_filter().add_secrets({key.text()});
  std::lock_guard guard(lock_);
  key_ = key.text();
  return *key_;
}

Backend& DepotLinks::connection(const std::string& depot, const std::string& port) {
  const std::string name = vemocommon::types::forceUnicodeLower(Value(depot));
  if (name == own_) return self_;
  {
    std::lock_guard guard(lock_);
    if (auto it = connections_.find(name); it != connections_.end()) return *it->second;
  }
  std::unique_ptr<Backend> made;
  try {
    // Before the key is even read: a name the caller chose leads nowhere but to a depot.
    require_stored_depot(self_.context(), name);
    const std::string key = hostKey(self_.context());
    made = makeDepotBackend("https://" + name + ":" + port + "/rpc/backend/" + path_, own_, key);
  } catch (const std::exception& e) {
    throw vemocommon::BackendUnableToConnectError("Failed to connect to depot '" + name +
                                                  "': " + vemocommon::error_text(e));
  }
  std::lock_guard guard(lock_);
  // One connection per depot: a connection made meanwhile by another thread wins.
  auto [it, inserted] = connections_.emplace(name, std::move(made));
  return *it->second;
}

void DepotLinks::exitAll() {
  std::lock_guard guard(lock_);
  for (auto& [name, backend] : connections_) {
    try {
      backend->backend_exit();
    } catch (const std::exception&) {
    }
  }
}

}  // namespace VEMO::Backend
