// The probe's repository commands with remote URLs, run as a reviewer runs them against apache2
// (TLS from a test CA, basic authentication, an access log): a download over https compared with
// what curl fetches, ranges over webdavs, listings and entries as JSON, a tree copied and
// compared by diff, the CA, address family and credential failures, and the password never in
// anything the probe prints, even with its log at trace level.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/client/service_peers.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

namespace fs = std::filesystem;
using service_peers::Apache;
using service_peers::ApacheOptions;
using service_peers::KeyPair;

const char* const kProbeSecret = "secret-pw";

class RepositoryProbeRemote : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new support::TempDir("probecerts", support::Reach::everyone);
    ca_ = service_peers::make_ca(certs_->path(), "Probe CA");
    server_ = service_peers::make_cert(certs_->path(), ca_, "localhost");
  }
  static void TearDownTestSuite() { delete certs_; }

  void SetUp() override {
    const fs::path prod = root_ / "depot" / "prod";
    fs::create_directories(prod / "sub" / "deeper");
    support::write_file(prod / "big.bin", big_);
    support::write_file(prod / "sub" / "a b.txt", "blank\n");
    support::write_file(prod / "sub" / "deeper" / "z", "zed");
    apache_ = std::make_unique<Apache>(
        tmp_ / "apache", root_,
        ApacheOptions{
            .tls = server_, .basic_auth = std::pair{"u", kProbeSecret}, .access_log = true});
  }
  std::string url(const std::string& scheme, const std::string& path,
                  const std::string& host = "127.0.0.1") const {
    return scheme + "://u:" + kProbeSecret + "@" + host + ":" + std::to_string(apache_->port()) +
           "/depot/" + path;
  }
  support::Result probe(std::vector<std::string> args) {
    args.insert(args.begin(), {support::probe(), "repository"});
    args.insert(args.end(), {"--log-level", "8"});
    const auto r = support::run(args, tmp_.path());
    EXPECT_EQ(r.out.find(kProbeSecret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kProbeSecret), std::string::npos) << r.err;
    return r;
  }
  bool logged(const std::string& line) const {
    return support::eventually([&] {
      const auto lines = apache_->access_lines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }

  static support::TempDir* certs_;
  static KeyPair ca_, server_;
  support::TempDir tmp_{"proberemote", support::Reach::everyone};
  fs::path root_ = tmp_ / "root";
  std::string big_ = support::seeded_bytes(6 * 1024 * 1024 + 333, 52);
  std::unique_ptr<Apache> apache_;
};
support::TempDir* RepositoryProbeRemote::certs_ = nullptr;
KeyPair RepositoryProbeRemote::ca_, RepositoryProbeRemote::server_;

TEST_F(RepositoryProbeRemote, DownloadsOverHttpsAsCurlDoes) {
  const fs::path mine = tmp_ / "mine.bin", theirs = tmp_ / "curl.bin";
  const auto got =
      probe({"download", url("https", "prod/big.bin"), mine.string(), "--ca-cert-file", ca_.cert});
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  // The log was on at trace level: the download did log, masked.
  EXPECT_NE(got.err.find("Length of binary data to download"), std::string::npos) << got.err;
  const auto curl =
      support::run({"curl", "-sS", "--cacert", ca_.cert, "-u", std::string("u:") + kProbeSecret,
                    "-o", theirs.string(),
                    "https://127.0.0.1:" + std::to_string(apache_->port()) + "/depot/prod/big.bin"},
                   tmp_.path());
  ASSERT_EQ(curl.status, 0) << curl.err;
  EXPECT_EQ(support::run({"cmp", mine.string(), theirs.string()}, tmp_.path()).status, 0);
  EXPECT_EQ(support::read_file(mine), big_);
  EXPECT_TRUE(logged("GET /depot/prod/big.bin 200 " + std::to_string(big_.size()) + " -"));

  // A range over webdavs, as the server's log shows it.
  const fs::path part = tmp_ / "part.bin";
  const auto ranged = probe({"download", url("webdavs", "prod/big.bin"), part.string(), "--start",
                             "10", "--end", "19", "--ca-cert-file", ca_.cert});
  ASSERT_EQ(ranged.status, 0) << ranged.out << ranged.err;
  EXPECT_EQ(support::read_file(part), big_.substr(10, 10));
  EXPECT_TRUE(logged("GET /depot/prod/big.bin 206 10 bytes=10-19"));
}

TEST_F(RepositoryProbeRemote, ListsDescribesAndCopiesOverWebdavs) {
  const auto listed =
      probe({"list", url("webdavs", "prod"), "--recursive", "--ca-cert-file", ca_.cert});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  std::set<std::string> entries;
  std::size_t start = 0;
  for (std::size_t nl; (nl = listed.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const auto e = vemocommon::utils::json_decode(listed.out.substr(start, nl - start));
    entries.insert(e.as_map().at("type").text() + " " + e.as_map().at("path").text() + " " +
                   std::to_string(e.as_map().at("size").as_int()));
  }
  EXPECT_EQ(entries, (std::set<std::string>{"file big.bin " + std::to_string(big_.size()),
                                            "dir sub 0", "file sub/a b.txt 6", "dir sub/deeper 0",
                                            "file sub/deeper/z 3"}));

  const auto info = probe({"info", url("webdavs", "prod/sub/a b.txt"), "--ca-cert-file", ca_.cert});
  ASSERT_EQ(info.status, 0) << info.out << info.err;
  const auto entry = vemocommon::utils::json_decode(info.out);
  EXPECT_EQ(entry.as_map().at("name").text(), "a b.txt");
  EXPECT_EQ(entry.as_map().at("size").as_int(), 6);

  const fs::path copied = tmp_ / "copied";
  const auto copy = probe({"copy", url("webdavs", "prod"), copied.string(), "--ca-cert-file",
                           ca_.cert, "--ip-version", "4"});
  ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
  const auto same = support::run(
      {"diff", "-r", (root_ / "depot" / "prod").string(), copied.string()}, tmp_.path());
  EXPECT_EQ(same.status, 0) << same.out << same.err;
}

TEST_F(RepositoryProbeRemote, FailuresNameTheirCauseWithoutThePassword) {
  const std::string plain_port = std::to_string(apache_->port());
  const std::string x = (tmp_ / "x").string();
  const struct {
    std::string what;
    std::vector<std::string> args;
    std::string expected;  // in the printed error; empty: succeeds
  } cases[] = {
      {"no CA", {"download", url("https", "prod/big.bin"), x}, "certificate"},
      {"wrong password",
       {"download", "https://u:wrong@127.0.0.1:" + plain_port + "/depot/prod/big.bin", x,
        "--ca-cert-file", ca_.cert},
       "': 401 - "},
      {"credentials as options",
       {"download", "https://127.0.0.1:" + plain_port + "/depot/prod/sub/deeper/z", x,
        "--ca-cert-file", ca_.cert, "--username", "u", "--password", kProbeSecret},
       ""},
      {"missing file",
       {"info", url("webdavs", "prod/nothing"), "--ca-cert-file", ca_.cert},
       "!RepositoryError: "},
      {"not found",
       {"download", url("https", "prod/nothing"), x, "--ca-cert-file", ca_.cert},
       "': 404 - "},
      {"listing over plain http",
       {"list", url("https", "prod"), "--ca-cert-file", ca_.cert},
       "Not implemented"},
      {"localhost over IPv4",
       {"download", url("https", "prod/sub/deeper/z", "localhost"), x, "--ca-cert-file", ca_.cert,
        "--ip-version", "4"},
       ""},
      // The server listens on 127.0.0.1 only: asked for IPv6, localhost cannot be reached.
      {"localhost over IPv6",
       {"download", url("https", "prod/sub/deeper/z", "localhost"), x, "--ca-cert-file", ca_.cert,
        "--ip-version", "6"},
       "!RepositoryError: Repository error: Failed to download '/z' to '" + x + "': "},
  };
  for (const auto& c : cases) {
    fs::remove(tmp_ / "x");
    const auto r = probe(c.args);
    if (c.expected.empty()) {
      EXPECT_EQ(r.status, 0) << c.what << ": " << r.out << r.err;
      EXPECT_EQ(support::read_file(tmp_ / "x"), "zed") << c.what;
    } else {
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.what << ": " << r.out;
    }
  }
}

}  // namespace
