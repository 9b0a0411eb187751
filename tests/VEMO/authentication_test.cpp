// Authentication modules: PAM through pam_wrapper's pam_matrix and a user database of
// nss_wrapper (never the machine's own), the NT module over recorded Windows answers, and the
// read-only groups of the main configuration file.
#include <gtest/gtest.h>

#include <map>

#include "VEMO/Backend/BackendManager/access_control.hpp"
#include "VEMO/Backend/Manager/authentication.hpp"
#include "VEMO/config.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/memory_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace VEMO::Backend;

constexpr const char* kWrapped = "VEMO_TEST_PAM_DIR";
constexpr const char* kWrapperDir = "/usr/lib/x86_64-linux-gnu";

// The wrapped process: PAM services and users from the fixture directory only.
void run_wrapped(const std::filesystem::path& dir) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // dave has a password but no entry in the user database.
  support::write_file(dir / "passdb",
                      "alice:wonderland:vemo-auth\nbob:builder:vemo-auth\ndave:dragon:vemo-auth\n");
  std::filesystem::create_directories(dir / "pam.d");
  const std::string module = std::string(kWrapperDir) +
                             "/pam_wrapper/pam_matrix.so passdb=" + (dir / "passdb").string() +
                             "\n";
  support::write_file(dir / "pam.d" / "vemo-auth",
                      "auth required " + module + "account required " + module);
  // Stacks that prompt twice in one transaction: the same database twice (the first module also
  // sends a text message, which takes no reply), or two databases that disagree on alice.
  const auto matrix = [&](const char* db, const char* service, const char* password,
                          const char* extra = "") {
    support::write_file(dir / db, std::string("alice:") + password + ":" + service + "\n");
    return std::string(kWrapperDir) + "/pam_wrapper/pam_matrix.so passdb=" + (dir / db).string() +
           extra + "\n";
  };
  const std::string twice = matrix("twice", "vemo-twice", "wonderland");
  support::write_file(dir / "pam.d" / "vemo-twice",
                      "auth required " + matrix("twice", "vemo-twice", "wonderland", " verbose") +
                          "auth required " + twice + "account required " + twice);
  const std::string first = matrix("split-a", "vemo-split", "wonderland");
  support::write_file(dir / "pam.d" / "vemo-split",
                      "auth required " + first + "auth required " +
                          matrix("split-b", "vemo-split", "looking-glass") + "account required " +
                          first);
  support::write_file(dir / "passwd",
                      "alice:x:1000:1001:Alice:/home/alice:/bin/false\n"
                      "bob:x:1001:1003:Bob:/home/bob:/bin/false\n"
                      "carol:x:1002:4242:Carol:/home/carol:/bin/false\n");
  support::write_file(dir / "group",
                      "Staff:x:1001:\nVemoAdmin:x:1002:alice\nusers:x:1003:\nreaders:x:1004:bob\n");
  // The library is bound by its run-time name on first call, so the wrapper stands in under that
  // name instead of being preloaded.
  std::filesystem::create_directories(dir / "lib");
  std::filesystem::create_symlink(std::string(kWrapperDir) + "/libpam_wrapper.so",
                                  dir / "lib" / "libpam.so.0");
  const auto r = support::run({"/proc/self/exe", "--gtest_filter=" + name}, dir, "",
                              {std::string(kWrapped) + "=" + dir.string(),
                               "LD_PRELOAD=" + std::string(kWrapperDir) + "/libnss_wrapper.so",
                               "LD_LIBRARY_PATH=" + (dir / "lib").string(), "PAM_WRAPPER=1",
                               "PAM_WRAPPER_SERVICE_DIR=" + (dir / "pam.d").string(),
                               "NSS_WRAPPER_PASSWD=" + (dir / "passwd").string(),
                               "NSS_WRAPPER_GROUP=" + (dir / "group").string()});
  EXPECT_EQ(r.status, 0) << name << " under pam_wrapper:\n" << r.out << r.err;
}

std::optional<std::filesystem::path> wrapped_dir() {
  auto v = vemocommon::utils::get_env(kWrapped);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

TEST(PAMAuthentication, PasswordsThroughTheService) {
  auto dir = wrapped_dir();
  if (!dir) {
    support::TempDir t("pam");
    return run_wrapped(t.path());
  }
  PAMAuthentication pam("vemo-auth");
  EXPECT_NO_THROW(pam.authenticate("alice", "wonderland"));
  struct Case {
    std::string user, password, error;
  };
  const std::vector<Case> refused = {
      {"alice", "builder", "PAM authentication failed for user 'alice': "},
      {"nobody", "wonderland", "PAM authentication failed for user 'nobody': "},
      {"alice", std::string(1 << 20, 'x'), "PAM authentication failed for user 'alice': "},
  };
  for (const auto& c : refused) {
    const std::string err = support::error_of<vemocommon::BackendAuthenticationError>(
        [&] { pam.authenticate(c.user, c.password); });
    EXPECT_NE(err.find(c.error), std::string::npos) << c.user << ": " << err;
    EXPECT_EQ(err.find(c.password), std::string::npos) << "the password shows in " << err;
  }
  // A fresh instance keeps the service.
  auto copy = pam.get_instance();
  EXPECT_EQ(dynamic_cast<PAMAuthentication&>(*copy).pam_service(), "vemo-auth");
  EXPECT_NO_THROW(copy->authenticate("bob", "builder"));
}

TEST(PAMAuthentication, EveryPromptOfATransactionAnswered) {
  auto dir = wrapped_dir();
  if (!dir) {
    support::TempDir t("pam");
    return run_wrapped(t.path());
  }
  PAMAuthentication twice("vemo-twice");
  EXPECT_NO_THROW(twice.authenticate("alice", "wonderland"));
  EXPECT_THROW(twice.authenticate("alice", "looking-glass"),
               vemocommon::BackendAuthenticationError);
  // Each prompt gets the one password, so no password satisfies two databases that disagree.
  PAMAuthentication split("vemo-split");
  for (const char* password : {"wonderland", "looking-glass"}) {
    const std::string err = support::error_of<vemocommon::BackendAuthenticationError>(
        [&] { split.authenticate("alice", password); });
    EXPECT_NE(err.find("PAM authentication failed for user 'alice': "), std::string::npos)
        << password << ": " << err;
  }
}

TEST(PAMAuthentication, GroupsFromTheUserDatabaseLowerCased) {
  auto dir = wrapped_dir();
  if (!dir) {
    support::TempDir t("pam");
    return run_wrapped(t.path());
  }
  PAMAuthentication pam("vemo-auth");
  EXPECT_EQ(pam.get_groupnames("alice"), (GroupNames{"staff", "vemoadmin"}));
  EXPECT_EQ(pam.get_groupnames("bob"), (GroupNames{"users", "readers"}));
  // The primary group has no entry: left out, the rest stays.
  EXPECT_EQ(pam.get_groupnames("carol"), GroupNames{});
  EXPECT_THROW(pam.get_groupnames("mallory"), vemocommon::KeyError);

  // Admin by the real groups; read-only through the main configuration file, in the older form,
  // in the TOML form a server writes, and absent (no read-only group).
  const std::string admin = pam.get_admin_groupname();
  EXPECT_EQ(pam.user_is_admin("alice"), admin == "vemoadmin");
  EXPECT_FALSE(pam.user_is_admin("bob"));
  const std::pair<std::optional<std::string>, bool> forms[] = {
      {"[groups]\nreadonly = readers\n", true},
      {"[host]\nid = \"c.example.org\"\n\n[groups]\nadmingroup = \"custadmins\"\n"
       "readonly = \"readers\"\n",
       true},
      {std::nullopt, false},
  };
  for (const auto& [text, bob_read_only] : forms) {
    std::filesystem::remove(*dir / "vemo.conf");
    if (text) support::write_file(*dir / "vemo.conf", *text);
    pam.set_main_config_file((*dir / "vemo.conf").string());
    EXPECT_NO_THROW(pam.authenticate("bob", "builder"));
    EXPECT_EQ(pam.user_is_read_only("bob"), bob_read_only) << text.value_or("<no file>");
    EXPECT_FALSE(pam.user_is_read_only("alice"));
  }
  support::write_file(*dir / "vemo.conf", "[groups]\nreadonly = readers\n");
  // An empty forced set never looks at the real groups; a given one replaces them.
  EXPECT_FALSE(pam.user_is_read_only("bob", GroupNames{}));
  EXPECT_TRUE(pam.user_is_read_only("alice", GroupNames{"readers"}));
}

// System users through the service behind the access-control layer: a login counts only when
// all of it succeeded, the caller cannot name its groups, and a wrong password reads like an
// unknown user.
TEST(PAMAuthentication, AccessControlLoginsThroughTheService) {
  auto dir = wrapped_dir();
  if (!dir) {
    support::TempDir t("pam");
    return run_wrapped(t.path());
  }
  support::write_file(*dir / "vemo.conf", "[groups]\nreadonly = readers\n");
  auto module = std::make_shared<PAMAuthentication>(std::string("vemo-auth"));
  module->set_main_config_file((*dir / "vemo.conf").string());
  struct Case {
    std::string user, password;
    vemocommon::Value groups;  // named by the caller
    std::string error;         // empty: the login succeeds
    bool allowed;
  };
  const std::string failed =
      "Vemo service authentication error: Vemo service authentication "
      "error: Authentication failed for user '{}' (auth_type=auth-module)";
  const std::vector<Case> cases = {
      {"alice", "wonderland", {}, "", true},
      {"bob", "builder", vemocommon::Value(vemocommon::List{vemocommon::Value("vemoadmin")}), "",
       false},
      {"alice", "wrong", {}, failed, false},
      {"nobody", "wrong", {}, failed, false},
      {"dave", "dragon", {}, failed, false},
  };
  for (const auto& c : cases) {
    support::MemoryBackend store;
    AccessControlArgs args;
    args.wrapped = &store;
    args.auth_module = module;
    args.backend.options.set("acl", vemocommon::utils::json_decode(R"([["^host_getObjects$", [
        {"type": "sys_group", "ids": ["vemoadmin"]}, {"type": "sys_user", "ids": ["dave"]}]]])"));
    BackendAccessControl acl(args);
    // An earlier login's rights do not outlive a failed one.
    acl.authenticate("alice", "wonderland");
    std::string expected = c.error;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, c.user);
    const std::string got = support::error_of<vemocommon::Error>([&] {
      acl.call("authenticate", {Node(vemocommon::Value(c.user)),
                                Node(vemocommon::Value(c.password)), Node(c.groups)});
    });
    EXPECT_EQ(got, expected.empty() ? "<no error>" : expected) << c.user;
    EXPECT_EQ(acl.accessControl_authenticated(), expected.empty()) << c.user;
    bool allowed = true;
    try {
      acl.call("host_getObjects");
    } catch (const vemocommon::BackendPermissionDeniedError&) {
      allowed = false;
    }
    EXPECT_EQ(allowed, c.allowed) << c.user;
  }
}

TEST(PAMAuthentication, ServiceChoice) {
  using F = PAMAuthentication::ServiceFacts;
  const std::vector<std::pair<F, std::string>> cases = {
      {F{.vemo_auth_file = true, .sles = true, .rhel = true}, "vemo-auth"},
      {F{.sles = true}, "sshd"},
      {F{.opensuse = true, .centos = true}, "sshd"},
      {F{.centos = true}, "system-auth"},
      {F{.rhel = true}, "system-auth"},
      {F{}, "common-auth"},
  };
  for (const auto& [facts, service] : cases)
    EXPECT_EQ(PAMAuthentication::choose_service(facts), service);
  EXPECT_EQ(PAMAuthentication(std::string("other")).pam_service(), "other");
  EXPECT_EQ(PAMAuthentication(std::string("")).pam_service(),
            PAMAuthentication::choose_service(PAMAuthentication::system_facts()));
}

TEST(AuthenticationModule, BaseAndReadOnlyGroups) {
  support::TempDir dir("auth");
  AuthenticationModule base;
  EXPECT_EQ(support::error_of<vemocommon::BackendAuthenticationError>(
                [&] { base.authenticate("a", "b"); }),
            "Vemo service authentication error: Not implemented");
  EXPECT_TRUE(base.get_groupnames("a").empty());
  struct Case {
    std::string conf;
    GroupNames groups;
  };
  const std::vector<Case> cases = {
      {"[groups]\nreadonly = ro1, ro2\n", {"ro1", "ro2"}},
      {"[groups]\nreadonly =\n", {}},
      {"[groups]\nfileadmingroup = x\n", {}},
  };
  for (const auto& c : cases) {
    support::write_file(dir.path() / "vemo.conf", c.conf);
    base.set_main_config_file((dir.path() / "vemo.conf").string());
    EXPECT_EQ(base.get_instance()->get_read_only_groupnames(), c.groups) << c.conf;
  }
}

// Recorded answers of the Windows calls.
struct RecordedNT : NTAccountCalls {
  std::vector<std::string> calls;
  std::map<std::string, std::string> accounts;  // SID -> name
  std::vector<std::vector<std::string>> group_pages;
  std::map<std::string, std::vector<std::vector<std::string>>> member_pages;
  std::optional<std::string> logon_error;
  void logon_user(const std::string& user, const std::string& domain, const std::string&,
                  uint32_t type, uint32_t provider) override {
    calls.push_back("LogonUser(" + user + "," + domain + "," + std::to_string(type) + "," +
                    std::to_string(provider) + ")");
    if (logon_error) throw vemocommon::OSError(*logon_error);
  }
  std::string lookup_account_sid(const std::string& sid) override {
    auto it = accounts.find(sid);
    if (it == accounts.end()) throw vemocommon::OSError("No mapping between account names");
    return it->second;
  }
  std::vector<std::string> net_local_group_enum(uint64_t& resume) override {
    calls.push_back("NetLocalGroupEnum(" + std::to_string(resume) + ")");
    const auto page = group_pages.at(resume);
    resume = resume + 1 < group_pages.size() ? resume + 1 : 0;
    return page;
  }
  std::vector<std::string> net_local_group_get_members(const std::string& group,
                                                       uint64_t& resume) override {
    calls.push_back("NetLocalGroupGetMembers(" + group + "," + std::to_string(resume) + ")");
    const auto& pages = member_pages[group];
    if (pages.empty()) return {};
    const auto page = pages.at(resume);
    resume = resume + 1 < pages.size() ? resume + 1 : 0;
    return page;
  }
};

TEST(NTAuthentication, LogonGroupsAndAdminGroup) {
  auto calls = std::make_shared<RecordedNT>();
  calls->accounts = {
      {"S-1-5-32-544", "Administrators"}, {"S-A", "Alice"}, {"S-B", "bob"}, {"S-C", "carol"}};
  calls->group_pages = {{"Administrators", "Users"}, {"VemoAdmin"}};
  calls->member_pages = {{"Administrators", {{"S-C"}, {"S-A"}}},
                         {"Users", {{"S-B"}}},
                         {"VemoAdmin", {{"S-A", "S-B"}}}};
  NTAuthentication nt(calls, std::string("S-1-5-32-544"));
  EXPECT_EQ(nt.get_admin_groupname(), "administrators");
  // Members on the second page count; names compared without regard to case.
  EXPECT_EQ(nt.get_groupnames("ALICE"), (GroupNames{"administrators", "vemoadmin"}));
  EXPECT_EQ(calls->calls,
            (std::vector<std::string>{
                "NetLocalGroupEnum(0)", "NetLocalGroupGetMembers(Administrators,0)",
                "NetLocalGroupGetMembers(Administrators,1)", "NetLocalGroupGetMembers(Users,0)",
                "NetLocalGroupEnum(1)", "NetLocalGroupGetMembers(VemoAdmin,0)"}));
  EXPECT_TRUE(nt.user_is_admin("alice"));
  EXPECT_FALSE(nt.user_is_admin("bob"));

  calls->calls.clear();
  nt.get_instance()->authenticate("alice", "pw");
  EXPECT_EQ(calls->calls, std::vector<std::string>{"LogonUser(alice,None,3,0)"});
  calls->logon_error = "The user name or password is incorrect";
  const std::string err = support::error_of<vemocommon::BackendAuthenticationError>(
      [&] { nt.authenticate("alice", "secretpw"); });
  EXPECT_NE(err.find("Win32security authentication failed for user 'alice': "), std::string::npos);
  EXPECT_NE(err.find("The user name or password is incorrect"), std::string::npos);
  EXPECT_EQ(err.find("secretpw"), std::string::npos);

  // A SID that cannot be looked up keeps the default admin group.
  NTAuthentication unknown(calls, std::string("S-1-5-99"));
  EXPECT_EQ(unknown.get_admin_groupname(),
            vemocommon::types::unicode_lower(VEMO::Config::constants().VEMO_ADMIN_GROUP));
}

}  // namespace
