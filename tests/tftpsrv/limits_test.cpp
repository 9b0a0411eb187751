// Limits that keep forged or greedy requests from turning the server against others or against
// its own machine: the packets a request draws before its client answers, the transfers per
// address and in total, and a served directory that no link, FIFO or second upload gets around.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server_process.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

using tftptest::raw;
using tftptest::ServerProcess;

namespace {

// A UDP socket on one loopback address that sends requests and collects the answers.
class LimitsClient {
 public:
  explicit LimitsClient(const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      throw std::runtime_error(std::string("cannot bind a client on ") + address);
  }
  ~LimitsClient() { ::close(fd_); }
  LimitsClient(const LimitsClient&) = delete;
  LimitsClient& operator=(const LimitsClient&) = delete;

  void read_request(int port, const std::string& name) {
    const std::string pkt = std::string("\0\1", 2) + name + '\0' + "octet" + '\0';
    const sockaddr_in to = support::loopback_address(port);
    ::sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  struct Datagram {
    int from_port;
    std::string kind;  // "DATA n size", "ERROR code text", ...
  };

  // The next datagram within `seconds`, or none.
  std::optional<Datagram> receive(double seconds) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) return std::nullopt;
    return take(0);
  }

  // Every datagram that has arrived (loopback delivers before the sender's call returns).
  std::vector<Datagram> drain() {
    std::vector<Datagram> out;
    while (auto d = take(MSG_DONTWAIT)) out.push_back(*d);
    return out;
  }

 private:
  std::optional<Datagram> take(int flags) {
    char buf[70000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf, sizeof buf, flags, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 4) return std::nullopt;
    const auto u16 = [&](int at) {
      return (static_cast<unsigned char>(buf[at]) << 8) | static_cast<unsigned char>(buf[at + 1]);
    };
    std::string kind;
    if (u16(0) == 3)
      kind = "DATA " + std::to_string(u16(2)) + " " + std::to_string(n - 4);
    else if (u16(0) == 5)
      kind = "ERROR " + std::to_string(u16(2)) + " " + std::string(buf + 4);
    else
      kind = "OP " + std::to_string(u16(0));
    return Datagram{ntohs(from.sin_port), kind};
  }

  int fd_ = -1;
};

constexpr const char* BUSY = "ERROR 0 Server busy, try again later";

}  // namespace

TEST(Limits, ForgedRequestsDrawFewPacketsAndFewTransfers) {
  // re-sends every 0.2 s and a connection time-out far away: only the re-send limit ends them
  ServerProcess server({"--ack-timeout", "0.2", "--conn-timeout", "60"});
  support::write_file(server / "f", std::string(2000, 'x'));
  LimitsClient victim;
  for (int i = 0; i < 20; ++i) victim.read_request(server.port(), "f");
  ASSERT_TRUE(server.wait_for_count("timed out, \"f\" not transfered", 8, 30)) << server.log();
  // a transfer's slot is free before its end is logged
  ASSERT_TRUE(server.wait_for_count("terminated", 8, 30)) << server.log();
  std::map<int, std::vector<std::string>> by_port;
  for (const auto& d : victim.drain()) by_port[d.from_port].push_back(d.kind);
  EXPECT_EQ(by_port[server.port()], std::vector<std::string>(12, BUSY));
  by_port.erase(server.port());
  EXPECT_EQ(by_port.size(), 8u);
  for (const auto& [port, kinds] : by_port)  // the first block and four re-sends of it
    EXPECT_EQ(kinds, std::vector<std::string>(5, "DATA 1 512")) << port;
  // the slots are free again once the transfers have given up
  victim.read_request(server.port(), "f");
  const auto next = victim.receive(10);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->kind, "DATA 1 512");
  EXPECT_NE(next->from_port, server.port());
}

TEST(Limits, TransfersAreCappedInTotalAcrossAddresses) {
  ServerProcess server({"--ack-timeout", "20", "--max-transfers", "3"});
  support::write_file(server / "f", "abc");
  LimitsClient one("127.0.0.1"), two("127.0.0.2");
  one.read_request(server.port(), "f");
  two.read_request(server.port(), "f");
  one.read_request(server.port(), "f");
  two.read_request(server.port(), "f");
  std::vector<std::string> kinds;
  for (auto* c : {&one, &two}) {
    for (int i = 0; i < 2; ++i) {
      const auto d = c->receive(10);
      ASSERT_TRUE(d.has_value());
      kinds.push_back(d->kind);
    }
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"DATA 1 3", "DATA 1 3", "DATA 1 3", BUSY}));
}

TEST(Limits, LinksFifosAndSecondUploadsAreRefusedAtTheRequest) {
  ServerProcess server;
  support::TempDir outside("tftp_outside");
  support::write_file(outside / "secret", "secret");
  std::filesystem::create_symlink(outside / "secret", server / "link");
  std::filesystem::create_symlink(outside.path(), server / "out");
  ASSERT_EQ(::mkfifo((server / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(raw(server.port(), "get", {"link"})["reply"], "ERROR 1 File not found");
  EXPECT_EQ(raw(server.port(), "get", {"out/secret"})["reply"], "ERROR 1 File not found");
  // answered at once: a FIFO without a writer never holds up the loop
  EXPECT_EQ(raw(server.port(), "get", {"fifo"})["reply"], "ERROR 2 Access violation");
  EXPECT_EQ(raw(server.port(), "write", {"out/new", "10"})["opening"], "ERROR 1 File not found");
  EXPECT_EQ(support::directory_entries(outside.path()), std::vector<std::string>{"secret"});

  auto r = raw(server.port(), "write_twice", {"up.bin"});
  EXPECT_EQ(r["opening"], "ACK 0");
  EXPECT_EQ(r["reply"], "ACK 1");
  EXPECT_EQ(r["second"], "ERROR 6 File already exists");
  EXPECT_EQ(r["last"], "ACK 2");
  EXPECT_EQ(support::read_file(server / "up.bin"), std::string(512, 'a') + std::string(10, 'b'));
}
