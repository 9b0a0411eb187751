// Transfers against a raw UDP client: sources, windows, duplicates, time-outs and uploads that
// end early. The server program runs in its own directory on a free port.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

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

TEST(Transfers, SilentClientSeesDataEveryHalfSecondThenNothing) {
  ServerProcess server;  // the command line's defaults: 0.5 s and 3 s
  support::write_file(server / "f", blocks(3));
  auto r = raw(server.port(), "silent", {"f", "5"});
  std::istringstream in(r["at"]);
  std::string item;
  std::vector<double> times;
  while (std::getline(in, item, '|')) {
    EXPECT_NE(item.find("DATA 1 512"), std::string::npos) << item;
    times.push_back(std::stod(item));
  }
  // sent at 0, then every 0.5 s until the 3 s connection time-out: 6 or 7 copies
  ASSERT_GE(times.size(), 5u) << r["at"];
  ASSERT_LE(times.size(), 7u) << r["at"];
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GT(times[i] - times[i - 1], 0.3) << r["at"];
    EXPECT_LT(times[i] - times[i - 1], 1.0) << r["at"];
  }
  EXPECT_LT(times.back(), 3.6) << r["at"];
  EXPECT_TRUE(server.wait_for_log("timed out, \"f\" not transfered", 10)) << server.log();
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
