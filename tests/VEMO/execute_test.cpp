// Running outside programs: output lines, exit codes, time-outs, both streams, detached starts,
// streams, which and its cache, the child environment, killing, and reboot/halt on fakes.
#include "VEMO/System/Posix/execute.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "VEMO/System/Posix/hooks.hpp"
#include "VEMO/exceptions.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

// Designated initialisers name only the options a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace P = VEMO::System::Posix;
using vemocommon::List;
using vemocommon::RuntimeError;
using vemocommon::Value;
using Lines = std::vector<std::string>;

struct LinesCase {
  const char* name;
  P::Command cmd;
  P::ExecuteOptions options;
  Lines expected;
};

class ExecuteLines : public testing::TestWithParam<LinesCase> {};

TEST_P(ExecuteLines, GivesTheOutputLines) {
  const auto& c = GetParam();
  EXPECT_EQ(P::execute(c.cmd, c.options).lines, c.expected);
}

using V = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecuteLines,
    testing::Values(
        LinesCase{"final_line_feed", V{"printf", "a\\nb\\n"}, {.shell = false}, {"a", "b", ""}},
        LinesCase{"no_output", V{"true"}, {.shell = false}, {}},
        LinesCase{"carriage_return_kept", V{"printf", "a\\r\\nb"}, {.shell = false}, {"a\r", "b"}},
        LinesCase{"shell_text", std::string("echo $((1+2))"), {}, {"3", ""}},
        // A vector with the shell on: the first element is the script, the rest its parameters.
        LinesCase{"vector_through_shell", V{"echo $0-$1", "x", "y"}, {}, {"x-y", ""}},
        LinesCase{"wait_for_ending_wins",
                  V{"printf", "z"},
                  {.nowait = true, .shell = false, .waitForEnding = true},
                  {"z"}},
        LinesCase{"text_without_shell_is_a_program", std::string("true"), {.shell = false}, {}},
        LinesCase{"listed_exit_code",
                  V{"sh", "-c", "echo x; exit 1"},
                  {.ignoreExitCode = Value(List{Value(2), Value(1)}), .shell = false},
                  {"x", ""}},
        LinesCase{"any_exit_code",
                  V{"sh", "-c", "exit 255"},
                  {.ignoreExitCode = Value(true), .shell = false},
                  {}},
        LinesCase{"signal_accepted_by_true",
                  V{"sh", "-c", "kill -9 $$"},
                  {.ignoreExitCode = Value(true), .shell = false},
                  {}},
        LinesCase{"signal_accepted_by_list",
                  V{"sh", "-c", "kill -15 $$"},
                  {.ignoreExitCode = Value(List{Value(-15)}), .shell = false},
                  {}},
        LinesCase{"stdin_reaches_child",
                  V{"cat"},
                  {.shell = false, .stdin_data = "one\ntwo\nthree\n"},
                  {"one", "two", "three", ""}},
        LinesCase{"stderr_merged", V{"sh", "-c", "echo err >&2"}, {.shell = false}, {"err", ""}},
        LinesCase{"stderr_discarded",
                  V{"sh", "-c", "echo out; echo err >&2"},
                  {.exitOnStderr = true, .captureStderr = false, .shell = false},
                  {"out", ""}},
        LinesCase{"env_added",
                  V{"sh", "-c", "echo $EXEC_TEST_VALUE"},
                  {.shell = false, .env = {{"EXEC_TEST_VALUE", "42"}}},
                  {"42", ""}},
        LinesCase{"latin1_decoded",
                  V{"printf", "\\351"},
                  {.encoding = "latin-1", .shell = false},
                  {"\xC3\xA9"}},
        LinesCase{"malformed_replaced", V{"printf", "\\377"}, {.shell = false}, {"\xEF\xBF\xBD"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  P::Command cmd;
  P::ExecuteOptions options;
  std::string expected;
};

class ExecuteFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ExecuteFailure, RaisesItsText) {
  const auto& c = GetParam();
  EXPECT_EQ(support::error_of<RuntimeError>([&] { P::execute(c.cmd, c.options); }), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecuteFailure,
    testing::Values(
        FailureCase{"exit_code_with_output",
                    V{"sh", "-c", "echo a; echo b; exit 1"},
                    {.shell = false},
                    "Command '['sh', '-c', 'echo a; echo b; exit 1']' failed (1):\na\nb\n"},
        FailureCase{"code_not_listed",
                    V{"sh", "-c", "exit 3"},
                    {.ignoreExitCode = Value(List{Value(1)}), .shell = false},
                    "Command '['sh', '-c', 'exit 3']' failed (3):\n"},
        FailureCase{"signal_is_negative",
                    V{"sh", "-c", "kill -9 $$"},
                    {.shell = false},
                    "Command '['sh', '-c', 'kill -9 $$']' failed (-9):\n"},
        FailureCase{
            "shell_text_in_message", std::string("exit 4"), {}, "Command 'exit 4' failed (4):\n"},
        FailureCase{"exit_on_stderr",
                    V{"sh", "-c", "echo bad >&2"},
                    {.exitOnStderr = true, .shell = false},
                    "Command '['sh', '-c', 'echo bad >&2']' failed: bad\n"},
        FailureCase{"false_is_not_true",
                    V{"sh", "-c", "exit 1"},
                    {.ignoreExitCode = Value(false), .shell = false},
                    "Command '['sh', '-c', 'exit 1']' failed (1):\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Execute, MissingProgramFailsWithItsError) {
  const std::string text = support::error_of<RuntimeError>(
      [] { P::execute(V{"/nonexistent/exec-test-tool"}, {.shell = false}); });
  EXPECT_EQ(text.rfind("Command '['/nonexistent/exec-test-tool']' failed:\n", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("Command '['/nonexistent/exec-test-tool']' failed:\n").size());
  // The spawn facility's own error stays reachable as the cause.
  try {
    P::execute(V{"/nonexistent/exec-test-tool"}, {.shell = false});
  } catch (const RuntimeError& e) {
    EXPECT_THROW(std::rethrow_if_nested(e), vemocommon::FileNotFoundError);
  }
}

TEST(Execute, TimeOutKillsAndReapsTheChild) {
  support::TempDir dir("exec_timeout");
  const auto pid_file = dir / "pid";
  const auto start = std::chrono::steady_clock::now();
  const std::string text = support::error_of<RuntimeError>([&] {
    P::execute(V{"sh", "-c", "echo $$ > " + pid_file.string() + "; exec sleep 60"},
               {.timeout = 1, .shell = false});
  });
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string prefix = "Command '['sh', '-c', 'echo $$ > " + pid_file.string() +
                             "; exec sleep 60']' timed out atfer ";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 8), " seconds");
  const double reported = std::stod(text.substr(prefix.size()));
  EXPECT_GE(reported, 1.0);
  // The time-out ended the call, not the child's own end (however loaded the machine).
  EXPECT_LT(took, 30.0);
  // Reaped, not only killed: the process id names nothing any more.
  const pid_t pid = std::stoi(support::read_file(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Execute, ChattyChildOnBothStreamsDoesNotStall) {
  // Far more than a pipe holds on each stream, stderr first: a reader of stdout alone would
  // leave the child blocked on stderr.
  const auto lines = P::execute(V{"sh", "-c",
                                  "head -c 3000000 /dev/zero | tr '\\0' e >&2; "
                                  "head -c 3000000 /dev/zero | tr '\\0' o"},
                                {.timeout = 20, .shell = false})
                         .lines;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 6000000u);
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), 'e'), 3000000);
}

TEST(Execute, DetachedStartReturnsAtOnce) {
  support::TempDir dir("exec_detached");
  const auto mark = dir / "mark";
  // waitForEnding false wins over nowait false; the vector runs without a shell.
  const auto result = P::execute(V{"sh", "-c", "echo started > " + mark.string()},
                                 {.nowait = false, .shell = false, .waitForEnding = false});
  EXPECT_TRUE(result.lines.empty());
  EXPECT_EQ(result.handle, nullptr);
  EXPECT_TRUE(support::eventually([&] { return support::read_file(mark) == "started\n"; }));
  // A text runs through bash.
  const auto mark2 = dir / "mark2";
  P::execute("echo $BASH_VERSION > " + mark2.string(), {.nowait = true});
  EXPECT_TRUE(support::eventually(
      [&] { return std::filesystem::exists(mark2) && support::read_file(mark2).size() > 1; }));
}

TEST(Execute, HandleStreamsOutputAndCloseReportsStatus) {
  auto ok = P::execute(V{"printf", "x\\ny\\n"}, {.getHandle = true, .shell = false}).handle;
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->readline(), "x\n");
  EXPECT_EQ(ok->read(), "y\n");
  EXPECT_EQ(ok->read(), "");
  EXPECT_EQ(ok->close(), 0);
  auto failing =
      P::execute(V{"sh", "-c", "echo gone >&2; exit 3"}, {.getHandle = true, .shell = false})
          .handle;
  EXPECT_EQ(failing->read(), "gone\n");  // stderr merged
  EXPECT_EQ(failing->close(), 3);
}

// --- which ---------------------------------------------------------------------------------------

class WhichTest : public testing::Test {
 protected:
  void SetUp() override { P::clear_which_cache(); }
  void TearDown() override { P::clear_which_cache(); }
};

TEST_F(WhichTest, MissingProgramRaisesEveryTime) {
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(support::error_of<VEMO::CommandNotFoundException>(
                  [] { P::which("exec-test-no-such-tool"); }),
              "Command 'exec-test-no-such-tool' not found in PATH");
  EXPECT_EQ(P::which_cache_size(), 0u);
}

TEST_F(WhichTest, FoundPathIsAnsweredFromTheCache) {
  support::FakeTools fakes;
  fakes.add("exec-test-tool", {""});
  const auto path = (fakes.dir() / "exec-test-tool").string();
  EXPECT_EQ(P::which("exec-test-tool"), path);
  std::filesystem::remove(path);
  EXPECT_EQ(P::which("exec-test-tool"), path);
  P::clear_which_cache();
  EXPECT_THROW(P::which("exec-test-tool"), VEMO::CommandNotFoundException);
}

TEST_F(WhichTest, KeepsTheHundredMostRecentlyUsed) {
  support::FakeTools fakes;
  for (int i = 0; i <= 100; ++i) fakes.add("lru-" + std::to_string(i), {""});
  for (int i = 0; i < 100; ++i) P::which("lru-" + std::to_string(i));
  P::which("lru-0");    // now the newest, so lru-1 is the oldest
  P::which("lru-100");  // pushes lru-1 out
  EXPECT_EQ(P::which_cache_size(), 100u);
  std::filesystem::remove(fakes.dir() / "lru-0");
  std::filesystem::remove(fakes.dir() / "lru-1");
  EXPECT_NO_THROW(P::which("lru-0"));
  EXPECT_THROW(P::which("lru-1"), VEMO::CommandNotFoundException);
}

// --- environment, killing, shutdown -----------------------------------------------------------

TEST(SubprocessEnvironment, AddsLocaleAndSbinOnce) {
  const auto env = P::get_subprocess_environment(
      vemocommon::utils::EnvMap{{"PATH", "/bin:/sbin"}, {"HOME", "/root"}}, true, true);
  EXPECT_EQ(env.at("PATH"), "/bin:/sbin:/usr/local/sbin:/usr/sbin");
  EXPECT_EQ(env.at("LC_ALL"), "C");
  EXPECT_EQ(env.at("HOME"), "/root");
  const auto plain = P::get_subprocess_environment(vemocommon::utils::EnvMap{{"PATH", "/bin"}});
  EXPECT_EQ(plain.at("PATH"), "/bin");
  EXPECT_EQ(plain.count("LC_ALL"), 0u);
  EXPECT_THROW(P::get_subprocess_environment(vemocommon::utils::EnvMap{}, false, true),
               vemocommon::KeyError);
}

TEST(TerminateProcess, NeedsAnIdAndKills) {
  for (const Value& id : {Value(), Value(0)})
    EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { P::terminateProcess(Value(), id); }),
              "Process id must be given");
  auto child = P::execute(V{"sleep", "30"}, {.getHandle = true, .shell = false}).handle;
  P::terminateProcess(Value(), Value(std::to_string(child->pid())));
  EXPECT_EQ(child->close(), -SIGKILL);
}

class ShutdownTest : public testing::Test {
 protected:
  void SetUp() override {
    P::clear_which_cache();
    fakes.add("shutdown", {""});
    fakes.add("sleep", {""});
  }
  void TearDown() override { P::clear_which_cache(); }
  support::FakeTools fakes;
};

TEST_F(ShutdownTest, RebootAtOnceRunsShutdownOnly) {
  P::reboot(Value(0));
  EXPECT_TRUE(support::eventually([&] { return fakes.calls("shutdown").size() == 1; }));
  EXPECT_EQ(fakes.calls("shutdown"), Lines{"-r now"});
  EXPECT_TRUE(fakes.calls("sleep").empty());
}

TEST_F(ShutdownTest, HaltWaitsGivenSecondsFirst) {
  P::halt(Value("5"));
  EXPECT_TRUE(support::eventually([&] { return fakes.calls("shutdown").size() == 1; }));
  EXPECT_EQ(fakes.calls("sleep"), Lines{"5"});
  EXPECT_EQ(fakes.calls("shutdown"), Lines{"-h now"});
}

struct WaitHook : P::SystemSpecificHook {
  std::vector<std::string> seen;
  std::vector<P::HookArg> pre(const P::HookOperation& op, const P::HookArgs&) override {
    seen.push_back("pre_" + op.name);
    return {P::HookArg(Value(0))};  // the hook chooses the wait
  }
  P::HookArg post(const P::HookOperation& op, const P::HookArgs& args,
                  const P::HookArg& result) override {
    seen.push_back("post_" + op.name + " " +
                   std::to_string(std::get<Value>(args.at("wait")).as_int()));
    return result;
  }
};

TEST_F(ShutdownTest, HooksChooseTheWait) {
  auto hook = std::make_shared<WaitHook>();
  P::addSystemHook(hook);
  P::shutdown(Value(7));
  P::removeSystemHook(hook);
  EXPECT_EQ(hook->seen, (Lines{"pre_halt", "post_halt 0"}));
  EXPECT_TRUE(support::eventually([&] { return fakes.calls("shutdown").size() == 1; }));
  EXPECT_TRUE(fakes.calls("sleep").empty());
}

// --- the probe, as scripts and peers drive it ---------------------------------------------------

struct ProbeCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
};

class ExecProbe : public testing::TestWithParam<ProbeCase> {};

TEST_P(ExecProbe, Answers) {
  const auto& c = GetParam();
  support::TempDir dir("exec_probe");
  std::vector<std::string> argv{support::probe(), "exec"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto done = support::run(argv, dir.path());
  EXPECT_EQ(done.status, c.status) << done.err;
  EXPECT_EQ(done.out, c.out) << done.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecProbe,
    testing::Values(
        ProbeCase{"lines", {"run", "--", "printf", "a\\nb\\n"}, 0, "[\"a\",\"b\",\"\"]\n"},
        ProbeCase{"no_output", {"run", "--", "true"}, 0, "[]\n"},
        ProbeCase{"ignored_code",
                  {"run", "--ignore-exit-code", "2", "--", "sh", "-c", "exit 2"},
                  0,
                  "[]\n"},
        ProbeCase{"failed_code",
                  {"run", "--", "sh", "-c", "exit 2"},
                  1,
                  "!RuntimeError: Command '['sh', '-c', 'exit 2']' failed (2):\\n\n"},
        ProbeCase{"stdin", {"run", "--stdin", "x\ny", "--", "cat"}, 0, "[\"x\",\"y\"]\n"},
        ProbeCase{"shell_text", {"run", "--shell", "--", "echo $((2*3))"}, 0, "[\"6\",\"\"]\n"},
        ProbeCase{
            "no_stderr", {"run", "--no-capture-stderr", "--", "sh", "-c", "echo e >&2"}, 0, "[]\n"},
        ProbeCase{"which_missing",
                  {"which", "exec-probe-no-such-tool"},
                  1,
                  "!CommandNotFoundException: Command 'exec-probe-no-such-tool' not found in "
                  "PATH\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExecProbeTimeout, FailsAfterAboutOneSecondLeavingNoSleep) {
  support::TempDir dir("exec_probe_timeout");
  const auto start = std::chrono::steady_clock::now();
  support::Child probe({support::probe(), "exec", "run", "--timeout", "1", "--", "sleep", "60"},
                       dir.path());
  const int pid = probe.pid();
  // The probe's sleep child, while it runs: found in /proc by its parent.
  int sleep_pid = 0;
  ASSERT_TRUE(support::eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = support::read_file(e.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(sleep)") == std::string::npos) continue;
      if (std::stoi(stat.substr(close + 4)) == pid) sleep_pid = std::stoi(name);
    }
    return sleep_pid != 0;
  }));
  EXPECT_EQ(probe.wait(), 1);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The time-out ended the probe, not the child's own end (however loaded the machine).
  EXPECT_LT(took, 30.0);
  const std::string prefix = "!RuntimeError: Command '['sleep', '60']' timed out atfer ";
  ASSERT_EQ(probe.out().rfind(prefix, 0), 0u) << probe.out();
  EXPECT_GE(std::stod(probe.out().substr(prefix.size())), 1.0) << probe.out();
  EXPECT_EQ(::kill(sleep_pid, 0), -1);
}

TEST(ExecProbeDaemonize, DaemonRunsDetachedOnTheNullDevice) {
  support::TempDir dir("exec_daemon");
  const auto facts_file = dir / "facts";
  const auto done = support::run({support::probe(), "exec", "daemonize", facts_file}, dir.path());
  EXPECT_EQ(done.status, 0) << done.err;  // the first parent leaves at once with 0
  ASSERT_TRUE(support::eventually([&] { return std::filesystem::exists(facts_file); }));
  std::istringstream facts(support::read_file(facts_file));
  pid_t pid = 0, sid = 0;
  std::string cwd, fd0, fd1, fd2;
  facts >> pid >> sid >> cwd >> fd0 >> fd1 >> fd2;
  EXPECT_NE(sid, ::getsid(0));  // a session of its own
  EXPECT_NE(sid, pid);          // but not its leader, so it cannot take a terminal again
  EXPECT_EQ(cwd, "/");
  EXPECT_EQ((Lines{fd0, fd1, fd2}), (Lines{"/dev/null", "/dev/null", "/dev/null"}));
}

}  // namespace
