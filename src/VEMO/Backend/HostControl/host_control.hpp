// The layer of the backend stack that acts on managed computers: wake-on-LAN, calls of the
// client daemon on each of them and tests whether its port answers, one outcome per host.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VEMO/Backend/Base/extended.hpp"
#include "VEMO/Backend/HostControl/broadcast.hpp"

namespace VEMO::Backend {

class HostControlBackend : public ExtendedBackend {
 public:
  // Keeps `backend` (not owned), which is also the context unless `args` names one.
  HostControlBackend(Backend* backend, const BackendArgs& args = {});
  std::string className() const override { return "HostControlBackend"; }
  const MethodTable& classMethods() const override { return methodTable(); }
  static const MethodTable& methodTable();
  std::string str() const override;
  // The layer as a module of the registry: it stands on the context the arguments name.
  static std::unique_ptr<Backend> fromModule(const BackendArgs& args, bool safe);

  vemocommon::Map hostControl_start(const vemocommon::Value& hostIds);
  vemocommon::Map hostControl_shutdown(const vemocommon::Value& hostIds);
  vemocommon::Map hostControl_reboot(const vemocommon::Value& hostIds);
  vemocommon::Map hostControl_fireEvent(const vemocommon::Value& event,
                                        const vemocommon::Value& hostIds);
  vemocommon::Map hostControl_showPopup(const vemocommon::Value& message,
                                        const vemocommon::Value& hostIds,
                                        const vemocommon::Value& mode,
                                        const vemocommon::Value& addTimestamp,
                                        const vemocommon::Value& displaySeconds);
  vemocommon::Map hostControl_uptime(const vemocommon::Value& hostIds);
  vemocommon::Map hostControl_getActiveSessions(const vemocommon::Value& hostIds);
  vemocommon::Map hostControl_vemoclientdRpc(const vemocommon::Value& method,
                                             const vemocommon::Value& params,
                                             const vemocommon::Value& hostIds,
                                             const vemocommon::Value& timeout);
  vemocommon::Map hostControl_reachable(const vemocommon::Value& hostIds,
                                        const vemocommon::Value& timeout);
  vemocommon::Map hostControl_execute(const vemocommon::Value& command,
                                      const vemocommon::Value& hostIds,
                                      const vemocommon::Value& waitForEnding,
                                      const vemocommon::Value& captureStderr,
                                      const vemocommon::Value& encoding,
                                      const vemocommon::Value& timeout);

  // A daemon method on many hosts (empty list: BackendMissingDataError).
  vemocommon::Map _vemoclientdRpc(const std::vector<std::string>& hostIds,
                                  const std::string& method, const vemocommon::List& params,
                                  double timeout);

  // Settings.
  int vemoclientdPort() const { return port_; }
  int hostRpcTimeout() const { return rpcTimeout_; }
  int hostReachableTimeout() const { return reachableTimeout_; }
  bool resolveHostAddress() const { return resolve_; }
  int maxConnections() const { return maxConnections_; }
  const BroadcastAddresses& broadcastAddresses() const { return broadcast_; }
  // The CA file the daemons' certificates are verified against.
  const std::string& caCertFile() const { return caCertFile_; }

  // Daemon calls and reachability tests still running in this process, those given up on by
  // their watchdog included (their sockets' time-outs end them).
  static int liveWorkers();
  // Waits until none runs; false when the time-out passed first.
  static bool waitWorkers(double timeout);

  inline static const char* PORT_CONFIG_ID = "vemoclientd.control_server.port";

 protected:
  // The ids of the existing hosts among those given (empty: every host).
  std::vector<std::string> existingHostIds(const vemocommon::Value& hostIds);
  // The address a daemon call or test uses; BackendUnaccomplishableError when there is none.
  std::string hostAddress(const vemocommon::objects::BaseObject& host);

 private:
  int port_ = 4441;
  int rpcTimeout_ = 15;
  int reachableTimeout_ = 3;
  bool resolve_ = false;
  int maxConnections_ = 50;
  BroadcastAddresses broadcast_;
  std::string caCertFile_;
};

// The same layer with the hostControlSafe_ twins, which refuse an empty or absent host list.
class HostControlSafeBackend : public HostControlBackend {
 public:
  HostControlSafeBackend(Backend* backend, const BackendArgs& args = {});
  std::string className() const override { return "HostControlSafeBackend"; }
  const MethodTable& classMethods() const override { return methodTable(); }
  static const MethodTable& methodTable();
};

}  // namespace VEMO::Backend
