// Calls that reach a host other than through its records, under a partial grant: every argument
// is judged as what the method takes it for. Host ids name the caller alone; data that the
// caller made (a boot configuration, a DHCP entry with addresses of its choosing, a map where a
// value is due) is refused before anything reaches the backend; a full grant passes as it came.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acl_fixture.hpp"
#include "acl_service_stack.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/singleton.hpp"

namespace acl_hosts_test {

using namespace acl_fixture;
using namespace acl_service_stack;
using vemocommon::utils::json_encode;

Node map_of(Map m) { return Node(Value(std::move(m))); }

struct Call {
  std::string what;
  std::string method;
  CallKwargs kwargs;
  // What reaches the backend, as JSON, or empty: refused.
  std::string reaches;
};

std::vector<Call> calls() {
  const Map boot{{"host", Value(Map{{"id", Value(kOther)}, {"hardwareAddress", Value(kOtherMac)}})},
                 {"depotId", Value(kMe)},
                 {"bootimageAppend", Value("init=/bin/sh")}};
  // The entry is written from the stored record: its addresses.
  const std::string stored = R"(["c1.example.org","00:11:22:33:44:01","10.0.0.11"])";
  return {
      {"boot data the caller made",
       "vemopxeconfd_updatePXEBootConfiguration",
       {{"clientId", Node(Value(kMe))}, {"data", map_of(boot)}},
       ""},
      {"boot data naming only the caller",
       "vemopxeconfd_updatePXEBootConfiguration",
       {{"clientId", Node(Value(kMe))}, {"data", map_of(Map{{"clientId", Value(kMe)}})}},
       ""},
      {"a boot update of its own without data",
       "vemopxeconfd_updatePXEBootConfiguration",
       {{"clientId", Node(Value(kMe))}},
       R"({"method":"vemopxeconfd_updatePXEBootConfiguration","args":{"clientId":"c1.example.org","data":null}})"},
      {"a boot update of another",
       "vemopxeconfd_updatePXEBootConfiguration",
       {{"clientId", Node(Value(kOther))}},
       ""},
      {"its DHCP entry with another's addresses",
       "dhcpd_updateHost",
       {{"host", map_of(Map{{"id", Value(kMe)},
                            {"hardwareAddress", Value(kOtherMac)},
                            {"ipAddress", Value(kOtherIp)}})}},
       ""},
      {"its DHCP entry as stored",
       "dhcpd_updateHost",
       {{"host", map_of(Map{{"id", Value(kMe)}, {"hardwareAddress", Value(kMac)}})}},
       stored},
      {"another's DHCP entry",
       "dhcpd_updateHost",
       {{"host", map_of(Map{{"id", Value(kOther)}})}},
       ""},
      {"a DHCP entry inside a map",
       "dhcpd_updateHost",
       {{"host", map_of(Map{{"host", Value(Map{{"id", Value(kMe)}})}})}},
       ""},
      {"a removal of another's DHCP entry",
       "dhcpd_deleteHost",
       {{"host", map_of(Map{{"id", Value(kOther)}})}},
       ""},
      {"a log whose data is a map naming the caller",
       "log_write",
       {{"logType", Node(Value("clientconnect"))},
        {"data", map_of(Map{{"objectId", Value(kMe)}})},
        {"objectId", Node(Value(kMe))}},
       ""},
  };
}

TEST(AclHostCalls, EachArgumentIsJudgedAsWhatTheMethodTakesItFor) {
  auto grants = partialGrants();
  // An attribute entry beside `self` reaches no host.
  grants.emplace_back("self with an attribute entry",
                      List{acl_rule(".*", {acl_entry("self"), hiddenSecrets()})});
  for (const auto& [grant, rules] : grants)
    for (const Call& c : calls()) {
      SCOPED_TRACE(grant + ": " + c.what);
      ServiceStack stack(rules);
      const std::string error = support::error_of<vemocommon::BackendPermissionDeniedError>(
          [&] { stack.acl->call(c.method, {}, c.kwargs); });
      if (c.reaches.empty()) {
        EXPECT_NE(error, "<no error>") << "answered success";
        EXPECT_TRUE(stack.reached.empty()) << stack.reached.front();
        continue;
      }
      EXPECT_EQ(error, "<no error>");
      ASSERT_EQ(stack.reached.size(), 1u);
      const Value reached = vemocommon::utils::json_decode(stack.reached.front());
      const Value* host = reached.as_map().at("args").as_map().find("host");
      const std::string seen = host ? json_encode(Value(List{host->as_map().at("id"),
                                                             host->as_map().at("hardwareAddress"),
                                                             host->as_map().at("ipAddress")}))
                                    : stack.reached.front();
      EXPECT_EQ(seen, c.reaches);
    }
}

// A depot or config server that forwards the data it collected keeps the call as it came.
TEST(AclHostCalls, AFullGrantPassesTheDataAsItCame) {
  ServiceStack stack(List{acl_rule(".*", {acl_entry("vemo_depotserver"), acl_entry("self")})});
  stack.acl->authenticate(kDepot, kAclDepotKey);
  const Map data{{"host", Value(Map{{"id", Value(kOther)}})}, {"depotId", Value(kDepot)}};
  stack.acl->call("vemopxeconfd_updatePXEBootConfiguration", {},
                  {{"clientId", Node(Value(kOther))}, {"data", map_of(data)}});
  ASSERT_EQ(stack.reached.size(), 1u);
  EXPECT_EQ(stack.reached.front(),
            R"({"method":"vemopxeconfd_updatePXEBootConfiguration","args":{"clientId":)"
            R"("c2.example.org","data":{"host":{"id":"c2.example.org"},"depotId":)"
            R"("depot.example.org"}}})");
}

// Under a partial grant a host reads the depot user's credentials only: the user the main
// configuration names, in whatever case, and no other user of the password file.
TEST(AclHostCalls, CredentialsOfTheConfiguredDepotUserOnly) {
  using vemocommon::config::VemoConfig;
  support::TempDir dir("acl_depot_user");
  support::write_file(dir.path() / "vemo.conf", "[depot_user]\nusername = \"DepotKeeper\"\n");
  vemocommon::config::ConfigSources sources;
  sources.config_file = (dir.path() / "vemo.conf").string();
  vemocommon::utils::Singleton<VemoConfig>::set_instance(
      std::make_shared<VemoConfig>(false, sources));
  struct Restore {
    ~Restore() { vemocommon::utils::Singleton<VemoConfig>::reset_instance(); }
  } restore;
  struct Case {
    Value username;
    bool passes;
  };
  for (const Case& c :
       {Case{Value("depotkeeper"), true}, Case{Value("DEPOTKEEPER"), true},
        Case{Value("wardmin"), false}, Case{Value("adminuser"), false}, Case{Value(), false}}) {
    SCOPED_TRACE(c.username.display());
    ServiceStack stack(List{acl_rule(".*", {acl_entry("self")})});
    const std::string error = support::error_of<vemocommon::Error>([&] {
      stack.acl->call("user_getCredentials", {},
                      {{"username", Node(c.username)}, {"hostId", Node(Value(kMe))}});
    });
    // Past the layer, the store answers for itself (here: no password file).
    const bool refused = error.find("Access to argument 'username' denied") != std::string::npos;
    EXPECT_EQ(refused, !c.passes) << error;
    // The refusal names the user that may be asked for.
    if (!c.passes) {
      EXPECT_EQ(error,
                "Vemo service permission error: Access to method 'user_getCredentials' denied for "
                "user 'c1.example.org': Vemo service permission error: Access to argument "
                "'username' denied: only the depot user 'depotkeeper' may be asked for");
    }
  }
}

std::string refusalOf(const std::string& method, const std::string& reason) {
  return "Vemo service permission error: Access to method '" + method + "' denied for user '" +
         kMe + "': Vemo service permission error: " + reason;
}

// A refusal of an argument says why and what passes instead.
TEST(AclHostCalls, ARefusalSaysWhyAndWhatPasses) {
  struct Case {
    std::string method;
    CallKwargs kwargs;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"vemopxeconfd_updatePXEBootConfiguration",
       {{"clientId", Node(Value(kMe))}, {"data", map_of(Map{{"clientId", Value(kMe)}})}},
       "Access to argument 'data' denied: boot data is collected from the store; call without "
       "data"},
      {"dhcpd_updateHost",
       {{"host", map_of(Map{{"id", Value(kMe)}, {"ipAddress", Value(kOtherIp)}})}},
       "Access to argument 'host' denied: attribute 'ipAddress' differs from the stored host"},
      {"dhcpd_deleteHost",
       {{"host", map_of(Map{{"id", Value(kMe)}, {"hardwareAddress", Value(kOtherMac)}})}},
       "Access to argument 'host' denied: attribute 'hardwareAddress' differs from the stored "
       "host"},
      {"dhcpd_updateHost",
       {{"host", map_of(Map{{"id", Value(kOther)}})}},
       "Access to argument 'host' denied: only the caller's own host passes"},
      {"dhcpd_updateHost",
       {{"host", map_of(Map{{"type", Value("VemoDepotserver")}, {"id", Value(kMe)}})}},
       "Access to argument 'host' denied: the caller's host is stored as VemoClient, not as "
       "VemoDepotserver"},
      // Who holds an address is no answer to the caller: "another host".
      {"host_updateObject",
       {{"host", map_of(Map{{"type", Value("VemoClient")},
                            {"id", Value(kMe)},
                            {"hardwareAddress", Value(kOtherMac)}})}},
       "Access to attribute 'hardwareAddress' denied: 00:11:22:33:44:02 is held by another host"},
  };
  for (const auto& [grant, rules] : partialGrants())
    for (const Case& c : cases) {
      SCOPED_TRACE(grant + ": " + c.method + " " + c.reason);
      ServiceStack stack(rules);
      EXPECT_EQ(
          support::error_of<vemocommon::Error>([&] { stack.acl->call(c.method, {}, c.kwargs); }),
          refusalOf(c.method, c.reason));
      EXPECT_TRUE(stack.reached.empty()) << stack.reached.front();
    }

  // An entry with attributes sets them on other hosts' records too, save the addresses they have.
  const List attributeGrant{
      acl_rule("^host_updateObjects$", {acl_entry("vemo_client", {}, {Value("ipAddress")})})};
  const auto hostWithIp = [](const char* id, const char* ip) {
    return Value(Map{{"type", Value("VemoClient")}, {"id", Value(id)}, {"ipAddress", Value(ip)}});
  };
  struct Write {
    List hosts;
    std::string reason;
  };
  for (const Write& w : std::vector<Write>{
           {List{hostWithIp(kMe, "10.0.0.50"), hostWithIp(kOther, "10.0.0.50")},
            "Access to attribute 'ipAddress' denied: 10.0.0.50 is given to two hosts in one call"},
           {List{hostWithIp(kOther, "10.0.0.51")},
            "Access to attribute 'ipAddress' denied: a stored address is changed only by an "
            "administrator"}}) {
    SCOPED_TRACE(w.reason);
    ServiceStack stack(attributeGrant);
    EXPECT_EQ(support::error_of<vemocommon::Error>(
                  [&] { stack.acl->call("host_updateObjects", {Node(Value(w.hosts))}); }),
              refusalOf("host_updateObjects", w.reason));
    const auto other = stack.store->getObjectsOf("host", {}, Map{{"id", Value(kOther)}});
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(json_encode(other.front()->get("ipAddress")), json_encode(Value(kOtherIp)));
  }
}

// A DHCP entry is named by the first label of its host's id: the caller's entry is another
// stored host's too when that host's id begins with the same label, and the caller may then
// neither write nor remove it.
TEST(AclHostCalls, AnEntryAnotherHostsIdNamesIsNotTheCallers) {
  struct Case {
    // A host stored beside the two clients, or none.
    std::string beside;
    std::string method;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"", "dhcpd_updateHost", true},
      {"", "dhcpd_deleteHost", true},
      {"c1.other.org", "dhcpd_updateHost", false},
      {"c1.other.org", "dhcpd_deleteHost", false},
      {"c1.example.org.other.org", "dhcpd_deleteHost", false},
      {"c1-a.example.org", "dhcpd_updateHost", true},
      {"c10.example.org", "dhcpd_deleteHost", true},
  };
  for (const auto& [grant, rules] : partialGrants())
    for (const Case& c : cases) {
      SCOPED_TRACE(grant + ": " + c.method + " beside " + c.beside);
      ServiceStack stack(rules);
      if (!c.beside.empty())
        stack.store->call("host_insertObject",
                          {Node(Value(Map{{"type", Value("VemoClient")},
                                          {"id", Value(c.beside)},
                                          {"hardwareAddress", Value("00:11:22:33:44:09")},
                                          {"ipAddress", Value("10.0.0.19")}}))});
      const std::string error = support::error_of<vemocommon::Error>([&] {
        stack.acl->call(c.method, {}, {{"host", map_of(Map{{"id", Value(kMe)}})}});
      });
      if (c.passes) {
        EXPECT_EQ(error, "<no error>");
        EXPECT_EQ(stack.reached.size(), 1u);
        continue;
      }
      EXPECT_EQ(error, refusalOf(c.method,
                                 "Access to argument 'host' denied: another host's id gives the "
                                 "same DHCP entry name 'c1'"));
      EXPECT_TRUE(stack.reached.empty()) << stack.reached.front();
    }
}

}  // namespace acl_hosts_test
