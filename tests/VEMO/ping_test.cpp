// Ping: the checksum, the echo request's layout, the reply parser (header length from IHL, only
// echo replies), waiting for the matching reply on a socket pair, a live ping of 127.0.0.1 and
// the note without the right to raw sockets; and the scoped working directory.
#include "VEMO/Util/Ping/ping.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "VEMO/Util/Path/path.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

namespace Pg = VEMO::Util::Ping;
namespace fs = std::filesystem;

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (const int b : list) out += static_cast<char>(b);
  return out;
}

// The standard Internet checksum check: big-endian words with end-around carry sum to 0xFFFF.
uint16_t ones_complement_sum(const std::string& data) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2)
    sum += (uint32_t(uint8_t(data[i])) << 8) | uint8_t(data[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// An IPv4 packet around an ICMP message, with `option_words` words of options.
std::string ipv4(const std::string& icmp, int option_words = 0) {
  std::string header =
      bytes({0x45 + option_words, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
  header.append(static_cast<std::size_t>(option_words) * 4, '\x01');
  return header + icmp;
}

std::string reply_of(const std::string& request) {
  std::string reply = request;
  reply[0] = 0;  // type: echo reply
  return reply;
}

TEST(PingChecksum, KnownValuesAndTheRequestSumsToAllOnes) {
  EXPECT_EQ(Pg::checksum(bytes({0x01, 0x02, 0x03})), 0xFBFD);
  EXPECT_EQ(Pg::checksum(""), 0xFFFF);
  EXPECT_EQ(Pg::checksum(bytes({0xFF, 0xFF})), 0x0000);
  // Carries fold back in: 0xFFFF + 0x0001 → 0x0001 after the fold.
  EXPECT_EQ(Pg::checksum(bytes({0xFF, 0xFF, 0x01, 0x00})), 0xFEFF);
  for (const uint16_t id : {uint16_t{0}, uint16_t{1}, uint16_t{0xBEEF}, uint16_t{0xFFFF}}) {
    const std::string request = Pg::echo_request(id, 1234.5678);
    EXPECT_EQ(ones_complement_sum(request), 0xFFFF) << id;
  }
}

TEST(PingRequest, Layout) {
  const std::string r = Pg::echo_request(0x1234, 42.25);
  ASSERT_EQ(r.size(), 200u);
  EXPECT_EQ(r[0], 8);
  EXPECT_EQ(r[1], 0);
  uint16_t id, seq;
  double sent;
  std::memcpy(&id, &r[4], 2);
  std::memcpy(&seq, &r[6], 2);
  std::memcpy(&sent, &r[8], 8);
  EXPECT_EQ(id, 0x1234);  // host byte order
  EXPECT_EQ(seq, 1);
  EXPECT_EQ(sent, 42.25);
  EXPECT_EQ(r.substr(16), std::string(184, 'Q'));
}

TEST(PingReply, ParserTakesOnlyEchoRepliesAtTheHeaderLength) {
  const std::string request = Pg::echo_request(0xABCD, 7.5);
  struct Case {
    const char* name;
    std::string packet;
    bool accepted;
  } const cases[] = {
      {"reply", ipv4(reply_of(request)), true},
      {"reply after options", ipv4(reply_of(request), 3), true},
      {"largest header", ipv4(reply_of(request), 10), true},
      {"our own request", ipv4(request), false},
      {"another type", ipv4(bytes({3, 1}) + reply_of(request).substr(2)), false},
      {"cut in the send time", ipv4(reply_of(request)).substr(0, 20 + 8 + 7), false},
      {"just long enough", ipv4(reply_of(request)).substr(0, 20 + 8 + 8), true},
      {"IHL below five", bytes({0x44}) + ipv4(reply_of(request)).substr(1), false},
      {"IPv6 version", bytes({0x65}) + ipv4(reply_of(request)).substr(1), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const auto reply = Pg::parse_echo_reply(c.packet);
    EXPECT_EQ(reply.has_value(), c.accepted) << c.name;
    if (reply) {
      EXPECT_EQ(reply->id, 0xABCD) << c.name;
      EXPECT_EQ(reply->send_time, 7.5) << c.name;
    }
  }
}

TEST(PingReply, WaitsPastOtherIdentifiersForItsOwn) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  const double now = Pg::monotonic_seconds();
  const std::string other = ipv4(reply_of(Pg::echo_request(1, now)));
  const std::string own = ipv4(reply_of(Pg::echo_request(2, now)));
  const std::string request = ipv4(Pg::echo_request(2, now));
  for (const auto* packet : {&other, &request, &own})
    ASSERT_EQ(::send(fds[1], packet->data(), packet->size(), 0), ssize_t(packet->size()));
  const auto delay = Pg::receive_one_ping(fds[0], 2, 5.0);
  ASSERT_TRUE(delay.has_value());
  EXPECT_GE(*delay, 0.0);
  EXPECT_LT(*delay, 5.0);
  // Only other identifiers: no answer once the time is used up.
  ASSERT_EQ(::send(fds[1], other.data(), other.size(), 0), ssize_t(other.size()));
  EXPECT_EQ(Pg::receive_one_ping(fds[0], 2, 0.2), std::nullopt);
  ::close(fds[0]);
  ::close(fds[1]);
}

// CAP_NET_RAW (bit 13) among the effective capabilities in /proc/self/status.
bool has_net_raw() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 13) & 1;
  return false;
}

TEST(PingLive, LoopbackAnswersQuickly) {
  if (!has_net_raw()) GTEST_SKIP() << "raw ICMP sockets need CAP_NET_RAW, which this run lacks";
  const auto delay = Pg::ping("127.0.0.1", 2);
  ASSERT_TRUE(delay.has_value());
  EXPECT_GT(*delay, 0.0);
  EXPECT_LT(*delay, 0.1);

  std::ostringstream out;
  Pg::verbose_ping("127.0.0.1", 2, 2, out);
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("ping 127.0.0.1... get ping in ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "ms\n\n") << text;
}

TEST(PingLive, WithoutTheRightTheNoteTellsWhy) {
  // The probe as the user nobody with no capabilities left.
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  support::TempDir dir("ping_nobody", support::Reach::everyone);
  fs::permissions(dir.path(), fs::perms::all);
  const auto r = support::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "--inh-caps=-all", support::probe(), "ping", "127.0.0.1"},
                              dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out,
            "!PermissionError: [Errno 1]  - Note that ICMP messages can only be sent from "
            "processes running as root.\n");
}

TEST(Cd, ScopeRestoresTheDirectoryAlsoAfterAnError) {
  support::TempDir dir("cd");
  fs::create_directory(dir / "in");
  const fs::path before = fs::current_path();
  {
    VEMO::Util::Path::cd scope(dir / "in");
    EXPECT_EQ(fs::current_path(), fs::canonical(dir / "in"));
  }
  EXPECT_EQ(fs::current_path(), before);
  try {
    VEMO::Util::Path::cd scope(dir / "in");
    throw vemocommon::RuntimeError("inside");
  } catch (const vemocommon::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "inside");
  }
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_THROW(VEMO::Util::Path::cd(dir / "missing"), vemocommon::FileNotFoundError);
  EXPECT_EQ(fs::current_path(), before);
}

}  // namespace
