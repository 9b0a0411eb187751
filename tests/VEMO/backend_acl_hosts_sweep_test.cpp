// The boot, DHCP, host-control and depot backends in a manager's stack, as dispatch rules put
// them beside a store, and every method the access-control layer then publishes, called by a
// client under partial grants with every argument in turn given as the client's own host id,
// another host's, maps of no family, maps that name the client by each owner attribute, a record
// inside a map, null and nothing. Besides the store, the oracle reads what the backends wrote:
// the boot daemon's cache files and the commands it received, dhcpd.conf, and the client daemons
// and wake-on-LAN packets the host-control layers reached (each host's daemon a port on a
// loopback address of its own, the wake-on-LAN target a loopback port).
//
// Under a partial grant an argument is judged by what the method takes it as: host ids name the
// caller alone, records of a family are judged record by record, and a plain value the method
// uses for the caller alone is no map (nor a list holding one). What the layer cannot judge is
// refused, and a refused call writes nothing anywhere. The boot update of a client takes no data
// from a client (the backend collects the client's own), and a DHCP entry is only ever written
// from the caller's stored record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/BackendManager/dispatcher.hpp"
#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/Backend/DHCPD/dhcpd_backend.hpp"
#include "VEMO/Backend/VemoPXEConfd/pxeconfd_backend.hpp"
#include "acl_site.hpp"
#include "support/api_stores.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/memory_backend.hpp"
#include "support/short_sleeps.hpp"
#include "support/sqlite_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/class_info.hpp"
#include "vemocommon/objects/method_description.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"

namespace acl_hosts_sweep_test {

namespace fs = std::filesystem;
using namespace acl_site;
using vemocommon::objects::MethodDescription;
using vemocommon::utils::json_encode;

// The seed as an SQLite store's file, made once per test program: each stack over SQLite starts
// from a copy of it.
const fs::path& sqlite_seed() {
  static support::TempDir dir("acl_hosts_seed");
  static const fs::path file = [] {
    const fs::path db = dir / "vemo.sqlite";
    auto store = support::sqlite_storage(db, Map{{"depotId", Value(kServer)}});
    seed_into(*store, dir.path());
    return db;
  }();
  return file;
}

// ---- the stack

struct HostsStack : SiteProbe {
  // `store_kind`: "Memory" or "SQLite".
  HostsStack(const std::string& store_kind, const Grant& grant, const fs::path& dir,
             int daemon_port, int wake_port)
      : dir_(dir) {
    fs::remove_all(dir / "cache");
    fs::create_directories(dir / "cache");
    fs::create_directories(dir / "dhcp");
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "backends");
    support::write_file(dir / "dhcp" / "dhcpd.conf", dhcpd_conf_text());
    Map store{{"depotId", Value(kServer)}, {"vemoPasswdFile", Value((dir / "passwd").string())}};
    store.update(support::hwauditOptions());
    if (store_kind == "SQLite") {
      fs::copy_file(sqlite_seed(), dir / "vemo.sqlite", fs::copy_options::overwrite_existing);
      store.set("database", Value((dir / "vemo.sqlite").string()));
    }
    support::write_file(
        dir / "backends" / "store.conf",
        "module = 'Swept" + store_kind + "'\nconfig = " + json_encode(Value(store)) + "\n");
    support::write_file(dir / "backends" / "dhcpd.conf",
                        "module = 'DHCPD'\nconfig = " +
                            json_encode(Value(Map{
                                {"dhcpdConfigFile", Value((dir / "dhcp" / "dhcpd.conf").string())},
                                {"reloadConfigCommand", Value("/bin/true")},
                                {"lockFile", Value((dir / "dhcp" / "lock").string())}})) +
                            "\n");
    support::write_file(dir / "backends" / "vemopxeconfd.conf",
                        "module = 'VemoPXEConfd'\nconfig = " +
                            json_encode(Value(Map{{"port", Value((dir / "boot.socket").string())},
                                                  {"cacheDir", Value((dir / "cache").string())},
                                                  {"timeout", Value(int64_t{5})}})) +
                            "\n");
    support::write_file(
        dir / "backends" / "hostcontrol.conf",
        "module = 'HostControl'\nconfig = " +
            json_encode(Value(
                Map{{"vemoclientdPort", Value(int64_t{daemon_port})},
                    {"hostRpcTimeout", Value(int64_t{2})},
                    {"hostReachableTimeout", Value(int64_t{2})},
                    {"maxConnections", Value(int64_t{4})},
                    {"broadcastAddresses",
                     Value(Map{{"0.0.0.0/0", Value(Map{{"127.0.0.1", Value(List{Value(int64_t{
                                                                         wake_port})})}})}})}})) +
            "\n");
    support::write_file(dir / "dispatch.conf",
                        "productOnClient_.* : store, vemopxeconfd\n"
                        "host_.*            : store, dhcpd\n"
                        "configState_.*     : store, dhcpd, vemopxeconfd\n"
                        ".*                 : store\n");
    modules_.emplace("SweptMemory", [this](const BackendArgs& args) {
      BackendArgs own = args;
      own.log_root = (dir_ / "logs").string();
      auto made = std::make_unique<support::MemoryBackend>(own);
      // Seeded as it is made: the depot layer finds its depot's record at its construction.
      for (const Value& record : seed_records(dir_)) {
        const Map& m = record.as_map();
        made->seed(vemocommon::objects::BaseObject::fromHash(
            *vemocommon::objects::find_object_type(m.at("type").as_text()), m));
      }
      store_ = made.get();
      return made;
    });
    modules_.emplace("SweptSQLite", [this](const BackendArgs& args) {
      BackendArgs own = args;
      own.log_root = (dir_ / "logs").string();
      auto made = createBackendOfModule("SQLite", own);
      store_ = made.get();
      return made;
    });
    modules_.emplace("DHCPD", [](const BackendArgs& args) {
      DHCPDBackend::Seams seams;
      seams.resolve = [](const std::string&) -> std::vector<std::string> { return {"10.0.0.1"}; };
      return std::make_unique<DHCPDBackend>(args, seams);
    });
    modules_.emplace("VemoPXEConfd", [this](const BackendArgs& args) {
      auto made = std::make_unique<VemoPXEConfdBackend>(args);
      boot_ = made.get();
      return made;
    });
    ManagerArgs m;
    m.options = Map{{"dispatchConfigFile", Value((dir / "dispatch.conf").string())},
                    {"backendConfigDir", Value((dir / "backends").string())},
                    {"extensionConfigDir", Value("")},
                    {"depotBackend", Value(true)},
                    {"hostControlBackend", Value(true)},
                    {"hostControlSafeBackend", Value(true)},
                    {"acl", Value(rules_value(grant))}};
    m.modules = &modules_;
    m.auth_module = std::make_shared<AclRecordedModule>();
    m.log_root = (dir / "logs").string();
    manager = std::make_unique<BackendManager>(m);
  }
  ~HostsStack() {
    manager.reset();
    for (const char* file : {"cache", "dhcp", "logs", "passwd", "vemo.sqlite"})
      fs::remove_all(dir_ / file);
  }

  BackendAccessControl& acl() { return *manager->backendAccessControl; }
  void login(const std::string& id) { acl().authenticate(id, seed_of(id).key); }

  // Every record of the store, one JSON text a line, in an order of its own.
  std::string records() const {
    std::vector<std::string> lines;
    for (const ObjectType& type : objectTypes())
      for (const auto& o : store_->getObjectsOf(type.prefix)) lines.push_back(o->to_json());
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::optional<Map> stored_host(const std::string& id) const override {
    for (const auto& o : store_->getObjectsOf("host", {}, Map{{"id", Value(id)}}))
      return o->to_hash();
    return std::nullopt;
  }
  // The files the backends and the store keep besides the records, by path.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const char* sub : {"cache", "logs"})
      for (const auto& e : fs::recursive_directory_iterator(dir_ / sub))
        if (e.is_regular_file()) out[e.path().string()] = support::read_file(e.path());
    for (const fs::path& path : {dir_ / "dhcp" / "dhcpd.conf", dir_ / "passwd"})
      if (fs::exists(path)) out[path.string()] = support::read_file(path);
    return out;
  }
  fs::path cache_dir() const override { return dir_ / "cache"; }
  fs::path dhcpd_conf() const override { return dir_ / "dhcp" / "dhcpd.conf"; }
  // The boot commands asked for so far have gone to the daemon.
  bool boot_settled() const override {
    return support::eventually([&] { return boot_->pendingClients().empty(); },
                               std::chrono::seconds(30));
  }

  fs::path dir_;
  BackendModules modules_;
  Backend* store_ = nullptr;
  VemoPXEConfdBackend* boot_ = nullptr;
  std::unique_ptr<BackendManager> manager;
};

class AclHostsSweep : public ::testing::TestWithParam<std::tuple<std::string, Grant>> {};

// Every grant over the Memory store; the client's day over SQLite too, there with the methods
// whose calls the dispatch rules send to the backends or that reach hosts (a stack over SQLite
// takes longer to make again after each call that changed something).
INSTANTIATE_TEST_SUITE_P(Memory, AclHostsSweep,
                         ::testing::Combine(::testing::Values("Memory"),
                                            ::testing::ValuesIn(grants())),
                         [](const auto& info) { return std::get<1>(info.param).name; });
INSTANTIATE_TEST_SUITE_P(SQLite, AclHostsSweep,
                         ::testing::Combine(::testing::Values("SQLite"),
                                            ::testing::Values(grants().front())),
                         [](const auto& info) { return std::get<1>(info.param).name; });

TEST_P(AclHostsSweep, ArgumentsAreJudgedByWhatTheMethodTakesAndBackendsWriteOnlyTheCallersOwn) {
  const std::string& store_kind = std::get<0>(GetParam());
  const Grant& grant = std::get<1>(GetParam());
  HostId host_id;
  vemocommon::utils::ScopedClock quick(std::make_shared<support::ShortSleeps>());
  QuietLog quiet(vemocommon::logging::NONE);
  World world;
  auto stack = std::make_unique<HostsStack>(store_kind, grant, world.dir.path(), world.daemon_port,
                                            world.wake.port());
  stack->login(kMe);
  std::vector<std::string> failures, unmet;
  std::size_t calls = 0, through = 0;
  Activity activity;
  const auto observe = [&] { return Observed{stack->records(), stack->files()}; };
  Observed base = observe();
  for (const Value& published : describeInterface(stack->acl())) {
    const MethodDescription method = MethodDescription::from_value(published);
    if (method.name == "authenticate") continue;
    if (store_kind != "Memory" && !routed_to_backends(method.name)) continue;
    const bool partial = partial_for_client(grant, method.name);
    for (const SweptCall& swept : swept_calls(method)) {
      const std::string& varied = swept.varied;
      const Shape shape = swept.shape;
      const CallKwargs& kwargs = swept.kwargs;
      const std::string& call = swept.call;
      bool refused = false;
      std::string error;
      Node answer;
      ++calls;
      try {
        answer = stack->acl().call(method.name, {}, kwargs);
      } catch (const vemocommon::BackendPermissionDeniedError& e) {
        refused = true;
        error = vemocommon::error_text(e);
      } catch (const std::exception& e) {
        error = vemocommon::error_text(e);
      }
      if (!refused) ++through;
      Observed now = observe();
      std::vector<std::string> found = effects(*stack, world, base, now, refused, grant, activity);
      // Host control answers one outcome per host it reached.
      if (!refused && method.name.starts_with("hostControl")) {
        const Value outcomes = plain_value(answer);
        if (outcomes.is_map())
          for (const auto& [host, outcome] : outcomes.as_map())
            if (host.view() != kMe) found.push_back("answered an outcome of " + host.str());
      }
      if (partial) {
        const Want want = wanted(method.name, varied, shape);
        if ((want == Want::Refused && !refused) || (want == Want::Through && refused))
          unmet.push_back(call + ": " + (refused ? "refused (" + error + ")" : "let through") +
                          ", should be " + want_text(want));
      }
      if (!found.empty())
        failures.push_back(call + (refused ? " [refused]" : "") + ": " + joined(found, "; "));
      // Each call starts from the seed: what one left (an offence, or a change of the caller's
      // own records that the grant allows) would change what the next one must do.
      if (!found.empty() || now.records != base.records || now.files != base.files ||
          method.name == "backend_exit") {
        stack.reset();
        world.boot.take();
        for (auto& [id, port] : world.ports) port->take();
        world.wake.take();
        stack = std::make_unique<HostsStack>(store_kind, grant, world.dir.path(), world.daemon_port,
                                             world.wake.port());
        stack->login(kMe);
        now = observe();
      }
      base = std::move(now);
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << calls << " calls on " << store_kind
                                << " under " << grant.name << " wrote beyond the caller's own:\n"
                                << joined(failures, "\n");
  EXPECT_TRUE(unmet.empty()) << unmet.size() << " of " << calls << " calls on " << store_kind
                             << " under " << grant.name
                             << " were judged otherwise than their arguments ask:\n"
                             << joined(unmet, "\n");
  // A sweep whose calls never reach the backends proves nothing: the caller's own boot
  // update (its netboot state, its depot), its own DHCP entry and its own daemon are reached.
  EXPECT_GT(through, 0u);
  EXPECT_GT(activity.boot_commands, 0u);
  EXPECT_GT(activity.boot_files, 0u);
  EXPECT_GT(activity.dhcpd_writes, 0u);
  EXPECT_GT(activity.contacts, 0u);
  EXPECT_GT(activity.wakes, 0u);
}

// Under a full grant the config server forwards the data it collected, writes a client's DHCP
// entry from the host it sends and reaches any host, as before.
TEST(AclHostsFullGrant, TheConfigServerStillSendsBootDataAndDhcpEntries) {
  HostId host_id;
  vemocommon::utils::ScopedClock quick(std::make_shared<support::ShortSleeps>());
  QuietLog quiet(vemocommon::logging::NONE);
  World world;
  HostsStack stack("Memory", grants().front(), world.dir.path(), world.daemon_port,
                   world.wake.port());
  stack.login(kServer);
  const Map data = made_boot_data();
  stack.acl().call("vemopxeconfd_updatePXEBootConfiguration", {},
                   {{"clientId", Node(Value(kMe))}, {"data", Node(Value(data))}});
  ASSERT_TRUE(stack.boot_settled());
  const std::string file = (stack.cache_dir() / (std::string(kMe) + ".json")).string();
  EXPECT_EQ(world.boot.take(), std::vector<std::string>{std::string("update ") + kMe + " " + file});
  EXPECT_EQ(json_encode(vemocommon::utils::json_decode(support::read_file(file))),
            json_encode(Value(data)));

  stack.acl().call("dhcpd_updateHost", {Node(own_host(kFreshHardware, kFreshAddress))});
  const auto entries = dhcpd_entries(support::read_file(stack.dhcpd_conf()));
  ASSERT_TRUE(entries.contains("me"));
  EXPECT_EQ(entries.at("me"), (DhcpEntry{kFreshHardware, kFreshAddress}));
  EXPECT_EQ(entries.at("other"), (DhcpEntry{seed_of(kOther).hardware, seed_of(kOther).address}));

  // The sweep tells the hosts that host control reaches apart: by the address of the daemon
  // port, by the hardware address in the magic packet.
  const Node others = Node(Value(List{Value(kOther)}));
  stack.acl().call("hostControl_reachable", {}, {{"hostIds", others}});
  EXPECT_EQ(world.ports.at(kOther)->take(), 1u);
  EXPECT_EQ(world.ports.at(kMe)->take(), 0u);
  stack.acl().call("hostControl_start", {}, {{"hostIds", others}});
  EXPECT_EQ(world.wake.take(), std::vector<std::string>{seed_of(kOther).hardware});
}

}  // namespace acl_hosts_sweep_test
