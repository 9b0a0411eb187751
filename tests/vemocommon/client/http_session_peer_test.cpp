// The public HTTP session against apache2 with TLS from a test CA, basic authentication and an
// access log: the credentials, the CA file and a Range header of one request reach the server
// as sent, and a CA that did not issue the server's certificate fails the handshake.
#include <gtest/gtest.h>

#include "service_peers.hpp"
#include "support/eventually.hpp"
#include "vemocommon/client/http_session.hpp"

namespace {

using namespace service_peers;
using vemocommon::client::HttpRequest;
using vemocommon::client::HttpSession;
using vemocommon::client::TransportError;
using vemocommon::client::Verify;

TEST(HttpSessionPeer, TlsBasicAuthAndRangesAsTheAccessLogSeesThem) {
  support::TempDir tmp{"sesspeer", support::Reach::everyone};
  const KeyPair ca = make_ca(tmp.path(), "Peer CA");
  const KeyPair other_ca = make_ca(tmp.path(), "Other CA");
  const KeyPair server = make_cert(tmp.path(), ca, "localhost");
  const fs::path root = tmp / "root";
  fs::create_directories(root);
  support::write_file(root / "f.txt", "0123456789");
  Apache apache(
      tmp / "apache", root,
      ApacheOptions{.tls = server, .basic_auth = std::pair{"u", "pw-secret"}, .access_log = true});
  ASSERT_TRUE(apache.url().starts_with("https://127.0.0.1:"));

  HttpSession session;
  const auto request = [&](std::optional<std::string> user, std::string range,
                           const std::string& ca_file) {
    HttpRequest req;
    req.method = "GET";
    req.url = apache.url() + "/f.txt";
    req.verify = Verify::ca_file(ca_file);
    if (user) {
      req.username = *user;
      req.password = "pw-secret";
    }
    if (!range.empty()) req.headers.emplace_back("Range", range);
    return session.perform(req);
  };
  const struct {
    std::optional<std::string> user;
    std::string range;
    int status;
    std::string content, logged;
  } cases[] = {
      {"u", "", 200, "0123456789", "GET /f.txt 200 10 -"},
      {"u", "bytes=7-", 206, "789", "GET /f.txt 206 3 bytes=7-"},
      {"u", "bytes=0-1", 206, "01", "GET /f.txt 206 2 bytes=0-1"},
      {std::nullopt, "", 401, "", "GET /f.txt 401 "},
  };
  std::size_t logged = 0;
  for (const auto& c : cases) {
    const auto response = request(c.user, c.range, ca.cert);
    EXPECT_EQ(response.status_code, c.status) << c.logged;
    if (c.status != 401) {
      EXPECT_EQ(response.content, c.content);
    }
    // The server writes its line once the reply is out.
    ++logged;
    ASSERT_TRUE(support::eventually([&] { return apache.access_lines().size() == logged; }))
        << apache.access_lines().size();
    const auto line = apache.access_lines().back();
    EXPECT_TRUE(line.starts_with(c.logged)) << line;
  }
  const auto logged_before = apache.access_lines().size();
  try {
    request("u", "", other_ca.cert);
    ADD_FAILURE() << "a foreign CA was accepted";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind, TransportError::Tls) << e.what();
  }
  EXPECT_EQ(apache.access_lines().size(), logged_before);
}

}  // namespace
