// The backend that passes every change touching a client's network boot on to the PXE
// configuration daemon of the client's depot: one-line commands over the daemon's unix socket,
// optionally naming a cache file that holds all the daemon needs for the client. It holds no
// data; it reads through its context, and requests for one client within the delay merge into
// one command. The boot data it hands on follows what the stores keep: where a call's stores take
// its writes back, the data it sent for the call's clients is collected and sent again.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VEMO/Backend/Base/config_data.hpp"

namespace VEMO::Backend {

class CallWrites;
class DepotLinks;

// One command to the daemon over a unix stream socket; every socket operation is bounded by the
// time-out. RuntimeError "Failed to connect to socket '<port>': <err>" for a failing socket,
// "Command '<cmd>' failed: <reply>" for a reply that begins with "(ERROR)".
class ServerConnection {
 public:
  explicit ServerConnection(std::string port, double timeout = 10);
  std::string sendCommand(const std::string& cmd);

 private:
  std::string port_;
  double timeout_;
};

// A path as one POSIX shell word.
std::string shellQuote(const std::string& text);

class VemoPXEConfdBackend : public ConfigDataBackend {
 public:
  static constexpr double DEFAULT_DELAY = 3.0;

  explicit VemoPXEConfdBackend(const BackendArgs& args = {});
  ~VemoPXEConfdBackend() override;

  const MethodTable& classMethods() const override { return methodTable(); }
  static const MethodTable& methodTable();
  std::string className() const override { return "VemoPXEConfdBackend"; }

  void insertObject(const ObjectType& type, vemocommon::objects::BaseObject& object) override;
  void updateObject(const ObjectType& type, vemocommon::objects::BaseObject& object) override;
  void deleteObjects(const ObjectType& type, const std::vector<ObjectPtr>& objects) override;
  void _init_backend(Backend* configDataBackend) override;
  void backend_exit() override;

  // Returns at once; the command goes 3 s after the client's last request.
  void vemopxeconfd_updatePXEBootConfiguration(const std::string& clientId,
                                               const vemocommon::Value& data);

  std::string getClientCacheFilePath(const std::string& clientId) const;
  // What the daemon needs for the client (one of the short forms when data is missing); the
  // empty map when collecting fails.
  vemocommon::Map collectData(const std::string& clientId, const std::string& depotId);
  // The path written, or none when writing failed.
  std::optional<std::string> writeCacheFile(const std::string& clientId,
                                            const vemocommon::Map& data);

  const std::string& port() const { return port_; }
  double timeout() const { return timeout_; }
  const std::string& ownDepotId() const { return own_depot_; }
  // Clients with a pending command.
  std::vector<std::string> pendingClients() const;

 private:
  void updateByProductOnClient(const vemocommon::objects::BaseObject& productOnClient);
  // From the client's depot to the request, with data where the destination takes it.
  void requestWithData(const std::string& clientId);
  vemocommon::List clientConfigStates(const std::string& clientId);
  bool storedClient(const vemocommon::objects::BaseObject& update);

  // The clients whose boot data a call sent, per call: where its stores take it back, the data
  // of what they kept follows.
  void noteSent(const std::string& clientId);
  std::mutex sent_lock_;
  std::map<const CallWrites*, std::shared_ptr<std::set<std::string>>> sent_;

  std::string port_ = "/var/run/vemopxeconfd/vemopxeconfd.socket";
  double timeout_ = 10;
  std::optional<std::string> cache_dir_;
  std::string own_depot_;
  std::unique_ptr<DepotLinks> links_;

  struct Registry;
  std::shared_ptr<Registry> registry_;
};

}  // namespace VEMO::Backend
