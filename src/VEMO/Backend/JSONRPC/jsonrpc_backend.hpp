// A remote management service (or another depot's backend) used like a local backend: one
// service client, connected on construction, whose published methods become the backend's own.
// The service client and its listener stay behind the Impl.
#pragma once

#include <memory>
#include <string>

#include "VEMO/Backend/Base/backend.hpp"

namespace vemocommon::client {
class ServiceClient;
}

namespace VEMO::Backend {

class JSONRPCBackend : public Backend {
 public:
  // `address`: a service URL or host (the client completes port and path). Options as the
  // backend base takes them, plus the client's settings; keys compared lower-cased without "_".
  JSONRPCBackend(const std::string& address, const BackendArgs& args = {});
  JSONRPCBackend(const std::string& address, const vemocommon::Map& options)
      : JSONRPCBackend(address, BackendArgs(options)) {}
  // The registry's form: the address is the option "address".
  explicit JSONRPCBackend(const BackendArgs& args);
  ~JSONRPCBackend() override;

  std::string className() const override { return "JSONRPCBackend"; }

  // Connects (made with connectoninit false, or again) and waits for the result as the
  // constructor does; the methods the connection brings become callable by name, also those
  // that are new after the backend was first called.
  void connect();
  // The host part of the service client's base URL.
  std::string hostname() const;
  vemocommon::client::ServiceClient& service();
  // The account the following calls log in with (empty: none), for a caller who logged in after
  // the backend was made; the session of the account before is dropped with it.
  void setLogin(const std::string& username, const std::string& password);
  // The remote methods of the last established connection, by name; AttributeError for a
  // name the service does not publish.
  Node callRemote(std::string_view name, const CallArgs& args = {}, const CallKwargs& kwargs = {});
  std::vector<std::string> remoteMethodNames() const;

  void backend_exit() override;

  const Method* lateMethod(std::string_view name) const override;
  std::vector<const Method*> lateMethods() const override;

  // How long the constructor waits for the result of a connect beyond the connect time-out.
  static constexpr double CONNECT_RESULT_MARGIN = 2.0;

  struct Impl;

 private:
  void waitConnected();
  void installRemoteMethods(bool ownTable);
  std::unique_ptr<Impl> impl_;
};

}  // namespace VEMO::Backend
