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
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::VemoClient;
using vemocommon::objects::VemoDepotserver;

constexpr const char* kAclClientKey = "fedcba9876543210fedcba9876543210";
constexpr const char* kAclOtp = "one-time-7788";

// System users with recorded passwords and groups.
struct AclRecordedModule : AuthenticationModule {
  // carol passes the password check, but the user database does not know her.
  std::map<std::string, std::pair<std::string, GroupNames>> users = {
      {"alice", {"wonderland", {"vemoadmin", "staff"}}},
      {"bob", {"builder", {"staff"}}},
      {"carol", {"hearts", {}}}};
  std::unique_ptr<AuthenticationModule> get_instance() const override {
    return std::make_unique<AclRecordedModule>(*this);
  }
  void authenticate(const std::string& u, const std::string& p) override {
    auto it = users.find(u);
    if (it == users.end())
      throw vemocommon::BackendAuthenticationError(
          "PAM authentication failed for user '" + u +
          "': User not known to the underlying authentication module");
    if (it->second.first != p)
      throw vemocommon::BackendAuthenticationError("PAM authentication failed for user '" + u +
                                                   "': Authentication failure");
  }
  GroupNames get_groupnames(const std::string& u) override {
    if (u == "carol") throw vemocommon::KeyError("'getpwnam(): name not found: carol'");
    return users.at(u).second;
  }
  std::string get_admin_groupname() override { return "vemoadmin"; }
  GroupNames get_read_only_groupnames() override { return {}; }
};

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

Value acl_entry(const std::string& type, List ids = {}, List allow = {}, List deny = {}) {
  return Value(Map{{"type", Value(type)},
                   {"ids", Value(ids)},
                   {"allowAttributes", Value(allow)},
                   {"denyAttributes", Value(deny)}});
}
Value acl_rule(const std::string& pattern, List entries) {
  return Value(List{Value(pattern), Value(entries)});
}

List acl_ids_of(const Node& hosts) {
  List ids;
  for (const Node& h : node_list(hosts))
    ids.push_back(h.is_object() ? h.object()->get("id") : plain_value(h).as_map().at("id"));
  return ids;
}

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

constexpr const char* kAclDepotKey = "0123456789abcdef0123456789abcdef";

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
    instanceMethods().set(
        MethodDescription::declare("hostControl_reboot", {{"hostIds", Value(List{})}}),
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
      // Another's object in a list is dropped, in its JSON text too; the caller's own is written.
      {"productOnClient_updateObjects",
       {json(R"([{"productId":"prod","productType":"LocalbootProduct",
                  "clientId":"c1.example.org","actionRequest":"setup"},
                 "{\"productId\":\"prod\",\"productType\":\"LocalbootProduct\",\"clientId\":\"c2.example.org\",\"actionRequest\":\"setup\"}"])")},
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
    args.backend.options.set("acl",
                             Value(List{acl_rule("^(productOnClient|configState|host|hostControl)_",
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

namespace {

using support::kw;
using support::obj;
using support::texts;

constexpr const char* kMe = "me.example.org";
constexpr const char* kMeKey = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
constexpr const char* kOther = "other.example.org";
constexpr const char* kServer = "srv.test.local";

enum class Rules { Self, Attributes };
enum class Caller { Client, Admin };

// Under `Self` a client is bound to its own records; under `Attributes` a client may set the
// action requests of every product state, the descriptions of every host and when software of
// every client was last used. The admin group has every method.
List guarded_acl(Rules rules) {
  const Value admin = acl_entry("sys_group", {Value("vemoadmin")});
  if (rules == Rules::Self)
    return {acl_rule(".*", {admin, acl_entry("vemo_depotserver"), acl_entry("self")})};
  return {acl_rule("^productOnClient_",
                   {admin, acl_entry("vemo_client", {}, {Value("actionRequest")})}),
          acl_rule("^host_", {admin, acl_entry("vemo_client", {}, {Value("description")})}),
          acl_rule("^audit(SoftwareOnClient|HardwareOnHost)_",
                   {admin, acl_entry("vemo_client", {}, {Value("lastUsed")})}),
          acl_rule(".*", {admin, acl_entry("self")})};
}

Value guarded_state(const char* client, const char* request) {
  return obj({{"type", Value("ProductOnClient")},
              {"productId", Value("prod")},
              {"productType", Value("LocalbootProduct")},
              {"clientId", Value(client)},
              {"installationStatus", Value("not_installed")},
              {"actionRequest", Value(request)}});
}

// Another client's state that an insert of the action request alone would reset.
Value guarded_installed(const char* client, const char* request) {
  return obj({{"type", Value("ProductOnClient")},
              {"productId", Value("prod")},
              {"productType", Value("LocalbootProduct")},
              {"clientId", Value(client)},
              {"installationStatus", Value("installed")},
              {"productVersion", Value("1.0")},
              {"packageVersion", Value("1")},
              {"actionRequest", Value(request)}});
}

Value guarded_software_on(const char* client, const char* lastUsed) {
  return obj({{"type", Value("AuditSoftwareOnClient")},
              {"name", Value("sw1")},
              {"version", Value("1.0")},
              {"subVersion", Value("")},
              {"language", Value("")},
              {"architecture", Value("x64")},
              {"clientId", Value(client)},
              {"state", Value(1)},
              {"lastUsed", Value(lastUsed)}});
}

Value guarded_software(const char* name) {
  return obj({{"type", Value("AuditSoftware")},
              {"name", Value(name)},
              {"version", Value("1.0")},
              {"subVersion", Value("")},
              {"language", Value("")},
              {"architecture", Value("x64")}});
}

// A store with the calling client, another client and the config server, a product state of
// each client and two software records, under the API layer and access control.
struct GuardedStore {
  GuardedStore(const support::Store& kind, Rules rules) {
    store = kind.make(keep);
    api = std::make_unique<ExtendedConfigDataBackend>(store.get());
    const auto insert = [&](const char* prefix, const Value& object) {
      store->call(std::string(prefix) + "_insertObject", {Node(object)});
    };
    insert("host", obj({{"type", Value("VemoConfigserver")},
                        {"id", Value(kServer)},
                        {"vemoHostKey", Value(kAclDepotKey)}}));
    insert("host", obj({{"type", Value("VemoClient")},
                        {"id", Value(kMe)},
                        {"vemoHostKey", Value(kMeKey)},
                        {"description", Value("client")}}));
    insert("host", obj({{"type", Value("VemoClient")},
                        {"id", Value(kOther)},
                        {"vemoHostKey", Value(kAclClientKey)}}));
    insert("product", obj({{"type", Value("LocalbootProduct")},
                           {"id", Value("prod")},
                           {"productVersion", Value("1.0")},
                           {"packageVersion", Value("1")}}));
    insert("productOnDepot", obj({{"productId", Value("prod")},
                                  {"productType", Value("LocalbootProduct")},
                                  {"productVersion", Value("1.0")},
                                  {"packageVersion", Value("1")},
                                  {"depotId", Value(kServer)}}));
    insert("productOnClient", guarded_state(kMe, "none"));
    insert("productOnClient", guarded_installed(kOther, "none"));
    for (const char* name : {"sw1", "sw2"}) insert("auditSoftware", guarded_software(name));
    for (const char* client : {kMe, kOther})
      insert("auditSoftwareOnClient", guarded_software_on(client, "2026-01-01 00:00:00"));
    AccessControlArgs args;
    args.wrapped = api.get();
    args.auth_module = std::make_shared<AclRecordedModule>();
    args.backend.options.set("acl", Value(guarded_acl(rules)));
    acl = std::make_unique<BackendAccessControl>(args);
  }
  std::vector<ObjectPtr> stored(const char* prefix) { return store->getObjectsOf(prefix); }
  ObjectPtr host(const char* id) {
    const auto hosts = store->getObjectsOf("host", {}, Map{{"id", Value(id)}});
    return hosts.empty() ? nullptr : hosts.front();
  }
  // Everything the rows may touch, in an order that does not depend on the store.
  std::string snapshot() {
    std::vector<std::string> all;
    for (const char* prefix :
         {"host", "product", "productOnClient", "auditSoftware", "auditSoftwareOnClient"})
      for (const auto& o : stored(prefix)) all.push_back(o->to_json());
    std::sort(all.begin(), all.end());
    std::string out;
    for (const auto& line : all) out += line + "\n";
    return out;
  }
  std::shared_ptr<void> keep;
  std::unique_ptr<Backend> store;
  std::unique_ptr<ExtendedConfigDataBackend> api;
  std::unique_ptr<BackendAccessControl> acl;
};

// A list result with its elements in text order, so that rows compare whatever order the
// store lists them in.
Value guarded_sorted(const Node& result) {
  const Value value = plain_value(result);
  if (!value.is_list()) return value;
  std::vector<std::pair<std::string, Value>> items;
  for (const auto& v : value.as_list()) items.emplace_back(vemocommon::utils::json_encode(v), v);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  List out;
  for (auto& [text, v] : items) out.push_back(v);
  return Value(std::move(out));
}

class GuardedStores : public ::testing::TestWithParam<support::Store> {};

INSTANTIATE_TEST_SUITE_P(Stores, GuardedStores, ::testing::ValuesIn(support::apiStores()),
                         [](const auto& info) { return info.param.name; });

// Callers x methods x arguments: under a partial grant a client cannot make itself (or another
// host) a server, reach a host by a parameter other than `id`, delete ownerless records by key,
// delete whole records under a grant of attributes, or list the idents of others' records. Every
// refused call leaves the store as it was; the calls a client needs, and every call of a full
// grant, still work.
TEST_P(GuardedStores, PartialGrantsKeepClassesNamesAndRecords) {
  const Node null;
  const auto v = [](const Value& value) { return Node(value); };
  const auto t = [](const char* text) { return Node(Value(text)); };
  const auto client_type = [](GuardedStore& s) {
    const ObjectPtr me = s.host(kMe);
    return me ? me->cls().name : std::string("gone");
  };
  struct Row {
    const char* name;
    Rules rules;
    Caller caller;
    std::string method;
    CallArgs args;
    CallKwargs kwargs;
    bool allowed;
    std::optional<Value> result = std::nullopt;
    // What an allowed write changed; without it the store must be as it was.
    std::function<void(GuardedStore&)> changed = nullptr;
    // The ids of the objects a read returns.
    std::optional<List> ids = std::nullopt;
  };
  const Value me_depot = obj({{"type", Value("VemoDepotserver")}, {"id", Value(kMe)}});
  const Value me_config = obj({{"type", Value("VemoConfigserver")}, {"id", Value(kMe)}});
  const std::vector<Row> rows = {
      // A client makes itself a server.
      {"insert as depot",
       Rules::Self,
       Caller::Client,
       "host_insertObject",
       {v(me_depot)},
       {},
       false},
      {"insert as config server",
       Rules::Self,
       Caller::Client,
       "host_insertObject",
       {v(me_config)},
       {},
       false},
      {"create as depot",
       Rules::Self,
       Caller::Client,
       "host_createVemoDepotserver",
       {t(kMe)},
       {},
       false},
      {"create as config server",
       Rules::Self,
       Caller::Client,
       "host_createVemoConfigserver",
       {t(kMe)},
       {},
       false},
      {"create objects as depot",
       Rules::Self,
       Caller::Client,
       "host_createObjects",
       {v(Value(List{me_depot}))},
       {},
       false},
      {"update as depot",
       Rules::Self,
       Caller::Client,
       "host_updateObject",
       {v(me_depot)},
       {},
       false},
      {"update objects as config server",
       Rules::Self,
       Caller::Client,
       "host_updateObjects",
       {v(Value(List{me_config}))},
       {},
       false},
      {"update as depot under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_updateObject",
       {v(obj(
           {{"type", Value("VemoDepotserver")}, {"id", Value(kMe)}, {"description", Value("x")}}))},
       {},
       false},
      {"update another client as depot under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_updateObject",
       {v(obj({{"type", Value("VemoDepotserver")},
               {"id", Value(kOther)},
               {"description", Value("x")}}))},
       {},
       false},
      // Host ids in parameters other than `id`.
      {"rename the config server",
       Rules::Self,
       Caller::Client,
       "host_renameVemoDepotserver",
       {t(kServer), t("new.example.org")},
       {},
       false},
      {"rename the config server by name",
       Rules::Self,
       Caller::Client,
       "host_renameVemoDepotserver",
       {},
       {{"oldId", t(kServer)}, {"newId", t(kMe)}},
       false},
      {"rename itself to another name",
       Rules::Self,
       Caller::Client,
       "host_renameVemoClient",
       {t(kMe), t("new.example.org")},
       {},
       false},
      {"certificate of the config server",
       Rules::Self,
       Caller::Client,
       "host_getTLSCertificate",
       {t(kServer)},
       {},
       false},
      // Key deletes and creates of records without an owner.
      {"delete every software record",
       Rules::Self,
       Caller::Client,
       "auditSoftware_delete",
       {null, null, null, null, null},
       {},
       false},
      {"delete one software record",
       Rules::Self,
       Caller::Client,
       "auditSoftware_delete",
       {t("sw1"), t("1.0"), t(""), t(""), t("x64")},
       {},
       false},
      {"create a software record",
       Rules::Self,
       Caller::Client,
       "auditSoftware_create",
       {t("sw3"), t("1.0"), t(""), t(""), t("x64")},
       {},
       false},
      {"delete a product",
       Rules::Self,
       Caller::Client,
       "product_delete",
       {t("prod"), null, null},
       {},
       false},
      // Whole records under a grant of attributes.
      {"delete every product state",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_delete",
       {null, null},
       {},
       false},
      {"delete its own product state",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_delete",
       {t("prod"), t(kMe)},
       {},
       false},
      {"delete another's product state as an object",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_deleteObjects",
       {v(Value(List{guarded_state(kOther, "none")}))},
       {},
       false},
      {"delete another host",
       Rules::Attributes,
       Caller::Client,
       "host_delete",
       {t(kOther)},
       {},
       false},
      {"create a depot with its key under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_createVemoDepotserver",
       {t("new.example.org")},
       {{"vemoHostKey", t(kMeKey)}},
       false},
      {"create another client's product state under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_create",
       {t("prod"), t("LocalbootProduct"), t(kServer)},
       {},
       false},
      {"rename another client under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_renameVemoClient",
       {t(kOther), t("new.example.org")},
       {},
       false},
      // A grant of attributes replaces, creates and removes no whole record.
      {"replace another client by an insert under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_insertObject",
       {v(obj(
           {{"type", Value("VemoClient")}, {"id", Value(kOther)}, {"description", Value("x")}}))},
       {},
       false},
      {"replace the config server by an insert under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_insertObject",
       {v(obj({{"type", Value("VemoConfigserver")},
               {"id", Value(kServer)},
               {"description", Value("x")}}))},
       {},
       false},
      {"replace another client by a create under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_createObjects",
       {v(Value(List{obj(
           {{"type", Value("VemoClient")}, {"id", Value(kOther)}, {"description", Value("x")}})}))},
       {},
       false},
      {"replace another's product state by an insert under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_insertObject",
       {v(obj({{"type", Value("ProductOnClient")},
               {"productId", Value("prod")},
               {"productType", Value("LocalbootProduct")},
               {"clientId", Value(kOther)},
               {"actionRequest", Value("setup")}}))},
       {},
       false},
      {"create software of another client under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "auditSoftwareOnClient_createObjects",
       {v(Value(List{guarded_software_on(kServer, "2026-12-01 00:00:00")}))},
       {},
       false},
      {"create a depot by an update under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_updateObjects",
       {v(Value(List{obj({{"type", Value("VemoDepotserver")},
                          {"id", Value("new.example.org")},
                          {"description", Value("x")}})}))},
       {},
       false},
      {"create a client by an update under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_updateObject",
       {v(obj({{"type", Value("VemoClient")},
               {"id", Value("new.example.org")},
               {"description", Value("x")}}))},
       {},
       false},
      {"create a product state by an update of a stored one and a new one",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_updateObjects",
       {v(Value(List{guarded_installed(kOther, "setup"), guarded_state(kServer, "setup")}))},
       {},
       false},
      {"mark another client's software obsolete under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "auditSoftwareOnClient_setObsolete",
       {t(kOther)},
       {},
       false},
      {"mark its own software obsolete under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "auditSoftwareOnClient_setObsolete",
       {t(kMe)},
       {},
       false},
      {"mark another host's hardware obsolete under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "auditHardwareOnHost_setObsolete",
       {t(kOther)},
       {},
       false},
      // Idents of the caller's records alone.
      {"host idents",
       Rules::Self,
       Caller::Client,
       "host_getIdents",
       {},
       {},
       true,
       Value(List{Value(kMe)})},
      {"host idents as maps",
       Rules::Self,
       Caller::Client,
       "host_getIdents",
       {t("dict")},
       {},
       true,
       Value(List{obj({{"id", Value(kMe)}})})},
      {"product state idents",
       Rules::Self,
       Caller::Client,
       "productOnClient_getIdents",
       {},
       {},
       true,
       Value(List{Value("prod;LocalbootProduct;me.example.org")})},
      {"product state idents as lists",
       Rules::Self,
       Caller::Client,
       "productOnClient_getIdents",
       {},
       {{"returnType", t("list")}},
       true,
       Value(List{texts({"prod", "LocalbootProduct", kMe})})},
      {"software idents",
       Rules::Self,
       Caller::Client,
       "auditSoftware_getIdents",
       {},
       {},
       true,
       Value(List{})},
      // What a client still does.
      {"update its own description",
       Rules::Self,
       Caller::Client,
       "host_updateObject",
       {v(obj(
           {{"type", Value("VemoClient")}, {"id", Value(kMe)}, {"description", Value("mine")}}))},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) {
         EXPECT_EQ(s.host(kMe)->get("description"), Value("mine"));
         EXPECT_EQ(s.host(kMe)->get("vemoHostKey"), Value(kMeKey));
       }},
      {"update its own description under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_updateObject",
       {v(obj(
           {{"type", Value("VemoClient")}, {"id", Value(kMe)}, {"description", Value("mine")}}))},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) { EXPECT_EQ(s.host(kMe)->get("description"), Value("mine")); }},
      {"read its own host",
       Rules::Self,
       Caller::Client,
       "host_getIdents",
       {},
       {{"id", t(kMe)}},
       true,
       Value(List{Value(kMe)})},
      {"read its own host object",
       Rules::Self,
       Caller::Client,
       "host_getObjects",
       {},
       {},
       true,
       std::nullopt,
       nullptr,
       List{Value(kMe)}},
      {"delete its own product state",
       Rules::Self,
       Caller::Client,
       "productOnClient_delete",
       {t("prod"), t(kMe)},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) {
         const auto states = s.stored("productOnClient");
         ASSERT_EQ(states.size(), 1u);
         EXPECT_EQ(states[0]->get("clientId"), Value(kOther));
       }},
      {"set its own action request under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_updateObject",
       {v(guarded_state(kMe, "setup"))},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) {
         for (const auto& state : s.stored("productOnClient"))
           EXPECT_EQ(state->get("actionRequest"),
                     Value(state->get("clientId") == Value(kMe) ? "setup" : "none"));
       }},
      {"set another client's action request under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "productOnClient_updateObjects",
       {v(Value(List{guarded_state(kOther, "setup")}))},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) {
         for (const auto& state : s.stored("productOnClient")) {
           const bool other = state->get("clientId") == Value(kOther);
           EXPECT_EQ(state->get("actionRequest"), Value(other ? "setup" : "none"));
           // The rest of the stored state stays: only the allowed attribute was written.
           EXPECT_EQ(state->get("installationStatus"),
                     Value(other ? "installed" : "not_installed"));
           if (other) {
             EXPECT_EQ(state->get("productVersion"), Value("1.0"));
           }
         }
       }},
      {"set when another client's software was last used under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "auditSoftwareOnClient_updateObjects",
       {v(Value(List{guarded_software_on(kOther, "2026-12-01 10:00:00")}))},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) {
         const auto records = s.stored("auditSoftwareOnClient");
         ASSERT_EQ(records.size(), 2u);
         for (const auto& record : records)
           EXPECT_EQ(record->get("lastUsed"),
                     Value(record->get("clientId") == Value(kOther) ? "2026-12-01 10:00:00"
                                                                    : "2026-01-01 00:00:00"));
       }},
      {"set another client's description under a grant of attributes",
       Rules::Attributes,
       Caller::Client,
       "host_updateObjects",
       {v(Value(List{obj(
           {{"type", Value("VemoClient")}, {"id", Value(kOther)}, {"description", Value("x")}})}))},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) {
         EXPECT_EQ(s.host(kOther)->get("description"), Value("x"));
         EXPECT_EQ(s.host(kOther)->get("vemoHostKey"), Value(kAclClientKey));
       }},
      // Full grants.
      {"admin deletes every software record",
       Rules::Self,
       Caller::Admin,
       "auditSoftware_delete",
       {null, null, null, null, null},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) { EXPECT_TRUE(s.stored("auditSoftware").empty()); }},
      {"admin deletes every product state",
       Rules::Attributes,
       Caller::Admin,
       "productOnClient_delete",
       {null, null},
       {},
       true,
       std::nullopt,
       [](GuardedStore& s) { EXPECT_TRUE(s.stored("productOnClient").empty()); }},
      {"admin lists every host",
       Rules::Self,
       Caller::Admin,
       "host_getIdents",
       {},
       {},
       true,
       Value(List{Value(kMe), Value(kOther), Value(kServer)})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GuardedStore s(GetParam(), row.rules);
    if (row.caller == Caller::Client)
      s.acl->authenticate(kMe, kMeKey);
    else
      s.acl->authenticate("alice", "wonderland");
    const std::string before = s.snapshot();
    std::string refusal;
    Node result;
    try {
      result = s.acl->call(row.method, row.args, row.kwargs);
    } catch (const vemocommon::BackendPermissionDeniedError& e) {
      refusal = vemocommon::error_text(e);
    } catch (const std::exception& e) {
      refusal = "not a refusal: " + vemocommon::error_text(e);
    }
    if (row.allowed) {
      EXPECT_EQ(refusal, "");
      if (row.result) {
        EXPECT_EQ(vemocommon::utils::json_encode(guarded_sorted(result)),
                  vemocommon::utils::json_encode(guarded_sorted(Node(*row.result))));
      }
      if (row.ids) {
        EXPECT_EQ(acl_ids_of(result), *row.ids);
      }
    } else {
      const std::string user = row.caller == Caller::Client ? kMe : "alice";
      EXPECT_TRUE(refusal.starts_with("Vemo service permission error: Access to method '" +
                                      row.method + "' denied for user '" + user + "'"))
          << "'" << refusal << "'";
    }
    // The client stays a client, the config server keeps its name and class.
    EXPECT_EQ(client_type(s), "VemoClient");
    const ObjectPtr server = s.host(kServer);
    EXPECT_EQ(server ? server->cls().name : std::string("gone"), "VemoConfigserver");
    if (row.changed)
      row.changed(s);
    else
      EXPECT_TRUE(s.snapshot() == before) << "the store changed";
    // The other client and the config server still log in with their keys.
    for (const auto& [host, key] : {std::pair{kOther, kAclClientKey}, {kServer, kAclDepotKey}}) {
      EXPECT_NO_THROW(s.acl->authenticate(host, key)) << host;
    }
  }
}

}  // namespace
