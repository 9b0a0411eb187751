#include "vemocommon/system/subprocess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "support/capture.hpp"
#include "support/fresh_process.hpp"
#include "support/recording_windows_api.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/windows/subprocess.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::system;
using utils::EnvMap;

RunOptions with_input(std::string s) {
  RunOptions o;
  o.input = std::move(s);
  return o;
}
RunOptions with_timeout(double t) {
  RunOptions o;
  o.timeout = t;
  return o;
}
RunOptions with_cwd(std::string d) {
  RunOptions o;
  o.cwd = std::move(d);
  return o;
}

ChildEnvContext linux_ctx(bool launcher) {
  ChildEnvContext c;
  c.system = "linux";
  c.from_launcher = launcher;
  c.program_dir = "/opt/vemo-launch/_MEIabc/bin";
  return c;
}

TEST(ChildEnvironment, LauncherCases) {
  struct Case {
    const char* name;
    EnvMap env;
    std::optional<std::string> expected_ld;
  };
  const std::string home = "/tmp/_MEI123";
  std::vector<Case> cases = {
      {"only the launcher dir",
       {{"LD_LIBRARY_PATH_ORIG", ""}, {"LD_LIBRARY_PATH", home}, {LAUNCHER_APP_HOME, home}},
       std::nullopt},
      {"orig with ordinary, empty and excluded entries",
       {{"LD_LIBRARY_PATH_ORIG", "/opt/lib: ::/usr/lib/vemo-agent/sub"},
        {"LD_LIBRARY_PATH", home},
        {LAUNCHER_APP_HOME, home}},
       "/opt/lib"},
      {"older alias names the launcher dir, trailing slash",
       {{"LD_LIBRARY_PATH", home + "/:/usr/local/lib"}, {LAUNCHER_APP_HOME_OLD, home}},
       "/usr/local/lib"},
      {"entry above the program's own directory",
       {{"LD_LIBRARY_PATH", "/opt/vemo-launch:/usr/lib/vemoconfd:/usr/lib/vemoconfdx"}},
       "/usr/lib/vemoconfdx"},
  };
  for (const auto& c : cases) {
    EnvMap env = c.env;
    env[LAUNCHER_ARCHIVE] = "/opt/vemo-launch/agent.pkg";
    env["OPENSSL_MODULES"] = "/x";
    env[LAUNCHER_SPLASH] = "1";
    const EnvMap before = env;
    EnvMap out = get_subprocess_environment(env, linux_ctx(true));
    EXPECT_EQ(env, before) << c.name;  // the argument is never changed
    if (c.expected_ld) {
      EXPECT_EQ(out["LD_LIBRARY_PATH"], *c.expected_ld) << c.name;
    } else {
      EXPECT_EQ(out.count("LD_LIBRARY_PATH"), 0u) << c.name;
    }
    for (const char* v : {LAUNCHER_APP_HOME, LAUNCHER_APP_HOME_OLD, LAUNCHER_ARCHIVE,
                          LAUNCHER_SPLASH, "OPENSSL_MODULES"})
      EXPECT_EQ(out.count(v), 0u) << c.name << " " << v;
    if (c.env.count("LD_LIBRARY_PATH_ORIG")) {
      EXPECT_EQ(out["LD_LIBRARY_PATH_ORIG"], c.env.at("LD_LIBRARY_PATH_ORIG")) << c.name;
    }
  }
}

TEST(ChildEnvironment, NotFromLauncherKeepsLibraryPathButDropsOpensslModules) {
  EnvMap env{{"LD_LIBRARY_PATH", "/usr/lib/vemo-agent"},
             {LAUNCHER_APP_HOME, "/tmp/x"},
             {"OPENSSL_MODULES", "/ossl"},
             {"HOME", "/root"}};
  EnvMap out = get_subprocess_environment(env, linux_ctx(false));
  EnvMap expected = env;
  expected.erase("OPENSSL_MODULES");
  EXPECT_EQ(out, expected);
}

TEST(ChildEnvironment, DefaultsToTheProcessEnvironment) {
  utils::ScopedEnv a("VEMO_TEST_CHILD_VAR", "x y"), b("OPENSSL_MODULES", "/ossl");
  EnvMap out = get_subprocess_environment(std::nullopt, linux_ctx(false));
  EXPECT_EQ(out["VEMO_TEST_CHILD_VAR"], "x y");
  EXPECT_EQ(out.count("OPENSSL_MODULES"), 0u);
}

TEST(PopenOptions, PathDeduplicatedAndSessionKeysStripped) {
  PopenOptions o;
  o.env = EnvMap{{"PATH", "/usr/bin::/bin:/usr/bin:/sbin:/bin:"},
                 {"_vemo_popen_session_id", "3"},
                 {"_vemo_popen_x", "y"}};
  EnvMap out = prepare_popen_environment(o, linux_ctx(false));
  EXPECT_EQ(out["PATH"], "/usr/bin:/bin:/sbin");
  EXPECT_EQ(out.count("_vemo_popen_session_id"), 0u);
  EXPECT_EQ(out.count("_vemo_popen_x"), 0u);
}

TEST(PopenOptions, SessionOptionsRefused) {
  struct Case {
    PopenOptions o;
    std::string message;
  };
  std::vector<Case> cases(5);
  cases[0].o.session_id = int64_t{0};
  cases[0].message = "Parameter 'session_id' not supported on 'linux'";
  cases[1].o.session_id = std::string("2");
  cases[1].message = "Parameter 'session_id' not supported on 'linux'";
  cases[2].o.session_elevated = false;
  cases[2].message = "Parameter 'session_elevated' requires 'session_id' to be set";
  cases[3].o.session_env = true;
  cases[3].message = "Parameter 'session_env' requires 'session_id' to be set";
  cases[4].o.session_desktop = "winlogon";
  cases[4].message = "Parameter 'session_desktop' requires 'session_id' to be set";
  for (auto& c : cases) {
    c.o.args = {"/bin/true"};
    try {
      Popen p(c.o);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
      if (c.message.find("requires") != std::string::npos) {
        EXPECT_STREQ(e.class_name(), "ValueError");
      }
    }
  }
}

struct WindowsFixture : ::testing::Test {
  std::shared_ptr<vemotest::RecordingWindowsApi> api =
      std::make_shared<vemotest::RecordingWindowsApi>();
  std::shared_ptr<WindowsApi> previous = set_windows_api(api);
  ~WindowsFixture() override { set_windows_api(previous); }
  ChildEnvContext ctx() {
    ChildEnvContext c;
    c.system = "windows";
    return c;
  }
};

TEST_F(WindowsFixture, SessionZeroIsAnOrdinaryProcess) {
  PopenOptions o;
  o.session_id = int64_t{0};
  o.env = EnvMap{{"PATH", "C:\\a;C:\\b;C:\\a;C:\\vemo\\vemo_winapi_libs"}};
  EnvMap out = prepare_popen_environment(o, ctx());
  EXPECT_EQ(out, (EnvMap{{"PATH", "C:\\a;C:\\b"}}));
  EXPECT_TRUE(api->calls.empty());
}

TEST_F(WindowsFixture, SessionTakesExplorerEnvironmentWithCallerOverlay) {
  api->processes = {{12, "explorer.exe", 1}, {77, "explorer.exe", 2}};
  api->user_env = {{"USERNAME", "anna"}, {"TEMP", "C:\\Users\\anna\\Temp"}};
  PopenOptions o;
  o.session_id = std::string("2");
  o.session_elevated = true;
  o.session_desktop = "winsta0\\winlogon";
  o.env = EnvMap{{"TEMP", "D:\\t"}, {"_vemo_popen_session_id", "9"}};
  EnvMap out = prepare_popen_environment(o, ctx());
  EXPECT_EQ(out, (EnvMap{{"USERNAME", "anna"},
                         {"TEMP", "D:\\t"},
                         {"_vemo_popen_session_id", "2"},
                         {"_vemo_popen_session_elevated", "1"},
                         {"_vemo_popen_session_desktop", "winsta0\\winlogon"}}));
  EXPECT_EQ(api->calls,
            (std::vector<std::string>{"EnumProcesses", "ProcessIdToSessionId(12)",
                                      "ProcessIdToSessionId(77)", "OpenProcess(0x2000000,0,77)",
                                      "OpenProcessToken(100,0x2000000)", "CloseHandle(100)",
                                      "CreateEnvironmentBlock(101,0)", "CloseHandle(101)"}));
  EXPECT_TRUE(api->open_handles.empty());
}

TEST_F(WindowsFixture, SessionWithoutSessionEnvKeepsCallerEnvironment) {
  PopenOptions o;
  o.session_id = int64_t{3};
  o.session_env = false;
  o.session_desktop = "";
  o.env = EnvMap{{"A", "1"}};
  EnvMap out = prepare_popen_environment(o, ctx());
  EXPECT_EQ(
      out,
      (EnvMap{{"A", "1"}, {"_vemo_popen_session_id", "3"}, {"_vemo_popen_session_elevated", "0"}}));
  EXPECT_TRUE(api->calls.empty());
}

TEST_F(WindowsFixture, MissingExplorerFails) {
  PopenOptions o;
  o.session_id = int64_t{5};
  try {
    prepare_popen_environment(o, ctx());
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Failed to find 'explorer.exe' in session 5");
  }
}

// The wrapper is installed once per process, so the claim needs a process where nothing
// installed it yet.
TEST_F(WindowsFixture, PatchPopenInstallsSessionCreationOnce) {
  if (!support::in_fresh_process()) return support::expect_passes_in_fresh_process();
  ASSERT_FALSE(popen_patched());
  api->processes = {{40, "explorer.exe", 2}};
  vemocommon::system::CreateProcessArgs args;
  args.environment = EnvMap{{"_vemo_popen_session_id", "2"}};
  windows::process_creation_call()(args);
  EXPECT_EQ(api->calls.back(), "CreateProcess");  // not yet session-aware
  patch_popen("windows");
  patch_popen("windows");
  EXPECT_TRUE(popen_patched());
  windows::process_creation_call()(args);
  ASSERT_TRUE(api->created_with_token.has_value());
  EXPECT_EQ(*api->created_with_token, 102);
}

TEST(Popen, RunsWithGivenEnvironmentAndPipes) {
  PopenOptions o;
  o.args = {"/usr/bin/env"};
  o.env = EnvMap{{"A", "1"}, {"OPENSSL_MODULES", "x"}, {"PATH", "/bin:/bin"}};
  o.set_stdout(Stdio::pipe());
  Popen p(o);
  auto out = p.communicate();
  EXPECT_EQ(p.returncode(), 0);
  EXPECT_EQ(out.out, "A=1\nPATH=/bin\n");
}

TEST(Popen, NoDescriptorLeaksIntoTheChild) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 57), 57);
  auto r = run({"/usr/bin/python3", "-c",
                "import os; print(' '.join(sorted(os.listdir('/proc/self/fd'), key=int)))"});
  ::close(57);
  ::close(leaked);
  EXPECT_EQ(r.returncode, 0) << r.err;
  // 0-2 are the standard streams, 3 is the listing's own directory descriptor.
  EXPECT_EQ(r.out, "0 1 2 3\n");
}

TEST(Popen, InputOutputErrorAndExitCode) {
  auto r = run({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, with_input("abc"));
  EXPECT_EQ(r.out, "abc");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.returncode, 3);
}

TEST(Popen, ChildThatIgnoresLargeInputDoesNotKillUs) {
  auto r = run({"/bin/true"}, with_input(std::string(1 << 20, 'x')));
  EXPECT_EQ(r.returncode, 0);
}

TEST(Popen, MissingProgram) {
  try {
    run({"vemo-no-such-program-xyz"});
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

TEST(Popen, TimeoutKillsTheChild) {
  auto start = std::chrono::steady_clock::now();
  try {
    run({"/bin/sleep", "60"}, with_timeout(0.1));
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "Command '['/bin/sleep', '60']' timed out after 0.1 seconds");
  }
  // The time-out ended the call, not the child's own end (however loaded the machine).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(Popen, WorkingDirectoryAndSignalExit) {
  auto r = run({"/bin/pwd"}, with_cwd("/usr"));
  EXPECT_EQ(r.out, "/usr\n");
  PopenOptions o;
  o.args = {"/bin/sleep", "5"};
  Popen p(o);
  p.terminate();
  EXPECT_EQ(p.wait(), -SIGTERM);
}

// The state letter of /proc/<pid>/stat, or 0 once the process is gone.
char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

TEST(Popen, ChildStillRunningWhenItsPopenGoesIsReapedOnceItEnds) {
  int pid;
  {
    PopenOptions o;
    o.args = {"/bin/sleep", "30"};
    Popen p(o);
    pid = p.pid();
  }
  ASSERT_NE(process_state(pid), 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Dead but not yet waited for: a zombie.
  for (int i = 0; i < 1000 && process_state(pid) != 'Z'; ++i) ::usleep(2000);
  ASSERT_EQ(process_state(pid), 'Z');
  // The next process creation collects it.
  EXPECT_EQ(run({"/bin/true"}).returncode, 0);
  EXPECT_EQ(process_state(pid), 0);
}

}  // namespace

namespace {

using namespace vemocommon;
using namespace vemocommon::system;

TEST(PopenIdentity, GroupsGroupUserAndUmaskInTheChild) {
  PopenOptions o;
  o.args = {"/bin/sh", "-c", "id -u; id -g; id -G; umask; pwd"};
  o.umask = 027;
  o.cwd = "/";
  o.set_stdout(Stdio::pipe());
  o.set_stderr(Stdio::stdout_());
  if (::geteuid() == 0) {
    o.user = 65534;
    o.group = 65534;
    o.extra_groups = std::vector<unsigned>{};
  }
  Popen p(o);
  auto out = p.communicate();
  EXPECT_EQ(p.returncode(), 0) << out.out;
  if (::geteuid() == 0) {
    EXPECT_EQ(out.out, "65534\n65534\n65534\n0027\n/\n");
  } else {
    EXPECT_NE(out.out.find("0027\n/\n"), std::string::npos) << out.out;
  }
}

// A program whose standard input is closed gets its pipes on the low numbers; the child must not
// inherit the read end of its own output pipe as its input.
[[noreturn]] void run_with_closed_stdin(bool fork_path) {
  ::close(0);
  PopenOptions o;
  o.args = {"/bin/sh", "-c", "test -e /proc/$$/fd/0 && echo open || echo closed"};
  o.set_stdout(Stdio::pipe());
  if (fork_path) o.umask = 022;
  Popen p(o);
  auto out = p.communicate();
  std::fprintf(stderr, "child says: %s", out.out.c_str());
  ::_exit(out.out == "closed\n" ? 0 : 1);
}

TEST(PopenIdentity, ClosedStandardInputStaysClosedInTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh copy of the suite
  EXPECT_EXIT(run_with_closed_stdin(false), ::testing::ExitedWithCode(0), "child says: closed");
  EXPECT_EXIT(run_with_closed_stdin(true), ::testing::ExitedWithCode(0), "child says: closed");
}

TEST(PopenIdentity, ErrorsBeforeExecReachTheCaller) {
  PopenOptions o;
  o.args = {"/bin/true"};
  o.umask = 022;
  o.cwd = "/nonexistent-vemo-dir";
  EXPECT_THROW(Popen{o}, FileNotFoundError);
  if (::geteuid() != 0) {
    PopenOptions p;
    p.args = {"/bin/true"};
    p.user = 0;
    EXPECT_THROW(Popen{p}, PermissionError);
  }
}

// Page faults this thread takes while writing every page of `memory` once.
long faults_writing(char* memory, std::size_t size) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  for (std::size_t i = 0; i < size; i += 4096) memory[i] += 1;
  ::getrusage(RUSAGE_THREAD, &after);
  return after.ru_minflt - before.ru_minflt;
}

// A child started from a parent that holds much memory leaves that memory as it was: no page of
// it is shared copy-on-write with the child (as a fork would), so the parent's next writes take
// no faults. Both ways of starting a child: plain, and with an identity change.
TEST(PopenIdentity, StartingAChildLeavesTheParentsMemoryUnshared) {
  constexpr std::size_t kSize = 64 << 20;
  char* memory = static_cast<char*>(
      ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  ::madvise(memory, kSize, MADV_NOHUGEPAGE);  // one fault per page if they were shared
  ASSERT_GT(faults_writing(memory, kSize), static_cast<long>(kSize / 4096 / 2));
  for (const bool identity : {false, true}) {
    SCOPED_TRACE(identity ? "with umask" : "plain");
    PopenOptions o;
    o.args = {"/bin/true"};
    if (identity) o.umask = 022;
    Popen p(o);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_LT(faults_writing(memory, kSize), static_cast<long>(kSize / 4096 / 8));
  }
  ::munmap(memory, kSize);
}

// The parent's signal handlers, its mask and most ignored signals do not reach the child (a
// program that sets no handler of its own shows it): it
// starts with an empty mask, the listed signals at their defaults, and another ignored signal
// still ignored (as across any exec).
TEST(PopenIdentity, ChildStartsWithCleanSignalState) {
  struct sigaction handler {
  }, ignore{}, old_usr1{}, old_usr2{}, old_term{};
  handler.sa_handler = [](int) {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &handler, &old_usr1);
  ::sigaction(SIGUSR2, &ignore, &old_usr2);
  ::sigaction(SIGTERM, &ignore, &old_term);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  for (const bool identity : {false, true}) {
    SCOPED_TRACE(identity ? "with umask" : "plain");
    PopenOptions o;
    o.args = {"/bin/cat", "/proc/self/status"};
    o.set_stdout(Stdio::pipe());
    if (identity) o.umask = 022;
    Popen p(o);
    const auto out = p.communicate();
    const auto mask = [&](const std::string& name) {
      const auto at = out.out.find(name + ":\t");
      return at == std::string::npos
                 ? ~0ull
                 : std::stoull(out.out.substr(at + name.size() + 2), nullptr, 16);
    };
    const auto bit = [](int sig) { return 1ull << (sig - 1); };
    EXPECT_EQ(mask("SigBlk"), 0u) << out.out;
    EXPECT_EQ(mask("SigCgt"), 0u) << out.out;
    const auto ignored = mask("SigIgn");
    EXPECT_TRUE(ignored & bit(SIGUSR2)) << out.out;
    for (const int sig : {SIGTERM, SIGPIPE, SIGINT, SIGHUP, SIGQUIT})
      EXPECT_FALSE(ignored & bit(sig)) << sig << "\n" << out.out;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
}

}  // namespace

namespace {

using namespace vemocommon;
using namespace vemocommon::system;

TEST(ChildEnvironmentLog, LibraryPathDecisionsAreLogged) {
  support::IsolatedLogger general("vemocommon.general");
  ChildEnvContext ctx;
  ctx.system = "linux";
  ctx.from_launcher = true;
  get_subprocess_environment(utils::EnvMap{{"LD_LIBRARY_PATH", "/opt/a"}}, ctx);
  get_subprocess_environment(utils::EnvMap{{"LD_LIBRARY_PATH", "/usr/lib/vemoconfd"}}, ctx);
  std::vector<std::string> msgs;
  for (auto& r : general.capture->records)
    if (r.levelno == logging::DEBUG) msgs.push_back(r.get_message());
  EXPECT_EQ(msgs,
            (std::vector<std::string>{"Setting LD_LIBRARY_PATH to '/opt/a' in env for subprocess",
                                      "Removing LD_LIBRARY_PATH from env for subprocess"}));
}

TEST(PopenIdentity, NoDescriptorLeaksOnTheForkPathEither) {
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(::dup2(leaked, 58), 58);
  PopenOptions o;
  o.args = {"/usr/bin/python3", "-c",
            "import os; print(' '.join(sorted(os.listdir('/proc/self/fd'), key=int)))"};
  o.umask = 022;
  o.set_stdout(Stdio::pipe());
  Popen p(o);
  auto out = p.communicate();
  ::close(58);
  ::close(leaked);
  EXPECT_EQ(out.out, "0 1 2 3\n");
}

}  // namespace
