// Transfers against a raw UDP client: sources, windows, duplicates, time-outs and uploads that
// end early. The server program runs in its own directory on a free port; where what is seen
// depends on when the server's timers run, its engine runs in this process on a clock the test
// moves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "tftpsrv/protocol_options.hpp"
#include "tftpsrv/protocols.hpp"
#include "vemocommon/logging/handler.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/utils/clock.hpp"

using tftptest::raw;
using tftptest::ServerProcess;

namespace {

std::string blocks(std::size_t n, std::size_t size = 512) {
  std::string s;
  for (std::size_t i = 0; i < n * size; ++i) s.push_back(static_cast<char>('a' + (i / size) % 26));
  return s;
}

// The first `n` processors this process may run on (fewer when it may run on fewer).
std::vector<int> first_usable_cpus(std::size_t n) {
  cpu_set_t own;
  CPU_ZERO(&own);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof own, &own) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < n; ++c)
    if (CPU_ISSET(c, &own)) cpus.push_back(c);
  return cpus;
}

// The server started by taskset on `cpus`.
std::vector<std::string> pinned_to(const std::vector<int>& cpus) {
  std::string list;
  for (int c : cpus) list += (list.empty() ? "" : ",") + std::to_string(c);
  return {"taskset", "-c", list};
}

// What the process's loggers write, for a test to wait on.
class LogWatch : public vemocommon::logging::Handler {
 public:
  void emit(vemocommon::logging::LogRecord& record) override {
    const std::string line = format(record);
    std::lock_guard<std::mutex> g(mutex_);
    text_ += line + "\n";
    changed_.notify_all();
  }
  std::string type_name() const override { return "LogWatch"; }
  // Waits until a line holds `text`; false after `bound` (a bound against a hang, not a guess).
  bool wait_for(const std::string& text, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, bound, [&] { return text_.find(text) != std::string::npos; });
  }
  std::string text() const {
    std::lock_guard<std::mutex> g(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
};

// A LogWatch on the root logger for the life of the guard.
struct WatchedLog {
  WatchedLog() { vemocommon::logging::get_logger().add_handler(watch); }
  ~WatchedLog() { vemocommon::logging::get_logger().remove_handler(watch); }
  const std::shared_ptr<LogWatch> watch = std::make_shared<LogWatch>();
};

// The server's engine on a loopback port of the system's choice, its loop on a thread of its own.
class InProcessServer {
 public:
  InProcessServer(const tftpsrv::OptionMap& extra, const std::filesystem::path& root)
      : server_("127.0.0.1", 0, extra, tftpsrv::ServerSettings{.root = root}),
        loop_([this] { server_.run(); }) {}
  ~InProcessServer() {
    server_.stop();
    loop_.join();
  }
  uint16_t port() const { return server_.port(); }

 private:
  tftpsrv::TFTPServer server_;
  std::thread loop_;
};

// A client that asks for a file and then only listens; and a stranger beside it, whose packet
// to the transfer's endpoint the transfer's loop answers with an error (leaving the transfer as
// it is) once it has done all it was doing before.
class SilentClient {
 public:
  SilentClient() : fd_(udp_socket()), stranger_(udp_socket()) {}
  ~SilentClient() {
    for (const int fd : {fd_, stranger_})
      if (fd >= 0) ::close(fd);
  }
  bool ask(uint16_t port, const std::string& name) {
    const std::string request = std::string("\0\1", 2) + name + '\0' + "octet" + '\0';
    return send_to(fd_, port, request);
  }
  // The next packet that comes within `bound` of real time, as "DATA <block> <length>" (or
  // "opcode <n>"); empty when none came.
  std::string next(std::chrono::milliseconds bound) {
    sockaddr_in from{};
    const std::string packet = receive(fd_, bound, &from);
    if (packet.size() < 4) return packet.empty() ? "" : "short packet";
    transfer_port_ = ntohs(from.sin_port);
    const unsigned opcode = byte(packet, 0) << 8 | byte(packet, 1);
    if (opcode != 3) return "opcode " + std::to_string(opcode);
    return "DATA " + std::to_string(byte(packet, 2) << 8 | byte(packet, 3)) + " " +
           std::to_string(packet.size() - 4);
  }
  // Whether the transfer's loop answered the stranger within `bound` (a bound against a hang): it
  // is then done with what it did when the last packet came, its timers set anew included.
  bool settled(std::chrono::milliseconds bound) {
    if (transfer_port_ == 0 || !send_to(stranger_, transfer_port_, std::string("\0\4\0\1", 4)))
      return false;
    const std::string answer = receive(stranger_, bound, nullptr);
    return answer.size() >= 4 && byte(answer, 1) == 5 && byte(answer, 3) == 5;
  }

 private:
  static int udp_socket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
  static unsigned byte(const std::string& packet, std::size_t i) {
    return static_cast<unsigned char>(packet[i]);
  }
  static bool send_to(int fd, uint16_t port, const std::string& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 &&
           ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(packet.size());
  }
  static std::string receive(int fd, std::chrono::milliseconds bound, sockaddr_in* from) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return "";
    char buf[2048];
    socklen_t len = sizeof(sockaddr_in);
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from),
                                 from ? &len : nullptr);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

  int fd_;
  int stranger_;
  uint16_t transfer_port_ = 0;
};

}  // namespace

TEST(Transfers, StrangersGetUnknownTidAndTheTransferGoesOn) {
  ServerProcess server;
  support::write_file(server / "f", blocks(6) + "tail");
  auto r = raw(server.port(), "stranger", {"f"});
  EXPECT_EQ(r["first"], "DATA 1 512");
  EXPECT_EQ(r["other_port"], "ERROR 5 Unknown transfer id");
  EXPECT_EQ(r["other_host"], "ERROR 5 Unknown transfer id");
  // a stranger whose port is closed sends ICMP back, which must not end the client's transfer
  EXPECT_EQ(r["received"], std::to_string(6 * 512 + 4)) << r["stderr"] << server.log();
  EXPECT_NE(server.log().find("Unknown transfer id: expected ('127.0.0.1', "), std::string::npos);
  EXPECT_EQ(server.log().find("aborted"), std::string::npos) << server.log();
}

TEST(Transfers, WindowIsCappedInTheOack) {
  ServerProcess server;
  support::write_file(server / "f", "x");
  auto r = raw(server.port(), "oack", {"f", "windowsize", "65535", "blksize", "65464"});
  EXPECT_EQ(r["reply"], "OACK windowsize 256 blksize 65464");
  r = raw(server.port(), "oack", {"f", "blksize", "512", "windowsize", "100000", "tsize", "0"});
  EXPECT_EQ(r["reply"], "OACK blksize 512 windowsize 32768 tsize 1");
  r = raw(server.port(), "oack", {"f", "windowsize", "16", "BLKSIZE", "1024", "timeout", "nan"});
  EXPECT_EQ(r["reply"], "OACK windowsize 16");
}

// A client that asks for a file and never answers, against a server in this process on a clock
// that the test moves (timeout 0.5 s, connection time-out 3 s, as the program's defaults): the
// opening block comes again each time the ack time-out has passed, never before, until the
// re-sends an unanswered client may draw are spent; then the transfer is dropped ("timed out")
// and nothing more comes, however far the clock goes on. What is seen follows the clock alone,
// however slowly the machine runs the server.
TEST(Transfers, SilentClientSeesDataEveryHalfSecondThenNothing) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  support::TempDir dir("tftpsrv");
  support::write_file(dir / "f", blocks(3));
  const WatchedLog log;
  tftpsrv::OptionMap extra;
  extra.set("timeout", 0.5);
  extra.set("conn_timeout", 3.0);
  InProcessServer server(extra, dir.path());
  SilentClient client;
  ASSERT_TRUE(client.ask(server.port(), "f"));
  ASSERT_EQ(client.next(20s), "DATA 1 512");
  // The clock moves only once the server has set its re-send time from the time of the copy.
  ASSERT_TRUE(client.settled(20s));
  for (int resend = 1; resend <= tftpsrv::MAX_UNANSWERED_RESENDS; ++resend) {
    SCOPED_TRACE("re-send " + std::to_string(resend));
    clock->advance(400ms);
    ASSERT_TRUE(client.settled(20s));
    EXPECT_EQ(client.next(20ms), "") << "before the ack time-out";
    clock->advance(100ms);
    ASSERT_EQ(client.next(20s), "DATA 1 512");
    ASSERT_TRUE(client.settled(20s));
  }
  clock->advance(500ms);
  ASSERT_TRUE(log.watch->wait_for("timed out, \"f\" not transfered", 20s)) << log.watch->text();
  for (int step = 0; step < 12; ++step) {
    clock->advance(500ms);
    EXPECT_EQ(client.next(20ms), "") << "after the transfer was dropped, step " << step;
  }
}

TEST(Transfers, ClientTimeoutLongerThanTheConnectionTimeoutMeansNoResend) {
  ServerProcess server;  // connection time-out 3 s
  support::write_file(server / "f", "x");
  auto r = raw(server.port(), "silent", {"f", "5", "timeout", "10"});
  ASSERT_EQ(r["at"].find('|'), std::string::npos) << r["at"];
  EXPECT_NE(r["at"].find("OACK timeout 10"), std::string::npos) << r["at"];
  EXPECT_TRUE(server.wait_for_log("timed out, \"f\" not transfered", 10)) << server.log();
}

TEST(Transfers, DuplicateAckNeverResends) {
  ServerProcess server({"--ack-timeout", "20"});
  support::write_file(server / "f", blocks(3));
  auto r = raw(server.port(), "dupack", {"f"});
  EXPECT_EQ(r["first"], "DATA 1 512");
  EXPECT_EQ(r["got"], "DATA 2 512");
}

// The next block is read while the client holds the one before: a re-send still repeats the
// block the client has not answered, and the transfer ends at the ACK of the short (or empty)
// last block, not at the ACK of the block before it.
TEST(Transfers, LockStepResendsTheUnansweredBlockAndEndsAtTheLast) {
  ServerProcess server({"--ack-timeout", "0.2"});
  struct Case {
    std::string content;
    const char* skip;
    std::string seq;
  };
  const std::vector<Case> cases = {
      {blocks(4), "2", "DATA 1 512,DATA 2 512,DATA 2 512,DATA 3 512,DATA 4 512,DATA 5 0"},
      {blocks(3) + "tail", "4", "DATA 1 512,DATA 2 512,DATA 3 512,DATA 4 4,DATA 4 4"},
      {"x", "1", "DATA 1 1,DATA 1 1"},
  };
  for (const auto& c : cases) {
    support::write_file(server / "f", c.content);
    auto r = raw(server.port(), "lockstep", {"f", c.skip});
    EXPECT_EQ(r["seq"], c.seq) << server.log();
    EXPECT_EQ(r["after_last"], "none");
  }
  EXPECT_EQ(server.log().find("timed out"), std::string::npos) << server.log();
}

// A transfer alone on its loop waits for its client in place; one handed to the same loop later
// starts at once, not when the first is done.
TEST(Transfers, TransferHandedToABusyLoopStartsAtOnce) {
  ServerProcess server({"--loops", "2"});
  support::write_file(server / "f", blocks(20000));
  // two readers fill both loops; the third shares a loop with one of them
  auto r = raw(server.port(), "crowd", {"f", "2"});
  EXPECT_EQ(r["newcomer"], "DATA 1 512") << r["reader"];
  ASSERT_FALSE(r["blocks_before"].empty());
  EXPECT_LT(std::stoul(r["blocks_before"]), 1000u);
}

// A server pinned to two processors runs two loops, however many transfers it serves; and a loop
// that looks for more work after a datagram sleeps once the transfers are over (one that went on
// looking would take a processor for as long as the server runs).
TEST(Transfers, LoopsFollowTheUsableProcessorsAndSleepOnceTheTransfersEnd) {
  const std::vector<int> cpus = first_usable_cpus(2);
  ASSERT_FALSE(cpus.empty()) << "the processors this process may run on are unknown";
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
  ServerProcess server({"--conn-timeout", "1"}, pinned_to(cpus));
  support::write_file(server / "f", blocks(20000));
  // three readers and a newcomer, all left unanswered at the end: four transfers that end
  auto r = raw(server.port(), "crowd", {"f", "3"});
  EXPECT_EQ(r["newcomer"], "DATA 1 512") << r["reader"];
  ASSERT_TRUE(server.wait_for_count("terminated", 4, 30)) << server.log();

  const auto task_dir = std::filesystem::path("/proc") / std::to_string(server.pid()) / "task";
  auto states = [&] {
    std::string out;
    for (const auto& task : std::filesystem::directory_iterator(task_dir)) {
      const std::string stat = support::read_file(task.path() / "stat");
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size()) out += stat[close + 2];
    }
    return out;
  };
  // the listening loop and one loop per processor (loops started beyond them while the machine
  // was busy end with their transfers)
  ASSERT_TRUE(support::eventually([&] { return states().size() == 3u; })) << states();
  std::string seen;
  for (int i = 0; i < 1000 && (seen = states()).find_first_not_of('S') != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen.find_first_not_of('S'), std::string::npos) << seen;
}

// On processors that another task keeps busy, a loop serving several transfers gets its turns
// no more often than any one thread: a transfer that finds every loop busy gets a loop of its
// own, which ends with it.
TEST(Transfers, BusyProcessorsGiveFurtherTransfersLoopsOfTheirOwn) {
  const std::vector<int> cpus = first_usable_cpus(2);
  ASSERT_FALSE(cpus.empty()) << "the processors this process may run on are unknown";
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
  // a spinning thread on each of the server's processors
  std::atomic<bool> stop{false};
  std::vector<std::thread> hogs;
  for (int c : cpus)
    hogs.emplace_back([&stop, c] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      ::sched_setaffinity(0, sizeof one, &one);
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, hogs};
  ServerProcess server({"--conn-timeout", "1"}, pinned_to(cpus));
  support::write_file(server / "f", blocks(20000));
  const auto task_dir = std::filesystem::path("/proc") / std::to_string(server.pid()) / "task";
  auto threads = [&] {
    return std::distance(std::filesystem::directory_iterator(task_dir),
                         std::filesystem::directory_iterator());
  };
  // three readers on the two loops, then a newcomer: a loop of its own
  auto r = raw(server.port(), "crowd", {"f", "3"});
  EXPECT_EQ(r["newcomer"], "DATA 1 512") << r["reader"];
  EXPECT_GE(threads(), 4) << "the listening loop, two loops per processor, the newcomer's";
  ASSERT_TRUE(server.wait_for_count("terminated", 4, 30)) << server.log();
  EXPECT_TRUE(support::eventually([&] { return threads() == 3; })) << threads();
}

TEST(Transfers, WindowSlidesByTheAckedBlock) {
  ServerProcess server({"--ack-timeout", "20"});
  support::write_file(server / "f", blocks(10));
  auto r = raw(server.port(), "window", {"f"});
  EXPECT_EQ(r["opening"], "OACK windowsize 4");
  EXPECT_EQ(r["after_ack_0"], "1,2,3,4");
  EXPECT_EQ(r["after_ack_2"], "3,4,5,6");
  EXPECT_EQ(r["after_ack_6"], "7,8,9,10");
  EXPECT_EQ(r["after_ack_10"], "11");  // the empty last block
  EXPECT_EQ(r["after_ack_11"], "");
  EXPECT_TRUE(server.wait_for_log("terminated", 10));
}

TEST(Transfers, SilenceResendsTheWholeWindowFromItsFirstUnacknowledgedBlock) {
  ServerProcess server({"--ack-timeout", "1"});
  support::write_file(server / "f", blocks(30) + "tail");
  auto r = raw(server.port(), "window_loss", {"f", "1"});
  EXPECT_EQ(r["opening"], "OACK windowsize 8");
  EXPECT_EQ(r["after_ack_0"], "1,2,3,4,5,6,7,8");
  // a client answers once it holds a whole window: after a loss all of it comes again, never
  // only a part that would leave the client waiting for the rest until the next re-send
  EXPECT_EQ(r["after_silence"], "1,2,3,4,5,6,7,8");
  EXPECT_EQ(r["after_ack_2"], "3,4,5,6,7,8,9,10");
  EXPECT_EQ(r["after_ack_7"], "8,9,10,11,12,13,14,15");
  EXPECT_EQ(r["received"], std::to_string(30 * 512 + 4)) << r["stderr"];
  EXPECT_TRUE(server.wait_for_log("terminated", 10)) << server.log();
}

TEST(Transfers, ClientWithASmallSocketBufferGetsLargeWindowsWithFewResends) {
  // -v: each re-send that the timer drives is logged, so that the test can count them
  ServerProcess server({"-v"});
  constexpr std::size_t COUNT = 512;  // 4 MiB in blocks of 8 KiB: 32 windows of 16
  support::write_file(server / "f", blocks(COUNT, 8192) + "tail");
  // the client's buffer (128 KiB as the kernel counts it) holds 7 such datagrams, not 16; it
  // repeats its last ACK only after 5 s of silence, ten times the server's re-send interval
  auto r = raw(server.port(), "small_buffer", {"f", "8192", "16", "65536", "5"});
  ASSERT_EQ(r["received"], std::to_string(COUNT * 8192 + 4)) << r["stderr"] << r["rc"];
  ASSERT_TRUE(server.wait_for_log("terminated", 20)) << server.log();
  std::size_t resends = 0;
  const std::string log = server.log();
  for (auto at = log.find("No answer to block"); at != std::string::npos;
       at = log.find("No answer to block", at + 1))
    ++resends;
  // a server that sends more at once than the client holds loses a block of nearly every window
  // (32 here), and each loss waits for the re-send interval; one that learns the client's measure
  // loses a few while it learns, more only when the client is not scheduled for long on a busy
  // machine
  EXPECT_LE(resends, 12u) << r["arrivals"];
  EXPECT_EQ(r["stalls"], "0");
  // every block re-sent that reached the client: a window re-sent on every loss and little else
  EXPECT_LE(std::stoul(r["arrivals"]), COUNT + 1 + 16 * (resends + 2)) << resends;
}

TEST(Transfers, RepeatedRequestOpensASecondTransfer) {
  ServerProcess server;
  support::write_file(server / "f", "abc");
  auto r = raw(server.port(), "repeat", {"f"});
  EXPECT_EQ(r["got"], "DATA 1 3|DATA 1 3");
  EXPECT_EQ(r["ports"], "2");
}

TEST(Transfers, BadInputGetsNoReplyAndHarmsNothing) {
  ServerProcess server;
  support::write_file(server / "f", blocks(2) + "end");
  auto r = raw(server.port(), "junk_listener", {"f"});
  EXPECT_EQ(r["junk_reply"], "none");
  EXPECT_EQ(r["first"], "DATA 1 512");
  EXPECT_EQ(r["transfer_junk_reply"], "none");
  EXPECT_EQ(r["received"], std::to_string(2 * 512 + 3)) << r["stderr"];
}

TEST(Transfers, RefusedRequestsGetTheirErrorPackets) {
  ServerProcess server;
  support::write_file(server / "there", "x");
  std::filesystem::create_directory(server / "adir");
  EXPECT_EQ(raw(server.port(), "get", {"missing"})["reply"], "ERROR 1 File not found");
  EXPECT_EQ(raw(server.port(), "get", {"a/../../x"})["reply"], "ERROR 1 File not found");
  EXPECT_EQ(raw(server.port(), "get", {"adir"})["reply"], "ERROR 0 Is a directory");
  EXPECT_EQ(raw(server.port(), "write", {"there", "10"})["opening"], "ERROR 6 File already exists");
  EXPECT_EQ(support::read_file(server / "there"), "x");
  if (::geteuid() != 0) {
    support::write_file(server / "secret", "s");
    std::filesystem::permissions(server / "secret", std::filesystem::perms::none);
    EXPECT_EQ(raw(server.port(), "get", {"secret"})["reply"], "ERROR 2 Access violation");
  }
  EXPECT_TRUE(server.wait_for_log("File \"missing\" does not exist!", 5));
  EXPECT_TRUE(server.wait_for_log("\"there\" already exists! Cannot overwrite", 5));
}

TEST(Uploads, EarlyEndLeavesNothing) {
  ServerProcess server({"--conn-timeout", "1"});
  auto r = raw(server.port(), "write_partial", {"up.bin", "2", "3"});
  EXPECT_EQ(r["opening"], "ACK 0");
  EXPECT_EQ(r["reply"], "ACK 1|ACK 2");
  ASSERT_TRUE(server.wait_for_log("timed out, \"up.bin\" not transfered", 20)) << server.log();
  EXPECT_TRUE(support::directory_entries(server.dir()).empty());

  r = raw(server.port(), "write_abort", {"gone.bin"});
  EXPECT_EQ(r["reply"], "ACK 1");
  ASSERT_TRUE(server.wait_for_log("\"gone.bin\" Not transmitted.", 20)) << server.log();
  ASSERT_TRUE(server.wait_for_log("terminated", 20));
  EXPECT_TRUE(support::directory_entries(server.dir()).empty());
}

TEST(Uploads, WholeUploadArrivesAndANameTakenMeanwhileIsRefused) {
  ServerProcess server;
  auto r = raw(server.port(), "write", {"new.bin", "1300", "blksize", "512"});
  EXPECT_EQ(r["opening"], "OACK blksize 512");
  EXPECT_EQ(r["end"], "ACK 3");
  EXPECT_EQ(support::read_file(server / "new.bin").size(), 1300u);

  r = raw(server.port(), "write_taken", {"raced.bin", server.dir().string()});
  EXPECT_EQ(r["reply"], "ACK 1");
  EXPECT_EQ(r["last"], "ERROR 6 File already exists");
  EXPECT_EQ(support::read_file(server / "raced.bin"), "someone else");
  EXPECT_EQ(support::directory_entries(server.dir()).size(), 2u);
}

TEST(Uploads, WriteFailureSendsAnErrorAndLeavesNothing) {
  // a file size limit makes the server's writes fail (EFBIG) after a few blocks
  const std::string limit =
      "import os, resource, signal, sys\n"
      "resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))\n"
      "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
      "os.execv(sys.argv[1], sys.argv[1:])\n";
  ServerProcess server({}, {support::python(), "-c", limit});
  auto r = raw(server.port(), "write", {"big.bin", "4000"});
  EXPECT_EQ(r["opening"], "ACK 0");
  EXPECT_EQ(r["end"], "ERROR 0 File too large");
  ASSERT_TRUE(server.wait_for_log("Cannot store \"big.bin\"", 10)) << server.log();
  ASSERT_TRUE(server.wait_for_log("terminated", 10)) << server.log();
  EXPECT_TRUE(support::directory_entries(server.dir()).empty());
}

TEST(Transfers, VanishedClientEndsTheTransferByIcmp) {
  ServerProcess server({"--conn-timeout", "60"});
  support::write_file(server / "f", blocks(4));
  auto r = raw(server.port(), "vanish", {"f"});
  EXPECT_EQ(r["first"], "DATA 1 512");
  // the first re-send after 0.5 s meets the closed port; the time-out is a minute away
  EXPECT_TRUE(server.wait_for_log("Transfer of \"f\" aborted.", 20)) << server.log();
  EXPECT_NE(server.log().find("Error receiving packet from ('127.0.0.1', "), std::string::npos);
}
