// Terminal sessions with real bash on real pseudo-terminals: sizes and their clamping, what the
// shell sees, takeover by a second open request, input order, exactly one close event, the idle
// limit on a test clock, and the replies to bad input.
#include "vemocommon/sessions/terminal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "../system/recording_windows_console.hpp"
#include "session_harness.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/sessions/terminal_windows.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

using namespace session_harness;
using namespace std::chrono_literals;
namespace term = vemocommon::sessions::terminal;
using testing::HasSubstr;

const Handler handle_terminal = [](MessageRef m, sessions::SendMessage s, std::string sender,
                                   std::optional<std::string> back) {
  return term::process_messagebus_message(std::move(m), std::move(s), std::move(sender),
                                          std::move(back));
};

const char* const QUIET_BASH = "bash --norc --noprofile";

Map terminal_message(const std::string& type, const std::string& id, Map extra = {},
                     const std::string& sender = "user:admin") {
  Map m{{"type", Value(type)},
        {"sender", Value(sender)},
        {"channel", Value("host:agent")},
        {"terminal_id", Value(id)}};
  for (const auto& [k, v] : extra) m.set(k, v);
  return m;
}

Map open_request(const std::string& id, Value rows, Value cols, Value shell = Value(QUIET_BASH),
                 const std::string& sender = "user:admin") {
  return terminal_message("terminal_open_request", id,
                          Map{{"rows", rows}, {"cols", cols}, {"shell", shell}}, sender);
}

Map input(const std::string& id, const std::string& text) {
  return terminal_message("terminal_data_write", id, Map{{"data", Value(Bytes{text})}});
}

std::string output_of(const std::vector<Sent>& sent, const std::string& channel = "") {
  std::string out;
  for (const auto& s : sent)
    if (s.type() == "terminal_data_read" && (channel.empty() || s.message->channel() == channel))
      out += s.message->bytes("data");
  return out;
}

std::vector<Sent> wait_output(SessionHarness& bus, const std::string& text,
                              const std::string& channel = "") {
  return bus.wait([&](const std::vector<Sent>& s) {
    return output_of(s, channel).find(text) != std::string::npos;
  });
}

bool no_terminals() { return term::get_terminals().empty(); }

class TerminalSessions : public testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(support::eventually(no_terminals, 20s)) << "a terminal stayed registered";
  }
  // The shells are interactive: on exit bash writes its history to the home it was given, which
  // is the test's own, never the caller's.
  support::TempDir home{"term_home"};
  utils::ScopedEnv home_env{"HOME", home.path().string()};
  utils::ScopedEnv history_env{"HISTFILE", (home / ".bash_history").string()};
  SessionHarness bus;
};

TEST_F(TerminalSessions, AnOversizedTerminalOpensClampedAndTheShellSeesItsSettings) {
  // The agent's own TERM would be kept: without one the shell gets the default.
  const auto term_before = utils::get_env("TERM");
  utils::unset_env("TERM");
  const std::string id = "term-1";
  const auto open = bus.hand(handle_terminal, open_request(id, Value(500), Value(1000), Value()));
  auto sent = bus.wait_for_type("terminal_open_event");
  const auto& event = *bus.of_type("terminal_open_event").at(0).message;
  EXPECT_EQ(event.integer("rows"), 100);
  EXPECT_EQ(event.integer("cols"), 300);
  EXPECT_EQ(event.ref_id(), open->id());
  EXPECT_EQ(event.back_channel(), "$");
  EXPECT_EQ(event.channel(), "user:admin");
  bus.hand(handle_terminal,
           input(id, "stty size; echo \"T=$TERM S=$SHELL I=$VEMO_TERMINAL_ID P=$PWD\"\n"));
  wait_output(bus, "100 300");
  // The shell starts in the home directory of the user the agent runs as.
  const std::string home = ::getpwuid(::geteuid())->pw_dir;
  wait_output(bus, "T=xterm-256color S=bash I=term-1 P=" + home + "\r\n");
  auto terminal = term::get_terminals().at(0);
  EXPECT_EQ(terminal->get_cwd(), home);
  bus.hand(handle_terminal, input(id, "exit\n"));
  sent = bus.wait_for_type("terminal_close_event");
  EXPECT_TRUE(support::eventually(no_terminals, 10s));
  std::this_thread::sleep_for(300ms);
  const auto closes = bus.of_type("terminal_close_event");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_FALSE(closes[0].message->ref_id().has_value());
  EXPECT_FALSE(terminal->get_cwd().has_value());
  if (term_before) utils::set_env("TERM", *term_before);
}

TEST_F(TerminalSessions, SizesAreClampedOnResize) {
  const std::string id = "term-resize";
  bus.hand(handle_terminal, open_request(id, Value(), Value()));
  bus.wait_for_type("terminal_open_event");
  const auto& event = *bus.of_type("terminal_open_event").at(0).message;
  EXPECT_EQ(event.integer("rows"), 30);
  EXPECT_EQ(event.integer("cols"), 120);
  struct Case {
    int rows, cols, want_rows, want_cols;
  };
  int n = 0;
  for (const Case& c : {Case{0, 0, 30, 120}, Case{-5, 200, 1, 200}, Case{101, 301, 100, 300}}) {
    const auto resize = bus.hand(
        handle_terminal, terminal_message("terminal_resize_request", id,
                                          Map{{"rows", Value(c.rows)}, {"cols", Value(c.cols)}}));
    bus.wait_for_type("terminal_resize_event", ++n);
    const auto& r = *bus.of_type("terminal_resize_event").back().message;
    EXPECT_EQ(r.integer("rows"), c.want_rows) << c.rows;
    EXPECT_EQ(r.integer("cols"), c.want_cols) << c.cols;
    EXPECT_EQ(r.ref_id(), resize->id());
    const std::string marker = "size" + std::to_string(n);
    bus.hand(handle_terminal, input(id, "echo " + marker + " $(stty size)\n"));
    wait_output(bus,
                marker + " " + std::to_string(c.want_rows) + " " + std::to_string(c.want_cols));
  }
  const auto close = bus.hand(handle_terminal, terminal_message("terminal_close_request", id));
  bus.wait_for_type("terminal_close_event");
  EXPECT_EQ(bus.of_type("terminal_close_event").at(0).message->ref_id(), close->id());
}

TEST_F(TerminalSessions, ASecondOpenTakesTheTerminalOverWithTwoSizeChanges) {
  const std::string id = "term-reuse";
  bus.hand(handle_terminal, open_request(id, Value(20), Value(80)));
  bus.wait_for_type("terminal_open_event");
  bus.hand(handle_terminal, input(id,
                                  "exec /usr/bin/python3 -c \"import os, signal; "
                                  "signal.signal(signal.SIGWINCH, lambda *a: print('winch', "
                                  "os.get_terminal_size().lines, flush=True)); print('rea' + 'dy', "
                                  "flush=True); [signal.pause() for _ in range(9)]\"\n"));
  wait_output(bus, "ready");
  const auto second = bus.hand(
      handle_terminal, open_request(id, Value(20), Value(80), Value(QUIET_BASH), "user:other"));
  bus.wait_for_type("terminal_open_event", 2);
  const auto& event = *bus.of_type("terminal_open_event").at(1).message;
  EXPECT_EQ(event.ref_id(), second->id());
  EXPECT_EQ(event.channel(), "user:other");
  // Setting an equal size signals nothing: a size change seen now comes from the step down and
  // back (the two signals may reach the program as one).
  wait_output(bus, "winch 20", "user:other");
  bus.hand(handle_terminal, terminal_message("terminal_close_request", id));
  bus.wait_for_type("terminal_close_event");
  EXPECT_EQ(bus.of_type("terminal_close_event").at(0).message->channel(), "user:other");
}

TEST_F(TerminalSessions, InputArrivesInOrderAndOneCloseEventWhoeverCloses) {
  const std::string id = "term-order";
  bus.hand(handle_terminal, open_request(id, Value(), Value(), Value("cat")));
  bus.wait_for_type("terminal_open_event");
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string piece = std::to_string(i) + ",";
    expected += piece;
    bus.hand(handle_terminal, input(id, piece));
  }
  bus.hand(handle_terminal, input(id, "\n"));
  wait_output(bus, expected + "\r\n" + expected);
  // A close request, then the shell's end and an error of a later message: one event.
  const auto close = bus.hand(handle_terminal, terminal_message("terminal_close_request", id));
  bus.hand(handle_terminal, terminal_message("terminal_close_request", id));
  std::this_thread::sleep_for(300ms);
  const auto closes = bus.of_type("terminal_close_event");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].message->ref_id(), close->id());
  EXPECT_EQ(error_message(bus.of_type("terminal_error").at(0)),
            "Failed to create new terminal: Terminal term-order not found");
}

TEST_F(TerminalSessions, AnIdleTerminalClosesAfterEightHoursOnTheClock) {
  auto clock = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(clock);
  const std::string id = "term-idle";
  // cat prints nothing by itself: no output counts as use meanwhile.
  bus.hand(handle_terminal, open_request(id, Value(), Value(), Value("cat")));
  bus.wait_for_type("terminal_open_event");
  clock->advance(std::chrono::seconds(28790));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(bus.of_type("terminal_close_event").empty());
  clock->advance(std::chrono::seconds(20));
  bus.wait_for_type("terminal_close_event");
  EXPECT_FALSE(bus.of_type("terminal_close_event").at(0).message->ref_id().has_value());
  // The shell is stopped while the test clock is still in place.
  EXPECT_TRUE(support::eventually(no_terminals, 20s));
  std::this_thread::sleep_for(1500ms);
}

TEST_F(TerminalSessions, BadInputIsAnsweredAndTheTerminalClosed) {
  // An unbalanced quote fails the start.
  const auto open =
      bus.hand(handle_terminal, open_request("term-quote", Value(), Value(), Value("bash 'x")));
  bus.wait_for_type("terminal_close_event");
  auto errors = bus.of_type("terminal_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(error_message(errors[0]), "Failed to create new terminal: No closing quotation");
  EXPECT_EQ(errors[0].message->ref_id(), open->id());
  EXPECT_TRUE(support::eventually(no_terminals, 10s));

  // A missing program.
  bus.hand(handle_terminal,
           open_request("term-missing", Value(), Value(), Value("/nonexistent/shell")));
  bus.wait_for_type("terminal_close_event", 2);
  errors = bus.of_type("terminal_error");
  EXPECT_THAT(error_message(errors.back()),
              HasSubstr("Failed to create new terminal: Failed to start pty with shell "
                        "'/nonexistent/shell': "));

  // A message of another type for an open terminal.
  bus.hand(handle_terminal, open_request("term-type", Value(), Value()));
  bus.wait_for_type("terminal_open_event");
  bus.hand(handle_terminal, terminal_message("terminal_open_event", "term-type",
                                             Map{{"rows", Value(1)}, {"cols", Value(1)}}));
  bus.wait_for_type("terminal_close_event", 3);
  EXPECT_EQ(error_message(bus.of_type("terminal_error").back()),
            "Terminal error: Invalid message type TerminalOpenEventMessage received");

  // A shell that exits at once.
  bus.hand(handle_terminal, open_request("term-true", Value(), Value(), Value("true")));
  bus.wait_for_type("terminal_close_event", 4);
}

TEST_F(TerminalSessions, StopRunningTerminalsClosesEveryOne) {
  bus.hand(handle_terminal, open_request("term-a", Value(), Value()));
  bus.hand(handle_terminal, open_request("term-b", Value(), Value()));
  bus.wait_for_type("terminal_open_event", 2);
  bus.run(term::stop_running_terminals());
  bus.wait_for_type("terminal_close_event", 2);
  EXPECT_TRUE(no_terminals());
}

TEST(StartPty, SplitsTheShellTextAndReportsFailures) {
  try {
    term::start_pty("bash \"x");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No closing quotation");
  }
  try {
    term::start_pty("");
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failed to start pty with shell '': "));
  }
}

TEST(StartPtyWindows, SpawnsOnAPseudoConsoleAndRelaysUtf8Text) {
  vemotest::ScopedWindowsConsole console;
  utils::ScopedEnv agent_env("VEMO_TEST_AGENT_VARIABLE", "from the agent");
  // Neither is added on Windows: without them in the agent's environment the shell has none.
  utils::ScopedEnv no_term("TERM", std::nullopt), no_shell("SHELL", std::nullopt);
  auto pty = term::start_pty_windows("cmd.exe /k \"echo hi\"", 0, 500, "C:\\Users\\vemo",
                                     Map{{"A", Value("1")}});
  ASSERT_TRUE(console->spawned);
  EXPECT_EQ(console->spawned->args, (std::vector<std::string>{"cmd.exe", "/k", "echo hi"}));
  // Zero takes the default; no clamping at this level.
  EXPECT_EQ(console->spawned->rows, 30);
  EXPECT_EQ(console->spawned->cols, 500);
  EXPECT_EQ(console->spawned->cwd, "C:\\Users\\vemo");
  const auto& env = console->spawned->env;
  EXPECT_EQ(env.at("A"), "1");
  EXPECT_EQ(env.at("VEMO_TEST_AGENT_VARIABLE"), "from the agent");
  EXPECT_FALSE(env.contains("TERM"));
  EXPECT_FALSE(env.contains("SHELL"));
  EXPECT_EQ(pty->pid(), 4242u);

  console->output = {"C:\\> \u00e9", ""};
  EXPECT_EQ(pty->read(16384), "C:\\> \u00e9");
  EXPECT_EQ(pty->read(16384), "") << "the end of the console";
  pty->write("dir \u00e9\r\n");
  EXPECT_THROW(pty->write("\xff\xfe"), ValueError);
  pty->set_size(40, 100);
  pty->stop();
  EXPECT_EQ(console->calls,
            (std::vector<std::string>{"spawn_pseudo_console", "set_blocking(true)", "read(16384)",
                                      "read(16384)", "write(dir \u00e9\r\n)", "set_size(40,100)",
                                      "close()", "set_size(1,1)"}))
      << "the shrink after closing fails and is let go";
}

TEST(StartPtyWindows, EveryFailureIsTheStartError) {
  vemotest::ScopedWindowsConsole console;
  const std::vector<std::pair<std::string, std::string>> cases{
      {"cmd.exe \"x", "Failed to start pty with shell 'cmd.exe \"x': No closing quotation"},
      {"", "Failed to start pty with shell '': Empty shell command"},
      {"nothing.exe",
       "Failed to start pty with shell 'nothing.exe': The system cannot find the file specified"},
  };
  console->fail_spawn = true;
  for (const auto& [shell, text] : cases) {
    try {
      term::start_pty_windows(shell);
      ADD_FAILURE() << shell;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  // Without the library installed.
  vemocommon::system::set_windows_console_api(nullptr);
  try {
    term::start_pty_windows("cmd.exe");
    ADD_FAILURE() << "started";
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failed to start pty with shell 'cmd.exe': "));
    EXPECT_THAT(e.what(), HasSubstr("not available"));
  }
}

}  // namespace

// The same handler on the Windows path: shells on pseudo consoles of the recording stand-in.
class WindowsTerminalSessions : public testing::Test {
 protected:
  WindowsTerminalSessions() { term::set_shell_platform(term::ShellPlatform::windows); }
  ~WindowsTerminalSessions() override { term::set_shell_platform(previous_platform_); }
  void TearDown() override {
    EXPECT_TRUE(support::eventually(no_terminals, 20s)) << "a terminal stayed registered";
    EXPECT_TRUE(console->wait([](auto& c) { return c.reads_waiting == 0; }))
        << "a reader still waits on a console";
  }
  // Waits until the stand-in recorded `call` `count` times.
  void wait_call(const std::string& call, long count = 1) {
    EXPECT_TRUE(console->wait([&](auto& c) {
      return std::count(c.calls.begin(), c.calls.end(), call) >= count;
    })) << call
        << " not recorded";
  }
  // The recorded calls but the reads, which the reader makes whenever it is ready.
  std::vector<std::string> controls() {
    std::vector<std::string> out;
    for (auto& c : console->recorded())
      if (!c.starts_with("read(")) out.push_back(std::move(c));
    return out;
  }
  static std::vector<std::string> data_pieces(const std::vector<Sent>& sent,
                                              const std::string& channel = "") {
    std::vector<std::string> out;
    for (const auto& s : sent)
      if (s.type() == "terminal_data_read" && (channel.empty() || s.message->channel() == channel))
        out.push_back(s.message->bytes("data"));
    return out;
  }

  term::ShellPlatform previous_platform_ = term::shell_platform();
  vemotest::ScopedWindowsConsole console;
  SessionHarness bus;
};

TEST_F(WindowsTerminalSessions, OpensClampedRelaysInOrderTakesInputResizesAndClosesOnce) {
  utils::ScopedEnv no_term("TERM", std::nullopt), no_shell("SHELL", std::nullopt);
  const std::string id = "win-1";
  const auto open = bus.hand(handle_terminal, open_request(id, Value(500), Value(1000), Value()));
  bus.wait_for_type("terminal_open_event");
  const auto& event = *bus.of_type("terminal_open_event").at(0).message;
  EXPECT_EQ(event.integer("rows"), 100);
  EXPECT_EQ(event.integer("cols"), 300);
  EXPECT_EQ(event.ref_id(), open->id());
  {
    std::lock_guard lock(console->mutex);
    ASSERT_TRUE(console->spawned);
    EXPECT_EQ(console->spawned->args, std::vector<std::string>{"cmd.exe"}) << "the default shell";
    EXPECT_EQ(console->spawned->rows, 100);
    EXPECT_EQ(console->spawned->cols, 300);
    EXPECT_EQ(console->spawned->cwd, std::string(::getpwuid(::geteuid())->pw_dir));
    EXPECT_EQ(console->spawned->env.at("VEMO_TERMINAL_ID"), id);
    EXPECT_FALSE(console->spawned->env.contains("TERM"));
    EXPECT_FALSE(console->spawned->env.contains("SHELL"));
  }

  std::vector<std::string> pieces{"Microsoft Windows\r\n", "C:\\> ", "\u00e9t\u00e9 \u20ac"};
  for (int i = 0; i < 100; ++i) pieces.push_back("line " + std::to_string(i) + "\r\n");
  for (const auto& p : pieces) console->print(p);
  bus.wait([&](const std::vector<Sent>& s) { return data_pieces(s).size() >= pieces.size(); });
  EXPECT_EQ(data_pieces(bus.sent()), pieces);
  {
    std::lock_guard lock(console->mutex);
    EXPECT_EQ(std::count(console->calls.begin(), console->calls.end(), "read(16384)"),
              static_cast<long>(console->read_threads.size()));
    for (const auto& name : console->read_threads) EXPECT_EQ(name, "terminal_reader");
  }

  // Input in arrival order; a piece that is not UTF-8 is dropped and the terminal stays open.
  std::vector<std::string> written;
  for (int i = 0; i < 50; ++i) {
    bus.hand(handle_terminal, input(id, std::to_string(i) + ","));
    written.push_back("write(" + std::to_string(i) + ",)");
    if (i == 25) bus.hand(handle_terminal, input(id, "\xff\xfe"));
  }
  wait_call("write(49,)");
  std::vector<std::string> writes;
  for (const auto& c : controls())
    if (c.starts_with("write(")) writes.push_back(c);
  EXPECT_EQ(writes, written);

  const auto resize = bus.hand(
      handle_terminal,
      terminal_message("terminal_resize_request", id, Map{{"rows", Value(0)}, {"cols", Value(0)}}));
  bus.wait_for_type("terminal_resize_event");
  const auto& resized = *bus.of_type("terminal_resize_event").at(0).message;
  EXPECT_EQ(resized.integer("rows"), 30);
  EXPECT_EQ(resized.integer("cols"), 120);
  EXPECT_EQ(resized.ref_id(), resize->id());
  wait_call("set_size(30,120)");

  // Taken over at the same size: one row less, then back; output follows the new peer.
  const auto second =
      bus.hand(handle_terminal, open_request(id, Value(30), Value(120), Value(), "user:other"));
  bus.wait_for_type("terminal_open_event", 2);
  EXPECT_EQ(bus.of_type("terminal_open_event").at(1).message->ref_id(), second->id());
  auto calls = controls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"set_size(29,120)", "set_size(30,120)"}));
  console->print("for the new peer");
  bus.wait([](const std::vector<Sent>& s) { return !data_pieces(s, "user:other").empty(); });
  EXPECT_EQ(data_pieces(bus.sent(), "user:other"), std::vector<std::string>{"for the new peer"});

  const auto close = bus.hand(handle_terminal, terminal_message("terminal_close_request", id));
  bus.wait_for_type("terminal_close_event");
  wait_call("set_size(1,1)");
  // The stop closed the console, which ended the reader's read without a second close.
  EXPECT_TRUE(console->wait([](auto& c) { return c.reads_waiting == 0; }));
  EXPECT_TRUE(support::eventually(no_terminals, 10s));
  bus.run([]() -> boost::asio::awaitable<void> { co_return; }());
  calls = controls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"close()", "set_size(1,1)"}));
  const auto closes = bus.of_type("terminal_close_event");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].message->ref_id(), close->id());
  EXPECT_EQ(closes[0].message->channel(), "user:other");
}

TEST_F(WindowsTerminalSessions, TheConsoleEndingClosesOnceWithoutRefId) {
  const std::string id = "win-end";
  bus.hand(handle_terminal, open_request(id, Value(), Value(), Value("powershell.exe -NoLogo")));
  bus.wait_for_type("terminal_open_event");
  {
    std::lock_guard lock(console->mutex);
    EXPECT_EQ(console->spawned->args, (std::vector<std::string>{"powershell.exe", "-NoLogo"}));
    EXPECT_EQ(console->spawned->rows, 30);
    EXPECT_EQ(console->spawned->cols, 120);
  }
  console->print("bye\r\n");
  console->print("");
  bus.wait_for_type("terminal_close_event");
  wait_call("close()");
  EXPECT_TRUE(support::eventually(no_terminals, 10s));
  bus.hand(handle_terminal, terminal_message("terminal_close_request", id));
  bus.wait_for_type("terminal_error");
  EXPECT_EQ(error_message(bus.of_type("terminal_error").at(0)),
            "Failed to create new terminal: Terminal win-end not found");
  EXPECT_EQ(data_pieces(bus.sent()), std::vector<std::string>{"bye\r\n"});
  const auto closes = bus.of_type("terminal_close_event");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_FALSE(closes[0].message->ref_id().has_value());
}

TEST_F(WindowsTerminalSessions, AFailedSpawnIsAnsweredAndClosed) {
  console->fail_spawn = true;
  const auto open = bus.hand(handle_terminal, open_request("win-fail", Value(), Value(), Value()));
  bus.wait_for_type("terminal_close_event");
  const auto errors = bus.of_type("terminal_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(error_message(errors[0]),
            "Failed to create new terminal: Failed to start pty with shell 'cmd.exe': The system "
            "cannot find the file specified");
  EXPECT_EQ(errors[0].message->ref_id(), open->id());
  EXPECT_TRUE(bus.of_type("terminal_open_event").empty());
}

TEST_F(WindowsTerminalSessions, WaitingReadsLeaveThePoolFree) {
  // More quiet consoles than the pool has workers: were the reads on the pool, the resize and
  // the write below would never run.
  const int count = sessions::SESSION_WORKER_COUNT + 2;
  for (int i = 0; i < count; ++i)
    bus.hand(handle_terminal,
             open_request("win-many-" + std::to_string(i), Value(), Value(), Value()));
  bus.wait_for_type("terminal_open_event", count);
  EXPECT_TRUE(console->wait([&](auto& c) { return c.reads_waiting == count; }));
  const std::string last = "win-many-" + std::to_string(count - 1);
  bus.hand(handle_terminal, terminal_message("terminal_resize_request", last,
                                             Map{{"rows", Value(10)}, {"cols", Value(40)}}));
  bus.wait_for_type("terminal_resize_event");
  wait_call("set_size(10,40)");
  bus.hand(handle_terminal, input(last, "dir\r\n"));
  wait_call("write(dir\r\n)");
  bus.run(term::stop_running_terminals());
  bus.wait_for_type("terminal_close_event", count);
  wait_call("close()", count);
}
