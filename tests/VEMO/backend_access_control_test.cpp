// The access-control layer over the memory store: authentication of users (through a recorded
// module and the password store) and hosts (host key, one-time password served once even to two
// racing logins), the first matching rule, the grants, and the filtering of partial grants.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "VEMO/Backend/BackendManager/access_control.hpp"
#include "support/capture.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/memory_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/data_classes.hpp"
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
  std::map<std::string, std::pair<std::string, GroupNames>> users = {
      {"alice", {"wonderland", {"vemoadmin", "staff"}}}, {"bob", {"builder", {"staff"}}}};
  std::unique_ptr<AuthenticationModule> get_instance() const override {
    return std::make_unique<AclRecordedModule>(*this);
  }
  void authenticate(const std::string& u, const std::string& p) override {
    auto it = users.find(u);
    if (it == users.end() || it->second.first != p)
      throw vemocommon::BackendAuthenticationError("PAM authentication failed for user '" + u +
                                                   "': Authentication failure");
  }
  GroupNames get_groupnames(const std::string& u) override { return users.at(u).second; }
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
       "failed for user 'alice': Vemo service authentication error: PAM authentication failed for "
       "user 'alice': Authentication failure (auth_type=auth-module)"},
      {"", "x", "Vemo service authentication error: No username specified"},
      {"alice", "", "Vemo service authentication error: No password specified"},
      {"x.example.org.", "y",
       "Vemo service authentication error: Backend missing data error: Host 'x.example.org.' not "
       "found in backend <MemoryBackend()> (auth_type=vemo-hostkey)"},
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
