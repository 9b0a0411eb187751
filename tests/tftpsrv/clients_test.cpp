// The server against independent clients: atftp (options, windows, uploads), tftp-hpa
// (netascii) and curl.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server_process.hpp"

using tftptest::run;
using tftptest::ServerProcess;

namespace {

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

struct Download {
  std::string name;
  std::size_t size;
  std::vector<std::string> options;
};

void PrintTo(const Download& d, std::ostream* os) { *os << d.name; }

}  // namespace

class AtftpGet : public ::testing::TestWithParam<Download> {};

TEST_P(AtftpGet, ComparesEqual) {
  const auto& d = GetParam();
  ServerProcess server;
  const std::string body = pattern(d.size);
  support::write_file(server / "f", body);
  support::TempDir client("tftp_client");
  std::vector<std::string> args = {"atftp", "--get", "-r", "f", "-l", "o"};
  for (const auto& o : d.options) {
    args.push_back("--option");
    args.push_back(o);
  }
  args.push_back("127.0.0.1");
  args.push_back(std::to_string(server.port()));
  auto r = run(args, client.path().string());
  ASSERT_EQ(r.returncode, 0) << r.out << r.err << server.log();
  EXPECT_TRUE(support::read_file(client / "o") == body) << "content differs";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AtftpGet,
    ::testing::Values(
        Download{"Plain", 5000, {}}, Download{"MultipleOfBlock", 2048, {}},
        Download{"Empty", 0, {}}, Download{"Blksize1428Tsize", 300000, {"blksize 1428", "tsize"}},
        Download{"Window8Blksize512PastBlock65535", 40u << 20, {"windowsize 8", "blksize 512"}},
        Download{"LockStepPastBlock65535", 600000, {"blksize 8"}},
        Download{"BigBlocksWindow", 3000000, {"blksize 65464", "windowsize 4"}}),
    [](const auto& info) { return info.param.name; });

TEST(Clients, AtftpPutArrivesWholeSecondPutIsRefused) {
  ServerProcess server;
  support::TempDir client("tftp_client");
  const std::string body = pattern(70000);
  support::write_file(client / "up", body);
  const std::vector<std::string> put = {
      "atftp", "--put", "-l", "up", "-r", "up", "127.0.0.1", std::to_string(server.port())};
  auto r = run(put, client.path().string());
  ASSERT_EQ(r.returncode, 0) << r.out << r.err << server.log();
  EXPECT_TRUE(support::read_file(server / "up") == body);
  ASSERT_TRUE(server.wait_for_log("Receiving file \"up\" from ('127.0.0.1', ", 10));

  r = run(put, client.path().string());
  EXPECT_NE(r.returncode, 0);
  EXPECT_NE((r.out + r.err).find("File already exists"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(support::read_file(server / "up") == body);
}

TEST(Clients, TftpHpaNetasciiBothWays) {
  ServerProcess server;
  support::TempDir client("tftp_client");
  // LF ends and a lone CR, longer than a block so that pairs straddle block ends
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += "line " + std::to_string(i) + (i % 7 == 0 ? "\r" : "") + "\n";
  support::write_file(server / "lf.txt", text);
  auto r = run({"tftp", "-m", "netascii", "127.0.0.1", std::to_string(server.port()), "-c", "get",
                "lf.txt", "out"},
               client.path().string());
  ASSERT_EQ(r.returncode, 0) << r.out << r.err;
  EXPECT_EQ(support::read_file(client / "out"), text);

  support::write_file(client / "mine.txt", text);
  r = run({"tftp", "-m", "netascii", "127.0.0.1", std::to_string(server.port()), "-c", "put",
           "mine.txt", "stored.txt"},
          client.path().string());
  ASSERT_EQ(r.returncode, 0) << r.out << r.err;
  ASSERT_TRUE(server.wait_for_log("Receiving file \"stored.txt\"", 10)) << server.log();
  EXPECT_EQ(support::read_file(server / "stored.txt"), text);
}

TEST(Clients, CurlStaysInTheServedDirectory) {
  ServerProcess server;
  std::filesystem::create_directories(server / "etc");
  support::write_file(server / "etc" / "passwd", "served copy\n");
  auto r = run({"curl", "--path-as-is", "-s",
                "tftp://127.0.0.1:" + std::to_string(server.port()) + "/../../etc/passwd"});
  EXPECT_EQ(r.returncode, 0) << r.err;
  EXPECT_EQ(r.out, "served copy\n");
  support::write_file(server / "profile", "dotless");
  r = run({"curl", "-s", "tftp://127.0.0.1:" + std::to_string(server.port()) + "/.profile"});
  EXPECT_EQ(r.out, "dotless");
}
