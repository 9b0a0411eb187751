// The service client against real TLS peers on loopback: the fake management service,
// openssl s_server demanding a client certificate, listeners that misbehave during the
// handshake and tinyproxy with credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service_peers.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/ssl/certs.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

using namespace vemocommon;
using namespace service_peers;
using client::ServiceClient;
using testing::HasSubstr;

class ServicePeers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::TempDir("svc_certs");
    ca_ = make_ca(dir_->path(), "Service CA");
    server_ = make_cert(dir_->path(), ca_, "localhost");
    other_ca_ = make_ca(dir_->path(), "Other CA");
    other_server_ = make_cert(dir_->path(), other_ca_, "other");
    client_ = make_cert(dir_->path(), ca_, "client", "keypass");
  }
  static void TearDownTestSuite() { delete dir_; }

  client::ServiceClientOptions trusting(client::ServiceClientOptions o = {}) {
    o.ca_cert_file = ca_.cert;
    o.connect_timeout = 5;
    return o;
  }

  static support::TempDir* dir_;
  static KeyPair ca_, server_, other_ca_, other_server_, client_;
  support::TempDir tmp_{"svc"};
};
support::TempDir* ServicePeers::dir_ = nullptr;
KeyPair ServicePeers::ca_, ServicePeers::server_, ServicePeers::other_ca_,
    ServicePeers::other_server_, ServicePeers::client_;

Value json(const std::string& line) { return utils::json_decode(line); }

// --- connect -----------------------------------------------------------------------------------

TEST_F(ServicePeers, FailsOverToTheThirdAddressAndKeepsThePasswordOutOfTheLog) {
  FakeService service(tmp_.path(), server_, {"--user", "adm", "--password", "pw12"});
  RefusingPort first, second;
  const std::string addresses = "https://adm:pw12@127.0.0.1:" + std::to_string(first.port()) +
                                ",https://127.0.0.1:" + std::to_string(second.port()) + "," +
                                service.url();
  const auto r = run_probe(
      {"service", "connect", addresses, "--events", "--log-level", "9", "--ca-file", ca_.cert});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  std::vector<std::string> changed, others;
  for (const auto& line : r.lines()) {
    const Value v = json(line);
    if (v.as_map().contains("connected")) {
      EXPECT_EQ(v.as_map().at("address").as_text(), service.url());
      EXPECT_EQ(v.as_map().at("server_version").as_text(), "4.3.20.0");
      continue;
    }
    const std::string event(v.as_map().at("event").as_text());
    if (event == "address_changed")
      changed.emplace_back(v.as_map().at("address").as_text());
    else
      others.push_back(event);
  }
  EXPECT_EQ(changed, (std::vector<std::string>{"https://127.0.0.1:" + std::to_string(second.port()),
                                               service.url()}));
  EXPECT_THAT(others, testing::UnorderedElementsAre("connection_open", "connection_established"));

  EXPECT_EQ(service.request_lines(),
            (std::vector<std::string>{"HEAD /rpc", "POST /session/logout"}));
  const Map head = service.records().at(0).as_map().at("headers").as_map();
  EXPECT_EQ(head.at("User-Agent").as_text(), "vemo-service-client/4.3.55.0");
  EXPECT_EQ(head.at("X-vemo-version").as_text(), "4.3.55.0");
  EXPECT_EQ(head.at("X-vemo-session-lifetime").as_text(), "150");
  EXPECT_EQ(head.at("Authorization").as_text(), "Basic " + utils::base64_encode("adm:pw12"));
  EXPECT_THAT(r.err, HasSubstr("Connecting to service 'https://127.0.0.1:"));
  EXPECT_THAT(r.err, testing::Not(HasSubstr("pw12")));
}

TEST_F(ServicePeers, TrustOnFirstUseFillsThePerServiceFileThenRefusesAnotherCa) {
  auto env = utils::environment_snapshot();
  const auto home = tmp_.path() / "home";
  std::filesystem::create_directories(home);
  env["HOME"] = home.string();
  int port = 0;
  {
    FakeService service(tmp_.path(), server_, {"--ca-certs", ca_.cert});
    port = service.port();
    const auto r = run_probe({"service", "connect", service.url("localhost"), "--verify", "vemo_ca",
                              "--connect-timeout", "5"},
                             "", env);
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    const auto file =
        home / (".config/vemo/services/localhost_" + std::to_string(port) + "/ca-certs.pem");
    EXPECT_EQ(support::read_file(file), support::read_file(ca_.cert));
    EXPECT_EQ(json(r.lines().back()).as_map().at("ca_cert_file").as_text(), file.string());
    EXPECT_EQ(
        service.request_lines(),
        (std::vector<std::string>{"HEAD /rpc", "GET /ssl/ca-certs.pem", "POST /session/logout"}));
    // The next connect is verified against the stored CA and succeeds.
    const auto again = run_probe({"service", "connect", service.url("localhost"), "--verify",
                                  "vemo_ca", "--connect-timeout", "5"},
                                 "", env);
    EXPECT_EQ(again.rc, 0) << again.out << again.err;
  }
  // Another service at the same address, certified by another CA.
  FakeService impostor(tmp_.path(), other_server_,
                       {"--port", std::to_string(port), "--ca-certs", other_ca_.cert}, "impostor");
  ASSERT_EQ(impostor.port(), port);
  const auto r = run_probe({"service", "connect", impostor.url("localhost"), "--verify", "vemo_ca",
                            "--connect-timeout", "5"},
                           "", env);
  EXPECT_EQ(r.rc, 1);
  EXPECT_THAT(r.out, testing::StartsWith("!VemoServiceVerificationError: "));
  EXPECT_TRUE(impostor.records().empty());
}

TEST_F(ServicePeers, MakersCaEndsTheFileAndOldServicesAreAskedForTheOldName) {
  auto env = utils::environment_snapshot();
  const auto home = tmp_.path() / "home";
  env["HOME"] = home.string();
  FakeService service(tmp_.path(), server_,
                      {"--ca-certs", ca_.cert, "--server-header", "vemo-service 4.3.18.14"});
  const auto first =
      run_probe({"service", "connect", service.url(), "--verify", "tarsk_vemo_ca"}, "", env);
  ASSERT_EQ(first.rc, 0) << first.out << first.err;
  EXPECT_THAT(service.request_lines(), testing::Contains("GET /ssl/vemo-ca-cert.pem"));
  const auto file = home / (".config/vemo/services/localhost_" + std::to_string(service.port()) +
                            "/ca-certs.pem");
  const std::string maker = client::maker_ca_pem();
  EXPECT_EQ(support::read_file(file), support::read_file(ca_.cert) + maker);
  // Without tarsk_vemo_ca a verified connect takes the maker's CA out again.
  const auto second =
      run_probe({"service", "connect", service.url(), "--verify", "vemo_ca"}, "", env);
  ASSERT_EQ(second.rc, 0) << second.out << second.err;
  EXPECT_EQ(support::read_file(file), support::read_file(ca_.cert));
}

TEST_F(ServicePeers, ExpiredStoredCaIsReplacedOnlyWithReplaceExpiredCa) {
  FakeService service(tmp_.path(), server_, {"--ca-certs", ca_.cert});
  const std::string file = (tmp_.path() / "stored.pem").string();
  {
    // A CA that expired a week ago.
    auto past =
        std::make_shared<utils::ManualClock>(utils::clock().now() - std::chrono::hours(24 * 8));
    utils::ScopedClock scoped(past);
    auto [old, key] =
        ssl::create_ca({.subject = Map{{"CN", Value("Old CA")}}, .valid_days = 1, .bits = 1024});
    support::write_file(file, ssl::as_pem(old));
  }
  ServiceClient keep(Value(service.url()), {.ca_cert_file = file, .verify = Value("vemo_ca")});
  EXPECT_EQ(keep.get_vemo_ca_certs_state(), client::VemoCaState::EXPIRED);
  EXPECT_THROW(keep.connect(), VemoServiceVerificationError);
  ServiceClient replace(
      Value(service.url()),
      {.ca_cert_file = file, .verify = Value(List{Value("vemo_ca"), Value("replace_expired_ca")})});
  replace.connect();
  EXPECT_EQ(support::read_file(file), support::read_file(ca_.cert));
  EXPECT_EQ(replace.get_vemo_ca_certs_state(), client::VemoCaState::AVAILABLE);
  replace.stop();
}

TEST_F(ServicePeers, ClientCertificates) {
  // openssl s_server demands a certificate: without one the TLS alert names it.
  const int port = [] {
    RefusingPort p;
    return p.port();
  }();
  sys::PopenOptions o;
  o.args = {"openssl", "s_server",   "-accept", "127.0.0.1:" + std::to_string(port),
            "-cert",   server_.cert, "-key",    server_.key,
            "-Verify", "1",          "-CAfile", ca_.cert,
            "-www",    "-quiet"};
  o.set_stdin(sys::Stdio::null());
  o.set_stdout(sys::Stdio::null());
  o.set_stderr(sys::Stdio::null());
  sys::Popen s_server(o);
  ServiceClient none(Value("https://127.0.0.1:" + std::to_string(port)), trusting());
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    try {
      none.connect();
      FAIL() << "connected without a client certificate";
    } catch (const VemoServiceClientCertificateError& e) {
      EXPECT_THAT(e.what(), HasSubstr("certificate required"));
      refused = true;
    } catch (const VemoServiceConnectionError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // not listening yet
    }
  }
  EXPECT_TRUE(refused);
  s_server.kill();
  s_server.wait(10);

  // The fake service asks for a certificate of its CA; the key is encrypted.
  FakeService service(tmp_.path(), server_, {"--client-ca", ca_.cert});
  EXPECT_THROW(ServiceClient(Value(service.url()), trusting({.client_cert_file = client_.cert,
                                                             .client_key_file = client_.key,
                                                             .client_key_password = "wrong"})),
               RuntimeError);
  const auto r =
      run_probe({"service", "connect", service.url(), "--ca-file", ca_.cert, "--client-cert",
                 client_.cert, "--client-key", client_.key, "--client-key-password", "keypass"});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_TRUE(json(r.lines().back()).as_map().at("connected").as_bool());
}

TEST_F(ServicePeers, SingleSignOnThroughTheBrowserProgram) {
  FakeService service(tmp_.path(), server_);
  const auto r = run_probe({"service", "connect", service.url(), "--sso", "--browser",
                            support::source("tests/peers/fake_browser.py"), "--ca-file", ca_.cert});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  const auto lines = service.request_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "GET /auth/session_id");
  EXPECT_THAT(lines, testing::Contains(testing::StartsWith("GET /auth/saml/login?session_id=")));
  EXPECT_THAT(lines, testing::Contains("POST /auth/wait_authenticated"));
  EXPECT_THAT(lines, testing::Not(testing::Contains(testing::StartsWith("HEAD "))));
  EXPECT_THAT(lines[2], testing::EndsWith("&redirect=close_window"));

  // A browser that cannot be started fails the login.
  const auto broken =
      run_probe({"service", "connect", service.url(), "--sso", "--browser",
                 (tmp_.path() / "no-such-browser").string(), "--ca-file", ca_.cert});
  EXPECT_THAT(broken.out, testing::StartsWith("!VemoServiceAuthenticationError: Vemo service "
                                              "authentication error: SSO failed: failed to "
                                              "open browser: "));
}

TEST_F(ServicePeers, HandshakeFailuresAndSilenceMapToTheirErrors) {
  auto drop = broken_listener(tmp_.path(), "drop");
  auto silent = broken_listener(tmp_.path(), "silent");
  ServiceClient dropped(Value("https://127.0.0.1:" + std::to_string(drop->port())),
                        trusting({.verify = Value("accept_all")}));
  try {
    dropped.connect();
    FAIL();
  } catch (const VemoServiceVerificationError& e) {
    FAIL() << "a dropped handshake is no verification failure: " << e.what();
  } catch (const VemoServiceConnectionError& e) {
    EXPECT_EQ(std::string(e.class_name()), "VemoServiceConnectionError");
  }

  client::ServiceClientOptions quick = trusting();
  quick.connect_timeout = 1;
  ServiceClient quiet(Value("https://127.0.0.1:" + std::to_string(silent->port())), quick);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(quiet.connect(), VemoServiceTimeoutError);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 10.0);

  // Verification failures: a service of another CA.
  FakeService other(tmp_.path(), other_server_);
  ServiceClient strict(Value(other.url()), trusting());
  EXPECT_THROW(strict.connect(), VemoServiceVerificationError);
}

TEST_F(ServicePeers, ConnectThroughTinyproxyWithCredentials) {
  FakeService service(tmp_.path(), server_, {"--host", "127.0.0.2"});
  const int port = [] {
    RefusingPort p;
    return p.port();
  }();
  const auto conf = tmp_.path() / "tinyproxy.conf";
  support::write_file(conf, "Port " + std::to_string(port) +
                                "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                "BasicAuth puser ppass99\nLogLevel Connect\nLogFile \"" +
                                (tmp_.path() / "tinyproxy.log").string() + "\"\nPidFile \"" +
                                (tmp_.path() / "tinyproxy.pid").string() + "\"\n");
  sys::PopenOptions o;
  o.args = {"tinyproxy", "-d", "-c", conf.string()};
  o.set_stdin(sys::Stdio::null());
  o.set_stdout(sys::Stdio::null());
  o.set_stderr(sys::Stdio::null());
  sys::Popen proxy(o);
  const std::string proxy_url = "http://puser:ppass99@127.0.0.1:" + std::to_string(port);
  ServiceClient c(Value(service.url("127.0.0.2")), trusting({.proxy_url = proxy_url}));
  bool connected = false;
  for (int i = 0; i < 100 && !connected; ++i) {
    try {
      c.connect();
      connected = true;
    } catch (const VemoServiceConnectionError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // proxy not listening yet
    }
  }
  ASSERT_TRUE(connected);
  EXPECT_THAT(support::read_file(tmp_.path() / "tinyproxy.log"),
              HasSubstr("CONNECT 127.0.0.2:" + std::to_string(service.port())));
  c.stop();

  ServiceClient refused(
      Value(service.url("127.0.0.2")),
      trusting({.proxy_url = "http://puser:wrong@127.0.0.1:" + std::to_string(port)}));
  EXPECT_THROW(refused.connect(), VemoServiceConnectionError);
  proxy.kill();
  proxy.wait(10);
  EXPECT_EQ(service.request_lines(),
            (std::vector<std::string>{"HEAD /rpc", "POST /session/logout"}));
}

TEST_F(ServicePeers, ProbeHeadersSetHostIdentityAndClock) {
  FakeService service(tmp_.path(), server_,
                      {"--host-id", "Client1.Domain.Test", "--host-key", "not a key",
                       "--unix-timestamp", "1700000000", "--server-header", "vemo 4.1"});
  std::vector<std::vector<std::string>> commands;
  sys::ScopedCommandRunner runner(
      [&commands](const std::vector<std::string>& args, const sys::RunOptions&) {
        commands.push_back(args);
        return sys::CompletedProcess{args, 0, "", ""};
      });
  auto options = trusting();
  options.max_time_diff = 5;
  ServiceClient c(Value(service.url()), options);
  c.connect();
  EXPECT_EQ(c.new_host_id(), "client1.domain.test");
  EXPECT_EQ(c.new_host_key(), std::nullopt);
  EXPECT_EQ(c.server_version(), "4.1");
  EXPECT_FALSE(c.messagebus_available());
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_THAT(commands[0], testing::Contains("2023-11-14 22:13:20"));
  c.stop();
  // Before the session API the logout is the JSON-RPC method backend_exit.
  EXPECT_EQ(service.request_lines().back(), "POST /rpc");
  EXPECT_THAT(service.records().back().as_map().at("body").as_text(), HasSubstr("backend_exit"));

  // A Date header in GMT, or no allowed difference, leaves the clock alone.
  FakeService gmt(tmp_.path(), server_, {"--date-header", "Tue, 14 Nov 2023 22:13:20 GMT"}, "gmt");
  ServiceClient g(Value(gmt.url()), options);
  g.connect();
  ServiceClient zero(Value(service.url()), trusting());
  zero.connect();
  EXPECT_EQ(commands.size(), 1u);
  // A Date header that says UTC is read.
  FakeService utc(tmp_.path(), server_, {"--date-header", "Wed, 15 Nov 2023 01:02:03 UTC"}, "utc");
  ServiceClient u(Value(utc.url()), options);
  u.connect();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_THAT(commands[1], testing::Contains("2023-11-15 01:02:03"));
}

TEST_F(ServicePeers, ConnectWhileAnotherRunsReturnsAtOnce) {
  auto silent = broken_listener(tmp_.path(), "silent");
  struct Opened : client::ServiceConnectionListener {
    std::atomic<bool> open{false};
    void connection_open(ServiceClient&) override { open = true; }
  };
  auto listener = std::make_shared<Opened>();
  client::ServiceClientOptions o = trusting();
  o.connect_timeout = 10;
  ServiceClient c(Value("https://127.0.0.1:" + std::to_string(silent->port())), o);
  c.register_connection_listener(listener);
  std::atomic<bool> first_ended{false};
  std::thread first([&] {
    EXPECT_THROW(c.connect(), VemoServiceTimeoutError);
    first_ended = true;
  });
  while (!listener->open) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  c.connect();
  // Back while the first still waits for the silent peer, not after it gave up.
  EXPECT_FALSE(first_ended.load());
  first.join();
  client::CallbackThread::wait_all(10);
}

// --- requests ----------------------------------------------------------------------------------

TEST_F(ServicePeers, RefusedStatusesMapToTheirErrors) {
  FakeService service(tmp_.path(), server_, {"--also-host", "127.0.0.2"});
  ServiceClient c(Value(service.url()), trusting());
  struct Case {
    int status;
    std::string klass, text;
  };
  const std::string url = service.url();
  const std::vector<Case> cases = {
      {401, "VemoServiceAuthenticationError", "401 Client Error: Unauthorized for url: "},
      {403, "VemoServicePermissionError", "403 Client Error: Forbidden for url: "},
      {404, "VemoServiceError", "404 Client Error: Not Found for url: "},
      {502, "VemoServiceError", "502 Server Error: Bad Gateway for url: "},
  };
  for (const auto& k : cases) {
    const std::string path = "/status/" + std::to_string(k.status);
    try {
      c.get(path, {.allow_status_codes = std::set<int>{200, 405}});
      ADD_FAILURE() << k.status;
    } catch (const VemoServiceError& e) {
      EXPECT_EQ(e.class_name(), k.klass);
      EXPECT_EQ(e.message(), k.text + url + path);
      EXPECT_EQ(e.status_code, k.status);
      EXPECT_EQ(e.content, "status " + std::to_string(k.status));
    }
  }
  EXPECT_EQ(c.get("/status/500", {.allow_status_codes = client::ANY_STATUS}).status_code, 500);
  EXPECT_EQ(c.get("/status/302").status_code, 302);  // no Location to follow: returned
  EXPECT_EQ(c.get("/status/205").status_code, 205);  // not in the set but below 400
  const auto redirected = c.get("/redirect");
  EXPECT_EQ(redirected.status_code, 200);
  EXPECT_THAT(redirected.content, testing::Not(HasSubstr("\"Authorization\"")));
  // Credentials go along a redirect on the same host.
  ServiceClient user(Value(service.url()), trusting({.username = "u", .password = "p"}));
  EXPECT_THAT(user.get("/redirect").content,
              HasSubstr("\"Authorization\": \"Basic " + utils::base64_encode("u:p")));
  // ... but not to another host.
  const auto elsewhere = user.get("/redirect?to=" + service.url("127.0.0.2") + "/echo");
  EXPECT_THAT(elsewhere.content, HasSubstr("\"Host\": \"127.0.0.2:"));
  EXPECT_THAT(elsewhere.content, testing::Not(HasSubstr("Authorization")));
  EXPECT_THAT(elsewhere.content, testing::Not(HasSubstr("\"Cookie\"")));
}

TEST_F(ServicePeers, UnavailableServiceIsNotAskedAgainUntilRetryAfter) {
  FakeService service(tmp_.path(), server_);
  struct Case {
    std::string retry_after;
    double seconds;
  };
  for (const auto& k : std::vector<Case>{{"30", 30},
                                         {"0", 1},
                                         {"100000", 7200},
                                         {"Wed,%2021%20Oct%202015%2007:28:00%20GMT", 60}}) {
    ServiceClient c(Value(service.url()), trusting());
    const std::string path = "/status/503?retry_after=" + k.retry_after;
    const VemoServiceUnavailableError* first = nullptr;
    try {
      c._request("GET", path);
    } catch (const VemoServiceUnavailableError& e) {
      first = &e;
      ASSERT_TRUE(e.until.has_value());
      EXPECT_NEAR(*e.until - utils::monotonic_seconds(), k.seconds, 2.0) << k.retry_after;
    }
    ASSERT_NE(first, nullptr);
    const std::size_t asked = service.records().size();
    try {
      c._request("GET", "/echo");
      ADD_FAILURE();
    } catch (const VemoServiceUnavailableError& e) {
      EXPECT_EQ(&e, first) << "the very same error object";
    }
    EXPECT_EQ(service.records().size(), asked);
  }
  // Through the probe: the second request never reaches the service and has the same text.
  const std::size_t before = service.records().size();
  const auto r = run_probe({"service", "request", service.url(), "--ca-file", ca_.cert},
                           R"({"method":"GET","path":"/status/503?retry_after=30"})"
                           "\n"
                           R"({"method":"GET","path":"/echo"})"
                           "\n");
  ASSERT_EQ(r.lines().size(), 2u) << r.out << r.err;
  EXPECT_THAT(r.lines()[0], testing::StartsWith("!VemoServiceUnavailableError: "));
  EXPECT_EQ(r.lines()[0], r.lines()[1]);
  std::vector<std::string> lines = service.request_lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
  // Not even the logout at the end goes out during the memo.
  EXPECT_EQ(lines, (std::vector<std::string>{"HEAD /rpc", "GET /status/503?retry_after=30"}));
}

TEST_F(ServicePeers, ReadTimeoutBoundsEachWaitForData) {
  FakeService service(tmp_.path(), server_);
  ServiceClient c(Value(service.url()), trusting());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(c.get("/slow?delay=20", {.read_timeout = 1.0}), VemoServiceTimeoutError);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10);
  EXPECT_EQ(c.get("/slow?delay=0.2", {.read_timeout = 5.0}).content, "late");
}

TEST_F(ServicePeers, BodiesStreamAndThreadsShareTheSession) {
  FakeService service(tmp_.path(), server_);
  ServiceClient c(Value(service.url()), trusting({.session_cookie = "sid=abc123456"}));
  c.connect();
  std::string streamed;
  const auto r = c.post("/echo", {.data = std::string(100000, 'x'),
                                  .on_body = [&streamed](std::string_view s) { streamed += s; }});
  EXPECT_TRUE(r.content.empty());
  EXPECT_THAT(streamed, HasSubstr(std::string(1000, 'x')));
  // A refused body is not streamed: it stays with the error.
  std::string none;
  try {
    c.get("/status/404", {.on_body = [&none](std::string_view s) { none += s; }});
  } catch (const VemoServiceError& e) {
    EXPECT_EQ(e.content, "status 404");
  }
  EXPECT_TRUE(none.empty());

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (c.get("/echo").status_code == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 40);
  // The service's cookie replaced ours at connect; it goes along with every request.
  const auto cookie = c.session_cookie();
  ASSERT_TRUE(cookie);
  EXPECT_THAT(*cookie, testing::StartsWith("vemo-session="));
  EXPECT_THAT(service.records().back().as_map().at("headers").as_map().at("Cookie").as_text(),
              HasSubstr(*cookie));
}

}  // namespace
