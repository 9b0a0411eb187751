// The host-control layers over a memory store: client daemons are fake services on loopback
// (each with its own behaviour and the host's key as password), wake-on-LAN packets are read by
// UDP receivers, and the broadcast option is read in all its forms.
#include "VEMO/Backend/HostControl/host_control.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../vemocommon/client/service_peers.hpp"
#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/Manager/config.hpp"
#include "support/capture.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/memory_backend.hpp"
#include "support/ports.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace service_peers;
using namespace VEMO::Backend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::json_decode;
using vemocommon::utils::json_encode;

std::string keyOf(int n) {
  char key[33];
  std::snprintf(key, sizeof key, "%032x", n + 0xabc);
  return key;
}

// A UDP socket on a free loopback port.
class UdpReceiver {
 public:
  UdpReceiver() {
    port_ = support::free_port(SOCK_DGRAM);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = support::loopback_address(port_);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("bind");
  }
  ~UdpReceiver() { ::close(fd_); }
  int port() const { return port_; }
  // The next datagram, waiting up to `seconds` for it; nullopt when none came.
  std::optional<std::string> next(double seconds) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) return std::nullopt;
    char buffer[2048];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    return std::string(buffer, n < 0 ? 0 : n);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether a TCP connection to the loopback port `port` stands (or waits to be accepted).
bool connectedTo(int port) {
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address == local && state == "01") return true;
  }
  return false;
}

class HostControl : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::TempDir("hc_certs");
    ca_ = make_ca(dir_->path(), "Server CA");
    daemon_cert_ = make_cert(dir_->path(), ca_, "daemon");
    other_ca_ = make_ca(dir_->path(), "Other CA");
    other_cert_ = make_cert(dir_->path(), other_ca_, "impostor");
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    store_.call("config_insertObject",
                {Node(Value(Map{{"type", Value("UnicodeConfig")},
                                {"id", Value(HostControlBackend::PORT_CONFIG_ID)}}))});
  }
  void TearDown() override {
    daemons_.clear();
    // Every call the watchdog gave up on ends once its daemon is gone.
    EXPECT_TRUE(HostControlBackend::waitWorkers(30));
  }

  void addHost(const std::string& id, Map attributes, std::optional<int> port = std::nullopt) {
    Map host{{"type", Value("VemoClient")}, {"id", Value(id)}};
    for (const auto& [k, v] : attributes) host.set(k.str(), v);
    store_.call("host_insertObject", {Node(Value(host))});
    if (port)
      store_.call("configState_insertObject",
                  {Node(Value(Map{{"type", Value("ConfigState")},
                                  {"configId", Value(HostControlBackend::PORT_CONFIG_ID)},
                                  {"objectId", Value(id)},
                                  {"values", Value(List{Value(*port)})}}))});
  }
  // A client daemon for the host key `key`; another CA's certificate with `impostor`.
  FakeService& daemon(const std::string& behaviour, const std::string& key, bool impostor = false) {
    const std::string name = "daemon" + std::to_string(daemons_.size());
    daemons_.push_back(std::make_unique<FakeService>(
        tmp_.path(), impostor ? other_cert_ : daemon_cert_,
        std::vector<std::string>{"--daemon", behaviour, "--user", "", "--password", key,
                                 "--server-header", "vemoclientd 4.3.0.0"},
        name));
    return *daemons_.back();
  }
  // The daemon calls one daemon got: {"rpc", "started", "ended", ...}.
  static std::vector<Map> daemonCalls(const FakeService& d) {
    std::vector<Map> out;
    for (const Value& r : d.records())
      if (r.as_map().contains("started")) out.push_back(r.as_map());
    return out;
  }
  std::unique_ptr<HostControlBackend> layer(Map options = {}, bool safe = false) {
    Map o{{"caCertFile", Value(ca_.cert)}, {"vemoclientdPort", Value(closed_.port())}};
    for (const auto& [k, v] : options) o.set(k.str(), v);
    if (safe) return std::make_unique<HostControlSafeBackend>(&store_, BackendArgs(o));
    return std::make_unique<HostControlBackend>(&store_, BackendArgs(o));
  }

  static support::TempDir* dir_;
  static KeyPair ca_, daemon_cert_, other_ca_, other_cert_;
  support::TempDir tmp_{"hc"};
  support::MemoryBackend store_;
  RefusingPort closed_;
  std::vector<std::unique_ptr<FakeService>> daemons_;
};
support::TempDir* HostControl::dir_ = nullptr;
KeyPair HostControl::ca_, HostControl::daemon_cert_, HostControl::other_ca_,
    HostControl::other_cert_;

TEST_F(HostControl, OneOutcomePerHostWhateverTheOthersDo) {
  struct Case {
    std::string host, behaviour;
    bool impostor;
    std::string expect;  // "result", or the start of the error
  };
  const std::vector<Case> cases = {
      {"answers.example.org", "answer", false, "result"},
      {"sleeps.example.org", "sleep:60", false, "timed out after "},
      {"closes.example.org", "close", false, "Vemo service connection error: transfer closed"},
      {"garbage.example.org", "garbage", false, "Invalid JSON"},
      {"fails.example.org", "error", false, "Vemo rpc error: Daemon failed"},
      {"impostor.example.org", "answer", true,
       "Vemo service verification error: SSL certificate problem"},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    FakeService& d = daemon(c.behaviour, keyOf(static_cast<int>(i)), c.impostor);
    addHost(c.host,
            {{"ipAddress", Value("127.0.0.1")}, {"vemoHostKey", Value(keyOf(static_cast<int>(i)))}},
            d.port());
    ids.push_back(c.host);
  }
  // No address and a name that does not resolve; an id of no host.
  addHost("noaddress.example.invalid", {{"vemoHostKey", Value(keyOf(99))}});
  ids.push_back("noaddress.example.invalid");
  ids.push_back("unknown.example.org");

  // The watchdog reads the clock seam's time, which moves only once the sleeping daemon's caller
  // is the one worker left and has connected: then it moves past the watch at once (and no
  // further, which would end that call by its read time-out instead). So no call is given up
  // on because the machine was slow, however busy it is; the time-out also bounds each
  // connection's set-up in real time, and is ample for that.
  constexpr int kTimeout = 60;
  auto clock = std::make_shared<vemocommon::utils::ManualClock>(std::chrono::system_clock::now());
  vemocommon::utils::ScopedClock scoped(clock);
  auto hc = layer({{"hostRpcTimeout", Value(kTimeout)}});
  std::atomic<bool> returned{false};
  std::thread mover([&, sleeper = daemons_[1]->port()] {
    while (!returned && !(connectedTo(sleeper) && HostControlBackend::liveWorkers() == 1))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!returned) clock->advance(std::chrono::seconds(kTimeout + 6));
  });
  const Map outcome = hc->hostControl_vemoclientdRpc(Value("uptime"), Value(List{Value(1)}),
                                                     Value(List(ids.begin(), ids.end())), Value());
  returned = true;
  mover.join();
  EXPECT_EQ(outcome.size(), cases.size() + 1) << json_encode(Value(outcome));
  EXPECT_FALSE(outcome.contains("unknown.example.org"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Map& o = outcome.at(c.host).as_map();
    if (c.expect == "result") {
      EXPECT_TRUE(o.at("error").is_null()) << c.host << ": " << o.at("error").display();
      // The port of the host's config state, not the layer's (which refuses).
      EXPECT_EQ(json_encode(o.at("result")), R"({"method":"uptime","params":[1],"port":)" +
                                                 std::to_string(daemons_[i]->port()) + "}");
    } else {
      ASSERT_TRUE(o.at("error").is_text()) << c.host << ": " << json_encode(Value(o));
      EXPECT_THAT(std::string(o.at("error").as_text()), testing::StartsWith(c.expect)) << c.host;
      EXPECT_TRUE(o.at("result").is_null()) << c.host;
    }
  }
  // The daemon of another CA never got a request, so never the host key.
  EXPECT_TRUE(daemons_[5]->records().empty());
  // The key went as the password of an empty user name to the one that answered.
  const auto calls = daemonCalls(*daemons_[0]);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("headers").as_map().at("Authorization").text(),
            "Basic " + run_ok({"sh", "-c", "printf ':%s' " + keyOf(0) + " | base64 -w0"}));
  EXPECT_EQ(outcome.at("noaddress.example.invalid").as_map().at("error"),
            Value("Backend unaccomplishable error: Failed to resolve ip address for host "
                  "'noaddress.example.invalid'"));
}

TEST_F(HostControl, AnIpv6AddressIsCalledInBrackets) {
  // A daemon on ::1 alone, with a certificate for that address.
  const auto path = [&](const char* name) { return (tmp_.path() / name).string(); };
  support::write_file(path("v6.ext"), "subjectAltName=IP:::1\nbasicConstraints=CA:FALSE\n");
  run_ok({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("v6.key"), "-out",
          path("v6.csr"), "-subj", "/CN=six"});
  run_ok({"openssl", "x509", "-req", "-in", path("v6.csr"), "-CA", ca_.cert, "-CAkey", ca_.key,
          "-CAcreateserial", "-out", path("v6.pem"), "-days", "2", "-extfile", path("v6.ext")});
  daemons_.push_back(
      std::make_unique<FakeService>(tmp_.path(), KeyPair{path("v6.pem"), path("v6.key")},
                                    std::vector<std::string>{"--host", "::1", "--daemon", "answer",
                                                             "--user", "", "--password", keyOf(6)},
                                    "six"));
  addHost("six.example.org", {{"ipAddress", Value("::1")}, {"vemoHostKey", Value(keyOf(6))}},
          daemons_.back()->port());
  const Map outcome = layer()->hostControl_uptime(Value("six.example.org"));
  EXPECT_EQ(json_encode(outcome.at("six.example.org").as_map().at("error")), "null")
      << json_encode(Value(outcome));
  EXPECT_EQ(daemonCalls(*daemons_.back()).size(), 1u);
}

TEST_F(HostControl, OneConnectionRunsTheCallsOneAfterAnother) {
  for (int i = 0; i < 3; ++i) {
    FakeService& d = daemon("sleep:0.3", keyOf(i));
    addHost("h" + std::to_string(i) + ".example.org",
            {{"ipAddress", Value("127.0.0.1")}, {"vemoHostKey", Value(keyOf(i))}}, d.port());
  }
  auto hc = layer({{"maxConnections", Value(0)}});
  EXPECT_EQ(hc->maxConnections(), 1);
  const Map outcome = hc->hostControl_uptime(Value(List{}));
  ASSERT_EQ(outcome.size(), 3u);
  std::vector<std::pair<double, double>> spans;
  for (const auto& d : daemons_)
    for (const auto& call : daemonCalls(*d))
      spans.emplace_back(call.at("started").as_float(), call.at("ended").as_float());
  ASSERT_EQ(spans.size(), 3u);
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_GE(spans[i].first, spans[i - 1].second);
}

TEST_F(HostControl, EmptyListsAndTheSafeTwins) {
  FakeService& d = daemon("answer", keyOf(1));
  addHost("one.example.org", {{"ipAddress", Value("127.0.0.1")}, {"vemoHostKey", Value(keyOf(1))}},
          d.port());
  auto safe = layer({}, true);
  struct Case {
    std::string method;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"hostControl_shutdown", "Backend missing data error: No host ids given"},
      {"hostControl_reboot", "Backend missing data error: No host ids given"},
      {"hostControlSafe_reboot", "Backend missing data error: No matching host ids found"},
      {"hostControlSafe_start", "Backend missing data error: No matching host ids found"},
      {"hostControlSafe_uptime", "Backend missing data error: No matching host ids found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::error_of<vemocommon::Error>([&] {
                safe->call(c.method, {}, {{"hostIds", Node(Value(List{}))}});
              }),
              c.error)
        << c.method;
    EXPECT_EQ(support::error_of<vemocommon::Error>([&] { safe->call(c.method); }), c.error);
  }
  // The plain popup sends three parameters, the safe one a fourth 0 unless told otherwise.
  safe->call("hostControl_showPopup", {Node(Value("hi")), Node(Value("one.example.org"))});
  safe->call("hostControlSafe_showPopup", {Node(Value("hi")), Node(Value("one.example.org"))});
  safe->call("hostControlSafe_showPopup", {Node(Value("hi")), Node(Value("one.example.org"))},
             {{"displaySeconds", Node(Value(7))}, {"mode", Node(Value("replace"))}});
  // An empty list is every host for the plain methods.
  safe->call("hostControl_fireEvent", {Node(Value("on_demand"))});
  safe->call("hostControlSafe_execute", {Node(Value("ls -l")), Node(Value("one.example.org"))});
  std::vector<std::string> sent;
  for (const auto& call : daemonCalls(d))
    sent.push_back(json_encode(call.at("rpc").as_map().at("method")) +
                   json_encode(call.at("rpc").as_map().at("params")));
  EXPECT_THAT(sent, testing::ElementsAre(R"("showPopup"["hi","prepend",true])",
                                         R"("showPopup"["hi","prepend",true,0])",
                                         R"("showPopup"["hi","replace",true,7])",
                                         R"("fireEvent"["on_demand"])",
                                         R"("execute"["ls -l",true,true,null,300])"));
  // Every other method of the layer below passes through.
  EXPECT_EQ(plain_value(safe->call("host_getObjects")).as_list().size(), 1u);
}

TEST_F(HostControl, WakeOnLanPacketsByteForByte) {
  UdpReceiver wide, narrow, fallback;
  const Value targets =
      json_decode(R"({"127.0.0.0/8": {"127.0.0.1": [)" + std::to_string(wide.port()) +
                  R"(]}, "127.1.0.0/16": {"127.0.0.1": [)" + std::to_string(narrow.port()) + "," +
                  std::to_string(fallback.port()) + "]}}");
  addHost("narrow.example.org",
          {{"ipAddress", Value("127.1.2.3")}, {"hardwareAddress", Value("00:11:22:33:44:55")}});
  addHost("nomac.example.org", {{"ipAddress", Value("127.0.0.9")}});
  auto hc = layer({{"broadcastAddresses", targets}});

  const std::string expected_hex = "ffffffffffff" + [] {
    std::string s;
    for (int i = 0; i < 16; ++i) s += "001122334455";
    return s;
  }();
  const auto hex = [](const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += std::string{digits[c >> 4], digits[c & 15]};
    return out;
  };
  Map outcome = hc->hostControl_start(Value(List{Value("narrow.example.org")}));
  EXPECT_EQ(json_encode(Value(outcome)),
            R"({"narrow.example.org":{"result":"sent","error":null}})");
  // The longest prefix only: both of its ports, nothing to the wider network.
  for (UdpReceiver* r : {&narrow, &fallback}) {
    const auto packet = r->next(5);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->size(), 102u);
    EXPECT_EQ(hex(*packet), expected_hex);
  }
  EXPECT_FALSE(wide.next(0));

  // An empty list: every host; the one without hardware address gets its error.
  outcome = hc->hostControl_start(Value(List{}));
  EXPECT_EQ(outcome.at("nomac.example.org").as_map().at("error"),
            Value("Backend missing data error: Failed to get hardware address for host "
                  "'nomac.example.org'"));
  EXPECT_EQ(outcome.at("narrow.example.org").as_map().at("result"), Value("sent"));
}

TEST_F(HostControl, BroadcastTargetsOfAHost) {
  const BroadcastAddresses config = parseBroadcastAddresses(json_decode(
      R"({"10.0.0.0/8": {"10.255.255.255": [9]}, "10.1.0.0/16": {"10.1.255.255": [7, 9]}})"));
  struct Case {
    std::optional<std::string> ip;
    std::string targets;
    bool noMatch = false;  // the debug line that all broadcasts are used
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", "10.1.255.255:7,9;"},
      {"10.2.0.1", "10.255.255.255:9;"},
      {"192.168.1.5", "10.255.255.255:9;10.1.255.255:7,9;", true},
      {std::nullopt, "10.255.255.255:9;10.1.255.255:7,9;"},
      {"fe80::1", "10.255.255.255:9;10.1.255.255:7,9;", true},
  };
  for (const auto& c : cases) {
    support::IsolatedLogger log("vemo.general", vemocommon::logging::DEBUG);
    std::string got;
    for (const auto& t : broadcastTargetsFor(config, c.ip)) {
      got += t.address + ":";
      for (std::size_t i = 0; i < t.ports.size(); ++i)
        got += (i ? "," : "") + std::to_string(t.ports[i]);
      got += ";";
    }
    EXPECT_EQ(got, c.targets) << c.ip.value_or("none");
    EXPECT_EQ(log.capture->logged("No matching ip network found for host address '" +
                                  c.ip.value_or("") + "', using all broadcasts"),
              c.noMatch)
        << c.ip.value_or("none");
  }
}

TEST_F(HostControl, BroadcastOptionInEveryForm) {
  struct Case {
    std::string option;
    std::string targets;  // network>address:ports;... or the error
    bool old = false;
  };
  const std::vector<Case> cases = {
      {"null", "0.0.0.0/0>255.255.255.255:7,9,12287;"},
      {"{}", "0.0.0.0/0>255.255.255.255:7,9,12287;"},
      {R"({"192.168.0.0/16": {"192.168.255.255": [9]}, "0.0.0.0/0": {"255.255.255.255": [7]}})",
       "192.168.0.0/16>192.168.255.255:9;0.0.0.0/0>255.255.255.255:7;"},
      {R"(["192.168.1.255", "10.0.0.255"])",
       "0.0.0.0/0>192.168.1.255:7,9,12287;0.0.0.0/0>10.0.0.255:7,9,12287;", true},
      {R"({"192.168.1.255": [9, 7]})", "0.0.0.0/0>192.168.1.255:9,7;", true},
      {R"({"10.1.2.3/8": {"10.255.255.255": [9]}})", "10.1.2.3/8 has host bits set"},
      {R"({"10.0.0.0/33": {"10.255.255.255": [9]}})",
       "'10.0.0.0/33' does not appear to be an IPv4 or IPv6 network"},
      {R"({"0.0.0.0/0": {"300.1.1.1": [9]}})",
       "'300.1.1.1' does not appear to be an IPv4 or IPv6 address"},
      {R"({"0.0.0.0/0": {"255.255.255.255": ["9"]}})", "Bad port: '9'"},
      {R"({"0.0.0.0/0": {"255.255.255.255": [70000]}})", "Bad port: 70000"},
      {R"(["not an address"])", "'not an address' does not appear to be an IPv4 or IPv6 address"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      const auto parsed = parseBroadcastAddresses(json_decode(c.option));
      EXPECT_EQ(parsed.oldFormat, c.old) << c.option;
      for (const auto& n : parsed.networks)
        for (const auto& t : n.targets) {
          got += n.network + ">" + t.address + ":";
          for (std::size_t i = 0; i < t.ports.size(); ++i)
            got += (i ? "," : "") + std::to_string(t.ports[i]);
          got += ";";
        }
    } catch (const vemocommon::Error& e) {
      got = vemocommon::error_text(e);
    }
    EXPECT_EQ(got, c.targets) << c.option;
  }
  EXPECT_THAT(oldBroadcastFormatWarning(),
              testing::MatchesRegex("Your hostcontrol .* new format:\n\\{ .* \\}\nExample: .*"));
  // A bad value ends the construction of the layer.
  EXPECT_THROW(layer({{"broadcastAddresses", json_decode(R"({"10.1.0.0/8": {}})")}}),
               vemocommon::ValueError);
}

TEST_F(HostControl, ReachableTestsTheDaemonPortOnly) {
  FakeService& d = daemon("answer", keyOf(1));
  addHost("up.example.org", {{"ipAddress", Value("127.0.0.1")}}, closed_.port());
  addHost("down.example.org", {{"ipAddress", Value("127.0.0.2")}});
  addHost("nowhere.example.invalid", {});
  auto hc = layer({{"vemoclientdPort", Value(d.port())}});
  const Map reached = hc->hostControl_reachable(Value(List{}), Value());
  EXPECT_EQ(reached.size(), 3u);
  EXPECT_EQ(reached.get("up.example.org", Value()), Value(true));
  EXPECT_EQ(reached.get("down.example.org", Value()), Value(false));
  EXPECT_EQ(reached.get("nowhere.example.invalid", Value()), Value(false));
  EXPECT_EQ(support::error_of<vemocommon::Error>(
                [&] { hc->hostControl_reachable(Value("absent.example.org"), Value()); }),
            "Backend missing data error: No matching host ids found");
}

TEST_F(HostControl, TheManagersLayersTakeHostcontrolConf) {
  support::TempDir dir("hc_manager");
  std::filesystem::create_directories(dir.path() / "backends");
  resetBackendConfigCache();
  resetDispatchRulesCache();
  BackendModules modules;
  modules.emplace("Memory", [](const BackendArgs& args) {
    return std::make_unique<support::MemoryBackend>(args);
  });
  support::write_file(dir.path() / "dispatch.conf", ".* : memory\n");
  support::write_file(dir.path() / "backends" / "memory.conf",
                      "module = 'Memory'\nconfig = {'depotId': 'depot.example.org'}\n");
  const auto manager = [&](bool withConf) {
    if (withConf)
      support::write_file(dir.path() / "backends" / "hostcontrol.conf",
                          "module = 'HostControl'\nconfig = {'maxConnections': 7, "
                          "'resolveHostAddress': True}\n");
    ManagerArgs m;
    m.options = Map{{"dispatchConfigFile", Value((dir.path() / "dispatch.conf").string())},
                    {"backendConfigDir", Value((dir.path() / "backends").string())},
                    {"extensionConfigDir", Value("")},
                    {"maxConnections", Value(3)}};
    m.modules = &modules;
    return std::make_unique<BackendManager>(m);
  };
  auto without = manager(false);
  EXPECT_EQ(without->layerNames(),
            (std::vector<std::string>{"BackendDispatcher", "HostControlBackend",
                                      "HostControlSafeBackend"}));
  EXPECT_EQ(without->wrappedBackend()->str(),
            "<HostControlSafeBackend(resolveHostAddress=False, maxConnections=3)>");
  resetBackendConfigCache();
  auto with = manager(true);
  EXPECT_EQ(with->wrappedBackend()->str(),
            "<HostControlSafeBackend(resolveHostAddress=True, maxConnections=7)>");
  EXPECT_EQ(with->wrappedBackend()->wrappedBackend()->str(),
            "<HostControlBackend(resolveHostAddress=True, maxConnections=7)>");
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] { with->call("hostControlSafe_reboot"); }),
            "Backend missing data error: No matching host ids found");
  // As a module of its own the layer needs something to stand on.
  EXPECT_EQ(support::error_of<vemocommon::Error>(
                [] { createBackendOfModule("HostControlSafe", BackendArgs()); }),
            "Backend configuration error: Backend module 'HostControlSafe' needs a context "
            "backend to stand on");
}

}  // namespace
