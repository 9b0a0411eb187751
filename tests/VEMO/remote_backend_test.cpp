// The remote backend against the fake management service: the service's methods as the
// backend's own, the client settings its options make, connects that fail or never answer, the
// account it calls with on every route of a manager, and the links to other depots that carry
// the server's host key.
#include "VEMO/Backend/JSONRPC/jsonrpc_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "../vemocommon/client/service_peers.hpp"
#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/BackendManager/dispatcher.hpp"
#include "VEMO/Backend/DepotLink/depot_link.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/memory_backend.hpp"
#include "support/private_host_names.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace service_peers;
using VEMO::Backend::BackendArgs;
using VEMO::Backend::JSONRPCBackend;
using VEMO::Backend::Node;
using VEMO::Backend::plain_value;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::json_decode;
using vemocommon::utils::json_encode;

class RemoteBackend : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::TempDir("remote_certs");
    ca_ = make_ca(dir_->path(), "Remote CA");
    server_ = make_cert(dir_->path(), ca_, "localhost");
  }
  static void TearDownTestSuite() { delete dir_; }

  FakeService& service() {
    if (!service_) service_ = std::make_unique<FakeService>(tmp_.path(), server_);
    return *service_;
  }
  Map options(Map extra = {}) {
    Map o{{"caCertFile", Value(ca_.cert)},
          {"verify", Value("strict_check")},
          {"connectTimeout", Value(5)}};
    for (const auto& [k, v] : extra) o.set(k.str(), v);
    return o;
  }
  std::vector<Map> rpcRecords() {
    std::vector<Map> out;
    for (const Value& r : service().records())
      if (r.as_map().contains("rpc")) out.push_back(r.as_map());
    return out;
  }

  static support::TempDir* dir_;
  static KeyPair ca_, server_;
  support::TempDir tmp_{"remote"};
  std::unique_ptr<FakeService> service_;
};
support::TempDir* RemoteBackend::dir_ = nullptr;
KeyPair RemoteBackend::ca_, RemoteBackend::server_;

TEST_F(RemoteBackend, InterfaceIsTheServicesAsPublished) {
  JSONRPCBackend backend(service().url() + "/rpc", options());
  // The description as Python's json module reads the service's own list.
  const Value published = json_decode(
      run_ok({support::python(), "-c",
              "import sys, json; sys.path.insert(0, '" + support::source("tests/peers") +
                  "'); import fake_service; print(json.dumps(fake_service.INTERFACE))"}));
  EXPECT_EQ(plain_value(backend.call("backend_getInterface")), published);
  EXPECT_EQ(backend.hostname(), "127.0.0.1");
  // Every named method of the service and no other is the backend's.
  EXPECT_TRUE(backend.findMethod("echo_varargs"));
  EXPECT_FALSE(backend.findMethod("fail_error_200"));
  EXPECT_EQ(support::error_of<vemocommon::AttributeError>([&] { backend.call("fail_error_200"); }),
            "'JSONRPCBackend' object has no attribute 'fail_error_200'");
}

TEST_F(RemoteBackend, CallsGoPositionalWithCollectorsAsOneElement) {
  JSONRPCBackend backend(service().url(), options());
  const Node hosts =
      backend.call("host_getObjects", {}, {{"id", Node(Value("client1.example.org"))}});
  const Value sent = rpcRecords().back().at("rpc").as_map().at("params");
  EXPECT_EQ(json_encode(sent), R"([[],{"id":"client1.example.org"}])");
  // The results come back as data objects.
  ASSERT_TRUE(hosts.is_list());
  ASSERT_EQ(hosts.items().size(), 3u);
  EXPECT_TRUE(hosts.items()[0].is_object());
  EXPECT_EQ(plain_value(hosts.items()[2]).as_map().at("ipAddress"), Value("192.0.2.3"));

  struct Case {
    std::string method;
    VEMO::Backend::CallArgs args;
    VEMO::Backend::CallKwargs kwargs;
    std::string params;
  };
  const std::vector<Case> cases = {
      {"echo_abc", {Node(Value(1))}, {}, "[1,5,6]"},
      {"echo_abc", {Node(Value(1))}, {{"c", Node(Value(9))}}, "[1,5,9]"},
      {"echo_varargs", {Node(Value(1)), Node(Value(2)), Node(Value(3))}, {}, "[1,[2,3]]"},
      {"echo_keywords", {Node(Value(1))}, {{"x", Node(Value("y"))}}, R"([1,{"x":"y"}])"},
  };
  for (const auto& c : cases) {
    const Node result = backend.call(c.method, c.args, c.kwargs);
    EXPECT_EQ(json_encode(plain_value(result)), c.params) << c.method;
  }
}

TEST_F(RemoteBackend, OptionsMakeTheClientsSettings) {
  service();
  struct Case {
    Map options;
    std::string verify, proxy;
    double connect_timeout;
  };
  const std::vector<Case> cases = {
      {{}, R"(["tarsk_vemo_ca","vemo_ca"])", "system", 10},
      {{{"verifyServerCert", Value(false)}}, R"(["accept_all"])", "system", 10},
      {{{"verify_server_cert", Value(false)}, {"VERIFY", Value("strict_check")}},
       R"(["strict_check"])",
       "system",
       10},
      {{{"Connect_Timeout", Value(3)}, {"proxy_url", Value("")}},
       R"(["tarsk_vemo_ca","vemo_ca"])",
       "",
       3},
      {{{"connecttimeout", Value(3)}, {"connectTimeout", Value(4)}},
       R"(["tarsk_vemo_ca","vemo_ca"])",
       "system",
       4},
  };
  for (const auto& c : cases) {
    Map o = c.options;
    o.set("connectOnInit", Value(false));
    JSONRPCBackend backend(service().url(), o);
    List modes;
    for (const auto& mode : backend.service().verify()) modes.push_back(Value(mode.value()));
    std::sort(modes.begin(), modes.end(),
              [](const Value& a, const Value& b) { return a.text() < b.text(); });
    EXPECT_EQ(json_encode(Value(modes)), c.verify) << json_encode(Value(c.options));
    EXPECT_EQ(backend.service().proxy_url().value_or(""), c.proxy) << json_encode(Value(c.options));
    EXPECT_EQ(backend.service().connect_timeout(), c.connect_timeout);
  }
  // Not connecting on construction: nothing was asked and no remote method exists yet.
  EXPECT_TRUE(service().records().empty());
  JSONRPCBackend later(service().url(), options({{"connect_on_init", Value(false)},
                                                 {"application", Value("my-agent/1")}}));
  EXPECT_FALSE(later.findMethod("echo_abc"));
  later.connect();
  EXPECT_EQ(json_encode(plain_value(later.call("echo_abc", {Node(Value(7))}))), "[7,5,6]");
  for (const Value& r : service().records())
    EXPECT_EQ(r.as_map().at("headers").as_map().at("User-Agent"), Value("my-agent/1"));
}

TEST_F(RemoteBackend, UserAgentCredentialsAndExit) {
  JSONRPCBackend backend(service().url(), options({{"username", Value("depot.example.org")},
                                                   {"password", Value("secret-key")}}));
  const auto records = service().records();
  ASSERT_FALSE(records.empty());
  EXPECT_THAT(std::string(records.front().as_map().at("headers").as_map().at("User-Agent").text()),
              testing::StartsWith("vemo-jsonrpc-backend/"));
  // Basic credentials as the service checks them ("depot.example.org:secret-key").
  EXPECT_EQ(records.front().as_map().at("headers").as_map().at("Authorization"),
            Value("Basic ZGVwb3QuZXhhbXBsZS5vcmc6c2VjcmV0LWtleQ=="));
  EXPECT_TRUE(backend.service().connected());
  backend.call("backend_exit");
  EXPECT_FALSE(backend.service().connected());
  EXPECT_EQ(service().request_lines().back(), "POST /session/logout");
}

TEST_F(RemoteBackend, ARegistryModuleOfItsOwn) {
  BackendArgs args(Map{{"address", Value(service().url())},
                       {"caCertFile", Value(ca_.cert)},
                       {"verify", Value("strict_check")}});
  const auto backend = VEMO::Backend::createBackendOfModule("JSONRPC", args);
  EXPECT_EQ(backend->className(), "JSONRPCBackend");
  EXPECT_EQ(json_encode(plain_value(backend->call("echo_varargs", {Node(Value("a"))}))),
            R"(["a",[]])");
  EXPECT_EQ(support::error_of<vemocommon::Error>(
                [] { VEMO::Backend::createBackendOfModule("JSONRPC", BackendArgs()); }),
            "Backend configuration error: No address given for the JSON-RPC backend");
}

TEST_F(RemoteBackend, FailedConnectsEndTheConstructor) {
  // A closed port fails with the client's error, within the connect time-out.
  RefusingPort closed;
  EXPECT_THROW(JSONRPCBackend("https://127.0.0.1:" + std::to_string(closed.port()), options()),
               vemocommon::VemoServiceConnectionError);
  // A listener that never answers: the connect time-out ends it.
  auto silent = broken_listener(tmp_.path(), "silent");
  EXPECT_THROW(JSONRPCBackend("https://127.0.0.1:" + std::to_string(silent->port()),
                              options({{"connectTimeout", Value(1)}})),
               vemocommon::VemoServiceError);
  // Another CA: the verification fails and no request reaches the service.
  support::TempDir other("remote_other");
  const KeyPair other_ca = make_ca(other.path(), "Other CA");
  EXPECT_THROW(JSONRPCBackend(service().url(), options({{"caCertFile", Value(other_ca.cert)}})),
               vemocommon::VemoServiceVerificationError);
  EXPECT_TRUE(service().records().empty());
}

// A peer that sends one byte at a time, each well within the read time-out, holds neither the
// constructor nor a call past its deadline: the connect's time-out (and margin) for the whole
// construction, the method's time-out for a call.
class TricklingPeer {
 public:
  TricklingPeer(const fs::path& dir, const KeyPair& server, const std::string& mode,
                const std::string& interval)
      : trickling_(dir / (mode + ".trickling")),
        peer_({support::python(), support::source("tests/peers/trickling_service.py"), "--trickle",
               mode, "--interval", interval, "--bytes", "100", "--port-file",
               (dir / (mode + ".port")).string(), "--trickling-file", trickling_.string(), "--cert",
               server.cert, "--key", server.key},
              dir / (mode + ".port"), dir / (mode + ".log")) {}
  std::string url() const { return "https://127.0.0.1:" + std::to_string(peer_.port()) + "/rpc"; }
  bool trickling() const { return fs::exists(trickling_); }

 private:
  fs::path trickling_;
  Peer peer_;
};

TEST_F(RemoteBackend, ATricklingPeerHoldsNothingPastItsDeadline) {
  // Construction: a header line each second (the read time-out is 2 s) of a probe answer that
  // would take 100 s.
  TricklingPeer on_connect(tmp_.path(), server_, "connect", "0.2");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(JSONRPCBackend(on_connect.url(), options({{"connectTimeout", Value(2)}})),
               vemocommon::VemoServiceTimeoutError);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(on_connect.trickling());
  EXPECT_LT(took, 2 + JSONRPCBackend::CONNECT_RESULT_MARGIN + 3) << took;

  // A call: its 300 s run on a clock the test moves, 20 s a step, so that the peer's bytes
  // (one each 0.4 s of real time) come well within the read time-out.
  TricklingPeer on_call(tmp_.path(), server_, "call", "0.4");
  JSONRPCBackend backend(on_call.url(), options());
  auto manual = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(manual);
  auto call = std::async(std::launch::async, [&] { backend.call("slow"); });
  ASSERT_TRUE(support::eventually([&] { return on_call.trickling(); }));
  for (int step = 0;
       step < 400 && call.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
       ++step)
    manual->advance(std::chrono::seconds(20));
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_THROW(call.get(), vemocommon::VemoServiceTimeoutError);
}

}  // namespace

namespace {

// A database store as the dispatcher builds it: what options it was given.
Map g_database_options;

class OptionsOfDatabase : public VEMO::Backend::Backend {
 public:
  explicit OptionsOfDatabase(const BackendArgs& args) : Backend(args) {
    g_database_options = args.options;
  }
  std::string className() const override { return "OptionsOfDatabase"; }
};

}  // namespace

// A manager's login reaches a remote backend, which logs in to its service as the caller (so
// that the service judges the caller); a database keeps the account of its own file.
TEST_F(RemoteBackend, TheCallersLoginReachesTheServiceButNoDatabase) {
  const auto dir = tmp_.path();
  support::write_file((dir / "dispatch.conf").string(), ".* : remote, database\n");
  std::filesystem::create_directories(dir / "backends");
  support::write_file((dir / "backends/remote.conf").string(),
                      "module = 'JSONRPC'\nconfig = " +
                          json_encode(Value(Map{{"address", Value(service().url())},
                                                {"caCertFile", Value(ca_.cert)},
                                                {"verify", Value("strict_check")}})) +
                          "\n");
  support::write_file(
      (dir / "backends/database.conf").string(),
      "module = 'MySQL'\nconfig = {\"username\": \"vemo\", \"password\": \"db\"}\n");
  VEMO::Backend::BackendModules modules;
  modules.emplace("MySQL", [](const BackendArgs& a) -> std::unique_ptr<VEMO::Backend::Backend> {
    return std::make_unique<OptionsOfDatabase>(a);
  });
  struct Case {
    const char* username;
    const char* password;
    const char* authorization;
  };
  for (const Case& c :
       {Case{"c1.example.org", "ffeeddccbbaa99887766554433221100",
             "Basic YzEuZXhhbXBsZS5vcmc6ZmZlZWRkY2NiYmFhOTk4ODc3NjY1NTQ0MzMyMjExMDA="},
        Case{"alice", "a system password", "Basic YWxpY2U6YSBzeXN0ZW0gcGFzc3dvcmQ="}}) {
    SCOPED_TRACE(c.username);
    const std::size_t before = service().records().size();
    VEMO::Backend::DispatcherArgs args;
    args.backend = BackendArgs(Map{{"dispatchConfigFile", Value((dir / "dispatch.conf").string())},
                                   {"backendConfigDir", Value((dir / "backends").string())},
                                   {"username", Value(c.username)},
                                   {"password", Value(c.password)}});
    args.modules = &modules;
    VEMO::Backend::BackendDispatcher dispatcher(args);
    const auto records = service().records();
    ASSERT_GT(records.size(), before);
    EXPECT_EQ(records[before].as_map().at("headers").as_map().at("Authorization"),
              Value(c.authorization));
    EXPECT_EQ(g_database_options.at("username"), Value("vemo"));
    EXPECT_EQ(g_database_options.at("password"), Value("db"));
    dispatcher.call("backend_exit");
  }
}

namespace remote_links_test {

using VEMO::Backend::BackendArgs;
using VEMO::Backend::DepotLinks;
using VEMO::Backend::Node;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::json_encode;
namespace objects = vemocommon::objects;

constexpr const char* kServer = "srv.test.local";
constexpr const char* kServerKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kClient = "c1.test.local";
constexpr const char* kClientKey = "ffeeddccbbaa99887766554433221100";

// The store of a config server: itself, a second config server, a depot and two clients; the
// first client names `depot` as its depot.
void seedSite(support::MemoryBackend& store, const std::string& depot) {
  objects::VemoConfigserver server{Value(kServer)};
  server.set("vemoHostKey", Value(kServerKey));
  store.seed(server);
  store.seed(objects::VemoConfigserver(Value("srv2.test.local")));
  store.seed(objects::VemoDepotserver(Value("depot2.test.local")));
  objects::VemoClient client{Value(kClient)};
  client.set("vemoHostKey", Value(kClientKey));
  store.seed(client);
  store.seed(objects::VemoClient(Value("c2.test.local")));
  store.seed(objects::ConfigState(Value("clientconfig.depot.id"), Value(kClient),
                                  Value(List{Value(depot)})));
}

// Installs a depot backend factory (null: the default) and a CA file of the server for the
// scope; both come back as they were.
class LinkSeams {
 public:
  LinkSeams(VEMO::Backend::DepotBackendFactory factory, const std::string& caFile)
      : factory_(VEMO::Backend::setDepotBackendFactory(std::move(factory))),
        ca_(VEMO::Backend::setDepotCaCertFile(caFile)) {}
  ~LinkSeams() {
    VEMO::Backend::setDepotBackendFactory(std::move(factory_));
    VEMO::Backend::setDepotCaCertFile(ca_);
  }

 private:
  VEMO::Backend::DepotBackendFactory factory_;
  std::string ca_;
};

// The link a client's update takes to its depot; the connect error's text when there is none.
std::string linkToDepotOf(DepotLinks& links, VEMO::Backend::Backend& context,
                          const std::string& port = "4447") {
  try {
    links.connection(VEMO::Backend::responsibleDepotOf(context, kClient), port);
    return "";
  } catch (const vemocommon::BackendUnableToConnectError& e) {
    return e.what();
  }
}

// A link carries the server's host key: it goes to a host stored as a depot server (a config
// server is one) and nowhere else a client may name.
TEST(DepotLinks, OnlyAStoredDepotServerIsLinkedWithTheHostKey) {
  struct Case {
    const char* named;
    bool linked;
  };
  const std::vector<Case> cases = {
      {kClient, false},              // the client itself
      {"c2.test.local", false},      // another stored client
      {"nobody.test.local", false},  // no host at all
      {"depot2.test.local", true},
      {"srv2.test.local", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> made;
    LinkSeams seams(
        [&](const std::string& address, const std::string& user, const std::string& password) {
          made.push_back(address + " " + user + " " + password);
          return std::make_unique<VEMO::Backend::Backend>(BackendArgs());
        },
        "/nonexistent/ca.pem");
    support::MemoryBackend store;
    seedSite(store, c.named);
    VEMO::Backend::Backend self(BackendArgs(Map{}, &store));
    DepotLinks links(self, kServer, "dhcpd");
    const std::string error = linkToDepotOf(links, store);
    if (c.linked) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(made,
                std::vector<std::string>{"https://" + std::string(c.named) +
                                         ":4447/rpc/backend/dhcpd " + kServer + " " + kServerKey});
    } else {
      EXPECT_TRUE(made.empty());
      EXPECT_NE(error.find("Failed to connect to depot '" + std::string(c.named) + "': "),
                std::string::npos)
          << error;
    }
  }
}

// What a host is stored as is asked of the store, not of what the caller may see: a context that
// shows no depot (as a client's view shows none) still links to the depot its store holds.
TEST(DepotLinks, TheStoreBelowTheCallersViewTellsADepot) {
  std::vector<std::string> made;
  LinkSeams seams(
      [&](const std::string& address, const std::string&, const std::string&) {
        made.push_back(address);
        return std::make_unique<VEMO::Backend::Backend>(BackendArgs());
      },
      "/nonexistent/ca.pem");
  support::MemoryBackend store;
  seedSite(store, "depot2.test.local");
  store.dispatcher = true;
  support::MemoryBackend view;  // the server and the client only
  objects::VemoConfigserver server{Value(kServer)};
  server.set("vemoHostKey", Value(kServerKey));
  view.seed(server);
  view.seed(objects::ConfigState(Value("clientconfig.depot.id"), Value(kClient),
                                 Value(List{Value("depot2.test.local")})));
  view.wrapped = &store;
  VEMO::Backend::Backend self(BackendArgs(Map{}, &view));
  DepotLinks links(self, kServer, "vemopxeconfd");
  EXPECT_EQ(linkToDepotOf(links, view), "");
  EXPECT_EQ(made,
            std::vector<std::string>{"https://depot2.test.local:4447/rpc/backend/vemopxeconfd"});
}

// Over real TLS at a listener that the names of a client and of a depot both reach: the client
// gets nothing, the depot gets the server's login, and where the server holds the CA of its
// depots a depot whose certificate another CA issued gets nothing either.
TEST(DepotLinks, AListenerAtTheClientsNameGetsNothing) {
  support::TempDir dir("depot_links");
  const service_peers::KeyPair ca = service_peers::make_ca(dir.path(), "Depots CA");
  std::filesystem::create_directories(dir / "other");
  const service_peers::KeyPair other = service_peers::make_ca(dir.path() / "other", "Other CA");
  const service_peers::KeyPair cert = service_peers::make_cert(dir.path(), ca, "depot2.test.local",
                                                               "", {"depot2.test.local", kClient});
  service_peers::FakeService listener(dir.path(), cert);
  const std::string port = std::to_string(listener.port());
  support::write_file(dir / "hosts", "127.0.0.1 localhost\n127.0.0.1 depot2.test.local " +
                                         std::string(kClient) + "\n");
  support::PrivateHostNames names(dir / "hosts", "srv");
  ASSERT_EQ(names.error(), "");
  // A first connect that took any certificate would keep the peer's CA below HOME.
  std::filesystem::create_directories(dir / "home");
  vemocommon::utils::ScopedEnv home("HOME", (dir / "home").string());
  const auto logins = [&] {
    std::vector<std::string> out;
    for (const Value& r : listener.records()) {
      const Value* auth = r.as_map().at("headers").as_map().find("Authorization");
      out.push_back(auth ? auth->text() : "");
    }
    return out;
  };
  const std::string serverLogin =
      "Basic " + vemocommon::utils::base64_encode(std::string(kServer) + ":" + kServerKey);

  {
    LinkSeams seams(nullptr, ca.cert);
    support::MemoryBackend store;
    seedSite(store, kClient);
    VEMO::Backend::Backend self(BackendArgs(Map{}, &store));
    DepotLinks links(self, kServer, "dhcpd");
    const std::string error = linkToDepotOf(links, store, port);
    EXPECT_NE(error.find(std::string("Failed to connect to depot '") + kClient + "': "),
              std::string::npos)
        << error;
    EXPECT_TRUE(listener.records().empty());

    // The same listener under the depot's name: the link reaches it, verified, with the login.
    try {
      links.connection("depot2.test.local", port);
    } catch (const vemocommon::BackendUnableToConnectError&) {
      // The listener publishes no backend at that path; what it received is the point.
    }
    const auto seen = logins();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), serverLogin);
  }

  const std::size_t before = listener.records().size();
  LinkSeams seams(nullptr, other.cert);
  support::MemoryBackend store;
  seedSite(store, "depot2.test.local");
  VEMO::Backend::Backend self(BackendArgs(Map{}, &store));
  DepotLinks links(self, kServer, "dhcpd");
  const std::string error = linkToDepotOf(links, store, port);
  EXPECT_NE(error.find("Failed to connect to depot 'depot2.test.local': "), std::string::npos)
      << error;
  EXPECT_EQ(listener.records().size(), before);
}

// A site of one remote service: its backend file names a depot's account; a database beside it
// keeps its own; an ACL that lets anybody call, so that what the service sees is the point.
struct RemoteSite {
  RemoteSite(const std::string& url, const std::string& caCert) : dir("remote_site") {
    std::filesystem::create_directories(dir / "backends");
    support::write_file(dir / "backends/jsonrpc.conf",
                        "module = 'JSONRPC'\nconfig = " +
                            json_encode(Value(Map{{"address", Value(url)},
                                                  {"caCertFile", Value(caCert)},
                                                  {"verify", Value("strict_check")},
                                                  {"username", Value("depot2.test.local")},
                                                  {"password", Value("depot-key")}})) +
                            "\n");
    support::write_file(
        dir / "backends/database.conf",
        "module = 'MySQL'\nconfig = {\"username\": \"vemo\", \"password\": \"db\"}\n");
    support::write_file(dir / "dispatch.conf", ".* : jsonrpc\n");
    support::write_file(dir / "acl.conf", ".* : all\n");
    objects::VemoClient client{Value(kClient)};
    client.set("vemoHostKey", Value(kClientKey));
    hosts.seed(client);
    modules.emplace("MySQL", [](const BackendArgs& a) -> std::unique_ptr<VEMO::Backend::Backend> {
      return std::make_unique<OptionsOfDatabase>(a);
    });
  }
  std::string path(const std::string& rel) const { return (dir / rel).string(); }
  // A manager as a script makes one: no login, or the caller's.
  std::unique_ptr<VEMO::Backend::BackendManager> manager(bool oneBackend) {
    VEMO::Backend::ManagerArgs a;
    if (oneBackend)
      a.options = Map{{"backend", Value("jsonrpc")}};
    else
      a.options = Map{{"dispatchConfigFile", Value(path("dispatch.conf"))},
                      {"extensionConfigDir", Value("")},
                      {"hostControlBackend", Value(false)},
                      {"hostControlSafeBackend", Value(false)}};
    a.options.set("backendConfigDir", Value(path("backends")));
    a.options.set("aclFile", Value(path("acl.conf")));
    a.accessControlContext = &hosts;
    return std::make_unique<VEMO::Backend::BackendManager>(a);
  }

  support::TempDir dir;
  support::MemoryBackend hosts;
  VEMO::Backend::BackendModules modules;
};

std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + vemocommon::utils::base64_encode(user + ":" + password);
}

// The Authorization of every request the service got from `from` on ("" where none was sent).
std::vector<std::string> authorizations(service_peers::FakeService& service, std::size_t from) {
  std::vector<std::string> out;
  const auto records = service.records();
  for (std::size_t i = from; i < records.size(); ++i) {
    const Value* auth = records[i].as_map().at("headers").as_map().find("Authorization");
    out.push_back(auth ? auth->text() : "");
  }
  return out;
}

}  // namespace remote_links_test

// The one-backend route that a request's path names: the remote backend calls its service as the
// caller from its first request on, a database keeps the account of its own file.
TEST_F(RemoteBackend, OnTheOneBackendRouteTheServiceSeesTheCaller) {
  using namespace remote_links_test;
  RemoteSite site(service().url(), ca_.cert);
  const std::size_t before = service().records().size();
  auto manager = VEMO::Backend::backendManagerFactory(
      kClient, kClientKey, "", site.path("backends"), "", site.path("acl.conf"), "",
      {"backend", "jsonrpc"}, &site.hosts);
  manager->call("echo_abc", {Node(Value(1))});
  const auto seen = authorizations(service(), before);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen, std::vector<std::string>(seen.size(), basic(kClient, kClientKey)));
  manager->call("backend_exit");

  VEMO::Backend::ManagerArgs further;
  further.modules = &site.modules;
  g_database_options = Map{};
  VEMO::Backend::backendManagerFactory(kClient, kClientKey, "", site.path("backends"), "",
                                       site.path("acl.conf"), "", {"backend", "database"},
                                       &site.hosts, further);
  EXPECT_EQ(g_database_options.at("username"), Value("vemo"));
  EXPECT_EQ(g_database_options.at("password"), Value("db"));
}

// A manager made without a login, whose caller then logs in (as a script does): the remote
// backends below the access control call as that caller from then on, with none of the session
// of the account before, and as nobody once a login failed; on both routes.
TEST_F(RemoteBackend, AfterALoginTheServiceSeesTheCallerOnEveryRoute) {
  using namespace remote_links_test;
  RemoteSite site(service().url(), ca_.cert);
  struct Route {
    const char* name;
    bool oneBackend;
    const char* method;
  };
  for (const Route& route :
       {Route{"backend", true, "echo_abc"}, Route{"dispatcher", false, "host_getObjects"}}) {
    SCOPED_TRACE(route.name);
    auto manager = site.manager(route.oneBackend);
    const auto call = [&] {
      const std::size_t from = service().records().size();
      if (route.oneBackend)
        manager->call(route.method, {Node(Value(1))});
      else
        manager->call(route.method);
      const auto records = service().records();
      EXPECT_EQ(records.size(), from + 1);
      return records.back().as_map().at("headers").as_map();
    };
    // Before anybody logged in: the file's account.
    EXPECT_EQ(call().at("Authorization").text(), basic("depot2.test.local", "depot-key"));

    manager->backendAccessControl->authenticate(kClient, kClientKey);
    const Map after = call();
    EXPECT_EQ(after.at("Authorization").text(), basic(kClient, kClientKey));
    EXPECT_FALSE(after.find("Cookie")) << after.at("Cookie").text();

    EXPECT_THROW(manager->backendAccessControl->authenticate(kClient, std::string(32, '0')),
                 vemocommon::BackendAuthenticationError);
    EXPECT_FALSE(call().find("Authorization"));
    manager->call("backend_exit");
  }
}
