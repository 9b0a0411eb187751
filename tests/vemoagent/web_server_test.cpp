// The web server inside an agent: start when enabled, the address rules and the IPv6 fallback,
// workers named from 1 on every start, restart on "web_server.*" changes (also onto the port it
// had), the errors before initialisation, and a worker that starts after the stop.
#include <gtest/gtest.h>

#include "support.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "vemoagent/linux/agent_linux.hpp"
#include "vemoagent/threads.hpp"
#include "vemoagent/utils.hpp"
#include "vemoagent/webserver/web_server.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "web_support.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vemoagent;
using namespace vemoagent::webserver;
using vemocommon::RuntimeError;

class WebServerTest : public ::testing::Test {
 protected:
  void write_config(const std::string& web_server) {
    agenttest::write_file(config_file_,
                          agenttest::agent_config(dir_, "[web_server]\n" + web_server));
  }
  void load(const std::string& web_server) {
    write_config(web_server);
    agent_.set_cli_config(Map{{"config_file", config_file_}});
    agent_.load_config();
  }
  static std::vector<std::string> worker_names() {
    std::vector<std::string> names;
    for (const auto& t : running_threads())
      if (t.name.rfind("WebServerWorker-", 0) == 0) names.push_back(t.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string get(int port, const std::string& host = "127.0.0.1") {
    const auto done = webtest::curl({"-g", "http://" + host + ":" + std::to_string(port) + "/"});
    return done.returncode == 0 ? done.out : "curl exit " + std::to_string(done.returncode);
  }

  vemocommon::system::TempDir tmp_{support::scratch_base()};
  std::string dir_ = tmp_.path();
  agenttest::PrivateSystemConfig system_config_{dir_};
  std::string config_file_ = dir_ + "/agent.toml";
  VemoAgentLinux agent_;
};

TEST(WebAddressTest, IPv6FallbackRules) {
  agenttest::LogCapture log("vemoagent.webserver");
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"::", false, "0.0.0.0"},     {"::1", false, "127.0.0.1"},     {"::1", true, "::1"},
      {"fe80::1", true, "fe80::1"}, {"10.1.2.3", false, "10.1.2.3"}, {"0.0.0.0", true, "0.0.0.0"},
  };
  for (const auto& [address, ipv6, bound] : cases)
    EXPECT_EQ(web_server_bind_address(address, ipv6), bound) << address << ipv6;
  EXPECT_EQ(log.capture->count("IPv6 is not supported, but address is set to ::. Falling back to "
                               "IPv4.",
                               vemocommon::logging::WARNING),
            1);
  EXPECT_EQ(log.capture->count("IPv6 is not supported, but address is set to ::1. Falling back "
                               "to IPv4.",
                               vemocommon::logging::WARNING),
            1);
  EXPECT_EQ(support::error_of<RuntimeError>([] { web_server_bind_address("fe80::1", false); }),
            "IPv6 is not supported, but address is set to fe80::1");
}

TEST_F(WebServerTest, DisabledBindsNothingUntilAReloadEnablesIt) {
  agenttest::LogCapture log("vemoagent.webserver");
  const int port = webtest::free_port();
  load("enabled = false\naddress = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n");
  WebServer server(agent_);
  EXPECT_EQ(log.capture->count("Webserver is disabled in config"), 1);
  EXPECT_FALSE(server.running());
  EXPECT_EQ(support::error_of<RuntimeError>([&] { server.sockets(); }),
            "Sockets accessed before initialization");
  EXPECT_EQ(support::error_of<RuntimeError>([&] { server.server_config(); }),
            "Server config accessed before initialization");
  EXPECT_EQ(get(port), "curl exit 7");
  write_config("enabled = true\naddress = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n");
  agent_.reload_config();
  ASSERT_TRUE(support::eventually([&] { return server.running(); }));
  EXPECT_NE(get(port).find("4.3.16.0"), std::string::npos);
  EXPECT_EQ(server.server_config().port, port);
  EXPECT_EQ(server.sockets().size(), 1u);
  write_config("enabled = false\naddress = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n");
  agent_.reload_config();
  ASSERT_TRUE(support::eventually([&] { return !server.running(); }));
  EXPECT_EQ(get(port), "curl exit 7");
}

TEST_F(WebServerTest, WorkersCountFromOneOnEveryStartAndAChangeMovesThePort) {
  agenttest::LogCapture log("vemoagent.webserver");
  const int port = webtest::free_port();
  load("address = \"127.0.0.1\"\nworkers = 3\nport = " + std::to_string(port) + "\n");
  WebServer server(agent_);
  EXPECT_EQ(log.capture->count("Starting webserver on 127.0.0.1:" + std::to_string(port),
                               vemocommon::logging::NOTICE),
            1);
  const std::vector<std::string> three = {"WebServerWorker-1", "WebServerWorker-2",
                                          "WebServerWorker-3"};
  EXPECT_EQ(worker_names(), three);
  ASSERT_TRUE(
      support::eventually([&] { return log.capture->count("Starting web server worker ") == 3; }));
  EXPECT_NE(get(port).find("4.3.16.0"), std::string::npos);

  const bool v6 = ipv6_supported();
  const std::string address = v6 ? "::1" : "127.0.0.1";
  const std::string host = v6 ? "[::1]" : "127.0.0.1";
  const int port2 = webtest::free_port();
  write_config("address = \"" + address + "\"\nworkers = 3\nport = " + std::to_string(port2) +
               "\n");
  log.capture->clear();
  agent_.reload_config();
  ASSERT_TRUE(support::eventually([&] {
    return log.capture->count("Starting webserver on " + host + ":" + std::to_string(port2)) == 1 &&
           server.running() && worker_names().size() == 3;
  }));
  EXPECT_EQ(log.capture->count("Webserver config changed"), 1);
  EXPECT_EQ(log.capture->count("Stopping webserver"), 1);
  EXPECT_EQ(worker_names(), three);
  EXPECT_NE(get(port2, host).find("4.3.16.0"), std::string::npos);
  EXPECT_EQ(get(port), "curl exit 7");
}

TEST_F(WebServerTest, RestartBindsThePortItJustServed) {
  const int port = webtest::free_port();
  load("address = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n");
  WebServer server(agent_);
  // The server closes first, so its side of the connection waits in TIME_WAIT.
  {
    webtest::RawClient c(port);
    c.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.answers(1).size(), 1u);
    EXPECT_TRUE(c.closed_by_server());
  }
  for (int i = 0; i < 2; ++i) {
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_TRUE(worker_names().empty());
    server.start();
    EXPECT_NE(get(port).find("4.3.16.0"), std::string::npos);
  }
}

TEST_F(WebServerTest, BindFailureRaisesOutOfTheConstruction) {
  const int port = webtest::free_port();
  auto taken = bind_listening_socket("127.0.0.1", port);
  load("address = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n");
  try {
    WebServer server(agent_);
    FAIL() << "bound a port in use";
  } catch (const vemocommon::OSError& e) {
    EXPECT_EQ(e.error_number(), EADDRINUSE);
    EXPECT_EQ(std::string(e.what()),
              "[Errno 98] error while attempting to bind on address ('127.0.0.1', " +
                  std::to_string(port) + "): Address already in use");
  }
}

TEST_F(WebServerTest, WorkerStartingAfterTheStopEndsAlone) {
  agenttest::LogCapture log("vemoagent.webserver");
  const int port = webtest::free_port();
  load("address = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n");
  WebServer server(agent_);
  server.stop();
  WebServerWorker late(server, 7);
  late.start();
  ASSERT_TRUE(late.join(10));
  EXPECT_EQ(
      log.capture->count("Web server worker 7 failed: Sockets accessed before initialization"), 1);
}

}  // namespace
