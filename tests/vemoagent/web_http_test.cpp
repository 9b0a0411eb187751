// The HTTP side of the web server, one worker on a private application and directory: keep-alive,
// pipelining, bodies, limits, bad input, time-outs, handlers that fail or block, the title-cased
// headers for firmware clients, static files with ranges and without escapes, and routing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "support.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "vemoagent/agent.hpp"
#include "vemoagent/threads.hpp"
#include "vemoagent/webserver/app.hpp"
#include "vemoagent/webserver/server.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/handler.hpp"
#include "web_support.hpp"

namespace {

using namespace vemoagent::webserver;
namespace fs = std::filesystem;
using webtest::Answer;
using webtest::RawClient;

class WebHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agenttest::write_file(static_dir_ / "templates" / "index.html",
                          "<p>{{vemo_agent_version}} on {{platform}}</p>");
    agenttest::write_file(static_dir_ / "hello.txt", "hello");
    std::string data;
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>('a' + i % 26));
    agenttest::write_file(files_ / "data.bin", data);
    agenttest::write_file(tmp_ / "secret.toml", "secret = true\n");
    file_data_ = data;
    app_ = std::make_unique<WebApplication>(static_dir_.string());
    files_app_ = std::make_shared<StaticFiles>(files_.string());
    app_->mount("/files", files_app_, "files");
  }
  void TearDown() override { stop(); }

  void start(ServerLimits limits = {}) {
    ServerConfig config;
    config.host = "127.0.0.1";
    config.default_headers = {{"server", "vemo-agent 4.3.16.0"}};
    config.limits = limits;
    auto socket = bind_listening_socket("127.0.0.1", 0);
    port_ = socket_port(socket.get());
    server_ = std::make_unique<HttpServer>(config, *app_);
    thread_ = std::thread([this, s = std::move(socket)]() mutable { server_->run(std::move(s)); });
  }
  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Adds a router and keeps it for the test.
  Router& router(const std::string& prefix) {
    routers_.push_back(std::make_unique<Router>(prefix));
    return *routers_.back();
  }

  support::TempDir tmp_;
  fs::path static_dir_ = tmp_ / "static";
  fs::path files_ = tmp_ / "files";
  std::string file_data_;
  std::unique_ptr<WebApplication> app_;
  std::shared_ptr<StaticFiles> files_app_;
  std::vector<std::unique_ptr<Router>> routers_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(WebHeadersTest, TitleCaseCapitalisesEveryRunOfLetters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-length", "Content-Length"},
      {"x-vemo-test1abc", "X-Vemo-Test1Abc"},
      {"WWW-AUTHENTICATE", "Www-Authenticate"},
      {"etag", "Etag"},
      {"a_b.c", "A_B.C"},
      {"123", "123"},
      {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(title_case_header(in), out) << in;
}

TEST(WebHeadersTest, HttpDateAndPercentDecoding) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(percent_decode("/a%2e%2E/%20b+c").value(), "/a../ b+c");
  EXPECT_EQ(percent_decode("a+b", true).value(), "a b");
  for (const char* bad : {"%", "%2", "%zz", "a%g1"}) EXPECT_FALSE(percent_decode(bad)) << bad;
}

TEST(WebRouteTest, PathParametersAndMethods) {
  Route one("/items/{id}", {"GET"}, [](Request&) { return Response{}; });
  Route rest("/boot/{arch}/{file:path}", {"GET", "POST"}, [](Request&) { return Response{}; });
  std::map<std::string, std::string> p;
  EXPECT_TRUE(one.match_path("/items/42", p));
  EXPECT_EQ(p, (std::map<std::string, std::string>{{"id", "42"}}));
  EXPECT_FALSE(one.match_path("/items/42/x", p));
  EXPECT_FALSE(one.match_path("/items/", p));
  EXPECT_TRUE(rest.match_path("/boot/x64/grub/grub.cfg", p));
  EXPECT_EQ(p, (std::map<std::string, std::string>{{"arch", "x64"}, {"file", "grub/grub.cfg"}}));
  EXPECT_TRUE(one.allows("GET"));
  EXPECT_TRUE(one.allows("HEAD"));
  EXPECT_FALSE(one.allows("POST"));
  EXPECT_THROW(Route("/x/{id:int}", {"GET"}, nullptr), vemocommon::ValueError);
}

TEST(WebRouteTest, SeveralParametersTakeTheLongestThatLeavesTheRestAMatch) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    std::string route, path;
    std::optional<Params> params;  // nullopt: no match
  };
  const std::vector<Case> cases = {
      {"/a/{x:path}/{y:path}", "/a/1/2/3", Params{{"x", "1/2"}, {"y", "3"}}},
      {"/a/{x:path}/{y:path}", "/a/1//", Params{{"x", "1/"}, {"y", ""}}},
      {"/a/{x:path}/{y:path}", "/a/1", std::nullopt},
      {"/f/{rest:path}", "/f/", Params{{"rest", ""}}},
      {"/{a}/{b:path}/end", "/x/y/z/end", Params{{"a", "x"}, {"b", "y/z"}}},
      {"/{a}/{b:path}/end", "/x/end", std::nullopt},
      {"/{a}-{b}", "/x-y-z", Params{{"a", "x-y"}, {"b", "z"}}},
      {"/{a}-{b}", "/x-/z", std::nullopt},
      {"/{a}/{a}", "/1/2", Params{{"a", "1"}}},
      {"/{a}", "/", std::nullopt},
      {"/plain", "/plain", Params{}},
      {"/plain", "/plainer", std::nullopt},
  };
  for (const auto& c : cases) {
    Route route(c.route, {"GET"}, nullptr);
    Params got{{"stale", "value"}};
    EXPECT_EQ(route.match_path(c.path, got), c.params.has_value()) << c.route << " " << c.path;
    if (c.params) {
      EXPECT_EQ(got, *c.params) << c.route << " " << c.path;
    }
  }
}

// Every way to split the slashes among the path parameters fails at the last piece: a search
// through the splits would try hundreds of millions of them, the table fills a few thousand
// cells. How the time grows with the path is bench_growth's to show, not a bound guessed here.
TEST(WebRouteTest, ManyPathParametersOnALongPathMatch) {
  Route route("/{a:path}/{b:path}/{c:path}/{d:path}/{e:path}/x", {"GET"}, nullptr);
  std::string path = "/";
  for (int i = 0; i < 300; ++i) path += "s/";
  std::map<std::string, std::string> params;
  EXPECT_FALSE(route.match_path(path + "y", params));
  EXPECT_TRUE(route.match_path(path + "x", params));
  EXPECT_EQ(params["a"].size(), path.size() - 10);
  EXPECT_EQ(params["e"], "s");
}

TEST_F(WebHttpTest, IndexPageStaticFileAndErrorsThroughCurl) {
  start();
  const auto index = webtest::curl({"-i", url("/")});
  ASSERT_EQ(index.returncode, 0) << index.err;
  EXPECT_EQ(index.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << index.out;
  EXPECT_NE(index.out.find("\r\nserver: vemo-agent 4.3.16.0\r\n"), std::string::npos);
  EXPECT_EQ(index.out.find("\r\ndate:"), std::string::npos);
  EXPECT_NE(index.out.find("content-type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(index.out.find("<p>4.3.16.0 on " + vemoagent::platform_description() + "</p>"),
            std::string::npos);
  const auto file = webtest::curl({"-w", "%{http_code} %{content_type}", url("/static/hello.txt")});
  EXPECT_EQ(file.out, "hello200 text/plain; charset=utf-8");
  const auto missing = webtest::curl({"-w", " %{http_code}", url("/nothing")});
  EXPECT_EQ(missing.out, R"({"detail":"Not Found"} 404)");
  const auto wrong = webtest::curl({"-i", "-X", "DELETE", url("/")});
  EXPECT_EQ(wrong.out.rfind("HTTP/1.1 405 ", 0), 0u) << wrong.out;
  EXPECT_NE(wrong.out.find("\r\nallow: GET\r\n"), std::string::npos) << wrong.out;
}

TEST_F(WebHttpTest, TemplateReadPerRequestAndItsFaultsGive500) {
  start();
  const fs::path tmpl = static_dir_ / "templates" / "index.html";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{#broken}}", "500"}, {"", "200"}, {"<b>{{vemo_agent_version}}</b>", "200"}};
  for (const auto& [text, code] : cases) {
    agenttest::write_file(tmpl, text);
    const auto got = webtest::curl({"-w", "%{http_code}", url("/")});
    EXPECT_EQ(got.out.substr(got.out.size() - 3), code) << text;
  }
  EXPECT_EQ(webtest::curl({url("/")}).out, "<b>4.3.16.0</b>");
  fs::remove(tmpl);
  EXPECT_EQ(webtest::curl({"-w", "%{http_code}", url("/")}).out, "Internal Server Error500");
  // The worker goes on.
  EXPECT_EQ(webtest::curl({url("/static/hello.txt")}).out, "hello");
}

TEST_F(WebHttpTest, TemplateIsReadOffTheLoop) {
  // A template that cannot be read yet (a pipe with no writer) holds up its own request only.
  const fs::path tmpl = static_dir_ / "templates" / "index.html";
  fs::remove(tmpl);
  ASSERT_EQ(::mkfifo(tmpl.c_str(), 0600), 0);
  start();
  // Whatever fails, the reader is let go before the server stops: a writer comes and goes.
  struct LetGo {
    std::string path;
    ~LetGo() { ::close(::open(path.c_str(), O_RDWR | O_NONBLOCK)); }
  } let_go{tmpl.string()};
  RawClient index(port_);
  index.send("GET / HTTP/1.1\r\n\r\n");
  RawClient other(port_);
  other.send("GET /static/hello.txt HTTP/1.1\r\n\r\n");
  const auto hello = other.answers(1);
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0].body, "hello");
  {
    std::ofstream writer(tmpl);
    writer << "<i>{{vemo_agent_version}}</i>";
  }
  const auto page = index.answers(1);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].body, "<i>4.3.16.0</i>");
}

TEST_F(WebHttpTest, GrubAndUefiClientsGetTitleCasedHeaderNames) {
  router("/t").add_route("/h", {"GET"}, [](Request&) {
    Response r = Response::text(200, "x");
    r.headers.emplace_back("x-vemo-test1abc", "Keep THIS value");
    return r;
  });
  app_->add_router(*routers_.back());
  start();
  const std::vector<std::pair<std::string, bool>> agents = {{"GRUB2/2.06", true},
                                                            {"UefiHttpBoot/1.0", true},
                                                            {"curl/7.88", false},
                                                            {"grub2/2.06", false},
                                                            {"Mozilla GRUB2", false}};
  for (const auto& [agent, titled] : agents) {
    const auto got = webtest::curl({"-A", agent, "-D", "-", "-o", "/dev/null", url("/t/h")});
    const std::string length = titled ? "\r\nContent-Length: 1\r\n" : "\r\ncontent-length: 1\r\n";
    const std::string own = titled ? "\r\nX-Vemo-Test1Abc: Keep THIS value\r\n"
                                   : "\r\nx-vemo-test1abc: Keep THIS value\r\n";
    EXPECT_NE(got.out.find(length), std::string::npos) << agent << "\n" << got.out;
    EXPECT_NE(got.out.find(own), std::string::npos) << agent << "\n" << got.out;
    // Order kept: the handler's header, then the length the application added.
    EXPECT_LT(got.out.find(own), got.out.find(length)) << agent;
  }
}

TEST_F(WebHttpTest, KeepAlivePipeliningBodiesAndHead) {
  router("/echo").add_route("", {"POST", "PUT"}, [](Request& r) {
    return Response::text(200, r.method + " " + std::to_string(r.body.size()) + " " + r.body);
  });
  app_->add_router(*routers_.back());
  start();
  RawClient c(port_);
  // Three requests in one write, the second with a chunked body, then a fourth later on the same
  // connection: answered in order.
  c.send(
      "GET /static/hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwxyz");
  auto got = c.answers(3);
  ASSERT_EQ(got.size(), 3u) << c.buffer();
  EXPECT_EQ(got[0].body, "hello");
  EXPECT_EQ(got[1].body, "POST 5 abcde");
  EXPECT_EQ(got[2].body, "PUT 4 wxyz");
  c.send("HEAD /static/hello.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  got = c.answers(1, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 200);
  EXPECT_EQ(got[0].header("content-length"), "5");
  c.send("GET /static/hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  got = c.answers(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(c.buffer().empty()) << "nothing after the head of the HEAD answer";
}

TEST_F(WebHttpTest, BadInputGetsItsStatusAndTheServerGoesOn) {
  ServerLimits limits;
  limits.max_body_bytes = 1000;
  router("/echo").add_route(
      "", {"POST"}, [](Request& r) { return Response::text(200, std::to_string(r.body.size())); });
  app_->add_router(*routers_.back());
  start(limits);
  const std::string big_header = "X-Big: " + std::string(200 * 1024, 'a') + "\r\n";
  const std::string chunked_big = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  std::string("7d0\r\n") + std::string(2000, 'b') + "\r\n0\r\n\r\n";
  const std::vector<std::pair<std::string, int>> cases = {
      {"garbage\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + big_header + "\r\n", 431},
      {"GET /" + std::string(100 * 1024, 'p') + " HTTP/1.1\r\n\r\n", 431},
      {"POST /echo HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", 413},
      {chunked_big, 413},
      {"GET /%zz HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
  };
  for (const auto& [request, status] : cases) {
    RawClient c(port_);
    c.send(request);
    const auto got = c.answers(1);
    ASSERT_EQ(got.size(), 1u) << request.substr(0, 60);
    EXPECT_EQ(got[0].status, status) << request.substr(0, 60);
    EXPECT_EQ(got[0].header("connection"), "close");
    EXPECT_TRUE(c.closed_by_server());
  }
  // A good request before the bad one in the same write is answered first.
  RawClient c(port_);
  c.send("GET /static/hello.txt HTTP/1.1\r\n\r\n\x01\x02garbage\r\n\r\n");
  const auto got = c.answers(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, 200);
  EXPECT_EQ(got[1].status, 400);
  EXPECT_EQ(webtest::curl({url("/static/hello.txt")}).out, "hello");
}

// Valid requests with bytes changed, cut or repeated at random (fixed seed): every connection
// gets an answer or is closed, and the worker goes on serving.
TEST_F(WebHttpTest, MangledRequestsNeverStopTheWorker) {
  start();
  const std::vector<std::string> seeds = {
      "GET /static/hello.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=1-2\r\n\r\n",
      "POST /files/data.bin HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
      "HEAD /files/%2e%2e/x?q=1 HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"};
  std::mt19937 random(20261214);
  for (int i = 0; i < 300; ++i) {
    std::string input = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % input.size();
      switch (random() % 3) {
        case 0:
          input[at] = static_cast<char>(random() % 256);
          break;
        case 1:
          input.erase(at, random() % 8);
          break;
        default:
          input.insert(at, input.substr(at, random() % 16));
          break;
      }
      if (input.empty()) input = "x";
    }
    RawClient c(port_);
    c.send(input);
    ::shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(c.closed_by_server()) << i;
  }
  EXPECT_EQ(webtest::curl({url("/static/hello.txt")}).out, "hello");
}

TEST_F(WebHttpTest, HalfSentAndIdleConnectionsAreClosedAfterTheirTimeOuts) {
  ServerLimits limits;
  limits.request_timeout = 0.3;
  limits.keep_alive_timeout = 0.3;
  start(limits);
  RawClient half(port_);
  half.send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(half.closed_by_server());
  EXPECT_TRUE(half.buffer().empty());
  RawClient idle(port_);
  idle.send("GET /static/hello.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(idle.answers(1).size(), 1u);
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_EQ(webtest::curl({url("/static/hello.txt")}).out, "hello");
}

TEST_F(WebHttpTest, FailingHandlerGives500AndTheWorkerServesOn) {
  router("/fail").add_route(
      "", {"GET"}, [](Request&) -> Response { throw vemocommon::RuntimeError("handler broke"); });
  app_->add_router(*routers_.back());
  start();
  RawClient c(port_);
  c.send("GET /fail HTTP/1.1\r\n\r\nGET /static/hello.txt HTTP/1.1\r\n\r\n");
  const auto got = c.answers(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, 500);
  EXPECT_EQ(got[0].body, "Internal Server Error");
  EXPECT_EQ(got[1].body, "hello");
}

TEST_F(WebHttpTest, BlockingHandlerDoesNotHoldTheLoop) {
  vemoagent::Event entered, release;
  router("/slow").add_route(
      "", {"GET"},
      [&](Request&) {
        entered.set();
        release.wait(30);
        return Response::text(200, "slow done");
      },
      true);
  app_->add_router(*routers_.back());
  start();
  RawClient slow(port_);
  slow.send("GET /slow HTTP/1.1\r\n\r\nGET /static/hello.txt HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(entered.wait(10));
  // One worker, its only blocking handler still running: other connections are served.
  EXPECT_EQ(webtest::curl({url("/static/hello.txt")}).out, "hello");
  EXPECT_TRUE(slow.answers(1, false, 100).empty());
  release.set();
  const auto got = slow.answers(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "slow done");
  EXPECT_EQ(got[1].body, "hello");
}

TEST_F(WebHttpTest, BodiesAreLimitedPerRouteWithOneMebibyteByDefault) {
  const auto size_of = [](Request& r) {
    return Response::text(200, std::to_string(r.body.size()));
  };
  router("/up").add_route("/default", {"POST"}, size_of);
  routers_.back()->add_route("/large", {"POST"}, size_of, false, 4 << 20);
  app_->add_router(*routers_.back());
  start();
  struct Case {
    std::string path;
    std::size_t size;
    bool chunked;
    int status;
  };
  const std::vector<Case> cases = {
      {"/up/default", 1 << 20, false, 200}, {"/up/default", 2 << 20, false, 413},
      {"/up/default", 2 << 20, true, 413},  {"/up/large", 2 << 20, false, 200},
      {"/up/large", 2 << 20, true, 200},    {"/up/large", (4 << 20) + 1, false, 413},
  };
  for (const auto& c : cases) {
    const std::string body(c.size, 'b');
    std::string request = "POST " + c.path + " HTTP/1.1\r\nHost: x\r\n";
    if (c.chunked) {
      char length[32];
      std::snprintf(length, sizeof length, "%zx", body.size());
      request += "Transfer-Encoding: chunked\r\n\r\n" + std::string(length) + "\r\n" + body +
                 "\r\n0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    RawClient client(port_);
    client.send(request);
    const auto got = client.answers(1);
    ASSERT_EQ(got.size(), 1u) << c.path << " " << c.size;
    EXPECT_EQ(got[0].status, c.status) << c.path << " " << c.size << " " << c.chunked;
    if (c.status == 200) {
      EXPECT_EQ(got[0].body, std::to_string(c.size));
    }
  }
}

TEST_F(WebHttpTest, ConnectionsAreCappedPerPeerAddress) {
  ServerLimits limits;
  limits.max_connections_per_peer = 2;
  start(limits);
  const std::string get = "GET /static/hello.txt HTTP/1.1\r\n\r\n";
  auto one = std::make_unique<RawClient>(port_);
  RawClient two(port_);
  for (RawClient* c : {one.get(), &two}) {
    c->send(get);
    ASSERT_EQ(c->answers(1).size(), 1u);
  }
  // A third of the same address is refused at once; another address is not.
  RawClient third(port_);
  const auto refused = third.answers(1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 503);
  EXPECT_TRUE(third.closed_by_server());
  RawClient other(port_, "127.0.0.2");
  other.send(get);
  const auto served = other.answers(1);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].body, "hello");
  // Once one of the two has gone, the address gets its place back.
  one->send("GET /static/hello.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(one->answers(1).size(), 1u);
  ASSERT_TRUE(one->closed_by_server());
  one.reset();
  // The server lets the place go once it has seen the client leave.
  EXPECT_TRUE(support::eventually([&] {
    RawClient again(port_);
    again.send(get);
    const auto back = again.answers(1);
    return back.size() == 1 && back[0].status == 200;
  }));
}

TEST_F(WebHttpTest, AFullWorkerTakesTheNextConnectionWhenOneCloses) {
  ServerLimits limits;
  limits.max_connections = 2;
  start(limits);
  const std::string get = "GET /static/hello.txt HTTP/1.1\r\n\r\n";
  auto one = std::make_unique<RawClient>(port_);
  RawClient two(port_);
  for (RawClient* c : {one.get(), &two}) {
    c->send(get);
    ASSERT_EQ(c->answers(1).size(), 1u);
  }
  RawClient waiting(port_);
  waiting.send(get);
  EXPECT_TRUE(waiting.answers(1, false, 200).empty());
  one.reset();
  const auto got = waiting.answers(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "hello");
}

TEST_F(WebHttpTest, HandlerPastItsDeadlineGets503AndItsLateAnswerIsDropped) {
  agenttest::LogCapture log("vemoagent.webserver");
  vemoagent::Event entered, release, left;
  router("/stuck").add_route(
      "", {"GET"},
      [&](Request&) {
        entered.set();
        release.wait(30);
        left.set();
        return Response::text(200, "too late");
      },
      true);
  app_->add_router(*routers_.back());
  ServerLimits limits;
  limits.handler_timeout = 0.2;
  start(limits);
  RawClient c(port_);
  c.send("GET /stuck HTTP/1.1\r\n\r\nGET /static/hello.txt HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(entered.wait(10));
  const auto got = c.answers(2);
  ASSERT_EQ(got.size(), 1u) << c.buffer();
  EXPECT_EQ(got[0].status, 503);
  EXPECT_EQ(got[0].header("connection"), "close");
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_EQ(log.capture->count("Request GET /stuck of 127.0.0.1 got no answer within 0.2 s"), 1);
  release.set();
  ASSERT_TRUE(left.wait(10));
  EXPECT_EQ(webtest::curl({url("/static/hello.txt")}).out, "hello");
}

// Restores the descriptor limit of the test process.
struct NofileLimit {
  rlimit saved{};
  NofileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
  ~NofileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  // Lowers the limit so that exactly `free` descriptor numbers remain for new descriptors.
  void leave(int free) {
    int limit = 0;
    for (int n = 0; free > 0; ++n, limit = n)
      if (::fcntl(n, F_GETFD) < 0 && errno == EBADF) --free;
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
};

TEST_F(WebHttpTest, OutOfDescriptorsPausesAcceptingLogsOnceAndRecovers) {
  agenttest::LogCapture log("vemoagent.webserver");
  router("/t").add_route("/ping", {"GET"}, [](Request&) { return Response::text(200, "pong"); });
  app_->add_router(*routers_.back());
  ServerLimits limits;
  limits.accept_retry = 0.05;
  start(limits);
  const std::string ping = "GET /t/ping HTTP/1.1\r\n\r\n";
  auto first = std::make_unique<RawClient>(port_);
  first->send(ping);
  ASSERT_EQ(first->answers(1).size(), 1u);
  // The clients' sockets exist before the limit drops; the server has room for two more.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<RawClient>(0));
  NofileLimit nofile;
  nofile.leave(2);
  const auto began = std::chrono::steady_clock::now();
  const auto shortage = [&] {
    return log.capture->count("Accepting a connection failed: Too many open files");
  };
  for (auto& c : clients) {
    c->connect(port_);
    c->send(ping);
  }
  ASSERT_TRUE(support::eventually([&] { return shortage() > 0; }));
  // The paused listener comes back on its timer, not on every wake-up of the loop.
  ASSERT_TRUE(
      support::eventually([&] { return log.capture->count("Still out of descriptors") >= 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));
  EXPECT_EQ(shortage(), 1);
  EXPECT_LE(log.capture->count("Still out of descriptors"), 200);
  // Connections that close make room: every waiting client is answered in turn.
  first.reset();
  for (auto& c : clients) {
    const auto got = c->answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "pong");
    c.reset();
  }
  // Over once the last has gone and nothing waits any more.
  EXPECT_TRUE(
      support::eventually([&] { return log.capture->count("Accepting connections again") == 1; }));
  EXPECT_EQ(shortage(), 1);
}

TEST_F(WebHttpTest, MountedDirectoryAnswersOneRange) {
  start();
  const auto r = webtest::curl({"-r", "100-199", "-w", "\n%{http_code}", url("/files/data.bin")});
  EXPECT_EQ(r.out, file_data_.substr(100, 100) + "\n206");
  struct stat st {};
  ::stat((files_ / "data.bin").c_str(), &st);
  const std::vector<std::tuple<std::string, int, std::string, std::string>> cases = {
      // Range header, status, body, content-range
      {"", 200, file_data_, "<none>"},
      {"bytes=0-0", 206, file_data_.substr(0, 1), "bytes 0-0/1000"},
      {"bytes=990-", 206, file_data_.substr(990), "bytes 990-999/1000"},
      {"bytes=-5", 206, file_data_.substr(995), "bytes 995-999/1000"},
      {"bytes=900-5000", 206, file_data_.substr(900), "bytes 900-999/1000"},
      {"bytes=1000-", 416, "Range Not Satisfiable", "bytes */1000"},
      {"bytes=-0", 416, "Range Not Satisfiable", "bytes */1000"},
      {"bytes=5-2", 200, file_data_, "<none>"},
      {"bytes=0-1,5-6", 200, file_data_, "<none>"},
      {"items=0-1", 200, file_data_, "<none>"},
      {"bytes=x-1", 200, file_data_, "<none>"},
  };
  for (const auto& [range, status, body, content_range] : cases) {
    RawClient c(port_);
    c.send("GET /files/data.bin HTTP/1.1\r\n" + (range.empty() ? "" : "Range: " + range + "\r\n") +
           "\r\n");
    const auto got = c.answers(1);
    ASSERT_EQ(got.size(), 1u) << range;
    EXPECT_EQ(got[0].status, status) << range;
    EXPECT_EQ(got[0].body, body) << range;
    EXPECT_EQ(got[0].header("content-range"), content_range) << range;
    if (status != 416) {
      EXPECT_EQ(got[0].header("last-modified"), http_date(st.st_mtime)) << range;
      EXPECT_EQ(got[0].header("content-type"), "application/octet-stream");
    }
  }
}

// A client that hangs up in the middle of a large file ends its connection only: the file goes
// out by sendfile, which would raise SIGPIPE in the serving process.
TEST_F(WebHttpTest, AClientGoneMidFileEndsOnlyItsConnection) {
  std::string big(32 << 20, 'x');
  agenttest::write_file(files_ / "big.bin", big);
  start();
  for (int i = 0; i < 3; ++i) {
    RawClient c(port_);
    c.send("GET /files/big.bin HTTP/1.1\r\n\r\n");
    char head[4096];
    ASSERT_GT(::recv(c.fd(), head, sizeof head, 0), 0);
    // Unread data in the receive queue makes the close a reset.
    const linger hard{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  RawClient after(port_);
  after.send("GET /files/data.bin HTTP/1.1\r\n\r\n");
  const auto got = after.answers(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 200);
  EXPECT_EQ(got[0].body, file_data_);
}

TEST_F(WebHttpTest, NoEscapeFromAMountedDirectory) {
  fs::create_directories(files_ / "sub");
  fs::create_symlink(tmp_ / "secret.toml", files_ / "out.toml");
  fs::create_symlink(files_ / "data.bin", files_ / "sub" / "in.bin");
  fs::create_symlink(tmp_.path(), files_ / "up");
  start();
  for (const char* path :
       {"/files/../secret.toml", "/files/%2e%2e/secret.toml", "/files/..%2fsecret.toml",
        "/files/sub/../../secret.toml", "/files/%2E%2E%2Fsecret.toml", "/files/out.toml",
        "/files/up/secret.toml", "/files/sub", "/files/", "/files/data.bin%00"}) {
    const auto got = webtest::curl({"--path-as-is", "-w", "\n%{http_code}", url(path)});
    EXPECT_EQ(got.out.find("secret = true"), std::string::npos) << path;
    EXPECT_TRUE(got.out.ends_with("\n404") || got.out.ends_with("\n400")) << path << got.out;
  }
  EXPECT_EQ(webtest::curl({url("/files/sub/in.bin")}).out, file_data_);
  EXPECT_EQ(webtest::curl({url("/files/./sub/in.bin")}).out, file_data_);
  const auto post = webtest::curl({"-X", "POST", "-w", "%{http_code}", url("/files/data.bin")});
  EXPECT_EQ(post.out, "Method Not Allowed405");
}

TEST_F(WebHttpTest, RemovingARouterTakesExactlyItsOwnRoutes) {
  agenttest::LogCapture log("vemoagent.webserver");
  Router& boot = router("/boot");
  boot.add_route("/x", {"GET"}, [](Request&) { return Response::text(200, "boot"); });
  boot.add_route("/{name}/y", {"GET"}, [](Request&) { return Response::text(200, "boot y"); });
  Router& bootstrap = router("/bootstrap");
  bootstrap.add_route("/x", {"GET"}, [](Request&) { return Response::text(200, "bootstrap"); });
  Router& root = router("");
  root.add_route("/r", {"GET"}, [](Request&) { return Response::text(200, "r"); });
  app_->add_router(boot);
  app_->add_router(bootstrap);
  app_->add_router(root);
  start();
  EXPECT_EQ(webtest::curl({url("/boot/x")}).out, "boot");
  app_->remove_router(boot);
  EXPECT_EQ(log.capture->count("Removing route '/boot/{name}/y'"), 1);
  EXPECT_EQ(log.capture->count("Removing route '/boot/x'"), 1);
  EXPECT_EQ(log.capture->count("Removing route"), 2);
  EXPECT_EQ(webtest::curl({"-w", "%{http_code}", url("/boot/x")}).out,
            R"({"detail":"Not Found"}404)");
  EXPECT_EQ(webtest::curl({url("/bootstrap/x")}).out, "bootstrap");
  app_->remove_router(root);
  EXPECT_NE(webtest::curl({url("/")}).out.find("4.3.16.0"), std::string::npos);
  EXPECT_EQ(app_->route_paths(),
            (std::vector<std::string>{"/static", "/", "/files", "/bootstrap/x"}));
  app_->unmount(files_app_.get());
  EXPECT_EQ(log.capture->count("Removing route '/files'"), 1);
  EXPECT_EQ(webtest::curl({"-w", "%{http_code}", url("/files/data.bin")}).out,
            R"({"detail":"Not Found"}404)");
}

// Whoever acts on the line of a route change (a client sent there by it, the program's tests)
// finds the change in effect: at each line the application already routes the new way.
TEST_F(WebHttpTest, ARouteChangeIsInEffectWhenItsLineIsLogged) {
  class RoutesAtEachLine : public vemocommon::logging::Handler {
   public:
    explicit RoutesAtEachLine(const WebApplication& app)
        : Handler(vemocommon::logging::SECRET), app_(app) {}
    void emit(vemocommon::logging::LogRecord& record) override {
      seen.emplace_back(record.get_message(), app_.route_paths());
    }
    std::string type_name() const override { return "RoutesAtEachLine"; }
    std::vector<std::pair<std::string, std::vector<std::string>>> seen;

   private:
    const WebApplication& app_;
  };
  auto& logger = vemocommon::logging::get_logger("vemoagent.webserver");
  const int previous_level = logger.level();
  logger.set_level(vemocommon::logging::SECRET);
  auto watch = std::make_shared<RoutesAtEachLine>(*app_);
  logger.add_handler(watch);
  Router& boot = router("/boot");
  boot.add_route("/x", {"GET"}, [](Request&) { return Response::text(200, "boot"); });
  auto more = std::make_shared<StaticFiles>(files_.string());
  app_->add_router(boot);
  app_->mount("/more", more, "more");
  app_->remove_router(boot);
  app_->unmount(more.get());
  logger.remove_handler(watch);
  logger.set_level(previous_level);

  struct Case {
    std::string line;  // its start
    std::string path;
    bool routed;
  };
  for (const auto& c :
       std::vector<Case>{{"Adding router <Router object at ", "/boot/x", true},
                         {"Mounting application 'StaticFiles' at path '/more'", "/more", true},
                         {"Removing route '/boot/x'", "/boot/x", false},
                         {"Removing route '/more'", "/more", false}}) {
    SCOPED_TRACE(c.line);
    const auto at = std::find_if(watch->seen.begin(), watch->seen.end(),
                                 [&](const auto& s) { return s.first.rfind(c.line, 0) == 0; });
    ASSERT_NE(at, watch->seen.end());
    EXPECT_EQ(std::count(at->second.begin(), at->second.end(), c.path), c.routed ? 1 : 0);
  }
}

TEST_F(WebHttpTest, RouteChangesWhileServingNeverBreakARequest) {
  start();
  std::atomic<bool> done{false};
  std::thread changer([&] {
    while (!done) {
      Router r("/churn");
      r.add_route("/x", {"GET"}, [](Request&) { return Response::text(200, "x"); });
      app_->add_router(r);
      app_->remove_router(r);
    }
  });
  RawClient c(port_);
  std::string many;
  for (int i = 0; i < 200; ++i) many += "GET /static/hello.txt HTTP/1.1\r\n\r\n";
  c.send(many);
  const auto got = c.answers(200);
  done = true;
  changer.join();
  ASSERT_EQ(got.size(), 200u);
  for (const auto& a : got) EXPECT_EQ(a.body, "hello");
}

TEST(WebStaticTest, MissingDirectoryIsRefusedByName) {
  EXPECT_EQ(
      support::error_of<vemocommon::RuntimeError>([] { StaticFiles("/nonexistent/webserver"); }),
      "Directory '/nonexistent/webserver' does not exist");
}

}  // namespace
