// The server set-up tasks over a file backend of their own: the default configs of a fresh or
// partly set-up store, the Windows domain from Samba's file and from a fake `ucr`, and the
// first-time initialisation with its password file, server records and a second run that
// changes nothing.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/Util/Task/configuration_data.hpp"
#include "VEMO/Util/Task/initialize_backend.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/fake_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace VEMO::Backend;
using namespace VEMO::Util::Task;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
namespace fs = std::filesystem;

const char* const SERVER = "srv.test.local";

// A file backend behind a dispatcher, configured in the test's own tree, with the API layer.
struct TaskTree {
  support::TempDir root{"tasks"};
  vemocommon::utils::ScopedEnv host{"VEMO_HOST_ID", SERVER};
  Map network{{"ipAddress", Value("10.1.2.3")},
              {"hardwareAddress", Value("00:11:22:33:44:55")},
              {"subnet", Value("10.1.2.0")},
              {"netmask", Value("255.255.255.0")},
              {"broadcast", Value("10.1.2.255")}};
  // The file backend, or SQLite (which, unlike the file backend, holds another host's config
  // server).
  explicit TaskTree(bool sqlite = false) {
    fs::create_directories(root / "backends");
    fs::create_directories(root / "var");
    resetBackendConfigCache();
    resetDispatchRulesCache();
    if (sqlite) {
      const std::string hwaudit = std::string(VEMO_SOURCE_DIR) + "/tests/VEMO/data/hwaudit";
      support::write_file(root / "backends" / "file.conf",
                          "module = 'SQLite'\nconfig = {'database': '" +
                              (root / "data.sqlite").string() + "', 'auditHardwareConfigFile': '" +
                              hwaudit + "/vemohwaudit.conf', 'auditHardwareConfigLocalesDir': '" +
                              hwaudit + "/locales'}\n");
      support::write_file(root / "dispatch.conf", ".* : file\n");
      return;
    }
    support::write_file(root / "backends" / "file.conf",
                        "module = 'File'\nconfig = {'baseDir': '" + (root / "config").string() +
                            "', 'hostKeyFile': '" + (root / "pckeys").string() +
                            "', 'fileUserName': '" + ::getpwuid(::geteuid())->pw_name +
                            "', 'fileGroupName': '" + ::getgrgid(::getegid())->gr_name + "'}\n");
    support::write_file(root / "dispatch.conf", ".* : file\n");
  }
  Map options() const {
    return Map{{"dispatchConfigFile", Value((root / "dispatch.conf").string())},
               {"backendConfigDir", Value((root / "backends").string())},
               {"extensionConfigDir", Value("")},
               {"extend", Value(true)},
               {"hostControlBackend", Value(false)},
               {"hostControlSafeBackend", Value(false)}};
  }
  std::unique_ptr<BackendManager> manager() {
    ManagerArgs args;
    args.options = options();
    auto m = std::make_unique<BackendManager>(args);
    m->call("backend_createBase");
    return m;
  }
  InitializeBackendPaths paths() {
    InitializeBackendPaths p;
    p.passwdFile = (root / "passwd").string();
    p.varLibVemo = (root / "var").string();
    p.networkConfiguration = [this](const std::optional<std::string>&) { return network; };
    return p;
  }
  void initialize() { initializeBackends(std::nullopt, options(), paths()); }
  // Every file below the root, by relative path, with its content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
      if (e.is_regular_file())
        out[fs::relative(e.path(), root.path()).string()] = support::read_file(e.path());
    return out;
  }
};

Map config(Backend& b, const std::string& id) {
  const auto found = b.getObjectsOf("config", {}, Map{{"id", Value(id)}});
  return found.empty() ? Map{} : found.front()->to_hash();
}

Map host(Backend& b, const std::string& id) {
  const auto found = b.getObjectsOf("host", {}, Map{{"id", Value(id)}});
  return found.empty() ? Map{} : found.front()->to_hash();
}

std::vector<std::string> config_ids(Backend& b) {
  return vemocommon::types::forceUnicodeList(
      plain_value(b.call("config_getIdents", {Node(Value("unicode"))})));
}

const std::vector<std::string> ALL_DEFAULT_IDS = {
    "clientconfig.depot.user",
    "clientconfig.configserver.url",
    "clientconfig.depot.id",
    "clientconfig.depot.dynamic",
    "clientconfig.depot.drive",
    "clientconfig.depot.protocol",
    "clientconfig.depot.protocol.netboot",
    "clientconfig.windows.domain",
    "vemoclientd.global.verify_server_cert",
    "vemoclientd.global.install_vemo_ca_into_os_store",
    "vemo-linux-bootimage.append",
    "license-management.use",
    "software-on-demand.active",
    "software-on-demand.product-group-ids",
    "clientconfig.dhcpd.filename",
    "vemoclientd.event_gui_startup.active",
    "vemoclientd.event_gui_startup{user_logged_in}.active",
    "vemoclientd.event_net_connection.active",
    "vemoclientd.event_timer.active",
    "clientconfig.install_by_shutdown.active",
    "vemoclientd.event_user_login.active",
    "vemoclientd.event_user_login.action_processor_command"};

TEST(ConfigurationData, DefaultsOfAnEmptyStoreWithAndWithoutConfigServer) {
  TaskTree t;
  auto m = t.manager();
  initializeConfigs(m.get());
  auto ids = config_ids(*m);
  EXPECT_EQ(ids.size(), ALL_DEFAULT_IDS.size() - 2);
  for (const char* absent : {"clientconfig.configserver.url", "clientconfig.depot.id"})
    EXPECT_EQ(std::count(ids.begin(), ids.end(), absent), 0) << absent;
  EXPECT_EQ(config(*m, "clientconfig.depot.user").at("defaultValues"),
            Value(List{Value("wardmin")}));
  EXPECT_EQ(config(*m, "clientconfig.windows.domain").at("defaultValues"), Value(List{Value("")}));
  EXPECT_EQ(config(*m, "vemoclientd.global.verify_server_cert").at("defaultValues"),
            Value(List{Value(false)}));
  EXPECT_EQ(config(*m, "vemoclientd.event_gui_startup{user_logged_in}.active").at("defaultValues"),
            Value(List{Value(true)}));
  const Map drive = config(*m, "clientconfig.depot.drive");
  EXPECT_EQ(drive.at("possibleValues").as_list().size(), 27u);
  EXPECT_EQ(drive.at("defaultValues"), Value(List{Value("p:")}));
  EXPECT_EQ(config(*m, "vemoclientd.event_user_login.action_processor_command").at("defaultValues"),
            Value(List{Value(
                "%action_processor.command% /sessionid service_session /loginscripts /silent")}));

  const auto server = std::make_shared<vemocommon::objects::BaseObject>(
      vemocommon::objects::VemoConfigserver::named(Map{{"id", Value(SERVER)}}));
  initializeConfigs(m.get(), server);
  ids = config_ids(*m);
  for (const auto& id : ALL_DEFAULT_IDS) EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << id;
  const Map url = config(*m, "clientconfig.configserver.url");
  EXPECT_EQ(url.at("defaultValues"), Value(List{Value("https://srv.test.local:4447/rpc")}));
  EXPECT_EQ(url.at("possibleValues"), Value(List{Value("https://srv.test.local:4447/rpc")}));
  EXPECT_EQ(url.at("multiValue"), Value(true));
}

TEST(ConfigurationData, DriveGainsDynamicAndKeepsTheRest) {
  TaskTree t;
  auto m = t.manager();
  m->call("config_createUnicode", {Node(Value("clientconfig.depot.drive"))},
          {{"possibleValues", Node(Value(List{Value("p:"), Value("q:")}))},
           {"defaultValues", Node(Value(List{Value("q:")}))},
           {"editable", Node(Value(false))}});
  initializeConfigs(m.get());
  const Map drive = config(*m, "clientconfig.depot.drive");
  EXPECT_EQ(drive.at("possibleValues"), Value(List{Value("dynamic"), Value("p:"), Value("q:")}));
  EXPECT_EQ(drive.at("defaultValues"), Value(List{Value("q:")}));
  // A second run creates and changes nothing.
  const auto before = t.files();
  initializeConfigs(m.get());
  EXPECT_EQ(t.files(), before);
}

TEST(ConfigurationData, WindowsDomainFromSambaConfig) {
  support::TempDir dir("smb");
  const fs::path conf = dir / "smb.conf";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[global]\n   workgroup = mydom\n", "MYDOM"},
      {"[global]\nworkgroup=Dom2  \nworkgroup = later\n", "DOM2"},
      {"[global]\n   Workgroup = mydom\n", ""},
      {"[global]\n   workgroup = my dom\n", ""},
      {"[global]\n# workgroup = x\n", ""}};
  for (const auto& [text, expected] : cases) {
    support::write_file(conf, text);
    EXPECT_EQ(readWindowsDomainFromSambaConfig(conf.string()), expected) << text;
  }
  EXPECT_EQ(readWindowsDomainFromSambaConfig(std::nullopt), "");
  EXPECT_EQ(readWindowsDomainFromSambaConfig((dir / "missing").string()), "");
  support::write_file(conf, "workgroup = caf\xe9\n");
  EXPECT_THROW(readWindowsDomainFromSambaConfig(conf.string()), vemocommon::ValueError);

  TaskTree t;
  auto m = t.manager();
  support::write_file(conf, "[global]\n   workgroup = mydom\n");
  initializeConfigs(m.get(), nullptr, conf.string());
  EXPECT_EQ(config(*m, "clientconfig.depot.user").at("defaultValues"),
            Value(List{Value("MYDOM\\wardmin")}));
  EXPECT_EQ(config(*m, "clientconfig.windows.domain").at("defaultValues"),
            Value(List{Value("MYDOM")}));
}

TEST(ConfigurationData, WindowsDomainFromUcr) {
  {
    support::FakeTools tools;
    VEMO::System::Posix::clear_which_cache();
    tools.add("ucr", {"\n  mydom \nsecond\n"});
    EXPECT_EQ(readWindowsDomainFromUCR(), "MYDOM");
    EXPECT_EQ(tools.calls("ucr"), std::vector<std::string>{"get windows/domain"});
  }
  {
    support::FakeTools tools;
    VEMO::System::Posix::clear_which_cache();
    tools.add("ucr", {"broken\n"}, 2);
    EXPECT_THROW(readWindowsDomainFromUCR(), vemocommon::Error);
  }
  support::TempDir empty("nopath");
  vemocommon::utils::ScopedEnv path("PATH", empty.path().string());
  VEMO::System::Posix::clear_which_cache();
  EXPECT_EQ(readWindowsDomainFromUCR(), "");
  VEMO::System::Posix::clear_which_cache();
}

TEST(InitializeBackend, EmptyStoreThenASecondRunThatChangesOnlyTheAddresses) {
  TaskTree t;
  const mode_t old_mask = ::umask(0);
  t.initialize();
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((t.root / "passwd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(t.root / "var" / "depot"));
  EXPECT_TRUE(fs::is_directory(t.root / "var" / "workbench"));

  auto m = t.manager();
  const Map server = host(*m, SERVER);
  ASSERT_FALSE(server.empty());
  EXPECT_EQ(server.at("type"), Value("VemoConfigserver"));
  EXPECT_EQ(server.at("depotLocalUrl"), Value("file://" + (t.root / "var" / "depot").string()));
  EXPECT_EQ(server.at("depotRemoteUrl"), Value("smb://srv.test.local/vemo_depot"));
  EXPECT_EQ(server.at("depotWebdavUrl"), Value("webdavs://srv.test.local:4447/depot"));
  EXPECT_EQ(server.at("repositoryRemoteUrl"), Value("webdavs://srv.test.local:4447/repository"));
  EXPECT_EQ(server.at("workbenchRemoteUrl"), Value("smb://srv.test.local/vemo_workbench"));
  EXPECT_EQ(server.at("ipAddress"), Value("10.1.2.3"));
  EXPECT_EQ(server.at("hardwareAddress"), Value("00:11:22:33:44:55"));
  EXPECT_EQ(server.at("isMasterDepot"), Value(true));
  EXPECT_FALSE(server.at("vemoHostKey").is_null());
  const auto ids = config_ids(*m);
  for (const auto& id : ALL_DEFAULT_IDS) EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << id;
  EXPECT_EQ(config(*m, "clientconfig.configserver.url").at("defaultValues"),
            Value(List{Value("https://srv.test.local:4447/rpc")}));
  m.reset();

  const auto before = t.files();
  t.initialize();
  EXPECT_EQ(t.files(), before);

  // A new address: the config server's record is the one file that changes.
  t.network.set("ipAddress", Value("10.1.2.4"));
  t.initialize();
  const auto after = t.files();
  std::vector<std::string> changed;
  for (const auto& [path, content] : after)
    if (!before.contains(path) || before.at(path) != content) changed.push_back(path);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_NE(changed.front().find(SERVER), std::string::npos) << changed.front();
  EXPECT_EQ(host(*t.manager(), SERVER).at("ipAddress"), Value("10.1.2.4"));

  // No address known: the record keeps its own.
  t.network.set("ipAddress", Value(""));
  t.initialize();
  EXPECT_EQ(host(*t.manager(), SERVER).at("ipAddress"), Value("10.1.2.4"));
}

TEST(InitializeBackend, DepotServerBecomesConfigServerAndAnotherConfigServerStays) {
  {
    TaskTree t;
    support::write_file(t.root / "passwd", "admin:secret\n");
    auto m = t.manager();
    m->call("host_createObjects",
            {Node(Value(List{Value(Map{{"type", Value("VemoDepotserver")},
                                       {"id", Value(SERVER)},
                                       {"depotLocalUrl", Value("file:///srv/depot")},
                                       {"isMasterDepot", Value(true)}})}))});
    const Value key = host(*m, SERVER).at("vemoHostKey");
    m.reset();
    t.initialize();
    const Map server = host(*t.manager(), SERVER);
    EXPECT_EQ(server.at("type"), Value("VemoConfigserver"));
    EXPECT_EQ(server.at("depotLocalUrl"), Value("file:///srv/depot"));
    EXPECT_EQ(server.at("vemoHostKey"), key);
    EXPECT_EQ(support::read_file(t.root / "passwd"), "admin:secret\n");
  }
  {
    TaskTree t(true);
    auto m = t.manager();
    m->call("host_createObjects",
            {Node(Value(List{Value(Map{{"type", Value("VemoConfigserver")},
                                       {"id", Value("main.test.local")},
                                       {"depotLocalUrl", Value("file:///main")},
                                       {"isMasterDepot", Value(true)}})}))});
    const Map main = host(*m, "main.test.local");
    m.reset();
    t.initialize();
    m = t.manager();
    EXPECT_EQ(Value(host(*m, "main.test.local")), Value(main));
    EXPECT_EQ(host(*m, SERVER).at("type"), Value("VemoDepotserver"));
    EXPECT_EQ(config(*m, "clientconfig.depot.id").at("defaultValues"),
              Value(List{Value("main.test.local")}));
  }
}

TEST(InitializeBackend, ProbeRunsTheTaskOnTheSeamsItIsGiven) {
  TaskTree t;
  const std::string manager = vemocommon::utils::json_encode(Value(t.options()));
  const auto refused =
      support::run({support::probe(), "backend", "init", "--manager", manager, "--ip", "127.0.0.1"},
                   t.root / "var", "", {"VEMO_HOST_ID=srv.test.local"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("usage: backend init"), std::string::npos) << refused.out;
  EXPECT_FALSE(fs::exists(t.root / "config"));
  const auto r = support::run(
      {support::probe(), "backend", "init", "--manager", manager, "--ip", "127.0.0.1",
       "--passwd-file", (t.root / "passwd").string(), "--var-lib", (t.root / "var").string()},
      t.root / "var", "", {"VEMO_HOST_ID=srv.test.local"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "null\n");
  EXPECT_TRUE(fs::exists(t.root / "passwd"));
  EXPECT_TRUE(fs::is_directory(t.root / "var" / "workbench"));
  EXPECT_EQ(config(*t.manager(), "clientconfig.configserver.url").at("defaultValues"),
            Value(List{Value("https://srv.test.local:4447/rpc")}));
}

}  // namespace
