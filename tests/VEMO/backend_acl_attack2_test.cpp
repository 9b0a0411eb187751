// Attacks from outside on calls that reach a host's services under a partial grant: every shape
// an argument can take (case, trailing dot, wildcard, lists mixing hosts, JSON text, keyword
// names in another case, duplicates, surplus positionals), and what reaches the boot, DHCP,
// host-control and credentials backends behind the layer, directly or through a write of the
// caller's own host record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "VEMO/Backend/DHCPD/dhcpd_backend.hpp"
#include "VEMO/Backend/VemoPXEConfd/pxeconfd_backend.hpp"
#include "acl_fixture.hpp"
#include "acl_service_stack.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/memory_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace acl_attack2_test {

using namespace acl_fixture;
using namespace acl_service_stack;
using vemocommon::utils::json_encode;

Node val(Value v) { return Node(std::move(v)); }
Node text(const char* t) { return Node(Value(t)); }

struct Shape {
  std::string what;
  std::string method;
  CallArgs args;
  CallKwargs kwargs;
  bool passes;
};

std::vector<Shape> shapes() {
  const std::string boot = json_encode(
      Value(Map{{"host", Value(Map{{"id", Value(kOther)}, {"hardwareAddress", Value(kOtherMac)}})},
                {"depotId", Value(kMe)},
                {"bootimageAppend", Value("init=/bin/sh")}}));
  const Value bootMap = vemocommon::utils::json_decode(boot);
  const Value myHost = Value(Map{{"id", Value(kMe)}});
  return {
      // Boot configuration.
      {"boot data given by position",
       "vemopxeconfd_updatePXEBootConfiguration",
       {text(kMe), val(bootMap)},
       {},
       false},
      {"boot data as JSON text",
       "vemopxeconfd_updatePXEBootConfiguration",
       {},
       {{"clientId", text(kMe)}, {"data", val(Value(boot))}},
       false},
      {"boot data as a list of one map",
       "vemopxeconfd_updatePXEBootConfiguration",
       {},
       {{"clientId", text(kMe)}, {"data", val(Value(List{bootMap}))}},
       false},
      {"boot data as true",
       "vemopxeconfd_updatePXEBootConfiguration",
       {},
       {{"clientId", text(kMe)}, {"data", val(Value(true))}},
       false},
      {"another client in capitals",
       "vemopxeconfd_updatePXEBootConfiguration",
       {},
       {{"clientId", text("C2.EXAMPLE.ORG")}},
       false},
      {"another client with a trailing dot",
       "vemopxeconfd_updatePXEBootConfiguration",
       {},
       {{"clientId", text("c2.example.org.")}},
       false},
      {"a wildcard client",
       "vemopxeconfd_updatePXEBootConfiguration",
       {},
       {{"clientId", text("c*")}},
       false},
      {"the caller and another",
       "vemopxeconfd_updatePXEBootConfiguration",
       {},
       {{"clientId", val(Value(List{Value(kMe), Value(kOther)}))}},
       false},
      {"the client id twice, another's last",
       "vemopxeconfd_updatePXEBootConfiguration",
       {},
       {{"clientId", text(kMe)}, {"clientId", text(kOther)}},
       false},
      {"the client id by position and another's by name",
       "vemopxeconfd_updatePXEBootConfiguration",
       {text(kMe)},
       {{"clientId", text(kOther)}},
       false},
      {"the data under a keyword in capitals",
       "vemopxeconfd_updatePXEBootConfiguration",
       {},
       {{"clientId", text(kMe)}, {"DATA", val(bootMap)}},
       false},
      {"a surplus positional",
       "vemopxeconfd_updatePXEBootConfiguration",
       {text(kMe), Node(), val(bootMap)},
       {},
       false},
      {"its own boot update in capitals",
       "vemopxeconfd_updatePXEBootConfiguration",
       {},
       {{"clientId", text("C1.EXAMPLE.ORG")}},
       true},
      // DHCP entries.
      {"its DHCP entry as a list of one map",
       "dhcpd_updateHost",
       {},
       {{"host",
         val(Value(List{Value(Map{{"id", Value(kMe)}, {"hardwareAddress", Value(kOtherMac)}})}))}},
       false},
      {"its DHCP entry as JSON text",
       "dhcpd_updateHost",
       {},
       {{"host",
         val(Value(json_encode(Value(Map{{"id", Value(kMe)}, {"ipAddress", Value(kOtherIp)}}))))}},
       false},
      {"its DHCP entry as a depot",
       "dhcpd_updateHost",
       {},
       {{"host", val(Value(Map{{"type", Value("VemoDepotserver")}, {"id", Value(kMe)}}))}},
       false},
      {"its DHCP entry with another's address in capitals",
       "dhcpd_updateHost",
       {},
       {{"host", val(Value(Map{{"id", Value("C1.EXAMPLE.ORG")},
                               {"hardwareAddress", Value("00:11:22:33:44:02")}}))}},
       false},
      {"another's DHCP entry by its hardware address",
       "dhcpd_deleteHost",
       {},
       {{"host", val(Value(Map{{"hardwareAddress", Value(kOtherMac)}}))}},
       false},
      {"its own DHCP entry removed", "dhcpd_deleteHost", {}, {{"host", val(myHost)}}, true},
      // Logs, credentials, certificates.
      {"the server's own log, naming no host",
       "log_read",
       {},
       {{"logType", text("vemoconfd")}},
       false},
      {"another's log in capitals",
       "log_read",
       {},
       {{"logType", text("clientconnect")}, {"objectId", text("C2.EXAMPLE.ORG")}},
       false},
      {"a log path out of its folder",
       "log_read",
       {},
       {{"logType", text("clientconnect")}, {"objectId", text("c1.example.org/../c2.example.org")}},
       false},
      {"a log written for nobody",
       "log_write",
       {},
       {{"logType", text("clientconnect")}, {"data", text("x")}},
       false},
      {"credentials in clear, naming no host",
       "user_getCredentials",
       {},
       {{"username", text("wardmin")}},
       false},
      {"credentials by default user and no host", "user_getCredentials", {}, {}, false},
      {"credentials for itself by position",
       "user_getCredentials",
       {text("WARDMIN"), text(kMe)},
       {},
       true},
      {"credentials of a user padded with a blank",
       "user_getCredentials",
       {},
       {{"username", text("wardmin ")}, {"hostId", text(kMe)}},
       false},
      {"credentials for a list of hosts",
       "user_getCredentials",
       {},
       {{"hostId", val(Value(List{Value(kMe), Value(kOther)}))}},
       false},
      {"another's certificate", "host_getTLSCertificate", {}, {{"hostId", text(kOther)}}, false},
      // Host control.
      {"a wake-up of every host", "hostControl_start", {}, {}, false},
      {"a wake-up of an empty list",
       "hostControl_start",
       {},
       {{"hostIds", val(Value(List{}))}},
       false},
      {"a wake-up by wildcard", "hostControl_start", {}, {{"hostIds", text("*")}}, false},
      {"a safe wake-up of the caller and another",
       "hostControlSafe_start",
       {},
       {{"hostIds", val(Value(List{Value(kMe), Value(kOther)}))}},
       false},
      {"a command on every host", "hostControl_execute", {}, {{"command", text("id")}}, false},
      {"a command on another by position",
       "hostControl_execute",
       {text("id"), text(kOther)},
       {},
       false},
      {"a daemon call with a record in its parameters",
       "hostControl_vemoclientdRpc",
       {},
       {{"method", text("setBlockLogin")},
        {"params", val(Value(List{Value(Map{{"hostId", Value(kOther)}})}))},
        {"hostIds", text(kMe)}},
       false},
      {"a wake-up of itself", "hostControl_start", {}, {{"hostIds", text(kMe)}}, true},
  };
}

// A refused call reaches no backend; an admitted one reaches it once.
TEST(AclAttack2, EveryArgumentShapeOfAServiceCall) {
#ifdef VEMO_TEST_MYSQL_STORE
  GTEST_SKIP() << "no store of the table: the main test program runs it";
#endif
  for (const auto& [grant, rules] : partialGrants())
    for (const Shape& s : shapes()) {
      SCOPED_TRACE(grant + ": " + s.what);
      ServiceStack stack(rules);
      const std::string error = support::error_of<vemocommon::Error>(
          [&] { stack.acl->call(s.method, s.args, s.kwargs); });
      if (!s.passes) {
        EXPECT_NE(error, "<no error>") << "answered success";
        EXPECT_TRUE(stack.reached.empty()) << stack.reached.front();
      } else {
        EXPECT_EQ(error, "<no error>");
        EXPECT_EQ(stack.reached.size(), 1u);
      }
    }
}

// A client's own host record under `self` is what the DHCP and boot backends write its entries
// from (the dispatcher routes host_updateObject to them). Writing its own record with another
// machine's hardware or IP address sets addresses of the caller's choosing as surely as a DHCP
// entry it made: dhcpd.conf would then bind c2's machine to c1's name, or hand c1 c2's address.
// Sound: under a partial grant an address that another host holds is refused, and nothing is
// stored.
class AclAttack2Stores : public ::testing::TestWithParam<support::Store> {};

INSTANTIATE_TEST_SUITE_P(Stores, AclAttack2Stores, ::testing::ValuesIn(support::apiStores()),
                         [](const auto& info) { return info.param.name; });

TEST_P(AclAttack2Stores, AnOwnHostRecordTakesNoAddressOfAnother) {
  // Each way a client writes its own host record whole, with one attribute set to `theirs`.
  using Write = std::function<std::pair<std::string, CallKwargs>(const char*, const char*)>;
  const auto record = [](const char* attribute, const char* theirs, bool typed) {
    Map m{{"id", Value(kMe)}, {attribute, Value(theirs)}, {"vemoHostKey", Value(kAclClientKey)}};
    if (typed) m.set("type", Value("VemoClient"));
    return Value(m);
  };
  const std::vector<std::pair<std::string, Write>> writes = {
      {"update",
       [&](const char* a, const char* t) {
         return std::pair{std::string("host_updateObject"),
                          CallKwargs{{"host", val(record(a, t, true))}}};
       }},
      {"typeless update",
       [&](const char* a, const char* t) {
         return std::pair{std::string("host_updateObjects"),
                          CallKwargs{{"hosts", val(Value(List{record(a, t, false)}))}}};
       }},
      {"insert",
       [&](const char* a, const char* t) {
         return std::pair{std::string("host_insertObject"),
                          CallKwargs{{"host", val(record(a, t, true))}}};
       }},
      {"create by keys",
       [&](const char* a, const char* t) {
         return std::pair{std::string("host_createVemoClient"),
                          CallKwargs{{"id", text(kMe)}, {a, text(t)}}};
       }},
  };
  for (const auto& [grant, rules] : partialGrants())
    for (const auto& [how, write] : writes)
      for (const char* attribute : {"hardwareAddress", "ipAddress"}) {
        SCOPED_TRACE(grant + ": " + how + " of " + attribute);
        GuardedStack s(GetParam(), rules);
        for (const auto& [id, mac, ip] :
             {std::tuple{kMe, kMac, kIp}, {kOther, kOtherMac, kOtherIp}})
          s.insert("host", Value(Map{{"type", Value("VemoClient")},
                                     {"id", Value(id)},
                                     {"hardwareAddress", Value(mac)},
                                     {"ipAddress", Value(ip)},
                                     {"vemoHostKey", Value(kAclClientKey)}}));
        s.acl->authenticate(kMe, kAclClientKey);
        const char* theirs = std::string_view(attribute) == "ipAddress" ? kOtherIp : kOtherMac;
        const auto [method, kwargs] = write(attribute, theirs);
        const std::string error =
            support::error_of<vemocommon::Error>([&] { s.acl->call(method, {}, kwargs); });
        const Node stored = s.store->call("host_getObjects", {}, {{"id", text(kMe)}});
        ASSERT_EQ(node_list(stored).size(), 1u);
        const Value mine = plain_value(node_list(stored).front()).as_map().at(attribute);
        EXPECT_NE(mine, Value(theirs)) << "stored; the call answered: " << error;
      }
}

// A client that makes itself a depot logs in as an administrator next time. Sound: under a
// partial grant no call stores the caller's host as another class.
TEST(AclAttack2, NoCallMakesTheCallerADepot) {
#ifdef VEMO_TEST_MYSQL_STORE
  GTEST_SKIP() << "no store of the table: the main test program runs it";
#endif
  const Value asDepot = Value(Map{{"type", Value("VemoDepotserver")},
                                  {"id", Value(kMe)},
                                  {"vemoHostKey", Value(kAclClientKey)},
                                  {"isMasterDepot", Value(true)}});
  const std::vector<std::tuple<std::string, CallArgs, CallKwargs>> attempts = {
      {"host_createVemoDepotserver", {}, {{"id", text(kMe)}}},
      {"host_createVemoConfigserver", {}, {{"id", text("C1.EXAMPLE.ORG")}}},
      {"host_insertObject", {}, {{"host", val(asDepot)}}},
      {"host_createObjects", {}, {{"hosts", val(Value(List{asDepot}))}}},
      {"host_updateObjects", {}, {{"hosts", val(Value(List{asDepot}))}}},
      {"host_renameVemoClient", {}, {{"id", text(kMe)}, {"newId", text(kDepot)}}},
  };
  for (const auto& [grant, rules] : partialGrants())
    for (const auto& [method, args, kwargs] : attempts) {
      SCOPED_TRACE(grant + ": " + method);
      ServiceStack stack(rules);
      const std::string error =
          support::error_of<vemocommon::Error>([&] { stack.acl->call(method, args, kwargs); });
      EXPECT_NE(error, "<no error>");
      const Node hosts = stack.store->call("host_getObjects", {}, {});
      for (const Node& h : node_list(hosts)) {
        const Map m = plain_value(h).as_map();
        const std::string id(m.at("id").as_text());
        const std::string type(m.at("type").as_text());
        EXPECT_EQ(type, id == kDepot ? "VemoDepotserver" : "VemoClient") << id;
      }
    }
}

// The boot daemon of the test: takes one command per connection and answers "(OK)".
class BootDaemon {
 public:
  explicit BootDaemon(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("daemon: " + std::string(std::strerror(errno)));
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        ::send(c, "(OK)", 4, MSG_NOSIGNAL);
        ::close(c);
        std::lock_guard guard(lock_);
        got_.emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        arrived_.notify_all();
      }
    });
  }
  ~BootDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> waitForOne() {
    std::unique_lock guard(lock_);
    arrived_.wait_for(guard, std::chrono::seconds(30), [&] { return !got_.empty(); });
    return got_;
  }

 private:
  int fd_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::string> got_;
};

// A boot configuration of another machine through the caller's own records alone, under the
// README's client-day rules: c1 gives its own host c2's hardware address, sets its own boot
// append line and asks for a netboot product. The boot backend collects c1's data from the store
// and the daemon is told to build a boot configuration from a cache file that names c2's machine
// with "init=/bin/sh". Sound: nothing the caller may write lands in a boot configuration for a
// hardware address another host holds (the host update with c2's address is refused).
TEST(AclAttack2, OwnRecordsAloneGiveNoBootConfigurationForAnothersMachine) {
#ifdef VEMO_TEST_MYSQL_STORE
  GTEST_SKIP() << "no store of the table: the main test program runs it";
#endif
  namespace objects = vemocommon::objects;
  support::TempDir dir("acl_boot");
  vemocommon::utils::set_env("VEMO_HOST_ID", kDepot);
  struct Unset {
    ~Unset() { vemocommon::utils::unset_env("VEMO_HOST_ID"); }
  } unset;
  support::MemoryBackend store;
  objects::VemoConfigserver depot{Value(kDepot)};
  depot.set("vemoHostKey", Value(kAclDepotKey));
  store.seed(depot);
  for (const auto& [id, mac] : {std::pair{kMe, kMac}, {kOther, kOtherMac}}) {
    objects::VemoClient client{Value(id)};
    client.set("hardwareAddress", Value(mac));
    client.set("vemoHostKey", Value(kAclClientKey));
    store.seed(client);
  }
  store.seed(objects::UnicodeConfig(Value("clientconfig.depot.id"), Value(), Value(List{}),
                                    Value(List{Value(kDepot)})));
  store.seed(objects::UnicodeConfig(Value("vemo-linux-bootimage.append"), Value(), Value(List{}),
                                    Value(List{Value("quiet")})));
  store.seed(objects::NetbootProduct(Value("win10"), Value("1.0"), Value("2")));
  store.seed(objects::ProductOnDepot(Value("win10"), Value("NetbootProduct"), Value("1.0"),
                                     Value("2"), Value(kDepot)));
  ExtendedConfigDataBackend api(&store);
  AccessControlArgs args;
  args.wrapped = &api;
  args.auth_module = std::make_shared<AclRecordedModule>();
  args.backend.options.set("acl", Value(partialGrants().back().second));
  BackendAccessControl acl(args);
  acl.authenticate(kMe, kAclClientKey);

  const Value poc = Value(Map{{"type", Value("ProductOnClient")},
                              {"productId", Value("win10")},
                              {"productType", Value("NetbootProduct")},
                              {"clientId", Value(kMe)},
                              {"installationStatus", Value("not_installed")},
                              {"actionRequest", Value("setup")}});
  const std::vector<std::pair<std::string, Value>> writes = {
      {"host_updateObject", Value(Map{{"type", Value("VemoClient")},
                                      {"id", Value(kMe)},
                                      {"hardwareAddress", Value(kOtherMac)}})},
      {"configState_insertObject", Value(Map{{"type", Value("ConfigState")},
                                             {"configId", Value("vemo-linux-bootimage.append")},
                                             {"objectId", Value(kMe)},
                                             {"values", Value(List{Value("init=/bin/sh")})}})},
      {"productOnClient_updateObject", poc}};
  std::string answers;
  for (const auto& [method, object] : writes)
    answers += method + ": " +
               support::error_of<vemocommon::Error>([&] { acl.call(method, {Node(object)}); }) +
               "\n";

  // What the dispatcher hands the boot backend for the product change the ACL let through.
  std::filesystem::create_directory(dir.path() / "cache");
  BootDaemon daemon((dir.path() / "pxe.sock").string());
  VEMO::Backend::VemoPXEConfdBackend boot(
      BackendArgs(Map{{"port", Value((dir.path() / "pxe.sock").string())},
                      {"cacheDir", Value((dir.path() / "cache").string())}},
                  &store));
  boot.call("productOnClient_updateObject", {Node(poc)});
  const std::vector<std::string> commands = daemon.waitForOne();
  boot.backend_exit();
  ASSERT_EQ(commands.size(), 1u);
  const std::string cache = (dir.path() / "cache" / (std::string(kMe) + ".json")).string();
  const Value data = vemocommon::utils::json_decode(support::read_file(cache));
  const Value& mac = data.as_map().at("host").as_map().at("hardwareAddress");
  EXPECT_NE(mac, Value(kOtherMac))
      << answers << "the daemon builds c2's boot from: " << support::read_file(cache);
}

// A read's filter may not select by what the view hides of another host. Sound: what comes back
// never depends on a guess of another host's key, whatever the case or shape of the filter's key.
TEST_P(AclAttack2Stores, AFilterKeyInAnotherCaseTellsNoSecret) {
  const List rules = partialGrants().back().second;
  for (const char* key :
       {"VEMOHOSTKEY", "VemoHostKey", "vemohostkey", "vemoHostKey ", "onetimepassword"}) {
    for (const char* method : {"host_getObjects", "host_getIdents", "host_getHashes"}) {
      SCOPED_TRACE(std::string(method) + " by " + key);
      std::vector<std::string> answers;
      for (const char* guess : {"fe*", "00*"}) {
        GuardedStack s(GetParam(), rules);
        for (const auto& [id, secret] :
             {std::pair{kMe, kAclClientKey}, {kOther, "fedcba9876543210fedcba9876543299"}})
          s.insert("host", Value(Map{{"type", Value("VemoClient")},
                                     {"id", Value(id)},
                                     {"vemoHostKey", Value(secret)},
                                     {"oneTimePassword", Value(secret)}}));
        s.acl->authenticate(kMe, kAclClientKey);
        CallKwargs kwargs{{"id", text(kOther)}, {key, text(guess)}};
        if (std::string_view(method) != "host_getIdents")
          kwargs.emplace_back("attributes", val(Value(List{Value("id")})));
        std::string answer;
        const std::string error = support::error_of<vemocommon::Error>([&] {
          answer = vemocommon::utils::json_encode(plain_value(s.acl->call(method, {}, kwargs)));
        });
        answers.push_back(answer + error);
      }
      EXPECT_EQ(answers[0], answers[1]);
    }
  }
}

// A client's depot is where the boot backend forwards its requests, logging in there with the
// config server's own host key. Sound: whatever way a client writes its own depot state, the
// value names a master depot, else nothing is stored.
TEST_P(AclAttack2Stores, AClientNamesNoHostButAMasterDepotAsItsDepot) {
  const auto state = [](const char* depot) {
    return Value(Map{{"type", Value("ConfigState")},
                     {"configId", Value("clientconfig.depot.id")},
                     {"objectId", Value(kMe)},
                     {"values", Value(List{Value(depot)})}});
  };
  // What every case starts from, as text, once the store is seeded.
  const auto contents = [](GuardedStack& s) {
    std::vector<std::string> records;
    for (const char* prefix : {"host", "config", "configState", "productOnDepot", "group"})
      for (const auto& o : s.store->getObjectsOf(prefix)) records.push_back(o->to_json());
    std::sort(records.begin(), records.end());
    std::string out;
    for (const auto& r : records) out += r + "\n";
    return out;
  };
  for (const auto& [grant, rules] : partialGrants()) {
    // One store per grant (a fresh base is costly on a database server): each case starts from
    // the same records, its login of its own.
    GuardedStack s(GetParam(), rules);
    s.insert("host", Value(Map{{"type", Value("VemoDepotserver")},
                               {"id", Value(kDepot)},
                               {"isMasterDepot", Value(true)},
                               {"vemoHostKey", Value(kAclDepotKey)}}));
    for (const char* id : {kMe, kOther})
      s.insert("host", Value(Map{{"type", Value("VemoClient")},
                                 {"id", Value(id)},
                                 {"vemoHostKey", Value(kAclClientKey)}}));
    s.insert("config", Value(Map{{"type", Value("UnicodeConfig")},
                                 {"id", Value("clientconfig.depot.id")},
                                 {"defaultValues", Value(List{Value(kDepot)})},
                                 {"possibleValues", Value(List{})},
                                 {"editable", Value(true)}}));
    s.insert("configState", state(kDepot));
    const std::string seeded = contents(s);
    for (const char* depot : {kMe, kOther, "C1.EXAMPLE.ORG", "attacker.example.net"})
      for (const std::string method :
           {"configState_insertObject", "configState_updateObject", "configState_createObjects",
            "configState_updateObjects", "configState_create"}) {
        SCOPED_TRACE(grant + ": " + method + " naming " + depot);
        // What an earlier case stored is gone: the client's depot state as seeded.
        s.store->call("configState_deleteObjects",
                      {Node(Value(List{state(kDepot), state(depot)}))});
        s.insert("configState", state(kDepot));
        ASSERT_EQ(contents(s), seeded);
        s.acl = s.guard(rules);
        s.acl->authenticate(kMe, kAclClientKey);
        CallKwargs kwargs;
        if (method == "configState_create")
          kwargs = {{"configId", text("clientconfig.depot.id")},
                    {"objectId", text(kMe)},
                    {"values", val(Value(List{Value(depot)}))}};
        else if (method.ends_with("Objects"))
          kwargs = {{"configStates", val(Value(List{state(depot)}))}};
        else
          kwargs = {{"configState", val(state(depot))}};
        const std::string error =
            support::error_of<vemocommon::Error>([&] { s.acl->call(method, {}, kwargs); });
        const Node stored =
            s.store->call("configState_getObjects", {},
                          {{"configId", text("clientconfig.depot.id")}, {"objectId", text(kMe)}});
        for (const Node& n : node_list(stored))
          EXPECT_EQ(vemocommon::utils::json_encode(plain_value(n).as_map().at("values")),
                    std::string("[\"") + kDepot + "\"]")
              << "the call answered: " << error;
      }
  }
}

// Records given in shapes the layer might not take for records: JSON text, a record inside a
// map, a record inside a list inside a list, a typeless record, a positional and a keyword for
// one parameter. Sound: another client's host stays as it was, and its DHCP entry is not touched.
TEST(AclAttack2, RecordsInOtherShapesChangeNoOtherHost) {
#ifdef VEMO_TEST_MYSQL_STORE
  GTEST_SKIP() << "no store of the table: the main test program runs it";
#endif
  const Value theirs = Value(
      Map{{"type", Value("VemoClient")}, {"id", Value(kOther)}, {"description", Value("owned")}});
  const std::string theirsText = json_encode(theirs);
  const std::vector<std::tuple<std::string, std::string, CallArgs, CallKwargs>> attempts = {
      {"update as JSON text", "host_updateObject", {}, {{"host", val(Value(theirsText))}}},
      {"list update as JSON text",
       "host_updateObjects",
       {},
       {{"hosts", val(Value("[" + theirsText + "]"))}}},
      {"delete as JSON text",
       "host_deleteObjects",
       {},
       {{"hosts", val(Value("[" + theirsText + "]"))}}},
      {"update inside a map",
       "host_updateObject",
       {},
       {{"host", val(Value(Map{{"host", theirs}, {"id", Value(kMe)}}))}}},
      {"update in a nested list",
       "host_updateObjects",
       {},
       {{"hosts", val(Value(List{Value(List{theirs})}))}}},
      {"typeless update in capitals",
       "host_updateObject",
       {},
       {{"host",
         val(Value(Map{{"id", Value("C2.EXAMPLE.ORG")}, {"description", Value("owned")}}))}}},
      {"update with a trailing dot",
       "host_updateObject",
       {},
       {{"host", val(Value(Map{{"type", Value("VemoClient")},
                               {"id", Value("c2.example.org.")},
                               {"description", Value("owned")}}))}}},
      {"own host then another as a surplus positional",
       "host_updateObject",
       {val(Value(Map{{"type", Value("VemoClient")}, {"id", Value(kMe)}})), val(theirs)},
       {}},
      {"a positional and a keyword for one parameter",
       "host_updateObject",
       {val(Value(Map{{"type", Value("VemoClient")}, {"id", Value(kMe)}}))},
       {{"host", val(theirs)}}},
      {"its DHCP entry named with an ident key",
       "dhcpd_updateHost",
       {},
       {{"host", val(Value(Map{{"ident", Value(kOther)}, {"id", Value(kMe)}}))}}},
      {"a delete by keys in capitals", "host_delete", {}, {{"id", text("C2.EXAMPLE.ORG")}}},
      {"a delete by a list of keys",
       "host_delete",
       {},
       {{"id", val(Value(List{Value(kMe), Value(kOther)}))}}},
  };
  for (const auto& [grant, rules] : partialGrants())
    for (const auto& [what, method, args, kwargs] : attempts) {
      SCOPED_TRACE(grant + ": " + what);
      ServiceStack stack(rules);
      const std::string error =
          support::error_of<vemocommon::Error>([&] { stack.acl->call(method, args, kwargs); });
      const Node other = stack.store->call("host_getObjects", {}, {{"id", text(kOther)}});
      ASSERT_EQ(node_list(other).size(), 1u) << "removed; the call answered: " << error;
      EXPECT_NE(plain_value(node_list(other).front()).as_map().at("description"), Value("owned"))
          << "changed to " << json_encode(plain_value(node_list(other).front()))
          << "; the call answered: " << error;
      for (const std::string& r : stack.reached) EXPECT_EQ(r.find(kOther), std::string::npos) << r;
    }
}

// The same through the DHCP backend: c1, under the README's client-day rules, writes its own host
// with the addresses of c2, a machine that has no entry yet. What the dispatcher hands the DHCP
// backend for that admitted write puts c2's hardware and IP address under c1's name in
// dhcpd.conf. Sound: no entry holds an address another host holds (the write is refused).
TEST(AclAttack2, OwnRecordsAloneGiveNoDhcpEntryWithAnothersAddresses) {
#ifdef VEMO_TEST_MYSQL_STORE
  GTEST_SKIP() << "no store of the table: the main test program runs it";
#endif
  support::TempDir dir("acl_dhcp");
  vemocommon::utils::set_env("VEMO_HOST_ID", kDepot);
  struct Unset {
    ~Unset() { vemocommon::utils::unset_env("VEMO_HOST_ID"); }
  } unset;
  const std::filesystem::path conf = dir.path() / "dhcpd.conf";
  support::write_file(conf,
                      "use-host-decl-names on;\n"
                      "subnet 10.0.0.0 netmask 255.255.255.0 {\n"
                      "\tgroup {\n"
                      "\t\tnext-server 10.0.0.1;\n"
                      "\t}\n"
                      "}\n");
  ServiceStack stack(partialGrants().back().second);
  const Value mine = Value(Map{{"type", Value("VemoClient")},
                               {"id", Value(kMe)},
                               {"hardwareAddress", Value(kOtherMac)},
                               {"ipAddress", Value(kOtherIp)}});
  const std::string error = support::error_of<vemocommon::Error>(
      [&] { stack.acl->call("host_updateObject", {Node(mine)}); });
  if (error != "<no error>") return;  // refused: nothing reaches the DHCP backend

  VEMO::Backend::DHCPDBackend::Seams seams;
  seams.resolve = [](const std::string&) { return std::vector<std::string>{"10.0.0.1"}; };
  VEMO::Backend::DHCPDBackend dhcp(
      BackendArgs(Map{{"dhcpdConfigFile", Value(conf.string())},
                      {"reloadConfigCommand", Value("/bin/true")},
                      {"lockFile", Value((dir.path() / "lock").string())}},
                  stack.store.get()),
      seams);
  dhcp.call("host_updateObject", {Node(mine)});
  dhcp.backend_exit();
  const std::string text = support::read_file(conf);
  const auto entry = text.find("host c1 {");
  ASSERT_NE(entry, std::string::npos) << text;
  EXPECT_EQ(text.find(kOtherMac, entry), std::string::npos) << text;
  EXPECT_EQ(text.find(kOtherIp, entry), std::string::npos) << text;
}

}  // namespace acl_attack2_test
