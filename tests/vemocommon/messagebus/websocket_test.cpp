// The websocket client's opening stages against loopback sockets of the test's own: what the
// error handler is told when the connect is refused, when a stage gets no answer within the
// connect time-out, and what a proxy is sent and how its refusal reads.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.hpp"
#include "vemocommon/messagebus/websocket.hpp"

namespace {

using vemocommon::messagebus::WebsocketClient;
using vemocommon::messagebus::WebsocketHandlers;
using vemocommon::messagebus::WebsocketOptions;

// A loopback listener; connects are completed by the kernel whether or not anyone accepts.
struct WsListener {
  int fd = -1;
  int port = 0;
  WsListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = support::loopback_address(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~WsListener() { ::close(fd); }
  WsListener(const WsListener&) = delete;
  WsListener& operator=(const WsListener&) = delete;
};

// Accepts one connection, keeps what arrives up to the end of the header and answers with a
// fixed reply; the connection stays open until the peer closes it.
struct WsOneShotServer {
  WsListener listener;
  std::string request;
  std::thread thread;
  explicit WsOneShotServer(std::string reply) {
    thread = std::thread([this, reply = std::move(reply)] {
      const int c = ::accept(listener.fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      ::write(c, reply.data(), reply.size());
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  }
  // Once the client is done: a server that was never reached stops waiting for it.
  void finish() {
    ::shutdown(listener.fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
  ~WsOneShotServer() { finish(); }
};

struct WsOutcome {
  std::vector<std::string> events;
  int status = -1;
};

WsOutcome run_ws_client(WebsocketOptions o) {
  WsOutcome out;
  WebsocketHandlers h;
  h.on_open = [&] { out.events.push_back("open"); };
  h.on_error = [&](const vemocommon::messagebus::WebsocketError& e) {
    out.events.push_back("error: " + e.message);
    out.status = e.status;
  };
  h.on_close = [&](std::optional<int> code, std::optional<std::string> reason) {
    out.events.push_back("close " + (code ? std::to_string(*code) : "-") + " " +
                         reason.value_or("-"));
  };
  WebsocketClient client(std::move(o), std::move(h));
  client.run();
  return out;
}

TEST(WebsocketOpening, EachFailedStageIsReportedOnceAndFollowedByACloseWithoutFrame) {
  WsListener silent;                        // connects, never says a word
  const int nobody = support::free_port();  // nothing listens there
  struct Case {
    std::string name, host;
    int port;
    std::optional<int> proxy_port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused", "127.0.0.1", nobody, std::nullopt,
       "Connecting to 127.0.0.1:" + std::to_string(nobody) + ": Connection refused"},
      {"refused by the proxy's port", "example.invalid", 443, nobody,
       "Connecting to 127.0.0.1:" + std::to_string(nobody) + ": Connection refused"},
      {"no TLS answer", "127.0.0.1", silent.port, std::nullopt, "TLS handshake timed out"},
      {"no proxy answer", "example.invalid", 443, silent.port, "Proxy tunnel timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebsocketOptions o;
    o.url = "wss://" + c.host + ":" + std::to_string(c.port) + "/ws";
    o.connect_timeout = 0.3;
    if (c.proxy_port) {
      o.proxy.host = "127.0.0.1";
      o.proxy.port = *c.proxy_port;
    }
    const WsOutcome out = run_ws_client(o);
    EXPECT_EQ(out.events, (std::vector<std::string>{"error: " + c.error, "close - -"}));
    EXPECT_EQ(out.status, 0);
  }
}

TEST(WebsocketOpening, ProxyIsAskedForATunnelWithCredentialsAndItsRefusalCarriesNoStatus) {
  WsOneShotServer proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  WebsocketOptions o;
  o.url = "wss://example.invalid:8443/ws?x=1";
  o.connect_timeout = 10;
  o.proxy.host = "127.0.0.1";
  o.proxy.port = proxy.listener.port;
  o.proxy.username = "u";
  o.proxy.password = "p";
  const WsOutcome out = run_ws_client(o);
  EXPECT_EQ(out.events, (std::vector<std::string>{
                            "error: Proxy refused the tunnel: 407 Proxy Authentication Required",
                            "close - -"}));
  // Not the service's refusal: no status.
  EXPECT_EQ(out.status, 0);
  proxy.finish();
  EXPECT_EQ(proxy.request,
            "CONNECT example.invalid:8443 HTTP/1.1\r\nHost: example.invalid:8443\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
}

}  // namespace
