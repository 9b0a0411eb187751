// What the service backends that follow the data (DHCP server, PXE configuration daemon) share:
// the responsible depot of a client, the own host key, and the connections to the same backend
// on other depots, which are remote backends made by one replaceable factory.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "VEMO/Backend/Base/backend.hpp"

namespace VEMO::Backend {

// Makes the backend of another depot from its address and credentials.
using DepotBackendFactory = std::function<std::unique_ptr<Backend>(
    const std::string& address, const std::string& username, const std::string& password)>;

// Installs a factory (null: the default, a JSONRPCBackend as the registry makes one); returns the
// previous one.
DepotBackendFactory setDepotBackendFactory(DepotBackendFactory factory);
// The CA file that signs the depots' certificates on this server (by default the server's own CA
// file): while it holds a certificate, the default factory's links verify the depot against it
// alone; without one they keep the remote backend's own verification. Returns the previous path.
std::string setDepotCaCertFile(std::string path);
std::unique_ptr<Backend> makeDepotBackend(const std::string& address, const std::string& username,
                                          const std::string& password);

// The first value of the client's `clientconfig.depot.id` state, else the first default of the
// config; BackendUnaccomplishableError when neither exists.
std::string responsibleDepotOf(Backend& context, const std::string& clientId);

// The own host key and the connections to other depots of one service backend.
class DepotLinks {
 public:
  // `path` is the name under which a depot's service publishes the backend ("dhcpd", ...).
  DepotLinks(Backend& self, std::string ownDepotId, std::string path);
  ~DepotLinks();

  const std::string& ownDepotId() const { return own_; }
  // Reads the own host key through `source` unless it is known; registers it as a secret.
  // BackendMissingDataError when the depot record or its key is missing.
  std::string hostKey(Backend& source);
  // The backend for a depot: this one for the own depot, else a remote backend made once, and
  // only to a host stored as a depot server, since the link logs in with the own host key.
  // BackendUnableToConnectError "Failed to connect to depot '<name>': <err>".
  Backend& connection(const std::string& depot, const std::string& port = "4447");
  // backend_exit on every connection, failures ignored.
  void exitAll();

 private:
  Backend& self_;
  std::string own_, path_;
  std::mutex lock_;
  std::optional<std::string> key_;
  std::map<std::string, std::unique_ptr<Backend>> connections_;
};

}  // namespace VEMO::Backend
