// Process sessions with real children: the order and timing of what goes to the peer, the
// child's environment, standard input, the stop escalation and the replies to bad input.
#include "vemocommon/sessions/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>

#include "../system/recording_windows_console.hpp"
#include "session_harness.hpp"
#include "support/jumping_clock.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

using namespace session_harness;
using namespace std::chrono_literals;
namespace proc = vemocommon::sessions::process;
using testing::HasSubstr;
using testing::StartsWith;

const Handler handle_process = [](MessageRef m, sessions::SendMessage s, std::string sender,
                                  std::optional<std::string> back) {
  return proc::process_messagebus_message(std::move(m), std::move(s), std::move(sender),
                                          std::move(back));
};

Map start_request(const std::string& id, std::vector<std::string> command, bool shell = false,
                  Map env = {}) {
  List cmd;
  for (auto& c : command) cmd.emplace_back(c);
  return Map{{"type", Value("process_start_request")},
             {"sender", Value("user:admin")},
             {"channel", Value("host:agent")},
             {"back_channel", Value("session:peer")},
             {"process_id", Value(id)},
             {"command", Value(std::move(cmd))},
             {"shell", Value(shell)},
             {"env", Value(std::move(env))}};
}

Map process_message(const std::string& type, const std::string& id, Map extra = {}) {
  Map m{{"type", Value(type)},
        {"sender", Value("user:admin")},
        {"channel", Value("host:agent")},
        {"process_id", Value(id)}};
  for (const auto& [k, v] : extra) m.set(k, v);
  return m;
}

std::string stdout_of(const std::vector<Sent>& sent) {
  std::string out;
  for (const auto& s : sent)
    if (s.type() == "process_data_read") out += s.message->bytes("stdout");
  return out;
}

bool no_sessions() { return proc::get_processes().empty(); }

class ProcessSessions : public testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(support::eventually(no_sessions, 20s)) << "a session stayed registered";
  }
  SessionHarness bus;
};

TEST_F(ProcessSessions, OutputComesAfterThePauseInBoundedPiecesAndTheStopEventLast) {
  const std::string id = messagebus::new_uuid4();
  bus.hand(handle_process, start_request(id, {"head", "-c", "100000", "/dev/zero"}));
  const auto sent = bus.wait_for_type("process_stop_event");
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front().type(), "process_start_event");
  const auto& start = *sent.front().message;
  EXPECT_EQ(start.channel(), "session:peer");
  EXPECT_EQ(start.back_channel(), "$");
  EXPECT_EQ(start.text("process_id"), id);
  EXPECT_GT(start.integer("os_process_id"), 0);
  EXPECT_FALSE(start.text("locale_encoding").empty());
  EXPECT_GE(sent[1].at - sent.front().at, 195ms) << "output within 0.2 s of the start event";
  std::size_t total = 0;
  for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
    ASSERT_EQ(sent[i].type(), "process_data_read");
    EXPECT_LE(sent[i].message->bytes("stdout").size(), proc::Process::max_data_size);
    EXPECT_TRUE(sent[i].message->bytes("stderr").empty());
    total += sent[i].message->bytes("stdout").size();
  }
  EXPECT_EQ(total, 100000u);
  EXPECT_EQ(sent.back().type(), "process_stop_event");
  EXPECT_EQ(sent.back().message->integer("exit_code"), 0);
  for (const auto& s : sent) EXPECT_EQ(s.message->sender(), "@");
}

TEST_F(ProcessSessions, OutputLongerThanAPipeArrivesWholeAndInOrder) {
  // About 230 KB that a fast child keeps the pipe full with; every byte tells its place.
  bus.hand(handle_process, start_request(messagebus::new_uuid4(), {"seq", "1", "40000"}));
  const auto sent = bus.wait_for_type("process_stop_event");
  std::string expected;
  for (int i = 1; i <= 40000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(stdout_of(sent), expected);
  for (const auto& s : sent) {
    if (s.type() != "process_data_read") continue;
    EXPECT_GT(s.message->bytes("stdout").size(), 0u);
    EXPECT_LE(s.message->bytes("stdout").size(), proc::Process::max_data_size);
  }
}

TEST_F(ProcessSessions, ChildSeesItsIdAndTheRequestEnvironmentOverTheAgents) {
  utils::set_env("VEMO_SESSION_TEST_A", "agent");
  utils::set_env("VEMO_SESSION_TEST_B", "agent");
  const std::string id = messagebus::new_uuid4();
  bus.hand(
      handle_process,
      start_request(
          id, {"sh", "-c", "echo \"$VEMO_PROCESS_ID $VEMO_SESSION_TEST_A $VEMO_SESSION_TEST_B\""},
          false, Map{{"VEMO_SESSION_TEST_A", Value("request")}}));
  const auto sent = bus.wait_for_type("process_stop_event");
  utils::unset_env("VEMO_SESSION_TEST_A");
  utils::unset_env("VEMO_SESSION_TEST_B");
  EXPECT_EQ(stdout_of(sent), id + " request agent\n");
}

TEST_F(ProcessSessions, ShellModeJoinsTheElementsWithBlanks) {
  const std::string id = messagebus::new_uuid4();
  bus.hand(handle_process, start_request(id, {"echo", "a  b", "$VEMO_PROCESS_ID"}, true));
  const auto sent = bus.wait_for_type("process_stop_event");
  EXPECT_EQ(stdout_of(sent), "a b " + id + "\n");
}

TEST_F(ProcessSessions, StandardInputIsWrittenThenClosedAndALaterWriteFailsAndStops) {
  const std::string id = messagebus::new_uuid4();
  bus.hand(handle_process, start_request(id, {"sh", "-c", "cat; echo done; exec sleep 30"}));
  bus.hand(handle_process, process_message("process_data_write", id,
                                           Map{{"stdin", Value(Bytes{std::string("hello\n")})}}));
  bus.hand(handle_process,
           process_message("process_data_write", id, Map{{"stdin", Value(Bytes{})}}));
  bus.wait([](const std::vector<Sent>& s) { return stdout_of(s) == "hello\ndone\n"; });
  const auto write =
      bus.hand(handle_process,
               process_message("process_data_write", id, Map{{"stdin", Value(Bytes{"more"})}}));
  const auto sent = bus.wait_for_type("process_stop_event");
  const auto errors = bus.of_type("process_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message->ref_id(), write->id());
  EXPECT_EQ(errors[0].message->channel(), "user:admin");
  EXPECT_EQ(sent.back().message->integer("exit_code"), -15);
}

// Bytes waiting in the child's standard input pipe (a second reader on the same pipe asks).
int queued_stdin(int64_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int n = -1;
  ::ioctl(fd, FIONREAD, &n);
  ::close(fd);
  return n;
}

// A write the child does not take waits on the loop, not on a worker holding the bare
// descriptor: closing standard input ends it at once (a worker's write would wait for the child,
// or land in whatever took the descriptor's number).
TEST_F(ProcessSessions, ClosingStandardInputEndsAWriteTheChildDoesNotTake) {
  const std::string id = messagebus::new_uuid4();
  bus.hand(handle_process, start_request(id, {"sh", "-c", "exec sleep 30"}));
  const int64_t pid =
      bus.wait_for_type("process_start_event").front().message->integer("os_process_id");
  const std::string write_id = messagebus::new_uuid4();
  const auto write = process_message(
      "process_data_write", id,
      Map{{"id", Value(write_id)}, {"stdin", Value(Bytes{std::string(1 << 20, 'x')})}});
  std::thread writer([&] { bus.hand(handle_process, write); });
  // The pipe is full: the rest of the write is pending.
  EXPECT_TRUE(support::eventually([&] { return queued_stdin(pid) == 65536; }, 20s));
  bus.hand(handle_process,
           process_message("process_data_write", id, Map{{"stdin", Value(Bytes{})}}));
  bus.wait_for_type("process_error", 1, 10s);
  writer.join();
  ASSERT_FALSE(bus.of_type("process_error").empty());
  EXPECT_EQ(bus.of_type("process_error").front().message->ref_id(), write_id);
  EXPECT_EQ(bus.wait_for_type("process_stop_event").back().message->integer("exit_code"), -15);
}

// Whether `pid` has been sent SIGKILL: the kernel marks it pending at once, for the whole
// process, until the process is collected; after that, the process is a zombie or gone.
bool killed(int64_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool seen = false;
  while (std::getline(status, line)) {
    seen = true;
    if (line.starts_with("State:") && line.find_first_of("ZX", 6) != std::string::npos) return true;
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
      const auto pending = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
      if (pending & (1ull << (SIGKILL - 1))) return true;
    }
  }
  return !seen;
}

TEST_F(ProcessSessions, AChildIgnoringTermIsKilledTwoSecondsAfterTheStopRequest) {
  const std::string id = messagebus::new_uuid4();
  bus.hand(handle_process,
           start_request(id, {"sh", "-c", "trap '' TERM; echo ready; exec sleep 60"}));
  const auto ready = bus.wait([](const std::vector<Sent>& s) { return stdout_of(s) == "ready\n"; });
  const int64_t pid = ready.front().message->integer("os_process_id");
  // The stop's pauses run on a clock that only the loop's own waits move: the time the kill
  // comes at is counted in those pauses, however late a busy machine runs each of them. The
  // loop has no timer of its own at this point (the start is over), so none spans the change.
  auto clock = std::make_shared<support::JumpingClock>();
  std::thread::id loop_thread;
  bus.run([&]() -> boost::asio::awaitable<void> {
    loop_thread = std::this_thread::get_id();
    co_return;
  }());
  std::mutex m;
  std::optional<utils::Clock::MonoTime> killed_at;
  clock->before_jump([&](utils::Clock::MonoTime now) {
    std::lock_guard lock(m);
    if (!killed_at && killed(pid)) killed_at = now;
  });
  clock->jump_on(loop_thread);
  utils::ScopedClock scoped(clock);
  const auto asked = clock->monotonic();
  bus.hand(handle_process, process_message("process_stop_request", id));
  const auto sent = bus.wait_for_type("process_stop_event");
  EXPECT_EQ(sent.back().message->integer("exit_code"), -9);
  std::lock_guard lock(m);
  ASSERT_TRUE(killed_at) << "the loop never waited again after the kill";
  // Two seconds of pauses: one for the child to end once its input is closed, one for the TERM
  // to work; only then the KILL.
  EXPECT_GE(*killed_at - asked, 1800ms);
  EXPECT_LE(*killed_at - asked, 2500ms);
}

TEST_F(ProcessSessions, TheStopEventWaitsForTheOutputButNotForAGrandchildHoldingThePipes) {
  const std::string id = messagebus::new_uuid4();
  // The grandchild holds the pipes far longer than any wait of the test.
  bus.hand(handle_process, start_request(id, {"sh", "-c", "sleep 600 & echo parent $!; exit 4"}));
  const auto sent = bus.wait_for_type("process_stop_event");
  ASSERT_EQ(sent.back().type(), "process_stop_event") << "the stop event waited for the pipes";
  const std::string out = stdout_of(sent);
  ASSERT_TRUE(out.starts_with("parent ")) << out;
  const pid_t grandchild = std::stoi(out.substr(7));
  // Sent while the grandchild still held the pipes.
  EXPECT_FALSE(killed(grandchild));
  ::kill(grandchild, SIGKILL);
  EXPECT_EQ(out, "parent " + std::to_string(grandchild) + "\n");
  EXPECT_EQ(sent.back().message->integer("exit_code"), 4);
}

TEST_F(ProcessSessions, BadInputIsAnsweredWithTheTextsAndLeavesNoSession) {
  const std::string unknown = messagebus::new_uuid4();
  for (const char* type : {"process_data_write", "process_stop_request"}) {
    const auto m = bus.hand(handle_process, process_message(type, unknown));
    const auto errors = bus.of_type("process_error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(error_message(errors.back()), "Process " + unknown + " not found");
    EXPECT_EQ(errors.back().message->ref_id(), m->id());
    EXPECT_EQ(errors.back().message->text("process_id"), unknown);
  }

  const std::string missing = messagebus::new_uuid4();
  const auto start = bus.hand(handle_process, start_request(missing, {"/nonexistent/program"}));
  auto errors = bus.of_type("process_error");
  EXPECT_THAT(error_message(errors.back()), HasSubstr("No such file or directory"));
  EXPECT_EQ(errors.back().message->ref_id(), start->id());
  EXPECT_EQ(errors.back().message->channel(), "session:peer");
  EXPECT_TRUE(support::eventually(no_sessions, 10s));

  const std::string running = messagebus::new_uuid4();
  bus.hand(handle_process, start_request(running, {"sleep", "30"}));
  const auto second = bus.hand(handle_process, start_request(running, {"sleep", "30"}));
  errors = bus.of_type("process_error");
  EXPECT_EQ(
      error_message(errors.back()),
      "Process already open: Process(command=['sleep', '30'], id=" + running + ", shell=False)");
  EXPECT_EQ(errors.back().message->ref_id(), second->id());
  // The running one was stopped.
  auto sent = bus.wait_for_type("process_stop_event");
  EXPECT_EQ(sent.back().message->integer("exit_code"), -15);

  const std::string other = messagebus::new_uuid4();
  bus.hand(handle_process, start_request(other, {"sleep", "30"}));
  bus.hand(handle_process,
           process_message("process_stop_event", other, Map{{"exit_code", Value(0)}}));
  errors = bus.of_type("process_error");
  EXPECT_EQ(error_message(errors.back()), "Invalid message type ProcessStopEventMessage received");
  bus.wait_for_type("process_stop_event", 2);
}

TEST_F(ProcessSessions, StopRunningProcessesEndsEverySession) {
  for (int i = 0; i < 2; ++i)
    bus.hand(handle_process, start_request(messagebus::new_uuid4(), {"cat"}));
  bus.run(proc::stop_running_processes());
  const auto sent = bus.wait_for_type("process_stop_event", 2);
  EXPECT_TRUE(support::eventually(no_sessions, 10s));
}

TEST(ProcessLocaleEncoding, WindowsAsksTheShellsCodePageAndFallsBack) {
  vemotest::ScopedWindowsConsole console;
  console->acp = 1252;
  std::vector<std::vector<std::string>> calls;
  std::string answer = "Aktive Codepage: 850.\r\n";
  system::ScopedCommandRunner runner(
      [&](const std::vector<std::string>& args, const system::RunOptions&) {
        calls.push_back(args);
        return system::CompletedProcess{args, 0, answer, ""};
      });
  EXPECT_EQ(proc::locale_encoding_of(true, "windows"), "cp850");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"cmd.exe", "/c", "chcp"}));
  EXPECT_TRUE(console->calls.empty()) << "the shell's answer stands";
  // Without a code page in the shell's answer, and without the shell: the ANSI code page.
  answer = "no number here";
  EXPECT_EQ(proc::locale_encoding_of(true, "windows"), "cp1252");
  calls.clear();
  console->acp = 932;
  EXPECT_EQ(proc::locale_encoding_of(false, "windows"), "cp932");
  EXPECT_EQ(console->calls, (std::vector<std::string>{"get_acp()", "get_acp()"}));
  const auto here = proc::locale_encoding_of(true, "linux");
  EXPECT_FALSE(here.empty());
  EXPECT_THAT(here, testing::Not(StartsWith("cp")));
  EXPECT_TRUE(calls.empty()) << "only the Windows shell is asked";
  EXPECT_EQ(console->calls.size(), 2u) << "only Windows has an ANSI code page";
}

}  // namespace
