// Backend configuration files (the cached reader, the uncached one, the rewriting writer that
// Python reads back) and the dispatcher over memory stores: the table, merging, the registry.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>

#include "../vemocommon/client/service_peers.hpp"
#include "VEMO/Backend/BackendManager/dispatcher.hpp"
#include "VEMO/Backend/Manager/config.hpp"
#include "support/child.hpp"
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
using vemocommon::utils::json_decode;
using vemocommon::utils::json_encode;
namespace fs = std::filesystem;

constexpr const char* kHandMade =
    "# the backend of the tests\n"
    "# (two comment lines)\n"
    "module = 'Memory'\n"
    "config = {\n"
    "    u'depotId': u'depot.example.org',\n"
    "    \"flag\": True,   # a comment\n"
    "    'note': 'is true and False',\n"
    "    'list': [1, 2,],\n"
    "}\n";

TEST(BackendConfigFiles, CachedReadUpdateAndPythonReadsBack) {
  support::TempDir dir("conf");
  const std::string path = (dir.path() / "a.conf").string();
  support::write_file(path, kHandMade);
  resetBackendConfigCache();
  BackendConfigFile conf = loadBackendConfig(path);
  EXPECT_EQ(conf.module, "Memory");
  EXPECT_EQ(
      json_encode(Value(conf.config)),
      R"({"depotId":"depot.example.org","flag":true,"note":"is true and False","list":[1,2]})");
  conf.config.set("flag", Value(false));
  conf.config.set("name", Value("caf\xc3\xa9"));

  std::vector<std::string> notes;
  updateConfigFile(path, conf.config, [&](const std::string& t) { notes.push_back(t); });
  EXPECT_EQ(notes, (std::vector<std::string>{"Updating backend config '" + path + "'",
                                             "Backend config '" + path + "' updated"}));
  const auto lines = support::read_lines(path);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "# the backend of the tests");
  EXPECT_EQ(lines[1], "# (two comment lines)");
  EXPECT_EQ(lines[2], "module = 'Memory'");
  EXPECT_EQ(lines[3], "config = {");
  const std::string text = support::read_file(path);
  EXPECT_NE(text.find("    \"flag\": False,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"note\": \"is true and False\""), std::string::npos) << text;
  EXPECT_NE(text.find("caf\\u00e9"), std::string::npos) << text;

  // The kept text hides the edit from this process; the uncached reader sees it.
  EXPECT_EQ(loadBackendConfig(path).config.at("flag"), Value(true));
  EXPECT_EQ(getBackendConfiguration(path).at("flag"), Value(false));
  resetBackendConfigCache();
  EXPECT_EQ(json_encode(Value(loadBackendConfig(path).config)), json_encode(Value(conf.config)));

  // Python reads the map as its own literals turned into JSON.
  const auto py = support::run({support::python(), "-c",
                                "import json,sys\n"
                                "t=open(sys.argv[1]).read().split('config = ',1)[1]\n"
                                "t=t.replace(': True',': true').replace(': False',': false')\n"
                                "print(json.dumps(json.loads(t),"
                                "separators=(',',':'),ensure_ascii=False))",
                                path},
                               dir.path());
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out, json_encode(Value(conf.config)) + "\n");
}

TEST(BackendConfigFiles, EdgesAndErrors) {
  support::TempDir dir("conf");
  resetBackendConfigCache();
  const std::string only_module = (dir.path() / "m.conf").string();
  support::write_file(only_module, "module = \"SQLite\"");
  EXPECT_EQ(loadBackendConfig(only_module).module, "SQLite");
  EXPECT_TRUE(loadBackendConfig(only_module).config.empty());
  // A file without a config line keeps every line and gains the map at its end.
  updateConfigFile(only_module, Map{{"x", Value(1)}}, [](const std::string&) {});
  EXPECT_EQ(support::read_file(only_module), "module = \"SQLite\"\nconfig = {\n    \"x\": 1\n}\n");
  EXPECT_EQ(getBackendConfiguration(only_module).at("x"), Value(1));
  EXPECT_EQ(
      getBackendConfiguration(only_module, Map{{"config", Value(Map{{"y", Value(2)}})}}).at("x"),
      Value(1));

  const std::string missing = (dir.path() / "none.conf").string();
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] { loadBackendConfig(missing); }),
            "Backend configuration error: Backend config file '" + missing + "' not found");
  EXPECT_THROW(getBackendConfiguration(missing), vemocommon::FileNotFoundError);
  const std::string broken = (dir.path() / "broken.conf").string();
  support::write_file(broken, "module = 'File'\nconfig = {'a': [1, 2}\n");
  EXPECT_THROW(loadBackendConfig(broken), vemocommon::ValueError);
}

// Two memory stores behind dispatch rules, from files in a private tree.
struct DispatchTree {
  DispatchTree() : dir("dispatch") {
    fs::create_directories(dir.path() / "backends");
    resetBackendConfigCache();
    resetDispatchRulesCache();
    modules.emplace("Memory", [this](const BackendArgs& args) {
      auto store = std::make_unique<support::MemoryBackend>(args);
      built.push_back(store.get());
      return store;
    });
  }
  void backend(const std::string& name, const std::string& module = "Memory") {
    support::write_file(dir.path() / "backends" / (name + ".conf"),
                        "module = '" + module + "'\nconfig = {'depotId': 'depot.example.org'}\n");
  }
  DispatcherArgs args(const std::string& rules, Map extra = {}) {
    support::write_file(dir.path() / "dispatch.conf", rules);
    DispatcherArgs a;
    a.backend.options = Map{{"dispatchConfigFile", Value((dir.path() / "dispatch.conf").string())},
                            {"backendConfigDir", Value((dir.path() / "backends").string())}};
    for (const auto& [k, v] : extra) a.backend.options.set(k.str(), v);
    a.modules = &modules;
    return a;
  }
  support::TempDir dir;
  BackendModules modules;
  std::vector<support::MemoryBackend*> built;
};

TEST(BackendDispatcher, RuleOrderFirstRuleAndMerging) {
  DispatchTree t;
  t.backend("a");
  t.backend("b");
  t.backend("ign", "Ignored");
  BackendDispatcher d(
      t.args("^host_get.* : b, a\n^host_getObjects : ign\n"
             "^config_getObjects$ : ign\n.* : a\n",
             Map{{"dispatchIgnoreModules", Value("Ignored")}}));
  EXPECT_EQ(d.dispatcher_getBackendNames(), (List{Value("a"), Value("b")}));
  ASSERT_EQ(t.built.size(), 2u);
  for (auto* store : t.built) EXPECT_EQ(&store->context(), &d);
  // Stored in b first (b's rule order), then a.
  auto* a = dynamic_cast<support::MemoryBackend*>(d.backend("a"));
  auto* b = dynamic_cast<support::MemoryBackend*>(d.backend("b"));
  ASSERT_TRUE(a && b);
  a->seed(vemocommon::objects::VemoClient("a1.example.org"));
  b->seed(vemocommon::objects::VemoClient("b1.example.org"));
  const Node hosts = d.call("host_getObjects");
  List ids;
  for (const Node& h : node_list(hosts)) ids.push_back(h.object()->get("id"));
  EXPECT_EQ(ids, (List{Value("b1.example.org"), Value("a1.example.org")}));
  EXPECT_EQ(d.targets("host_getHashes"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(d.targets("host_insertObject"), (std::vector<std::string>{"a"}));
  // The first matching rule names only an ignored backend: not offered, the later ".*" unused.
  EXPECT_TRUE(d.targets("config_getObjects").empty());
  EXPECT_EQ(d.findMethod("config_getObjects"), nullptr);
  EXPECT_EQ(d.dispatcher_getConfig().size(), 4u);
}

// The caller's login reaches the backends (a remote backend logs in to its service as the
// caller), save a database's: a database keeps the account of its own file, or none, while every
// other option of the dispatcher still wins over the file's.
TEST(BackendDispatcher, CallerLoginReachesEveryBackendButADatabase) {
  DispatchTree t;
  std::map<std::string, Map> seen;
  const auto recorder = [&seen](const BackendArgs& args) -> std::unique_ptr<Backend> {
    // As the backends read them: names in lower case, a later spelling winning.
    Map lower;
    for (const auto& [key, value] : args.options) {
      std::string k = key.str();
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      lower.set(k, value);
    }
    seen[lower.at("tag").text()] = lower;
    return std::make_unique<support::MemoryBackend>(args);
  };
  t.modules.emplace("Recorder", recorder);
  t.modules.emplace("MySQL", recorder);
  support::write_file(t.dir.path() / "backends" / "own.conf",
                      "module = 'MySQL'\nconfig = {'tag': 'own', 'Username': 'vemo-db', "
                      "'PASSWORD': 'db-pw', 'address': 'file', 'depotId': 'depot.example.org'}\n");
  support::write_file(t.dir.path() / "backends" / "bare.conf",
                      "module = 'MySQL'\nconfig = {'tag': 'bare'}\n");
  support::write_file(t.dir.path() / "backends" / "remote.conf",
                      "module = 'Recorder'\nconfig = {'tag': 'remote', 'username': 'depot', "
                      "'password': 'depot-key'}\n");
  BackendDispatcher d(
      t.args(".* : own, bare, remote\n", Map{{"username", Value("c1.example.org")},
                                             {"Password", Value("ffeeddccbbaa9988")},
                                             {"address", Value("dispatcher")},
                                             {"depotId", Value("depot.example.org")}}));
  // The options each backend was built with, as JSON: a failure shows them readably.
  struct Case {
    std::string tag;
    std::string username, password;
  };
  const std::vector<Case> cases = {{"own", R"("vemo-db")", R"("db-pw")"},
                                   {"bare", "null", "null"},
                                   {"remote", R"("c1.example.org")", R"("ffeeddccbbaa9988")"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(seen.contains(c.tag)) << c.tag;
    const Map& options = seen.at(c.tag);
    const auto option = [&](const char* name) {
      const Value* v = options.find(name);
      return json_encode(v ? *v : Value());
    };
    EXPECT_EQ(option("username"), c.username) << c.tag;
    EXPECT_EQ(option("password"), c.password) << c.tag;
    EXPECT_EQ(option("address"), R"("dispatcher")") << c.tag;
    EXPECT_EQ(
        json_encode(d.backend(c.tag)->username() ? Value(*d.backend(c.tag)->username()) : Value()),
        c.username)
        << c.tag;
  }
  // The dispatcher itself still knows who called.
  EXPECT_EQ(d.username(), std::optional<std::string>("c1.example.org"));
}

TEST(BackendDispatcher, MergeRules) {
  const auto list = [](List l) { return Node(Value(std::move(l))); };
  const auto map = [](Map m) { return Node(Value(std::move(m))); };
  struct Case {
    std::vector<Node> results;
    std::string merged;
  };
  const std::vector<Case> cases = {
      {{list({Value(1)}), list({Value(2), Value(3)})}, "[1,2,3]"},
      {{list({Value(1)}), Node()}, "[1]"},
      {{Node(), map({{"a", Value(1)}})}, R"({"a":1})"},
      {{list({Value(1)}), map({{"a", Value(1)}})}, R"({"a":1})"},
      {{map({{"a", Value(1)}, {"b", Value(1)}}), map({{"b", Value(2)}, {"c", Value(3)}})},
       R"({"a":1,"b":2,"c":3})"},
      {{Node(Value("x")), Node(Value(5))}, "5"},
      {{Node(), Node()}, "null"},
  };
  for (const auto& c : cases) {
    Node merged;
    for (const auto& r : c.results) merged = mergeDispatchResults(std::move(merged), r);
    EXPECT_EQ(json_encode(plain_value(merged)), c.merged);
  }
}

TEST(BackendDispatcher, ConstructionErrors) {
  struct Case {
    std::string rules;
    std::function<void(DispatchTree&)> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", [](DispatchTree&) {}, "Backend configuration error: Dispatcher not configured"},
      {".* : x\n", [](DispatchTree& t) { t.backend("x", "Nope"); },
       "Backend configuration error: Unknown backend module 'Nope'"},
      // A built module whose backend cannot start: its own error comes through.
      {".* : m\n",
       [](DispatchTree& t) {
         support::write_file(
             t.dir.path() / "backends" / "m.conf",
             "module = 'MySQL'\nconfig = {'depotId': 'depot.example.org', 'address': '" +
                 (t.dir.path() / "no-socket").string() + "'}\n");
       },
       "Backend error: (2002) Can't connect to local server through socket '{dir}/no-socket' "
       "(2)"},
      {".* : n\n",
       [](DispatchTree& t) {
         support::write_file(t.dir.path() / "backends" / "n.conf", "config = {}\n");
       },
       "Backend configuration error: No module defined in backend config file "
       "'{dir}/backends/n.conf'"},
      {".* : absent\n", [](DispatchTree&) {},
       "Backend configuration error: Backend config file '{dir}/backends/absent.conf' not found"},
      {".* : l\n",
       [](DispatchTree& t) {
         support::write_file(t.dir.path() / "backends" / "l.conf",
                             "module = 'Memory'\nconfig = ['depotId']\n");
       },
       "Backend configuration error: Bad type for config var in backend config file "
       "'{dir}/backends/l.conf', has to be dict"},
      // The host-control layers stand on the whole stack, never below the dispatcher.
      {"^host_ : a\n.* : hostcontrol\n",
       [](DispatchTree& t) {
         t.backend("a");
         support::write_file(t.dir.path() / "backends" / "hostcontrol.conf",
                             "module = 'HostControl'\nconfig = {'maxConnections': 5}\n");
       },
       "Backend configuration error: Backend config file '{dir}/backends/hostcontrol.conf' of "
       "module 'HostControl' cannot be a dispatch target"},
      {".* : safe\n",
       [](DispatchTree& t) {
         support::write_file(t.dir.path() / "backends" / "safe.conf",
                             "module = 'HostControlSafe'\nconfig = {}\n");
       },
       "Backend configuration error: Backend config file '{dir}/backends/safe.conf' of module "
       "'HostControlSafe' cannot be a dispatch target"},
  };
  for (const auto& c : cases) {
    DispatchTree t;
    c.prepare(t);
    std::string expected = c.error;
    if (auto at = expected.find("{dir}"); at != std::string::npos)
      expected.replace(at, 5, t.dir.path().string());
    EXPECT_EQ(support::error_of<vemocommon::Error>([&] { BackendDispatcher d(t.args(c.rules)); }),
              expected)
        << c.rules;
  }
  DispatchTree t;
  auto a = t.args(".* : a\n");
  a.backend.options.set("backendConfigDir", Value((t.dir.path() / "nowhere").string()));
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] { BackendDispatcher d(a); }),
            "Backend configuration error: Backend config dir '" +
                (t.dir.path() / "nowhere").string() + "' not found");
  a.backend.options.set("dispatchConfigFile", Value((t.dir.path() / "no.conf").string()));
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] { BackendDispatcher d(a); }),
            "Backend configuration error: Failed to load dispatch config file '" +
                (t.dir.path() / "no.conf").string() +
                "': Backend configuration error: Dispatch "
                "config file '" +
                (t.dir.path() / "no.conf").string() + "' not found");
}

}  // namespace

namespace {

// The form of log lines names the rules' source, the modules left out and a context of its own.
TEST(BackendDispatcher, TextForm) {
  DispatchTree t;
  t.backend("a");
  const std::string file = (t.dir.path() / "dispatch.conf").string();
  Backend other;
  struct Case {
    Map extra;
    bool from_file;
    Backend* context;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, true, nullptr, "<BackendDispatcher(dispatchConfigFile='" + file + "')>"},
      {Map{{"dispatchIgnoreModules", Value(List{Value("DHCPD"), Value("SQL")})}}, true, nullptr,
       "<BackendDispatcher(dispatchIgnoreModules='['DHCPD', 'SQL']', dispatchConfigFile='" + file +
           "')>"},
      // An empty list is no option at all.
      {Map{{"dispatchIgnoreModules", Value(List{})}}, true, &other,
       "<BackendDispatcher(dispatchConfigFile='" + file + "', context='<Backend()>')>"},
      {Map{{"dispatchConfig", json_decode(R"([[".*", ["a"]]])")}}, false, nullptr,
       "<BackendDispatcher(dispatchConfig='[['.*', ['a']]]')>"},
  };
  for (const auto& c : cases) {
    DispatcherArgs a = t.args(".* : a\n", c.extra);
    if (!c.from_file) a.backend.options.erase("dispatchConfigFile");
    a.backend.context = c.context;
    EXPECT_EQ(BackendDispatcher(a).str(), c.text) << json_encode(Value(c.extra));
  }
}

}  // namespace

namespace {

// Over a remote backend the table offers what the API layer has, routed to the service when it
// publishes it; a method only the service publishes is no method of the stack.
TEST(BackendDispatcher, RemoteBackendOffersTheLocalInterfaceOnly) {
  DispatchTree t;
  const service_peers::KeyPair ca = service_peers::make_ca(t.dir.path(), "Dispatch CA");
  const service_peers::KeyPair server = service_peers::make_cert(t.dir.path(), ca, "localhost");
  service_peers::FakeService service(t.dir.path(), server);
  support::write_file(t.dir.path() / "backends" / "jsonrpc.conf",
                      "module = 'JSONRPC'\nconfig = {'address': '" + service.url() +
                          "', 'caCertFile': '" + ca.cert + "', 'verify': 'strict_check'}\n");
  BackendDispatcher d(t.args(".* : jsonrpc\n"));
  EXPECT_TRUE(d.is_extended_config_data_backend());
  struct Case {
    std::string method;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"host_getObjects", true}, {"host_getHashes", true},     {"echo_abc", false},
      {"echo_varargs", false},   {"driver_getSources", false}, {"host_createVemoClient", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.findMethod(c.method) != nullptr, c.offered) << c.method;
    EXPECT_EQ(d.targets(c.method).size(), c.offered ? 1u : 0u) << c.method;
  }
}

}  // namespace
