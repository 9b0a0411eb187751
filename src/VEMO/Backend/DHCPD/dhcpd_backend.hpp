// The backend that keeps the host declarations of the ISC DHCP server's dhcpd.conf in step with
// the managed clients. It holds no data: the dispatcher routes host and depot-assignment changes
// to it beside a data backend, it reads what else it needs through its context, and after each
// change a thread of its own reloads the DHCP server. With the DHCP service on the depots, a
// client of another depot is handed to that depot's own DHCP backend. The entries follow what
// the stores keep: an update completes the host from its stored record, and where a call's
// stores take its writes back, the entries it wrote are brought back to the stored hosts.
#pragma once

#include <functional>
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

class DHCPDBackend : public ConfigDataBackend {
 public:
  // What the backend asks the resolver: the IPv4 addresses of a name, in the resolver's order
  // (an error when there are none).
  using Resolver = std::function<std::vector<std::string>(const std::string& name)>;
  struct Seams {
    Resolver resolve;  // empty: the system's resolver
  };

  explicit DHCPDBackend(const BackendArgs& args = {}, Seams seams = {});
  ~DHCPDBackend() override;

  const MethodTable& classMethods() const override { return methodTable(); }
  static const MethodTable& methodTable();
  std::string className() const override { return "DHCPDBackend"; }

  void insertObject(const ObjectType& type, vemocommon::objects::BaseObject& object) override;
  void updateObject(const ObjectType& type, vemocommon::objects::BaseObject& object) override;
  void deleteObjects(const ObjectType& type, const std::vector<ObjectPtr>& objects) override;
  void _init_backend(Backend* configDataBackend) override;
  void backend_exit() override;

  // The local dhcpd.conf only; published so that other servers forward to them.
  void dhcpd_updateHost(const Node& host);
  void dhcpd_deleteHost(const Node& host);

  const std::string& dhcpdConfigFile() const { return config_file_; }
  const std::string& lockFile() const { return lock_file_; }
  const vemocommon::Map& defaultClientParameters() const { return default_parameters_; }
  const std::string& ownDepotId() const { return own_depot_; }
  // The command line of a reload, as it is split into the argument vector.
  std::string reloadCommand() const;

 private:
  void updateRoute(const ObjectPtr& host);
  void deleteRoute(const ObjectPtr& host);
  // The local dhcpd.conf, once the caller may touch the entry.
  void writeEntry(const ObjectPtr& host);
  void removeEntry(const ObjectPtr& host);
  // An entry is named by the first label of a host's id alone, so hosts of different domains
  // share it. A caller on a partial grant reaches its own host, not the entry of another host
  // of its name: where the thread runs under such a grant and another stored host gives the
  // entry of `id` its name, the entry is left as it is (logged) and this is true.
  bool leavesNamesakeEntry(const std::string& id);
  void hostUpdated(vemocommon::objects::BaseObject& update);
  void entryFollows(const ObjectPtr& host);
  void depotAssignmentChanged(const std::string& clientId);
  void requestReload();

  // The entries one call wrote: host id to the depots whose dhcpd.conf got them.
  struct Written {
    std::map<std::string, std::set<std::string>> depots;
    // Some of them under a partial grant: what follows them stays under it.
    bool partial = false;
  };
  void noteWritten(const std::string& hostId, const std::string& depot);
  // Where a call's stores took its writes back: each entry it wrote is made again from the host
  // the stores hold, and goes where no client of that name is stored.
  void followStores(const Written& written);

  std::string config_file_;
  std::optional<std::string> reload_command_;
  vemocommon::Map default_parameters_;
  std::string fixed_address_format_ = "IP";
  bool dhcpd_on_depot_ = false;
  std::string lock_file_;
  std::string own_depot_;
  Resolver resolve_;
  std::unique_ptr<DepotLinks> links_;
  // The data backend the dispatcher gives `_init_backend`: the stored hosts as they are, not as
  // the caller of the running call may see them.
  Backend* data_backend_ = nullptr;

  std::mutex written_lock_;
  std::map<const CallWrites*, std::shared_ptr<Written>> written_;

  struct Reloader;
  std::mutex reloader_lock_;
  std::shared_ptr<Reloader> reloader_;
};

}  // namespace VEMO::Backend
