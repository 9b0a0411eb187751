// The HTTP session as the remote repositories use it: one repository's address family holds for
// its own requests only, on a session whose pooled handles served other families before.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/client/http_session.hpp"

namespace {

using vemocommon::client::HttpRequest;
using vemocommon::client::HttpSession;
using vemocommon::client::TransportError;

TEST(RepositoryHttp, TheAddressFamilyOfARequestDecidesWhereItMayConnect) {
  support::TempDir dir{"httpfam"};
  std::filesystem::create_directories(dir.path() / "www");
  support::write_file(dir.path() / "www" / "hello.txt", "hello");
  const int port = support::free_port();
  // A server on the IPv4 loopback only: "localhost" reaches it through IPv4 alone.
  support::Child server({support::python(), "-m", "http.server", "--bind", "127.0.0.1",
                         std::to_string(port), "--directory", (dir.path() / "www").string()},
                        dir.path());
  ASSERT_TRUE(support::eventually([&] { return support::port_accepts(port); }));
  HttpSession session;
  const struct {
    std::string host;
    HttpRequest::IpResolve family;
    bool reaches;
  } cases[] = {
      {"localhost", HttpRequest::IpResolve::v4, true},
      {"localhost", HttpRequest::IpResolve::v6, false},
      {"localhost", HttpRequest::IpResolve::any, true},
      {"127.0.0.1", HttpRequest::IpResolve::v6, false},
      {"127.0.0.1", HttpRequest::IpResolve::any, true},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "GET";
    req.url = "http://" + c.host + ":" + std::to_string(port) + "/hello.txt";
    req.ip_resolve = c.family;
    req.connect_timeout = 5;
    try {
      const auto response = session.perform(req);
      EXPECT_TRUE(c.reaches) << c.host << " " << static_cast<int>(c.family);
      EXPECT_EQ(response.status_code, 200);
      EXPECT_EQ(response.content, "hello");
    } catch (const TransportError& e) {
      EXPECT_FALSE(c.reaches) << c.host << " " << static_cast<int>(c.family) << ": " << e.what();
    }
  }
}

}  // namespace
