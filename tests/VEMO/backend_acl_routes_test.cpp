// The routes of a request as a server builds them with `backendManagerFactory`: the full stack,
// and the one-backend route (`backend/<name>`) that puts the access-control layer straight over a
// single storage or service backend. Under a partial grant the one-backend route lets reads
// through and no write, since none of the server's checks of a write stand between the layer and
// the backend; full grants (the servers forwarding to each other) write on every route. Through
// the full stack a client sets a host address only where none is stored: changing one is the
// administrator's.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/Base/extended.hpp"
#include "VEMO/Backend/DHCPD/dhcpd_backend.hpp"
#include "acl_fixture.hpp"
#include "support/api_stores.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/memory_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace acl_routes_test {

using namespace VEMO::Backend;
using support::obj;
using support::texts;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::json_encode;
namespace fs = std::filesystem;

constexpr const char* kServer = "srv.test.local";
constexpr const char* kServerKey = "00112233445566778899aabbccddeeff";
constexpr const char* kMe = "c1.example.org";
constexpr const char* kMeKey = "ffeeddccbbaa99887766554433221100";
constexpr const char* kMeMac = "02:00:00:00:00:01";
constexpr const char* kMeIp = "10.0.0.11";
constexpr const char* kOther = "c2.example.org";
constexpr const char* kOtherIp = "10.0.0.12";

// The README's rules of a client's day, and `self` alone.
const char* const kClientDay =
    "backend_info         : all\n"
    "backend_getInterface : all\n"
    "backend_exit         : all\n"
    "^auditSoftware_(createObjects|updateObjects)$ : sys_group({admingroup}); vemo_depotserver; "
    "vemo_client\n"
    "_get(Objects|Hashes|Idents|Config)$|^configState_getClientToDepotserver$ : "
    "sys_group({admingroup}); vemo_depotserver; self; vemo_client(attributes(!vemoHostKey, "
    "!oneTimePassword, !licenseKey))\n"
    ".*                   : sys_group({admingroup}); vemo_depotserver; self\n";
const char* const kSelf = ".* : self\n";

const char* const kDhcpdConf =
    "ddns-update-style none;\n"
    "use-host-decl-names on;\n"
    "subnet 10.0.0.0 netmask 255.255.255.0 {\n"
    "\tgroup {\n"
    "\t\tnext-server 10.0.0.1;\n"
    "\t\tfilename \"linux/pxelinux.0\";\n"
    "\t\thost c1 {\n"
    "\t\t\thardware ethernet 02:00:00:00:00:01;\n"
    "\t\t\tfixed-address 10.0.0.11;\n"
    "\t\t}\n"
    "\t}\n"
    "}\n";

// A store's backend file: its module and its own settings, below the site's folder.
struct StoreKind {
  std::string name;
  std::string module;
  std::function<Map(const fs::path& dir)> settings;
};
void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

std::vector<StoreKind> storeKinds() {
  return {{"File", "File",
           [](const fs::path& dir) {
             // The file store takes the server's name from the environment.
             ::setenv("VEMO_HOST_ID", kServer, 1);
             return Map{{"baseDir", Value((dir / "data").string())},
                        {"hostKeyFile", Value((dir / "pckeys").string())},
                        {"fileUserName", Value(::getpwuid(::geteuid())->pw_name)},
                        {"fileGroupName", Value(::getgrgid(::getegid())->gr_name)}};
           }},
          {"SQLite", "SQLite",
           [](const fs::path& dir) {
             return Map{{"database", Value((dir / "vemo.sqlite").string())}};
           }},
          // One memory store that every manager's backend reaches, as managers reach one
          // database.
          {"Memory", "Memory", [](const fs::path&) { return Map{}; }}};
}

// A server's folders: the backend files (the store, the DHCP backend), the dispatch rules of the
// full stack, the ACL file, dhcpd.conf and the logs; the store seeded by the administrator's
// set-up with the config server, the calling client and another client.
struct Site {
  Site(const StoreKind& kind, const char* rules) : dir("acl_routes") {
    ::setenv("VEMO_HOST_ID", kServer, 1);
    for (const char* sub : {"backends", "extend.d", "logs"}) fs::create_directories(path(sub));
    Map settings = kind.settings(dir.path());
    settings.set("depotId", Value(kServer));
    settings.set("auditHardwareConfigFile",
                 Value(support::hwaudit_fixture() + "/vemohwaudit.conf"));
    settings.set("auditHardwareConfigLocalesDir", Value(support::hwaudit_fixture() + "/locales"));
    support::write_file(path("backends/store.conf"), "module = '" + kind.module + "'\nconfig = " +
                                                         json_encode(Value(settings)) + "\n");
    const Map dhcpd{{"dhcpdConfigFile", Value(path("dhcpd.conf"))},
                    {"lockFile", Value(path("dhcpd.lock"))},
                    {"reloadConfigCommand", Value("/bin/true")}};
    support::write_file(path("backends/dhcpd.conf"),
                        "module = 'DHCPD'\nconfig = " + json_encode(Value(dhcpd)) + "\n");
    support::write_file(path("dhcpd.conf"), kDhcpdConf);
    support::write_file(path("backends/hostcontrol.conf"), "module = 'HostControl'\nconfig = {}\n");
    support::write_file(path("dispatch.conf"), ".* : store\n");
    support::write_file(path("acl.conf"), rules);

    memory = std::make_shared<support::MemoryBackend>();
    modules.emplace("Memory", [shared = memory](const BackendArgs&) {
      return std::make_unique<ExtendedBackend>(shared.get());
    });
    // The DHCP backend as a server builds it, save the resolver that finds the server's address.
    modules.emplace("DHCPD", [](const BackendArgs& args) {
      DHCPDBackend::Seams seams;
      seams.resolve = [](const std::string& name) -> std::vector<std::string> {
        if (name == kServer) return {"10.0.0.1"};
        throw vemocommon::OSError("[Errno -2] Name or service not known");
      };
      return std::make_unique<DHCPDBackend>(args, seams);
    });

    // What the service hands a request's layer to find hosts with: the store without checks.
    ManagerArgs admin;
    admin.options = Map{{"backend", Value("store")}, {"backendConfigDir", Value(path("backends"))}};
    admin.modules = &modules;
    admin.log_root = path("logs");
    context = std::make_unique<BackendManager>(admin);
    context->call("backend_createBase");
    insert("host", obj({{"type", Value("VemoConfigserver")},
                        {"id", Value(kServer)},
                        {"vemoHostKey", Value(kServerKey)}}));
    setMine(Value(kMeMac), Value(kMeIp));
    insert("host", obj({{"type", Value("VemoClient")},
                        {"id", Value(kOther)},
                        {"vemoHostKey", Value(acl_fixture::kAclClientKey)},
                        {"ipAddress", Value(kOtherIp)}}));
    insert("config", obj({{"type", Value("UnicodeConfig")},
                          {"id", Value("clientconfig.depot.id")},
                          {"defaultValues", texts({kServer})},
                          {"possibleValues", texts({kServer})},
                          {"editable", Value(true)}}));
    insert("config", obj({{"type", Value("UnicodeConfig")},
                          {"id", Value("vemo.setting")},
                          {"defaultValues", texts({"default"})},
                          {"editable", Value(true)}}));
  }
  std::string path(const std::string& rel) const { return (dir.path() / rel).string(); }
  void insert(const std::string& prefix, const Value& object) {
    context->call(prefix + "_insertObject", {Node(object)});
  }
  // The calling client's record, with these addresses (null: none).
  void setMine(const Value& mac, const Value& ip) {
    insert("host", obj({{"type", Value("VemoClient")},
                        {"id", Value(kMe)},
                        {"vemoHostKey", Value(kMeKey)},
                        {"hardwareAddress", mac},
                        {"ipAddress", ip}}));
  }

  // A request's manager: `route` is the request's path below /rpc.
  std::unique_ptr<BackendManager> request(const std::vector<std::string>& route,
                                          const std::string& user,
                                          const std::string& password) const {
    ManagerArgs further;
    further.modules = &modules;
    further.log_root = path("logs");
    further.auth_module = std::make_shared<acl_fixture::AclRecordedModule>();
    return backendManagerFactory(user, password, path("dispatch.conf"), path("backends"),
                                 path("extend.d"), path("acl.conf"), "", route, context.get(),
                                 further);
  }

  // What the calls may change: the records of the families a client writes, dhcpd.conf and the
  // log files.
  std::string snapshot() const {
    std::vector<std::string> all;
    for (const char* prefix : {"host", "configState", "productOnClient"})
      for (const auto& o : context->getObjectsOf(prefix)) all.push_back(o->to_json());
    std::sort(all.begin(), all.end());
    std::string out;
    for (const auto& line : all) out += line + "\n";
    out += support::read_file(path("dhcpd.conf"));
    for (const auto& entry : fs::recursive_directory_iterator(path("logs")))
      out += "\nlog " + entry.path().string();
    return out;
  }

  support::TempDir dir;
  std::shared_ptr<support::MemoryBackend> memory;
  BackendModules modules;
  std::unique_ptr<BackendManager> context;
};

const std::vector<std::string> kStore = {"backend", "store"};
const std::vector<std::string> kDhcpd = {"backend", "dhcpd"};
const std::vector<std::string> kFullStack = {};

Node map_of(Map m) { return Node(Value(std::move(m))); }

Value depotLinkToItself() {
  return obj({{"type", Value("ConfigState")},
              {"configId", Value("clientconfig.depot.id")},
              {"objectId", Value(kMe)},
              {"values", texts({kMe})}});
}
Value ownSetting() {
  return obj({{"type", Value("ConfigState")},
              {"configId", Value("vemo.setting")},
              {"objectId", Value(kMe)},
              {"values", texts({"mine"})}});
}
Value ownHostWith(const char* mac, const char* ip) {
  return obj({{"type", Value("VemoClient")},
              {"id", Value(kMe)},
              {"hardwareAddress", Value(mac)},
              {"ipAddress", Value(ip)}});
}

std::string routeRefusal(const std::string& method) {
  return "Vemo service permission error: Access to method '" + method + "' denied for user '" +
         kMe +
         "': Vemo service permission error: writes under a partial grant go only through the full "
         "stack; this route reaches the backend without the server's checks";
}

struct RouteCall {
  std::string what;
  std::vector<std::string> route;
  std::string method;
  CallKwargs kwargs;
  // The refusal's whole text, a part of it (the stack's own checks), or empty: the call passes
  // and, when `changes`, stores what it was given.
  std::string refusal;
  bool wholeText = true;
  bool changes = false;
};

std::vector<RouteCall> routeCalls() {
  const auto own = [](const char* method) { return routeRefusal(method); };
  return {
      // A client that makes itself its own depot: the server would then hand the client its own
      // host key when it forwards the client's boot and DHCP updates to "its depot".
      {"a depot link to itself through one store",
       kStore,
       "configState_insertObject",
       {{"configState", Node(depotLinkToItself())}},
       own("configState_insertObject")},
      {"an own config state through one store",
       kStore,
       "configState_insertObject",
       {{"configState", Node(ownSetting())}},
       own("configState_insertObject")},
      {"its own host with other addresses through one store",
       kStore,
       "host_updateObject",
       {{"host", Node(ownHostWith("02:66:66:66:66:66", "10.0.0.66"))}},
       own("host_updateObject")},
      {"a removal of itself through one store",
       kStore,
       "host_deleteObjects",
       {{"hosts", Node(Value(List{obj({{"type", Value("VemoClient")}, {"id", Value(kMe)}})}))}},
       own("host_deleteObjects")},
      {"its own log through one store",
       kStore,
       "log_write",
       {{"logType", Node(Value("clientconnect"))},
        {"data", Node(Value("a line"))},
        {"objectId", Node(Value(kMe))}},
       own("log_write")},
      // The DHCP backend holds no hosts: no check of an address could read what is stored.
      {"its own host with other addresses through the DHCP backend",
       kDhcpd,
       "host_updateObject",
       {{"host", Node(ownHostWith("02:66:66:66:66:66", "10.0.0.66"))}},
       own("host_updateObject")},
      {"its DHCP entry as stored through the DHCP backend",
       kDhcpd,
       "dhcpd_updateHost",
       {{"host", map_of(Map{{"id", Value(kMe)}, {"hardwareAddress", Value(kMeMac)}})}},
       own("dhcpd_updateHost")},
      {"a removal of its DHCP entry through the DHCP backend",
       kDhcpd,
       "dhcpd_deleteHost",
       {{"host", map_of(Map{{"id", Value(kMe)}})}},
       own("dhcpd_deleteHost")},
      // Reads change nothing: the grant's view judges them on every route.
      {"its own host read through one store",
       kStore,
       "host_getObjects",
       {{"id", Node(Value(kMe))}},
       ""},
      {"config states read through one store", kStore, "configState_getObjects", {}, ""},
      {"its own log read through one store",
       kStore,
       "log_read",
       {{"logType", Node(Value("clientconnect"))}, {"objectId", Node(Value(kMe))}},
       ""},
      {"hosts read through the DHCP backend", kDhcpd, "host_getObjects", {}, ""},
      // The full stack judges a write with the server's checks.
      {"a depot link to itself through the full stack",
       kFullStack,
       "configState_insertObject",
       {{"configState", Node(depotLinkToItself())}},
       "does not exist or is not a master depot",
       false},
      {"an own config state through the full stack",
       kFullStack,
       "configState_insertObject",
       {{"configState", Node(ownSetting())}},
       "",
       true,
       true},
  };
}

std::vector<std::pair<std::string, const char*>> partialGrants() {
  return {{"self", kSelf}, {"client day", kClientDay}};
}

class AclRoutes : public ::testing::TestWithParam<StoreKind> {};

TEST_P(AclRoutes, UnderAPartialGrantOnlyTheFullStackTakesWrites) {
  for (const auto& [grant, rules] : partialGrants()) {
    Site site(GetParam(), rules);
    for (const RouteCall& c : routeCalls()) {
      SCOPED_TRACE(grant + ": " + c.what);
      // Each call from the seeded state, whatever a call before it did.
      site.setMine(Value(kMeMac), Value(kMeIp));
      support::write_file(site.path("dhcpd.conf"), kDhcpdConf);
      const std::string before = site.snapshot();
      const std::string error = support::error_of<vemocommon::Error>(
          [&] { site.request(c.route, kMe, kMeKey)->call(c.method, {}, c.kwargs); });
      if (c.refusal.empty()) {
        EXPECT_EQ(error, "<no error>");
      } else if (c.wholeText) {
        EXPECT_EQ(error, c.refusal);
      } else {
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      }
      if (!c.changes) {
        EXPECT_EQ(site.snapshot(), before);
        continue;
      }
      const auto stored = site.context->getObjectsOf(
          "configState", {}, Map{{"configId", Value("vemo.setting")}, {"objectId", Value(kMe)}});
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(json_encode(stored.front()->get("values")), R"(["mine"])");
    }
    // A read passes through one store with the grant's view: the caller's own host.
    auto manager = site.request(kStore, kMe, kMeKey);
    const Node hosts = manager->call("host_getObjects", {}, {{"id", Node(Value(kMe))}});
    EXPECT_EQ(acl_fixture::acl_ids_of(hosts), (List{Value(kMe)}));
  }
}

// The servers forward boot and DHCP updates to each other over the one-backend route with the
// server's host key: a full grant writes there as it came.
TEST_P(AclRoutes, AFullGrantWritesThroughOneStore) {
  Site site(GetParam(), kClientDay);
  site.request(kStore, kServer, kServerKey)
      ->call("configState_insertObject", {}, {{"configState", Node(depotLinkToItself())}});
  const auto stored = site.context->getObjectsOf(
      "configState", {},
      Map{{"configId", Value("clientconfig.depot.id")}, {"objectId", Value(kMe)}});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(json_encode(stored.front()->get("values")), json_encode(texts({kMe})));
}

// The DHCP backend judges no store: one store kind shows it.
TEST(AclRoutesDhcpd, AFullGrantWritesThroughTheDhcpBackend) {
  Site site(storeKinds().back(), kClientDay);
  site.request(kDhcpd, kServer, kServerKey)
      ->call("dhcpd_updateHost", {},
             {{"host", Node(ownHostWith("02:00:00:00:00:0b", "10.0.0.21"))}});
  const std::string conf = support::read_file(site.path("dhcpd.conf"));
  EXPECT_NE(conf.find("hardware ethernet 02:00:00:00:00:0b;"), std::string::npos) << conf;
  EXPECT_NE(conf.find("fixed-address 10.0.0.21;"), std::string::npos) << conf;
}

// ---- a host's addresses under a partial grant, through the full stack

struct AddressCall {
  std::string method;
  CallKwargs kwargs;
};

struct AddressCase {
  std::string what;
  // The caller's stored addresses before the calls (null: none).
  Value mac, ip;
  // "me" or "admin".
  std::string caller;
  std::vector<AddressCall> calls;
  // The refusal of the last call (the rest pass), or empty.
  std::string refusal;
  // The caller's record afterwards: [hardwareAddress, ipAddress] as JSON, or "absent".
  std::string stored;
};

std::string addressRefusal(const std::string& method, const std::string& attribute,
                           const std::string& why) {
  return "Vemo service permission error: Access to method '" + method + "' denied for user '" +
         kMe + "': Vemo service permission error: Access to attribute '" + attribute +
         "' denied: " + why;
}

std::vector<AddressCase> addressCases() {
  const Value none;
  const std::string changed = "a stored address is changed only by an administrator";
  const auto update = [](Map host) {
    host.set("type", Value("VemoClient"));
    host.set("id", Value(kMe));
    return AddressCall{"host_updateObject", {{"host", map_of(std::move(host))}}};
  };
  const auto updates = [](Map host) {
    host.set("type", Value("VemoClient"));
    host.set("id", Value(kMe));
    return AddressCall{"host_updateObjects",
                       {{"hosts", Node(Value(List{Value(std::move(host))}))}}};
  };
  const auto insert = [](Map host) {
    host.set("type", Value("VemoClient"));
    host.set("id", Value(kMe));
    host.set("vemoHostKey", Value(kMeKey));
    return AddressCall{"host_insertObject", {{"host", map_of(std::move(host))}}};
  };
  const auto create = [](Map keys) {
    CallKwargs kwargs{{"id", Node(Value(kMe))}, {"vemoHostKey", Node(Value(kMeKey))}};
    for (const auto& [k, v] : keys) kwargs.emplace_back(k.str(), Node(v));
    return AddressCall{"host_createVemoClient", kwargs};
  };
  return {
      {"sets a hardware address where none is stored",
       none,
       none,
       "me",
       {update({{"hardwareAddress", Value("02:00:00:00:00:0A")}})},
       "",
       R"(["02:00:00:00:00:0a",null])"},
      {"sets an IP address where none is stored, in a list",
       Value(kMeMac),
       none,
       "me",
       {updates({{"ipAddress", Value("10.0.0.5")}})},
       "",
       R"(["02:00:00:00:00:01","10.0.0.5"])"},
      {"makes itself by keys with addresses where none is stored",
       none,
       none,
       "me",
       {create(
           {{"hardwareAddress", Value("02:00:00:00:00:0c")}, {"ipAddress", Value("10.0.0.6")}})},
       "",
       R"(["02:00:00:00:00:0c","10.0.0.6"])"},
      {"changes its stored hardware address",
       Value(kMeMac),
       Value(kMeIp),
       "me",
       {update({{"hardwareAddress", Value("00:11:22:33:44:99")}})},
       addressRefusal("host_updateObject", "hardwareAddress", changed),
       R"(["02:00:00:00:00:01","10.0.0.11"])"},
      {"changes its stored IP address in a list",
       Value(kMeMac),
       Value(kMeIp),
       "me",
       {updates({{"ipAddress", Value("10.0.0.254")}})},
       addressRefusal("host_updateObjects", "ipAddress", changed),
       R"(["02:00:00:00:00:01","10.0.0.11"])"},
      {"takes its stored hardware address away",
       Value(kMeMac),
       Value(kMeIp),
       "me",
       {update({{"hardwareAddress", Value("")}})},
       addressRefusal("host_updateObject", "hardwareAddress", changed),
       R"(["02:00:00:00:00:01","10.0.0.11"])"},
      {"stores its host whole without its stored IP address",
       Value(kMeMac),
       Value(kMeIp),
       "me",
       {insert({{"hardwareAddress", Value(kMeMac)}})},
       addressRefusal("host_insertObject", "ipAddress", changed),
       R"(["02:00:00:00:00:01","10.0.0.11"])"},
      {"makes itself by keys with another IP address",
       Value(kMeMac),
       Value(kMeIp),
       "me",
       {create({{"hardwareAddress", Value(kMeMac)}, {"ipAddress", Value("10.0.0.99")}})},
       addressRefusal("host_createVemoClient", "ipAddress", changed),
       R"(["02:00:00:00:00:01","10.0.0.11"])"},
      {"removes itself and comes back with another hardware address",
       Value(kMeMac),
       Value(kMeIp),
       "me",
       {{"host_delete", {{"id", Node(Value(kMe))}}},
        insert({{"hardwareAddress", Value("00:11:22:33:44:99")}, {"ipAddress", Value(kMeIp)}})},
       addressRefusal("host_insertObject", "hardwareAddress", changed),
       "absent"},
      {"repeats its stored addresses in other forms",
       Value(kMeMac),
       Value("2001:db8::5"),
       "me",
       {update({{"hardwareAddress", Value("02-00-00-00-00-01")},
                {"ipAddress", Value("2001:0DB8:0:0::5")},
                {"description", Value("same addresses")}})},
       "",
       R"(["02:00:00:00:00:01","2001:db8::5"])"},
      {"stores its host whole with its stored addresses",
       Value(kMeMac),
       Value(kMeIp),
       "me",
       {insert({{"hardwareAddress", Value(kMeMac)}, {"ipAddress", Value(kMeIp)}})},
       "",
       R"(["02:00:00:00:00:01","10.0.0.11"])"},
      {"takes an address another host holds",
       none,
       none,
       "me",
       {update({{"ipAddress", Value(kOtherIp)}})},
       addressRefusal("host_updateObject", "ipAddress",
                      std::string(kOtherIp) + " is held by another host"),
       "[null,null]"},
      {"an administrator changes a client's stored addresses",
       Value(kMeMac),
       Value(kMeIp),
       "admin",
       {update(
           {{"hardwareAddress", Value("00:11:22:33:44:99")}, {"ipAddress", Value("10.0.0.99")}})},
       "",
       R"(["00:11:22:33:44:99","10.0.0.99"])"},
  };
}

TEST_P(AclRoutes, AHostsStoredAddressesAreTheAdministrators) {
  Site site(GetParam(), kClientDay);
  for (const AddressCase& c : addressCases()) {
    SCOPED_TRACE(c.what);
    site.setMine(c.mac, c.ip);
    std::unique_ptr<BackendManager> manager;
    const std::string login = support::error_of<vemocommon::Error>([&] {
      manager = c.caller == "admin" ? site.request(kFullStack, "alice", "wonderland")
                                    : site.request(kFullStack, kMe, kMeKey);
    });
    ASSERT_EQ(login, "<no error>");
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const std::string error = support::error_of<vemocommon::Error>(
          [&] { manager->call(c.calls[i].method, {}, c.calls[i].kwargs); });
      EXPECT_EQ(error, i + 1 < c.calls.size() || c.refusal.empty() ? "<no error>" : c.refusal)
          << c.calls[i].method;
    }
    const auto mine = site.context->getObjectsOf("host", {}, Map{{"id", Value(kMe)}});
    EXPECT_EQ(mine.empty() ? "absent"
                           : json_encode(Value(List{mine.front()->get("hardwareAddress"),
                                                    mine.front()->get("ipAddress")})),
              c.stored);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, AclRoutes, ::testing::ValuesIn(storeKinds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace acl_routes_test
