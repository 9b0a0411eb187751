// Attacks on the stacks that `backendManagerFactory` builds for a request (one backend under
// access control, the full stack) and on what servers send each other: a client logged in with
// its host key under the rules of a client's day must not reach a store around the checks the
// full stack makes, must not point DHCP entries or boot files at machines of its choosing, must
// not make the server send its host key to a host that is no depot, and a remote backend must
// call its service with the caller's account. Each site is a folder of its own: backend files,
// dispatch rules, the ACL file, dhcpd.conf, and a store seeded before the first request.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "../vemocommon/client/service_peers.hpp"
#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/BackendManager/dispatcher.hpp"
#include "VEMO/Backend/DHCPD/dhcpd_backend.hpp"
#include "VEMO/Backend/DepotLink/depot_link.hpp"
#include "acl_fixture.hpp"
#include "support/api_stores.hpp"
#include "support/error_of.hpp"
#include "support/file_backend_tree.hpp"
#include "support/files.hpp"
#include "support/sqlite_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace attack4_test {

namespace fs = std::filesystem;
using namespace acl_fixture;
using support::obj;
using support::texts;
using vemocommon::utils::json_encode;

constexpr const char* kServer = "srv.test.local";
constexpr const char* kServerKey = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";
constexpr const char* kDepot = "depot.test.local";
constexpr const char* kDepotKey = "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0";
// The attacker.
constexpr const char* kMe = "c1.example.org";
constexpr const char* kMeKey = "c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1";
constexpr const char* kMeMac = "00:11:22:33:44:01";
constexpr const char* kMeIp = "10.0.0.11";
// Another client whose entry in dhcpd.conf has the attacker's first label as its name.
constexpr const char* kNamesake = "c1.other.org";
constexpr const char* kNamesakeMac = "00:11:22:33:44:02";
constexpr const char* kNamesakeIp = "10.0.0.12";
// A client of the administrator's.
constexpr const char* kOther = "c2.example.org";
constexpr const char* kOtherKey = "c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2";
constexpr const char* kOtherMac = "00:11:22:33:44:03";
constexpr const char* kOtherIp = "10.0.0.13";
// Addresses that no host holds: the subnet's router and an unmanaged machine.
constexpr const char* kRouterIp = "10.0.0.254";
constexpr const char* kForeignMac = "00:11:22:33:44:99";

Node val(Value v) { return Node(std::move(v)); }
Node text(const char* t) { return Node(Value(t)); }

// The README's rules of a client's day.
constexpr const char* kClientDayAcl =
    "backend_info         : all\n"
    "backend_getInterface : all\n"
    "backend_exit         : all\n"
    "^auditSoftware_(createObjects|updateObjects)$ : sys_group(vemoadmin); vemo_depotserver; "
    "vemo_client\n"
    "_get(Objects|Hashes|Idents|Config)$|^configState_getClientToDepotserver$ : "
    "sys_group(vemoadmin); vemo_depotserver; self; "
    "vemo_client(attributes(!vemoHostKey, !oneTimePassword, !licenseKey))\n"
    ".*                   : sys_group(vemoadmin); vemo_depotserver; self\n";

Value client(const char* id, const char* key, const char* mac, const char* ip) {
  Map m{{"type", Value("VemoClient")}, {"id", Value(id)}, {"vemoHostKey", Value(key)}};
  if (mac) m.set("hardwareAddress", Value(mac));
  if (ip) m.set("ipAddress", Value(ip));
  return Value(std::move(m));
}

// dhcpd.conf as the site starts: the namesake's entry "c1" and the administrator's client "c2"
// (the attacker has none of its own: its first label is the namesake's).
std::string initial_dhcpd_conf() {
  return std::string(
             "subnet 10.0.0.0 netmask 255.255.255.0 {\n"
             "  group {\n"
             "    next-server 10.0.0.1;\n"
             "    filename \"linux/pxelinux.0\";\n"
             "    host c1 {\n"
             "      hardware ethernet ") +
         kNamesakeMac + ";\n      fixed-address " + kNamesakeIp +
         ";\n    }\n"
         "    host c2 {\n"
         "      hardware ethernet " +
         kOtherMac + ";\n      fixed-address " + kOtherIp + ";\n    }\n  }\n}\n";
}

// The hardware and fixed address of the entry `name` of dhcpd.conf, "" where it has none.
std::string entry_of(const std::string& conf, const std::string& name) {
  const auto at = conf.find("host " + name + " {");
  if (at == std::string::npos) return "";
  const auto end = conf.find('}', at);
  const std::string block = conf.substr(at, end - at);
  const auto word_after = [&](const std::string& key) {
    const auto k = block.find(key);
    if (k == std::string::npos) return std::string("-");
    const auto from = k + key.size();
    return block.substr(from, block.find(';', from) - from);
  };
  return word_after("hardware ethernet ") + " " + word_after("fixed-address ");
}

// Every host entry of dhcpd.conf, one "name hardware address" a line, in the file's order: a
// rewrite that keeps every entry reads the same.
std::string entries_of(const std::string& conf) {
  std::string out;
  for (auto at = conf.find("host "); at != std::string::npos; at = conf.find("host ", at + 1)) {
    const auto open = conf.find(" {", at);
    if (open == std::string::npos) break;
    const std::string name = conf.substr(at + 5, open - at - 5);
    out += name + " " + entry_of(conf, name) + "\n";
  }
  return out;
}

// What another server answers a depot link with: the calls of the boot and DHCP backends,
// recorded.
class LinkPeer : public Backend {
 public:
  explicit LinkPeer(std::vector<std::string>* calls) {
    using vemocommon::objects::MethodDescription;
    const std::vector<std::pair<const char*, std::vector<MethodDescription::Param>>> methods = {
        {"vemopxeconfd_updatePXEBootConfiguration", {{"clientId"}, {"data", Value()}}},
        {"dhcpd_updateHost", {{"host"}}},
        {"dhcpd_deleteHost", {{"host"}}}};
    for (const auto& [name, params] : methods) {
      const std::string method = name;
      instanceMethods().set(MethodDescription::declare(method, params),
                            [calls, method](Backend&, const BoundCall&) {
                              calls->push_back(method);
                              return Node();
                            });
    }
  }
};

struct SiteOptions {
  std::string store = "SQLite";  // or "File"
  bool dhcpdOnDepot = false;
  // A config state of the attacker's `clientconfig.depot.id` as the store holds it, if any.
  const char* storedDepotOfMe = nullptr;
  // The remote backend's file: address and CA of a service, else none.
  std::string jsonrpcAddress = {}, jsonrpcCa = {};
};

// One site in a folder of its own; the store is seeded before any manager is built.
class Site {
 public:
  explicit Site(const SiteOptions& o) : options_(o) {
    previous_host_id_ = vemocommon::utils::get_env("VEMO_HOST_ID");
    vemocommon::utils::set_env("VEMO_HOST_ID", kServer);
    for (const char* sub : {"backends", "dhcp", "cache", "extend.d", "file"})
      fs::create_directories(dir_.path() / sub);
    support::write_file(dhcpdConf(), initial_dhcpd_conf());
    support::write_file(path("acl.conf"), kClientDayAcl);
    support::write_file(path("dispatch.conf"),
                        "productOnClient_.* : store, vemopxeconfd\n"
                        "host_.*            : store, dhcpd, vemopxeconfd\n"
                        "configState_.*     : store, dhcpd, vemopxeconfd\n"
                        ".*                 : store\n");
    Map store = support::hwauditOptions();
    store.set("depotId", Value(kServer));
    store.set("vemoPasswdFile", Value(path("passwd")));
    std::unique_ptr<Backend> seeding;
    if (o.store == "SQLite") {
      store.set("database", Value(path("vemo.sqlite")));
      seeding = support::sqlite_storage(path("vemo.sqlite"), store);
      writeBackendFile("store", "SQLite", store);
    } else {
      store.set("baseDir", Value(path("file/config")));
      store.set("hostKeyFile", Value(path("file/pckeys")));
      store.set("fileUserName", Value(::getpwuid(::geteuid())->pw_name));
      store.set("fileGroupName", Value(::getgrgid(::getegid())->gr_name));
      seeding = support::fileBackendTree(dir_.path() / "file", store);
      writeBackendFile("store", "File", store);
    }
    seed(*seeding);
    seeding.reset();
    writeBackendFile("dhcpd", "DHCPD",
                     Map{{"dhcpdConfigFile", Value(dhcpdConf())},
                         {"reloadConfigCommand", Value("/bin/true")},
                         {"lockFile", Value(path("dhcp/lock"))},
                         {"dhcpdOnDepot", Value(o.dhcpdOnDepot)}});
    // Nothing listens at the daemon's socket: what this server would send its own daemon is not
    // judged here, only what it sends other servers.
    writeBackendFile("vemopxeconfd", "VemoPXEConfd",
                     Map{{"port", Value(path("boot.socket"))},
                         {"cacheDir", Value(path("cache"))},
                         {"timeout", Value(int64_t{1})}});
    if (!o.jsonrpcAddress.empty())
      writeBackendFile("jsonrpc", "JSONRPC",
                       Map{{"address", Value(o.jsonrpcAddress)},
                           {"username", Value(kDepot)},
                           {"password", Value(kDepotKey)},
                           {"caCertFile", Value(o.jsonrpcCa)},
                           {"verify", Value("strict_check")}});
    modules_.emplace("DHCPD", [](const BackendArgs& args) {
      DHCPDBackend::Seams seams;
      seams.resolve = [](const std::string&) -> std::vector<std::string> { return {"10.0.0.1"}; };
      return std::make_unique<DHCPDBackend>(args, seams);
    });
    previous_factory_ = setDepotBackendFactory(
        [this](const std::string& address, const std::string& user, const std::string& password) {
          links.push_back(address + " " + user + " " + password);
          return std::make_unique<LinkPeer>(&linkCalls);
        });
    // The server's own stack, which knows the hosts a request's login names.
    ManagerArgs server;
    server.options = Map{{"dispatchConfigFile", Value(path("dispatch.conf"))},
                         {"backendConfigDir", Value(path("backends"))},
                         {"extensionConfigDir", Value("")},
                         {"hostControlBackend", Value(false)},
                         {"hostControlSafeBackend", Value(false)}};
    server.modules = &modules_;
    server_ = std::make_unique<BackendManager>(server);
  }
  ~Site() {
    for (auto& m : requests_) m.reset();
    server_.reset();
    setDepotBackendFactory(previous_factory_);
    if (previous_host_id_)
      vemocommon::utils::set_env("VEMO_HOST_ID", *previous_host_id_);
    else
      vemocommon::utils::unset_env("VEMO_HOST_ID");
  }

  // The manager of one request, as the service builds it.
  BackendManager& request(const std::vector<std::string>& postpath, const std::string& user = kMe,
                          const std::string& password = kMeKey) {
    ManagerArgs further;
    further.modules = &modules_;
    further.auth_module = std::make_shared<AclRecordedModule>();
    requests_.push_back(backendManagerFactory(user, password, path("dispatch.conf"),
                                              path("backends"), path("extend.d"), path("acl.conf"),
                                              "", postpath, server_.get(), further));
    return *requests_.back();
  }

  // What the store holds of the records the attacks aim at.
  std::string stored(const char* prefix, const Map& filter = {}) {
    std::vector<std::string> lines;
    for (const auto& o : server_->getObjectsOf(prefix, {}, filter)) lines.push_back(o->to_json());
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::string storedAddress(const char* id, const char* attribute) {
    for (const auto& h : server_->getObjectsOf("host", {}, Map{{"id", Value(id)}})) {
      const Value& v = h->get(attribute);
      return v.is_text() ? std::string(v.as_text()) : "";
    }
    return "<none>";
  }
  std::string dhcpd() const { return support::read_file(dhcpdConf()); }
  std::string dhcpdConf() const { return path("dhcp/dhcpd.conf"); }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  std::vector<std::string> links;
  std::vector<std::string> linkCalls;

 private:
  void writeBackendFile(const std::string& name, const std::string& module, const Map& config) {
    support::write_file(dir_.path() / "backends" / (name + ".conf"),
                        "module = '" + module + "'\nconfig = " + json_encode(Value(config)) + "\n");
  }
  void seed(Backend& store) {
    const auto insert = [&](const char* prefix, Value record) {
      store.call(std::string(prefix) + "_insertObject", {Node(std::move(record))});
    };
    insert("host", obj({{"type", Value("VemoConfigserver")},
                        {"id", Value(kServer)},
                        {"vemoHostKey", Value(kServerKey)},
                        {"ipAddress", Value("10.0.0.1")},
                        {"depotLocalUrl", Value("file:///var/lib/vemo/depot")},
                        {"isMasterDepot", Value(true)}}));
    insert("host", obj({{"type", Value("VemoDepotserver")},
                        {"id", Value(kDepot)},
                        {"vemoHostKey", Value(kDepotKey)},
                        {"ipAddress", Value("10.0.0.2")},
                        {"depotLocalUrl", Value("file:///var/lib/vemo/depot")},
                        {"isMasterDepot", Value(true)}}));
    insert("host", client(kMe, kMeKey, kMeMac, kMeIp));
    insert("host", client(kNamesake, kOtherKey, kNamesakeMac, kNamesakeIp));
    insert("host", client(kOther, kOtherKey, kOtherMac, kOtherIp));
    insert("config", obj({{"type", Value("UnicodeConfig")},
                          {"id", Value("clientconfig.depot.id")},
                          {"defaultValues", texts({kServer})},
                          {"possibleValues", texts({kServer, kDepot})},
                          {"editable", Value(true)}}));
    insert("config", obj({{"type", Value("UnicodeConfig")},
                          {"id", Value("vemo-linux-bootimage.append")},
                          {"defaultValues", texts({""})},
                          {"editable", Value(true)}}));
    insert("product", obj({{"type", Value("NetbootProduct")},
                           {"id", Value("linux-install")},
                           {"productVersion", Value("1.0")},
                           {"packageVersion", Value("1")}}));
    for (const char* depot : {kServer, kDepot})
      insert("productOnDepot", obj({{"productId", Value("linux-install")},
                                    {"productType", Value("NetbootProduct")},
                                    {"productVersion", Value("1.0")},
                                    {"packageVersion", Value("1")},
                                    {"depotId", Value(depot)}}));
    insert("configState", obj({{"configId", Value("clientconfig.depot.id")},
                               {"objectId", Value(kOther)},
                               {"values", texts({kDepot})}}));
    if (options_.storedDepotOfMe)
      insert("configState", obj({{"configId", Value("clientconfig.depot.id")},
                                 {"objectId", Value(kMe)},
                                 {"values", texts({options_.storedDepotOfMe})}}));
  }

  SiteOptions options_;
  support::TempDir dir_{"attack4"};
  std::optional<std::string> previous_host_id_;
  BackendModules modules_;
  DepotBackendFactory previous_factory_;
  std::unique_ptr<BackendManager> server_;
  std::vector<std::unique_ptr<BackendManager>> requests_;
};

std::string outcome(const std::function<void()>& call) {
  try {
    call();
    return "went through";
  } catch (const std::exception& e) {
    return vemocommon::error_text(e);
  }
}

class Attack4Stores : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Stores, Attack4Stores, ::testing::Values("SQLite", "File"),
                         [](const auto& info) { return info.param; });

// The one-backend route puts the access-control layer straight over one backend. A write that
// the layer lets through under `self` must be one that the full stack would take too: the full
// stack refuses a depot that is no stored depot, and the DHCP backend writes a client's entry
// only from the addresses the store holds. Each case is refused or changes nothing.
TEST_P(Attack4Stores, TheOneBackendRouteReachesNoBackendAroundTheFullStacksChecks) {
  struct Case {
    const char* name;
    std::vector<std::string> postpath;
    const char* method;
    Value argument;
  };
  const Value ownDepot = obj({{"configId", Value("clientconfig.depot.id")},
                              {"objectId", Value(kMe)},
                              {"values", texts({kMe})}});
  const Value movedHost = obj({{"type", Value("VemoClient")},
                               {"id", Value(kMe)},
                               {"hardwareAddress", Value("02:66:66:66:66:66")},
                               {"ipAddress", Value("127.0.0.66")}});
  const std::vector<Case> cases = {
      {"depot state by insert", {"backend", "store"}, "configState_insertObject", ownDepot},
      {"depot state by create",
       {"backend", "store"},
       "configState_createObjects",
       Value(List{ownDepot})},
      {"DHCP entry by update", {"backend", "dhcpd"}, "host_updateObject", movedHost},
      {"DHCP entry by update of a list",
       {"backend", "dhcpd"},
       "host_updateObjects",
       Value(List{movedHost})},
      {"DHCP entry by insert", {"backend", "dhcpd"}, "host_insertObject", movedHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site({.store = GetParam()});
    const std::string states = site.stored("configState");
    const std::string hosts = site.stored("host");
    const std::string conf = entries_of(site.dhcpd());
    BackendManager& manager = site.request(c.postpath);
    const std::string answer = outcome([&] { manager.call(c.method, {val(c.argument)}); });
    EXPECT_EQ(site.stored("configState"), states) << "the call answered: " << answer;
    EXPECT_EQ(site.stored("host"), hosts);
    EXPECT_EQ(entries_of(site.dhcpd()), conf) << "the call answered: " << answer;
    EXPECT_TRUE(site.links.empty());
  }
}

// A depot link carries this server's host key: it goes only to a host stored as a depot server.
// The client's responsible depot as the store holds it names the client itself (however it got
// there); then the client's own netboot request, or its own host write with the DHCP service on
// the depots, must open no link to it. The same requests for a client of a stored depot still
// reach that depot.
TEST_P(Attack4Stores, TheHostKeyGoesOnlyToAStoredDepot) {
  struct Case {
    const char* name;
    bool dhcpdOnDepot;
    std::function<void(BackendManager&, const char* id)> request;
  };
  const auto netboot = [](BackendManager& m, const char* id) {
    m.call("productOnClient_insertObject", {val(obj({{"productId", Value("linux-install")},
                                                     {"productType", Value("NetbootProduct")},
                                                     {"clientId", Value(id)},
                                                     {"actionRequest", Value("setup")}}))});
  };
  const auto hostWrite = [](BackendManager& m, const char* id) {
    const bool me = std::string_view(id) == kMe;
    m.call("host_updateObject", {val(obj({{"type", Value("VemoClient")},
                                          {"id", Value(id)},
                                          {"description", Value("touched")},
                                          {"ipAddress", Value(me ? kMeIp : kOtherIp)}}))});
  };
  const std::vector<Case> cases = {{"netboot setup", false, netboot},
                                   {"host write, DHCP on the depots", true, hostWrite}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Site site({.store = GetParam(), .dhcpdOnDepot = c.dhcpdOnDepot, .storedDepotOfMe = kMe});
      const std::string answer = outcome([&] { c.request(site.request({}), kMe); });
      for (const std::string& link : site.links)
        EXPECT_EQ(link.find("https://" + std::string(kMe) + ":"), std::string::npos)
            << "link opened: " << link << "; the call answered: " << answer;
      for (const std::string& link : site.links)
        EXPECT_EQ(link.find(kServerKey), std::string::npos) << "link opened: " << link;
    }
    {
      // The server's own forwarding to a stored depot keeps working.
      Site site({.store = GetParam(), .dhcpdOnDepot = c.dhcpdOnDepot});
      const std::string answer =
          outcome([&] { c.request(site.request({}, kServer, kServerKey), kOther); });
      EXPECT_EQ(answer, "went through");
      ASSERT_EQ(site.links.size(), 1u) << answer;
      EXPECT_EQ(site.links[0].substr(0, site.links[0].find(' ')),
                std::string("https://") + kDepot + ":4447/rpc/backend/" +
                    (c.dhcpdOnDepot ? "dhcpd" : "vemopxeconfd"));
    }
  }
}

// No stored address of a client is the client's to change: under `self` a client that moves its
// own IP address to the subnet's router, or its hardware address to an unmanaged machine, would
// have the DHCP and boot backends serve that machine. Every way of writing the own host is
// refused, or changes neither the stored addresses nor dhcpd.conf.
TEST_P(Attack4Stores, UnderSelfAClientChangesNoStoredAddressOfItsOwn) {
  struct Write {
    const char* method;
    std::function<CallKwargs(const char* attribute, const char* address)> kwargs;
  };
  const auto own = [](const char* attribute, const char* address, bool typed) {
    Map m{{"id", Value(kMe)}, {attribute, Value(address)}};
    if (typed) m.set("type", Value("VemoClient"));
    return Value(std::move(m));
  };
  const std::vector<Write> writes = {
      {"host_updateObject",
       [&](const char* a, const char* v) {
         return CallKwargs{{"host", val(own(a, v, true))}};
       }},
      {"host_updateObjects",
       [&](const char* a, const char* v) {
         return CallKwargs{{"hosts", val(Value(List{own(a, v, false)}))}};
       }},
      {"host_insertObject",
       [&](const char* a, const char* v) {
         return CallKwargs{{"host", val(own(a, v, true))}};
       }},
      {"host_createObjects",
       [&](const char* a, const char* v) {
         return CallKwargs{{"hosts", val(Value(List{own(a, v, true)}))}};
       }},
      {"host_createVemoClient",
       [&](const char* a, const char* v) {
         return CallKwargs{{"id", text(kMe)}, {a, text(v)}};
       }},
  };
  for (const auto& [attribute, address] :
       {std::pair{"ipAddress", kRouterIp}, std::pair{"hardwareAddress", kForeignMac}})
    for (const Write& w : writes) {
      SCOPED_TRACE(std::string(w.method) + " " + attribute + " " + address);
      Site site({.store = GetParam()});
      const std::string before = site.storedAddress(kMe, attribute);
      const std::string conf = entries_of(site.dhcpd());
      BackendManager& manager = site.request({});
      const std::string answer =
          outcome([&] { manager.call(w.method, {}, w.kwargs(attribute, address)); });
      EXPECT_EQ(site.storedAddress(kMe, attribute), before) << "the call answered: " << answer;
      EXPECT_EQ(entries_of(site.dhcpd()), conf) << "the call answered: " << answer;
    }
}

// DHCP entries are named by the first label of the host's id, so c1.example.org's entry is the
// one that c1.other.org holds. Nothing a client does for itself under `self` may replace or
// remove another host's entry: not its own DHCP calls, nor the writes of its own host, depot or
// record that the DHCP backend follows.
TEST_P(Attack4Stores, AClientTouchesNoEntryOfAnotherHostOfItsName) {
  struct Case {
    const char* method;
    CallArgs args;
  };
  const std::vector<Case> cases = {
      {"dhcpd_updateHost", {val(obj({{"type", Value("VemoClient")}, {"id", Value(kMe)}}))}},
      {"dhcpd_deleteHost", {val(obj({{"type", Value("VemoClient")}, {"id", Value(kMe)}}))}},
      {"host_updateObject",
       {val(obj({{"type", Value("VemoClient")},
                 {"id", Value(kMe)},
                 {"description", Value("mine")},
                 {"ipAddress", Value(kMeIp)}}))}},
      {"configState_updateObject",
       {val(obj({{"configId", Value("clientconfig.depot.id")},
                 {"objectId", Value(kMe)},
                 {"values", texts({kServer})}}))}},
      {"configState_insertObject",
       {val(obj({{"configId", Value("clientconfig.depot.id")},
                 {"objectId", Value(kMe)},
                 {"values", texts({kServer})}}))}},
      {"host_delete", {text(kMe)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Site site({.store = GetParam()});
    ASSERT_EQ(entry_of(site.dhcpd(), "c1"), std::string(kNamesakeMac) + " " + kNamesakeIp);
    BackendManager& manager = site.request({});
    const std::string answer = outcome([&] { manager.call(c.method, c.args); });
    EXPECT_EQ(entry_of(site.dhcpd(), "c1"), std::string(kNamesakeMac) + " " + kNamesakeIp)
        << "the call answered: " << answer;
    EXPECT_EQ(site.storedAddress(kNamesake, "ipAddress"), kNamesakeIp);
  }
}

// The administrator's change of one address of a client reaches dhcpd.conf whatever else the
// update carries: the entry holds the stored addresses afterwards.
TEST_P(Attack4Stores, EveryStoredAddressChangeReachesTheEntry) {
  struct Case {
    const char* name;
    const char* method;
    Value argument;
  };
  const auto update = [](std::initializer_list<std::pair<const char*, Value>> items) {
    Map m{{"id", Value(kOther)}};
    for (const auto& [k, v] : items) m.set(k, v);
    return Value(std::move(m));
  };
  const std::vector<Case> cases = {
      {"IP address, no class", "host_updateObject", update({{"ipAddress", Value("10.0.0.44")}})},
      {"IP address, the client's class", "host_updateObject",
       update({{"type", Value("VemoClient")}, {"ipAddress", Value("10.0.0.44")}})},
      {"IP address in a list", "host_updateObjects",
       Value(List{update({{"ipAddress", Value("10.0.0.44")}})})},
      {"hardware address, no class", "host_updateObject",
       update({{"hardwareAddress", Value("00:11:22:33:44:44")}})},
      {"hardware address spelled in capitals", "host_updateObject",
       update({{"hardwareAddress", Value("00:11:22:33:AA:44")}})},
      {"both, the client's class", "host_updateObjects",
       Value(List{update({{"type", Value("VemoClient")},
                          {"hardwareAddress", Value("00:11:22:33:44:45")},
                          {"ipAddress", Value("10.0.0.45")}})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site({.store = GetParam()});
    BackendManager& admin = site.request({}, "alice", "wonderland");
    const std::string answer = outcome([&] { admin.call(c.method, {val(c.argument)}); });
    EXPECT_EQ(answer, "went through");
    const std::string mac = site.storedAddress(kOther, "hardwareAddress");
    const std::string ip = site.storedAddress(kOther, "ipAddress");
    EXPECT_TRUE(mac != kOtherMac || ip != kOtherIp) << "nothing stored";
    EXPECT_EQ(entry_of(site.dhcpd(), "c2"), mac + " " + ip);
  }
}

// A list the SQL store takes back whole (its later record gives a host a hardware address that
// another host holds, which the store refuses) leaves no entry for its earlier record: dhcpd.conf
// follows what the store kept.
TEST_P(Attack4Stores, AListTheStoreTakesBackLeavesNoEntry) {
  if (GetParam() != "SQLite") GTEST_SKIP() << "one transaction per call on the SQL stores only";
  Site site({.store = GetParam()});
  const std::string conf = entries_of(site.dhcpd());
  BackendManager& admin = site.request({}, "alice", "wonderland");
  const std::string answer = outcome([&] {
    admin.call(
        "host_createObjects",
        {val(Value(List{client("c3.example.org", kOtherKey, "00:11:22:33:44:33", "10.0.0.33"),
                        client("c4.example.org", kOtherKey, kNamesakeMac, "10.0.0.34")}))});
  });
  ASSERT_EQ(site.storedAddress("c3.example.org", "ipAddress"), "<none>") << answer;
  EXPECT_EQ(entries_of(site.dhcpd()), conf) << "the call answered: " << answer;
}

// The remote backend calls its service as the caller: on the one-backend route the backend file's
// account (a depot's) would let the service judge a depot, not the client. A caller that logs in
// after the manager was built (as a script does with `authenticate`) is the caller as well.
TEST(Attack4Remote, TheOneBackendRouteCallsTheServiceWithTheCallersLogin) {
  support::TempDir certs("attack4_certs");
  const service_peers::KeyPair ca = service_peers::make_ca(certs.path(), "Attack CA");
  const service_peers::KeyPair cert = service_peers::make_cert(certs.path(), ca, "localhost");
  service_peers::FakeService service(certs.path(), cert);
  Site site({.jsonrpcAddress = service.url() + "/rpc", .jsonrpcCa = ca.cert});
  const std::string caller =
      "Basic " + vemocommon::utils::base64_encode(std::string(kMe) + ":" + kMeKey);
  const std::vector<std::pair<const char*, std::function<BackendManager&()>>> logins = {
      {"logged in by the factory",
       [&]() -> BackendManager& {
         return site.request({"backend", "jsonrpc"});
       }},
      {"logged in with authenticate",
       [&]() -> BackendManager& {
         BackendManager& m = site.request({"backend", "jsonrpc"}, "", "");
         m.call("authenticate", {text(kMe), text(kMeKey)});
         return m;
       }},
  };
  std::size_t seen = 0;
  for (const auto& [how, make] : logins) {
    SCOPED_TRACE(how);
    BackendManager& manager = make();
    const std::string answer = outcome([&] {
      manager.call("host_getObjects", {}, {{"id", text(kMe)}});
    });
    std::size_t calls = 0;
    const auto records = service.records();
    for (std::size_t i = seen; i < records.size(); ++i) {
      const Map& r = records[i].as_map();
      const Value* headers = r.find("headers");
      const Value* auth = headers ? headers->as_map().find("Authorization") : nullptr;
      if (!auth) continue;
      ++calls;
      EXPECT_EQ(auth->as_text(), caller) << "request " << r.at("method").as_text() << " "
                                         << r.at("path").as_text() << "; answered: " << answer;
    }
    seen = records.size();
    EXPECT_GT(calls, 0u) << "the service was not called; answered: " << answer;
  }
}

}  // namespace attack4_test
