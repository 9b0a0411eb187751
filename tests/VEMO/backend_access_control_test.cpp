// The access-control layer over the memory store: authentication of users (through a recorded
// module and the password store) and hosts (host key, one-time password served once even to two
// racing logins), the first matching rule, the grants, and the filtering of partial grants.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "VEMO/Backend/BackendManager/access_control.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "acl_fixture.hpp"
#include "support/api_stores.hpp"
#include "support/capture.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/memory_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace VEMO::Backend;
using namespace acl_fixture;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::VemoClient;
using vemocommon::objects::VemoDepotserver;

constexpr const char* kAclOtp = "one-time-7788";

struct AclStack {
  explicit AclStack(List acl = {}, Map options = {}) {
    VemoClient c1("c1.example.org");
    c1.setVemoHostKey(Value(kAclClientKey));
    c1.setOneTimePassword(Value(kAclOtp));
    c1.setDescription(Value("first"));
    c1.setNotes(Value("private"));
    store.seed(c1);
    VemoClient c2("c2.example.org");
    c2.setVemoHostKey(Value("00112233445566778899aabbccddeeff"));
    c2.setHardwareAddress(Value("aa:bb:cc:dd:ee:ff"));
    store.seed(c2);
    args.wrapped = &store;
    args.auth_module = std::make_shared<AclRecordedModule>();
    if (!acl.empty()) args.backend.options.set("acl", Value(acl));
    for (const auto& [k, v] : options) args.backend.options.set(k.str(), v);
  }
  support::MemoryBackend store;
  AccessControlArgs args;
};

TEST(BackendAccessControl, AclFileUsersAndRefusals) {
  support::TempDir dir("acl");
  support::write_file(dir.path() / "acl.conf",
                      "host_.*: sys_group(vemoadmin); vemo_client\n"
                      "config_getObjects: sys_user(bob)\n"
                      ".*: all\n");
  resetAclFileCache();
  AclStack s({}, Map{{"aclFile", Value((dir.path() / "acl.conf").string())}});
  BackendAccessControl acl(s.args);
  acl.authenticate("alice", "wonderland");
  EXPECT_TRUE(acl.accessControl_authenticated());
  EXPECT_TRUE(acl.accessControl_userIsAdmin());
  EXPECT_EQ(acl.auth_type(), "auth-module");
  EXPECT_EQ(acl_ids_of(acl.call("host_getObjects")).size(), 2u);

  acl.authenticate("bob", "builder");
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] { acl.call("host_getObjects"); }),
            "Vemo service permission error: Access to method 'host_getObjects' denied for user "
            "'bob'");
  EXPECT_NO_THROW(acl.call("config_getObjects"));
  // Only the first matching rule counts: alice is no sys_user(bob).
  acl.authenticate("alice", "wonderland");
  EXPECT_THROW(acl.call("config_getObjects"), vemocommon::BackendPermissionDeniedError);
  EXPECT_NO_THROW(acl.call("product_getObjects"));

  struct Case {
    std::string user, password, error;
  };
  const std::vector<Case> failures = {
      {"alice", "builder",
       "Vemo service authentication error: Vemo service authentication error: Authentication "
       "failed for user 'alice' (auth_type=auth-module)"},
      {"", "x", "Vemo service authentication error: No username specified"},
      {"alice", "", "Vemo service authentication error: No password specified"},
      {"x.example.org.", "y",
       "Vemo service authentication error: Vemo service authentication error: Authentication of "
       "host 'x.example.org' failed (auth_type=vemo-hostkey)"},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(support::error_of<vemocommon::Error>([&] { acl.authenticate(c.user, c.password); }),
              c.error);
    EXPECT_FALSE(acl.accessControl_authenticated());
  }
}

TEST(BackendAccessControl, HostKeyOneTimePasswordAndNoSecretInLogs) {
  AclStack s(List{acl_rule("^host_getObjects$", {acl_entry("vemo_client")})});
  support::IsolatedLogger captured("vemo.general", vemocommon::logging::SECRET);
  BackendAccessControl acl(s.args);
  acl.authenticate("c1.example.org.", kAclOtp);
  EXPECT_EQ(acl.user_store().username, "c1.example.org");
  EXPECT_FALSE(acl.accessControl_userIsAdmin());
  EXPECT_EQ(acl_ids_of(acl.call("host_getObjects")).size(), 2u);
  EXPECT_THROW(acl.authenticate("c1.example.org", kAclOtp), vemocommon::BackendAuthenticationError);
  EXPECT_FALSE(acl.accessControl_authenticated());
  EXPECT_EQ(s.store.stored("host")[0].get("oneTimePassword"), Value(""));
  acl.authenticate("c1.example.org", kAclClientKey);
  EXPECT_TRUE(acl.accessControl_authenticated());
  // A hardware address in capitals is looked up in lower case.
  acl.authenticate("AA:BB:CC:DD:EE:FF", "00112233445566778899aabbccddeeff");
  EXPECT_EQ(acl.user_store().username, "c2.example.org");
  std::size_t by_otp = 0;
  for (const auto& line : captured.capture->lines) {
    if (line.find("authenticated by onetime password") != std::string::npos) ++by_otp;
    for (const char* secret : {kAclOtp, kAclClientKey, "00112233445566778899aabbccddeeff"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  EXPECT_EQ(by_otp, 1u);
}

TEST(BackendAccessControl, OneTimePasswordServesOneOfTwoRacingLogins) {
  for (int round = 0; round < 20; ++round) {
    AclStack s;
    std::atomic<int> winners{0}, ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&] {
        BackendAccessControl acl(s.args);
        ++ready;
        while (ready < 2) std::this_thread::yield();
        try {
          acl.authenticate("c1.example.org", kAclOtp);
          ++winners;
        } catch (const vemocommon::BackendAuthenticationError&) {
        }
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners, 1) << "round " << round;
  }
}

TEST(BackendAccessControl, Grants) {
  struct Case {
    List acl;
    std::string user, password;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{acl_rule(".*", {acl_entry("all")})}, "", "", true},
      {{acl_rule(".*", {acl_entry("sys_group", {Value("admins")})})}, "", "", false},
      {{acl_rule(".*", {acl_entry("sys_group", {Value("STAFF")})})}, "bob", "builder", true},
      {{acl_rule(".*", {acl_entry("sys_user", {Value("Alice")})})}, "alice", "wonderland", true},
      {{acl_rule(".*", {acl_entry("vemo_client", {Value("c2.example.org")})})},
       "c1.example.org",
       kAclClientKey,
       false},
      {{acl_rule(".*", {acl_entry("vemo_depotserver")})}, "c1.example.org", kAclClientKey, false},
      {{acl_rule(".*", {acl_entry("bogus"), acl_entry("sys_user", {Value("bob")})})},
       "bob",
       "builder",
       true},
      {{acl_rule(".*", {acl_entry("sys_group", {Value("vemoadmin")})}),
        acl_rule("^host_", {acl_entry("all")})},
       "bob",
       "builder",
       false},
  };
  for (const auto& c : cases) {
    AclStack s(c.acl);
    BackendAccessControl acl(s.args);
    if (!c.user.empty()) acl.authenticate(c.user, c.password);
    bool allowed = true;
    try {
      acl.call("host_getObjects");
    } catch (const vemocommon::BackendPermissionDeniedError&) {
      allowed = false;
    }
    EXPECT_EQ(allowed, c.allowed) << vemocommon::utils::json_encode(Value(c.acl)) << " " << c.user;
  }
}

TEST(BackendAccessControl, PartialGrantsFilter) {
  AclStack s(
      List{acl_rule("^host_getObjects$", {acl_entry("self")}),
           acl_rule("^host_updateObject$", {acl_entry("self")}),
           acl_rule("^host_getHashes$", {acl_entry("vemo_client", {}, {Value("description")})}),
           acl_rule("^backend_info$", {acl_entry("self")}),
           acl_rule("^host_getIdents$", {acl_entry("self"), acl_entry("all")})});
  // Over the server's checks, where a partial grant's writes are judged record by record.
  ExtendedConfigDataBackend api(&s.store);
  s.args.wrapped = &api;
  BackendAccessControl acl(s.args);
  acl.authenticate("c1.example.org", kAclClientKey);
  EXPECT_EQ(acl_ids_of(acl.call("host_getObjects")), (List{Value("c1.example.org")}));
  const std::string err = support::error_of<vemocommon::Error>(
      [&] { acl.call("host_updateObject", {Node(VemoClient("c2.example.org"))}); });
  EXPECT_EQ(err,
            "Vemo service permission error: Access to method 'host_updateObject' denied for user "
            "'c1.example.org': Vemo service permission error: Access denied");
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] { acl.call("backend_info"); }),
            "Vemo service permission error: Access to method 'backend_info' denied for user "
            "'c1.example.org': Vemo service permission error: No allowed param supplied");
  // Object results keep type and ident; map results only the allowed attribute.
  const Node objects = acl.call("host_getObjects");
  const Node hashes = acl.call("host_getHashes");
  for (const Node& h : node_list(hashes)) {
    const Map m = plain_value(h).as_map();
    EXPECT_EQ(m.size(), 1u);
    EXPECT_TRUE(m.find("description"));
  }
  EXPECT_EQ(plain_value(objects).as_list()[0].as_map().at("notes"), Value("private"));
  AclStack s2(
      List{acl_rule("^host_getObjects$", {acl_entry("vemo_client", {}, {Value("description")})})});
  BackendAccessControl acl2(s2.args);
  acl2.authenticate("c1.example.org", kAclClientKey);
  const Map first = plain_value(acl2.call("host_getObjects")).as_list()[0].as_map();
  EXPECT_EQ(first.at("description"), Value("first"));
  EXPECT_EQ(first.at("type"), Value("VemoClient"));
  EXPECT_EQ(first.at("id"), Value("c1.example.org"));
  EXPECT_TRUE(first.at("notes").is_null());
}

TEST(BackendAccessControl, DefaultRulesAndConstruction) {
  AclStack s;
  BackendAccessControl acl(s.args);
  ASSERT_EQ(acl.acl().size(), 1u);
  EXPECT_EQ(acl.acl()[0].second[0].ids, std::vector<std::string>{"vemoadmin"});
  EXPECT_THROW(acl.call("host_getObjects"), vemocommon::BackendPermissionDeniedError);
  AccessControlArgs none;
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] { BackendAccessControl a(none); }),
            "Vemo service authentication error: No backend specified");
  AccessControlArgs over = s.args;
  over.wrapped = &acl;
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] { BackendAccessControl a(over); }),
            "Backend configuration error: Cannot use BackendAccessControl instance as backend");
  AccessControlArgs missing = s.args;
  missing.backend.options.set("aclFile", Value("/nonexistent/acl.conf"));
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] { BackendAccessControl a(missing); }),
            "Backend configuration error: Failed to load acl file '/nonexistent/acl.conf': Backend "
            "I/O error: Acl file '/nonexistent/acl.conf' not found");
  // Credentials given as options authenticate at construction.
  AccessControlArgs login = s.args;
  login.backend.options.set("username", Value("alice"));
  login.backend.options.set("password", Value("wonderland"));
  BackendAccessControl logged(login);
  EXPECT_TRUE(logged.accessControl_authenticated());
  EXPECT_EQ(acl_ids_of(logged.call("host_getObjects")).size(), 2u);
}

}  // namespace

namespace {

void seed_depot(support::MemoryBackend& store) {
  VemoDepotserver depot("depot.example.org");
  depot.setVemoHostKey(Value(kAclDepotKey));
  store.seed(depot);
}

// Whether the call went through: a permission error says no, any other error propagates.
bool acl_allows(Backend& acl, const std::string& method, const CallArgs& args = {},
                const CallKwargs& kwargs = {}) {
  try {
    acl.call(method, args, kwargs);
    return true;
  } catch (const vemocommon::BackendPermissionDeniedError&) {
    return false;
  }
}

// A failed login leaves nothing behind that a rule could match: not the name it claimed, not
// the host it named, not the groups of a user whose look-up failed, nor what an earlier login
// of the same store had.
TEST(BackendAccessControl, FailedLoginGrantsNothing) {
  struct Login {
    std::string user, password;
  };
  struct Case {
    Value entry;
    std::vector<Login> logins;  // in order; the last one fails
    bool allowed;
  };
  const std::vector<Case> cases = {
      {acl_entry("vemo_depotserver"), {{"depot.example.org", "wrong"}}, false},
      {acl_entry("vemo_depotserver"),
       {{"depot.example.org", kAclDepotKey}, {"c1.example.org", "x"}},
       false},
      {acl_entry("vemo_client", {Value("c1.example.org")}),
       {{"c1.example.org", kAclClientKey}, {"c2.example.org", "wrong"}},
       false},
      {acl_entry("sys_user", {Value("bob")}), {{"bob", "wrong"}}, false},
      {acl_entry("sys_group", {Value("vemoadmin")}),
       {{"alice", "wonderland"}, {"alice", "x"}},
       false},
      // PAM said yes, the group look-up then failed: no login.
      {acl_entry("sys_user", {Value("carol")}), {{"carol", "hearts"}}, false},
      {acl_entry("self"), {{"c1.example.org", "wrong"}}, false},
      // What everyone may do stays open.
      {acl_entry("all"), {{"c1.example.org", "wrong"}}, true},
  };
  for (const auto& c : cases) {
    AclStack s(List{acl_rule(".*", {c.entry})});
    seed_depot(s.store);
    BackendAccessControl acl(s.args);
    const std::string row = vemocommon::utils::json_encode(c.entry) + " " + c.logins.back().user;
    for (std::size_t i = 0; i + 1 < c.logins.size(); ++i)
      acl.authenticate(c.logins[i].user, c.logins[i].password);
    EXPECT_THROW(acl.authenticate(c.logins.back().user, c.logins.back().password),
                 vemocommon::BackendAuthenticationError)
        << row;
    EXPECT_FALSE(acl.accessControl_authenticated()) << row;
    EXPECT_FALSE(acl.accessControl_userIsAdmin()) << row;
    EXPECT_TRUE(acl.accessControl_getUserGroups().empty()) << row;
    EXPECT_FALSE(acl.user_store().host) << row;
    EXPECT_FALSE(acl.user_store().username) << row;
    EXPECT_EQ(acl_allows(acl, "host_getObjects"), c.allowed) << row;
  }
}

// What the caller is told of a failed login is the same whether the host or user exists; the
// log has the reason.
TEST(BackendAccessControl, FailedLoginsReadAlike) {
  AclStack s;
  seed_depot(s.store);
  VemoClient keyless("nokey.example.org");
  s.store.seed(keyless);
  support::IsolatedLogger captured("vemo.general", vemocommon::logging::SECRET);
  BackendAccessControl acl(s.args);
  const auto error = [&](const std::string& user, const std::string& password) {
    return support::error_of<vemocommon::Error>([&] { acl.authenticate(user, password); });
  };
  struct Case {
    std::string user, password, shown, reason;
  };
  const std::string host_error =
      "Vemo service authentication error: Vemo service authentication error: Authentication of "
      "host '{}' failed (auth_type=vemo-hostkey)";
  const std::string user_error =
      "Vemo service authentication error: Vemo service authentication error: Authentication "
      "failed for user '{}' (auth_type=auth-module)";
  const std::vector<Case> cases = {
      {"depot.example.org", "wrong", "depot.example.org", "neither the host key"},
      {"unknown.example.org", "wrong", "unknown.example.org", "not found in backend"},
      {"nokey.example.org", "wrong", "nokey.example.org", "VemoHostKey not found"},
      {"AA:BB:CC:DD:EE:FF", "wrong", "aa:bb:cc:dd:ee:ff", "neither the host key"},
      {"AA:BB:CC:DD:EE:00", "wrong", "aa:bb:cc:dd:ee:00", "not found in backend"},
      {"alice", "wrong", "alice", "Authentication failure"},
      {"nobody", "wrong", "nobody", "User not known"},
      {"carol", "hearts", "carol", "name not found"},
  };
  for (const auto& c : cases) {
    std::string expected =
        c.user.find('.') != std::string::npos || c.user.find(':') != std::string::npos ? host_error
                                                                                       : user_error;
    expected.replace(expected.find("{}"), 2, c.shown);
    EXPECT_EQ(error(c.user, c.password), expected) << c.user;
    EXPECT_TRUE(captured.capture->logged(c.reason)) << c.user;
  }
}

// Groups decide what sys_group rules grant: a caller of the published method cannot name its
// own, while the layer's configuration still can.
TEST(BackendAccessControl, CallerCannotForceGroups) {
  struct Case {
    bool published;
    Value groups;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {true, Value(List{Value("vemoadmin")}), false},
      {true, Value(List{Value("vemoadmin"), Value("staff")}), false},
      {true, Value(), false},
      {false, Value(List{Value("vemoadmin")}), true},
      {false, Value(), false},
  };
  for (const auto& c : cases) {
    AclStack s(List{acl_rule(".*", {acl_entry("sys_group", {Value("vemoadmin")})})});
    support::IsolatedLogger captured("vemo.general", vemocommon::logging::SECRET);
    std::unique_ptr<BackendAccessControl> acl;
    const std::string row = vemocommon::utils::json_encode(c.groups) + (c.published ? " call" : "");
    if (c.published) {
      acl = std::make_unique<BackendAccessControl>(s.args);
      acl->call("authenticate", {Node(Value("bob")), Node(Value("builder")), Node(c.groups)});
      EXPECT_EQ(captured.capture->logged("Groups forced by the caller ignored for user 'bob'"),
                !c.groups.is_null())
          << row;
    } else {
      s.args.backend.options.set("username", Value("bob"));
      s.args.backend.options.set("password", Value("builder"));
      s.args.backend.options.set("forcegroups", c.groups);
      acl = std::make_unique<BackendAccessControl>(s.args);
    }
    EXPECT_TRUE(acl->accessControl_authenticated()) << row;
    EXPECT_EQ(acl_allows(*acl, "host_getObjects"), c.allowed) << row;
  }
}

// A host-control layer stand-in: records the host ids it was asked to reach.
class HostCallsBackend : public support::MemoryBackend {
 public:
  HostCallsBackend() {
    // The safe twin reaches the same hosts; it only refuses an empty list itself.
    for (const char* name : {"hostControl_reboot", "hostControlSafe_reboot"})
      instanceMethods().set(MethodDescription::declare(name, {{"hostIds", Value(List{})}}),
                            [this](Backend&, const BoundCall& c) {
                              reached.push_back(plain_value(c[0]));
                              return Node(Value(Map{}));
                            });
  }
  std::vector<Value> reached;
};

// Under `self` every argument that names an owner must name the caller: objects are judged as
// they will be stored (keys their class lacks refused), key arguments may not be null, a
// wildcard, empty (all hosts) or another's name.
TEST(BackendAccessControl, PartialGrantCoversEveryArgument) {
  struct Case {
    std::string method;
    CallArgs args;
    CallKwargs kwargs;
    bool allowed;
  };
  const auto json = [](const char* text) { return Node(vemocommon::utils::json_decode(text)); };
  const auto text = [](const char* t) { return Node(Value(t)); };
  const std::vector<Case> cases = {
      // The objects: the owner the stored object will have decides.
      {"productOnClient_insertObject",
       {json(R"({"productId":"prod","productType":"LocalbootProduct","clientId":"c2.example.org",
                 "actionRequest":"setup","objectId":"c1.example.org"})")},
       {},
       false},
      {"productOnClient_insertObject",
       {json(R"({"productId":"prod","productType":"LocalbootProduct","clientId":"c2.example.org",
                 "actionRequest":"setup"})")},
       {},
       false},
      {"productOnClient_insertObject",
       {text(R"({"productId":"prod","productType":"LocalbootProduct",)"
             R"("clientId":"c2.example.org","actionRequest":"setup"})")},
       {},
       false},
      // Another's object in a list, in its JSON text too, refuses the whole write: the caller's
      // own is not written either.
      {"productOnClient_updateObjects",
       {json(R"([{"productId":"prod","productType":"LocalbootProduct",
                  "clientId":"c1.example.org","actionRequest":"setup"},
                 "{\"productId\":\"prod\",\"productType\":\"LocalbootProduct\",\"clientId\":\"c2.example.org\",\"actionRequest\":\"setup\"}"])")},
       {},
       false},
      {"productOnClient_updateObjects",
       {json(R"([{"productId":"prod","productType":"LocalbootProduct",
                  "clientId":"c1.example.org","actionRequest":"setup"}])")},
       {},
       true},
      {"productOnClient_updateObjects",
       {json(
           R"(["{\"productId\":\"prod\",\"productType\":\"LocalbootProduct\",\"clientId\":\"c2.example.org\",\"actionRequest\":\"setup\"}"])")},
       {},
       false},
      {"configState_insertObject",
       {json(R"({"configId":"clientconfig.depot.id","objectId":"c2.example.org",
                 "values":["depot.example.org"],"id":"c1.example.org"})")},
       {},
       false},
      {"productOnClient_insertObject",
       {json(R"({"productId":"prod","productType":"LocalbootProduct","clientId":"c1.example.org",
                 "actionRequest":"setup","type":"ProductOnClient","ident":"prod;LocalbootProduct;c1.example.org"})")},
       {},
       true},
      {"configState_insertObject",
       {json(R"({"configId":"vemo.setting","objectId":"c1.example.org","values":["x"]})")},
       {},
       true},
      // The keys.
      {"productOnClient_delete", {text("prod"), text("c2.example.org")}, {}, false},
      {"productOnClient_delete", {Node(), Node()}, {}, false},
      {"productOnClient_delete", {text("prod"), text("*")}, {}, false},
      {"productOnClient_delete", {text("prod"), text("c1.example.org")}, {}, true},
      {"productOnClient_getObjects", {}, {{"clientId", text("c2.example.org")}}, false},
      {"productOnClient_getObjects",
       {},
       {{"clientId", json(R"(["c1.example.org","c2.example.org"])")}},
       false},
      {"productOnClient_getObjects", {}, {{"clientId", text("C1.example.org")}}, true},
      {"productOnClient_getObjects", {}, {}, true},
      {"configState_delete", {text("clientconfig.depot.id"), text("c2.example.org")}, {}, false},
      // Names that are no owner of the records read stay free; the results are filtered.
      {"configState_getClientToDepotserver",
       {},
       {{"clientIds", json(R"(["c1.example.org"])")}},
       true},
      {"host_delete", {text("c2.example.org")}, {}, false},
      {"hostControl_reboot", {}, {}, false},
      {"hostControl_reboot", {json(R"(["c2.example.org"])")}, {}, false},
      {"hostControl_reboot", {json(R"(["c1.example.org","c2.example.org"])")}, {}, false},
      {"hostControl_reboot", {Node()}, {}, false},
      {"hostControl_reboot", {json(R"(["c1.example.org"])")}, {}, true},
      {"hostControl_reboot", {text("c1.example.org")}, {}, true},
      {"hostControlSafe_reboot", {json(R"(["c1.example.org"])")}, {}, true},
      {"hostControlSafe_reboot", {json(R"(["c2.example.org"])")}, {}, false},
      {"hostControlSafe_reboot", {json(R"(["c1.example.org","c2.example.org"])")}, {}, false},
      {"hostControlSafe_reboot", {}, {}, false},
  };
  for (const auto& c : cases) {
    const std::string row =
        c.method + " " +
        (c.args.empty() ? std::string()
                        : vemocommon::utils::json_encode(plain_value(Node::list(c.args))));
    HostCallsBackend store;
    for (const char* id : {"c1.example.org", "c2.example.org"}) {
      VemoClient client(id);
      client.setVemoHostKey(Value(id == std::string("c1.example.org")
                                      ? kAclClientKey
                                      : "00112233445566778899aabbccddeeff"));
      store.seed(client);
      store.seed(vemocommon::objects::ProductOnClient("prod", "LocalbootProduct", id));
    }
    store.seed(vemocommon::objects::LocalbootProduct("prod", "1.0", "1"));
    store.seed(vemocommon::objects::UnicodeConfig("clientconfig.depot.id"));
    store.seed(vemocommon::objects::UnicodeConfig("vemo.setting"));
    store.seed(vemocommon::objects::ConfigState("clientconfig.depot.id", "c2.example.org",
                                                List{Value("depot.example.org")}));
    ExtendedConfigDataBackend api(&store);
    AccessControlArgs args;
    args.wrapped = &api;
    args.auth_module = std::make_shared<AclRecordedModule>();
    args.backend.options.set(
        "acl",
        Value(List{acl_rule("^(productOnClient|configState|host|hostControl|hostControlSafe)_",
                            {acl_entry("self")})}));
    BackendAccessControl acl(args);
    acl.authenticate("c1.example.org", kAclClientKey);
    const auto snapshot = [&] {
      std::string all;
      for (const char* prefix : {"host", "productOnClient", "configState"})
        for (const auto& o : store.stored(prefix)) all += o.to_json() + "\n";
      return all;
    };
    const std::string before = snapshot();
    EXPECT_EQ(acl_allows(acl, c.method, c.args, c.kwargs), c.allowed) << row;
    if (!c.allowed) {
      EXPECT_EQ(snapshot(), before) << row;
      EXPECT_TRUE(store.reached.empty()) << row;
    }
    // Whatever went through touched the caller's records alone.
    for (const auto& o : store.stored("productOnClient")) {
      if (o.get("clientId") == Value("c2.example.org")) {
        EXPECT_TRUE(o.get("actionRequest").is_null() || o.get("actionRequest") == Value("none"))
            << row;
      }
    }
    for (const Value& ids : store.reached)
      EXPECT_EQ(vemocommon::types::forceUnicodeList(ids),
                std::vector<std::string>{"c1.example.org"})
          << row;
  }
}

// Another partial entry grants its attributes of everyone's records: the key arguments are then
// not bound to the caller.
TEST(BackendAccessControl, PartialEntryOfAnyOwnerKeepsKeyArguments) {
  AclStack s(
      List{acl_rule("^host_getObjects$",
                    {acl_entry("self"), acl_entry("vemo_client", {}, {Value("description")})})});
  BackendAccessControl acl(s.args);
  acl.authenticate("c1.example.org", kAclClientKey);
  const Node other = acl.call("host_getObjects", {}, {{"id", Node(Value("c2.example.org"))}});
  EXPECT_EQ(acl_ids_of(other), (List{Value("c2.example.org")}));
}

}  // namespace

namespace {

// Hosts are looked up in `accessControlContext`, else in `context`, else in the wrapped
// backend; a context given as none serves as none.
TEST(BackendAccessControl, ContextOptionsFindTheHosts) {
  AclStack s(List{acl_rule(".*", {acl_entry("vemo_client")})});
  Backend bare;
  struct Case {
    std::string name;
    std::optional<Backend*> access_control_context;
    Backend* context;
    bool found;
  };
  const std::vector<Case> cases = {
      {"accessControlContext", &s.store, nullptr, true},
      {"context", std::nullopt, &s.store, true},
      {"both, accessControlContext first", &s.store, &bare, true},
      {"accessControlContext none", nullptr, &s.store, false},
      {"neither", std::nullopt, nullptr, false},
  };
  for (const auto& c : cases) {
    AccessControlArgs args = s.args;
    args.wrapped = &bare;
    args.accessControlContext = c.access_control_context;
    args.backend.context = c.context;
    args.backend.options.set("username", Value("c1.example.org"));
    args.backend.options.set("password", Value(kAclClientKey));
    if (c.found) {
      BackendAccessControl acl(args);
      EXPECT_TRUE(acl.accessControl_authenticated()) << c.name;
      EXPECT_EQ(acl.user_store().username, "c1.example.org") << c.name;
    } else {
      EXPECT_EQ(support::error_of<vemocommon::Error>([&] { BackendAccessControl acl(args); }),
                "Vemo service authentication error: Backend unaccomplishable error: Passed "
                "backend has no method 'host_getObjects', cannot authenticate host "
                "'c1.example.org' (auth_type=vemo-hostkey)")
          << c.name;
    }
  }
}

}  // namespace
