// The backend manager over memory stores: option merging, the stack from the storage end
// outwards, named backends from configuration files, and the request factory with its
// access-control layer always present.
#include <gtest/gtest.h>

#include <filesystem>

#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/Backend/Manager/extender.hpp"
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
using vemocommon::utils::json_encode;
namespace fs = std::filesystem;

struct ManagerUsers : AuthenticationModule {
  std::unique_ptr<AuthenticationModule> get_instance() const override {
    return std::make_unique<ManagerUsers>();
  }
  void authenticate(const std::string& u, const std::string& p) override {
    if (!((u == "alice" && p == "wonderland") || (u == "bob" && p == "builder")))
      throw vemocommon::BackendAuthenticationError("Authentication failure");
  }
  GroupNames get_groupnames(const std::string& u) override {
    return u == "alice" ? GroupNames{"vemoadmin"} : GroupNames{"staff"};
  }
  std::string get_admin_groupname() override { return "vemoadmin"; }
  GroupNames get_read_only_groupnames() override { return {}; }
};

struct ManagerTree {
  ManagerTree() : dir("manager") {
    fs::create_directories(dir.path() / "backends");
    resetBackendConfigCache();
    resetDispatchRulesCache();
    modules.emplace("Memory", [](const BackendArgs& args) {
      return std::make_unique<support::MemoryBackend>(args);
    });
    for (const char* name : {"a", "b"})
      support::write_file(dir.path() / "backends" / (std::string(name) + ".conf"),
                          "module = 'Memory'\nconfig = {'depotId': 'depot.example.org'}\n");
    support::write_file(dir.path() / "dispatch.conf", "^host_get.* : a, b\n.* : a\n");
  }
  std::string path(const std::string& rel) const { return (dir.path() / rel).string(); }
  ManagerArgs args(Map options) {
    ManagerArgs a;
    a.options = std::move(options);
    a.modules = &modules;
    a.auth_module = std::make_shared<ManagerUsers>();
    return a;
  }
  Map stack() {
    return Map{{"dispatchConfigFile", Value(path("dispatch.conf"))},
               {"backendConfigDir", Value(path("backends"))},
               {"extensionConfigDir", Value("")},
               {"hostControlBackend", Value(false)},
               {"hostControlSafeBackend", Value(false)}};
  }
  support::TempDir dir;
  BackendModules modules;
};

TEST(BackendManager, OptionMerging) {
  struct Case {
    std::string given;
    bool object;
    std::string merged;
  };
  const std::string defaults =
      R"("dispatchConfigFile":"/etc/vemo/backendManager/dispatch.conf","backendConfigDir":"/etc/vemo/backends","extensionConfigDir":"/etc/vemo/backendManager/extend.d")";
  const std::vector<Case> cases = {
      {"{}", false,
       "{" + defaults +
           R"(,"depotBackend":false,"hostControlBackend":true,"hostControlSafeBackend":true})"},
      {R"({"backend":"a","aclFile":"x"})", false, R"({"backend":"a","aclFile":"x"})"},
      {R"({"username":"u"})", true, R"({"username":"u"})"},
      {R"({"DEPOTBACKEND":true,"dispatchIgnoreModules":["DHCPD"],"Extend":false})", false,
       "{" + defaults +
           R"(,"depotBackend":true,"hostControlBackend":true,"hostControlSafeBackend":true,"dispatchIgnoreModules":["DHCPD"],"Extend":false})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_encode(Value(BackendManager::mergeOptions(
                  vemocommon::utils::json_decode(c.given).as_map(), c.object))),
              c.merged)
        << c.given;
}

TEST(BackendManager, DispatchedStackWithTheManagerAsContext) {
  ManagerTree t;
  BackendManager manager(t.args(t.stack()));
  EXPECT_EQ(manager.layerNames(), std::vector<std::string>{"BackendDispatcher"});
  auto* dispatcher = dynamic_cast<BackendDispatcher*>(manager._get_backend_dispatcher());
  ASSERT_NE(dispatcher, nullptr);
  auto* a = dynamic_cast<support::MemoryBackend*>(dispatcher->backend("a"));
  auto* b = dynamic_cast<support::MemoryBackend*>(dispatcher->backend("b"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(&a->context(), &manager);
  b->seed(vemocommon::objects::VemoClient("b1.example.org"));
  a->seed(vemocommon::objects::VemoClient("a1.example.org"));
  List ids;
  for (const Node& h : node_list(manager.call("host_getObjects")))
    ids.push_back(h.object()->get("id"));
  EXPECT_EQ(ids, (List{Value("a1.example.org"), Value("b1.example.org")}));
  EXPECT_EQ(manager.get_jsonrpc_backend(), nullptr);
  EXPECT_TRUE(manager.findMethod("dispatcher_getBackendNames"));
}

TEST(BackendManager, LayersAndNamedBackends) {
  ManagerTree t;
  struct Case {
    Map options;
    std::string error;
  };
  Map with_api = t.stack();
  with_api.set("extend", Value(true));
  Map defaults_kept{{"dispatchConfigFile", Value(t.path("dispatch.conf"))},
                    {"backendConfigDir", Value(t.path("backends"))}};
  const std::vector<Case> cases = {
      {Map{{"backend", Value("my.sql")}, {"backendConfigDir", Value(t.path("backends"))}},
       "Bad backend config name 'my.sql'"},
      {Map{{"backend", Value("a")}}, "Backend configuration error: Backend config dir not given"},
      {Map{{"backend", Value("a")}, {"backendConfigDir", Value(t.path("none"))}},
       "Backend configuration error: Backend config dir '" + t.path("none") + "' not found"},
      {Map{{"backendConfigDir", Value(t.path("backends"))}, {"backend", Value(1)}},
       "Backend configuration error: Neither backend nor dispatch config given"},
      {Map{{"backend", Value("Listed")}, {"backendConfigDir", Value(t.path("backends"))}},
       "Backend configuration error: Bad type for 'config' var in backend config file for "
       "'Listed': has to be dict"},
  };
  support::write_file(t.path("backends/listed.conf"), "module = 'Memory'\nconfig = 'a'\n");
  for (const auto& c : cases)
    EXPECT_EQ(support::error_of<vemocommon::Error>([&] { BackendManager m(t.args(c.options)); }),
              c.error)
        << json_encode(Value(c.options));
  // The API layer stands directly above the dispatcher, with the members of every family.
  BackendManager api(t.args(with_api));
  EXPECT_EQ(api.layerNames(),
            (std::vector<std::string>{"BackendDispatcher", "ExtendedConfigDataBackend"}));
  EXPECT_TRUE(api.findMethod("licenseOnClient_getOrCreateObject"));
  // Every default kept but the extension directory, which the test makes: the whole stack.
  std::filesystem::create_directories(t.path("extend.d"));
  defaults_kept.set("extensionConfigDir", Value(t.path("extend.d")));
  EXPECT_EQ(BackendManager(t.args(defaults_kept)).layerNames(),
            (std::vector<std::string>{"BackendDispatcher", "ExtendedConfigDataBackend",
                                      "HostControlBackend", "HostControlSafeBackend",
                                      "BackendExtender"}));
  // A named backend is built from its file alone and is its own context.
  BackendManager named(
      t.args(Map{{"backend", Value("A")}, {"backendConfigDir", Value(t.path("backends"))}}));
  EXPECT_EQ(named.layerNames(), std::vector<std::string>{"MemoryBackend"});
  auto loaded = named._loadBackend("b");
  EXPECT_EQ(loaded->name(), "b");
  EXPECT_EQ(&loaded->context(), loaded.get());
}

TEST(BackendManager, FactoryAlwaysChecksAccess) {
  ManagerTree t;
  const auto factory = [&](const std::string& user, const std::string& password,
                           const std::vector<std::string>& postpath) {
    return backendManagerFactory(user, password, t.path("dispatch.conf"), t.path("backends"), "",
                                 "", "", postpath, nullptr, t.args({}));
  };
  auto admin = factory("alice", "wonderland", {"backend", "a"});
  ASSERT_NE(admin->backendAccessControl, nullptr);
  EXPECT_NO_THROW(admin->call("host_getObjects"));
  // An empty ACL file name means the default rules: the admin group only.
  auto other = factory("bob", "builder", {"backend", "a"});
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] { other->call("host_getObjects"); }),
            "Vemo service permission error: Access to method 'host_getObjects' denied for user "
            "'bob'");
  EXPECT_THROW(factory("bob", "wrong", {"backend", "a"}), vemocommon::BackendAuthenticationError);
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] {
              factory("alice", "wonderland", {"extend", "a.b"});
            }),
            "Extension config path 'a.b' refused");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] {
              factory("alice", "wonderland", {"backend", "my.sql"});
            }),
            "Bad backend config name 'my.sql'");
}

// A site's own access-control class: the manager builds it in place of the default one, and the
// rules still apply through it.
struct SiteAccessControl : BackendAccessControl {
  using BackendAccessControl::BackendAccessControl;
  std::string className() const override { return "SiteAccessControl"; }
};

TEST(BackendManager, AccessControlClass) {
  ManagerTree t;
  support::write_file(t.path("acl.conf"), "host_getObjects: sys_group(vemoadmin)\n");
  const auto manager = [&](const std::string& user, const std::string& password) {
    Map options = t.stack();
    for (const auto& [k, v] : Map{{"aclFile", Value(t.path("acl.conf"))},
                                  {"username", Value(user)},
                                  {"password", Value(password)}})
      options.set(k.str(), v);
    ManagerArgs args = t.args(options);
    args.accessControlClass = [](const AccessControlArgs& a) {
      return std::make_unique<SiteAccessControl>(a);
    };
    return std::make_unique<BackendManager>(args);
  };
  auto alice = manager("alice", "wonderland");
  EXPECT_EQ(alice->layerNames(),
            (std::vector<std::string>{"BackendDispatcher", "SiteAccessControl"}));
  ASSERT_NE(dynamic_cast<SiteAccessControl*>(alice->backendAccessControl), nullptr);
  EXPECT_NO_THROW(alice->call("host_getObjects"));
  auto bob = manager("bob", "builder");
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] { bob->call("host_getObjects"); }),
            "Vemo service permission error: Access to method 'host_getObjects' denied for user "
            "'bob'");
  EXPECT_THROW(manager("bob", "wrong"), vemocommon::BackendAuthenticationError);
}

// The stack the manager builds from its defaults: the dispatcher over two stores, the API layer,
// both host-control layers, then the access control of a request and the extender on top. A call
// at the top reaches every layer: the extension's own method reads hosts through the whole stack.
TEST(BackendManager, DefaultStackEndToEnd) {
  ManagerTree t;
  ExtensionCatalogue::add(
      MethodDescription::declare("manager_hostCount", {}), [](Backend& self, const BoundCall&) {
        return Node(Value(static_cast<int64_t>(node_list(self.call("host_getIdents")).size())));
      });
  fs::create_directories(t.path("extend.d"));
  support::write_file(t.path("extend.d/10_count.conf"), "manager_hostCount\n");
  const auto seed = [](BackendManager& m) {
    auto* dispatcher = dynamic_cast<BackendDispatcher*>(m._get_backend_dispatcher());
    ASSERT_NE(dispatcher, nullptr);
    dynamic_cast<support::MemoryBackend&>(*dispatcher->backend("a"))
        .seed(vemocommon::objects::VemoClient("a1.example.org"));
    dynamic_cast<support::MemoryBackend&>(*dispatcher->backend("b"))
        .seed(vemocommon::objects::VemoClient("b1.example.org"));
  };
  const std::vector<std::string> layers = {"BackendDispatcher", "ExtendedConfigDataBackend",
                                           "HostControlBackend", "HostControlSafeBackend"};

  BackendManager local(t.args(Map{{"dispatchConfigFile", Value(t.path("dispatch.conf"))},
                                  {"backendConfigDir", Value(t.path("backends"))},
                                  {"extensionConfigDir", Value(t.path("extend.d"))}}));
  auto with_extender = layers;
  with_extender.push_back("BackendExtender");
  EXPECT_EQ(local.layerNames(), with_extender);
  seed(local);
  // Both stores behind the "host_get" rule, through the API layer and both host-control layers.
  EXPECT_EQ(plain_value(local.call("manager_hostCount")), Value(int64_t{2}));
  EXPECT_EQ(plain_value(local.call("host_getIdents")),
            Value(List{Value("a1.example.org"), Value("b1.example.org")}));
  // The host-control layers look hosts up through the stack below them.
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] {
              local.call("hostControlSafe_reachable", {Value(List{Value("none.example.org")})});
            }),
            "Backend missing data error: No matching host ids found");
  EXPECT_TRUE(local.findMethod("hostControl_start"));

  // A request's stack: access control between the host-control layers and the extender, so
  // the extension's methods are checked like every other.
  const auto request = [&](const std::string& user, const std::string& password) {
    return backendManagerFactory(user, password, t.path("dispatch.conf"), t.path("backends"),
                                 t.path("extend.d"), "", "", {}, nullptr, t.args({}));
  };
  auto admin = request("alice", "wonderland");
  auto with_acl = layers;
  with_acl.insert(with_acl.end(), {"BackendAccessControl", "BackendExtender"});
  EXPECT_EQ(admin->layerNames(), with_acl);
  seed(*admin);
  EXPECT_EQ(plain_value(admin->call("manager_hostCount")), Value(int64_t{2}));
  auto other = request("bob", "builder");
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] { other->call("manager_hostCount"); }),
            "Vemo service permission error: Access to method 'host_getIdents' denied for user "
            "'bob'");
}

}  // namespace
