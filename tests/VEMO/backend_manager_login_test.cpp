// A caller logged in through a manager whose dispatch rules send every method to one store, as a
// service builds one per request: the store connects with the account of its own backend file,
// the access-control layer judges the caller. The same table runs over the file and SQLite stores
// here and over MySQL in the program with its own MariaDB server (tests/mysql).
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
#include "VEMO/Util/util.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/sqlite_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"
#ifdef VEMO_TEST_MYSQL_STORE
#include "support/mariadb.hpp"
#endif

namespace manager_login_test {

using namespace VEMO::Backend;
using vemocommon::Map;
using vemocommon::Value;
namespace fs = std::filesystem;

constexpr const char* kServer = "srv.test.local";
constexpr const char* kServerKey = "00112233445566778899aabbccddeeff";
constexpr const char* kClient = "c1.example.org";
constexpr const char* kClientKey = "ffeeddccbbaa99887766554433221100";
constexpr const char* kSecret = "depot-secret";

// A store's backend file: its module and its own settings, below `dir`.
struct StoreKind {
  std::string name;
  std::string module;
  std::function<Map(const fs::path& dir)> settings;
};
void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

std::vector<StoreKind> storeKinds() {
#ifdef VEMO_TEST_MYSQL_STORE
  return {{"MySQL", "MySQL", [](const fs::path&) {
             support::MariaDB& server = support::MariaDB::shared();
             return Map{{"address", Value(server.socket().string())},
                        {"username", Value(support::MariaDB::kAdminUser)},
                        {"password", Value(support::MariaDB::kAdminPassword)},
                        {"database", Value(server.fresh_database("login"))}};
           }}};
#endif
  return {{"File", "File",
           [](const fs::path& dir) {
             // The file store takes the server's name from the environment, as the other
             // tables over it do.
             ::setenv("VEMO_HOST_ID", "srv.test.local", 1);
             return Map{{"baseDir", Value((dir / "data").string())},
                        {"hostKeyFile", Value((dir / "pckeys").string())},
                        {"fileUserName", Value(::getpwuid(::geteuid())->pw_name)},
                        {"fileGroupName", Value(::getgrgid(::getegid())->gr_name)}};
           }},
          {"SQLite", "SQLite", [](const fs::path& dir) {
             return Map{{"database", Value((dir / "vemo.sqlite").string())}};
           }}};
}

struct LoginTree {
  explicit LoginTree(const StoreKind& kind) : dir("login") {
    fs::create_directories(path("backends"));
    fs::create_directories(path("extend.d"));
    Map settings = kind.settings(dir.path());
    settings.set("depotId", Value(kServer));
    settings.set("vemoPasswdFile", Value(path("passwd")));
    settings.set("auditHardwareConfigFile",
                 Value(support::hwaudit_fixture() + "/vemohwaudit.conf"));
    settings.set("auditHardwareConfigLocalesDir", Value(support::hwaudit_fixture() + "/locales"));
    support::write_file(path("backends/store.conf"),
                        "module = '" + kind.module + "'\nconfig = " +
                            vemocommon::utils::json_encode(Value(settings)) + "\n");
    support::write_file(path("dispatch.conf"), ".* : store\n");
    // The first hides a host's key even from itself, the second shows a host its own (which
    // credentials encrypted for it need).
    support::write_file(path("acl-hidden.conf"),
                        "host_getObjects     : vemo_depotserver; self(attributes(!vemoHostKey))\n"
                        "user_getCredentials : self\n"
                        ".*                  : vemo_depotserver\n");
    support::write_file(path("acl-own.conf"),
                        "host_getObjects     : vemo_depotserver; self\n"
                        "user_getCredentials : self\n"
                        ".*                  : vemo_depotserver\n");
    support::write_file(
        path("passwd"),
        "wardmin:" + VEMO::Util::blowfishEncrypt(kServerKey, Value(kSecret)) + "\n");

    // The data, as the administrator's set-up makes it: no login, no access control.
    ManagerArgs admin;
    admin.options = Map{{"backend", Value("store")}, {"backendConfigDir", Value(path("backends"))}};
    BackendManager setup(admin);
    setup.call("backend_createBase");
    setup.call("host_insertObject", {Node(Value(Map{{"type", Value("VemoConfigserver")},
                                                    {"id", Value(kServer)},
                                                    {"vemoHostKey", Value(kServerKey)}}))});
    setup.call("host_insertObject", {Node(Value(Map{{"type", Value("VemoClient")},
                                                    {"id", Value(kClient)},
                                                    {"vemoHostKey", Value(kClientKey)}}))});
    setup.backend_exit();
  }
  std::string path(const std::string& rel) const { return (dir.path() / rel).string(); }

  // The stack of a request: the dispatcher over the store, the API layer, the ACL, the extender.
  std::unique_ptr<BackendManager> login(const std::string& acl, const std::string& user,
                                        const std::string& password) const {
    ManagerArgs a;
    a.options = Map{{"dispatchConfigFile", Value(path("dispatch.conf"))},
                    {"backendConfigDir", Value(path("backends"))},
                    {"extensionConfigDir", Value(path("extend.d"))},
                    {"hostControlBackend", Value(false)},
                    {"hostControlSafeBackend", Value(false)},
                    {"aclFile", Value(path(acl))},
                    {"username", Value(user)},
                    {"password", Value(password)}};
    return std::make_unique<BackendManager>(a);
  }

  support::TempDir dir;
};

std::vector<std::string> host_ids(const Node& hosts) {
  std::vector<std::string> ids;
  for (const Node& h : node_list(hosts)) ids.push_back(h.object()->get("id").text());
  std::sort(ids.begin(), ids.end());
  return ids;
}

class ManagerLogin : public ::testing::TestWithParam<StoreKind> {};

TEST_P(ManagerLogin, ClientReadsItsOwnThroughTheStack) {
  LoginTree t(GetParam());

  auto client = t.login("acl-hidden.conf", kClient, kClientKey);
  const Node mine = client->call("host_getObjects", {}, {{"id", Node(Value(kClient))}});
  EXPECT_EQ(host_ids(mine), std::vector<std::string>{kClient});
  ASSERT_EQ(node_list(mine).size(), 1u);
  EXPECT_TRUE(node_list(mine).front().object()->get("vemoHostKey").is_null());
  // The ACL, not the store, decides what a client sees.
  EXPECT_EQ(host_ids(client->call("host_getObjects")), std::vector<std::string>{kClient});
  EXPECT_EQ(host_ids(t.login("acl-hidden.conf", kServer, kServerKey)->call("host_getObjects")),
            (std::vector<std::string>{kClient, kServer}));

  // Its depot credentials, encrypted with its own key, which the store reads through the stack.
  auto shown = t.login("acl-own.conf", kClient, kClientKey);
  const Value sealed = plain_value(
      shown->call("user_getCredentials", {Node(Value("wardmin")), Node(Value(kClient))}));
  EXPECT_EQ(VEMO::Util::blowfishDecrypt(kClientKey,
                                        std::string(sealed.as_map().at("password").as_text())),
            kSecret);

  // A wrong key is the access-control layer's refusal, whatever the store.
  const std::string refusal = support::error_of<vemocommon::BackendAuthenticationError>(
      [&] { t.login("acl-hidden.conf", kClient, std::string(32, '0')); });
  EXPECT_NE(refusal.find("Authentication of host 'c1.example.org' failed"), std::string::npos)
      << refusal;
}

INSTANTIATE_TEST_SUITE_P(Stores, ManagerLogin, ::testing::ValuesIn(storeKinds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace manager_login_test
