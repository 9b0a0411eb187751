// The Windows layer's commands, processes, drives, accounts and sessions, against the scripted
// port.
#include <gtest/gtest.h>

#include <functional>

#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/utils/clock.hpp"
#include "windows_layer_fixture.hpp"

namespace W = VEMO::System::Windows;
namespace wapi = vemocommon::system;
using vemocommon::Value;

using WindowsLayerCommands = WindowsLayerTest;
using WindowsLayerDrives = WindowsLayerTest;
using WindowsLayerAccounts = WindowsLayerTest;
using WindowsLayerSessions = WindowsLayerTest;

// --- output decoding -----------------------------------------------------------------------------

TEST_F(WindowsLayerCommands, OutputLinesDecodedFromTheConsoleCodePage) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"Gr\x81\xe1"
       "e\r\nx\r\n",
       {"Grüße", "x"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"", {}},
      {"no line break", {"no line break"}},
      {"\r\r\n\x9b\xd5\xfe", {"", "øı■"}},
  };
  for (const auto& c : cases) EXPECT_EQ(W::decode_output(c.bytes), c.lines) << c.bytes;
}

TEST_F(WindowsLayerCommands, CodePage850TableEqualsPython) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  support::TempDir dir;
  const auto py =
      support::run({"/usr/bin/python3", "-c",
                    "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('cp850')"
                    ".encode('utf-8'))"},
                   dir.path(), all);
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(vemocommon::codecs::cp850_decode(all), py.out);
}

// --- execute -------------------------------------------------------------------------------------

namespace {

// A runner answering every command with one scripted result (or error).
struct WlScriptedRun {
  wapi::CompletedProcess answer;
  bool time_out = false;
  std::vector<std::vector<std::string>> seen;
  wapi::CommandRunner runner() {
    return [this](const std::vector<std::string>& args, const wapi::RunOptions&) {
      seen.push_back(args);
      if (time_out) throw vemocommon::TimeoutError("timed out", 0);
      return answer;
    };
  }
};

}  // namespace

TEST_F(WindowsLayerCommands, ExitCodesAndIgnoreRules) {
  WlScriptedRun run;
  wapi::ScopedCommandRunner scoped(run.runner());
  run.answer = {{}, 1, "out\r\n", "err\r\n"};
  struct Case {
    Value ignore;
    bool accepted;
  } cases[] = {
      {Value::list({1}), true},           {Value(true), true},
      {Value::list({2, 3}), false},       {Value(int64_t{1}), false},  // not a list
      {Value(vemocommon::List{}), false},
  };
  for (const auto& c : cases) {
    W::WinExecuteOptions o;
    o.ignoreExitCode = c.ignore;
    if (c.accepted) {
      // Standard output before the error output.
      EXPECT_EQ(W::execute(Value("tool"), o), (std::vector<std::string>{"out", "err"}));
    } else {
      try {
        W::execute(Value("tool"), o);
        ADD_FAILURE() << "accepted " << c.ignore.display();
      } catch (const vemocommon::OSError& e) {
        EXPECT_EQ(e.error_number(), 1);
        EXPECT_STREQ(e.what(), "Command 'tool' failed (1):\nout\nerr");
      }
    }
  }
}

TEST_F(WindowsLayerCommands, TimeoutAndStderrBecomeIoErrors) {
  WlScriptedRun run;
  wapi::ScopedCommandRunner scoped(run.runner());
  run.time_out = true;
  W::WinExecuteOptions o;
  o.timeout = 1;
  const std::string text = support::error_of<vemocommon::OSError>([&] {
    W::execute(Value::list({"a b", "c"}), o);
  });
  EXPECT_EQ(
      text.rfind("Command '['a b', 'c']' failed:\nCommand '['a b', 'c']' timed out atfer ", 0), 0u)
      << text;
  run.time_out = false;
  run.answer = {{}, 0, "", "boom"};
  o = {};
  o.exitOnStderr = true;
  EXPECT_EQ(support::error_of<vemocommon::OSError>([&] { W::execute(Value("t"), o); }),
            "Command 't' failed:\nCommand 't' failed: boom");
}

TEST_F(WindowsLayerCommands, RealCommandOutputIsDecoded) {
  // A real child writing code page 850 bytes with carriage returns.
  W::WinExecuteOptions o;
  EXPECT_EQ(W::execute(Value("printf 'Gr\\201\\341e\\r\\nx\\r\\n'"), o),
            (std::vector<std::string>{"Grüße", "x"}));
  o.ignoreExitCode = Value::list({3});
  EXPECT_EQ(W::execute(Value("echo a; exit 3"), o), (std::vector<std::string>{"a"}));
  o = {};
  o.stdin_data = "fed\n";
  o.shell = false;
  EXPECT_EQ(W::execute(Value::list({"cat"}), o), (std::vector<std::string>{"fed"}));
}

TEST_F(WindowsLayerCommands, CommandLineQuoting) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"a", "b c"}, "a \"b c\""},
      {{"x\"y"}, "x\\\"y"},
      {{"dir\\", "with space\\"}, "dir\\ \"with space\\\\\""},
      {{""}, "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(W::list_command_line(c.args), c.line);
}

// --- processes -----------------------------------------------------------------------------------

TEST_F(WindowsLayerCommands, PidsByNameAndSession) {
  api->processes = {{4, "System", 0},
                    {600, "winlogon.exe", 1},
                    {700, "WinLogon.EXE", 2},
                    {800, "winlogon.exe", std::nullopt}};  // denies access
  struct Case {
    const char* name;
    std::optional<int64_t> session;
    std::vector<uint32_t> pids;
  } cases[] = {
      {"WINLOGON.EXE", std::nullopt, {600, 700, 800}},
      {"winlogon.exe", 1, {600}},
      {"winlogon.exe", 2, {700}},
      {"explorer.exe", std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(W::getPids(c.name, c.session), c.pids) << c.name;
  EXPECT_EQ(W::getPid("winlogon.exe", 2), 700u);
  EXPECT_EQ(W::getPid("explorer.exe"), 0u);
  EXPECT_EQ(W::getProcessName(700), "WinLogon.EXE");
  EXPECT_EQ(W::getProcessName(9), "");
  api->snapshot_walk_fails = true;
  EXPECT_EQ(W::getPids("winlogon.exe"), std::nullopt);
  EXPECT_EQ(W::getPid("winlogon.exe"), 0u);
  EXPECT_EQ(W::getProcessName(700), std::nullopt);
}

TEST_F(WindowsLayerCommands, TerminateByHandleOrId) {
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([] { W::terminateProcess(); }),
            "Neither process handle not process id given");
  W::terminateProcess(std::nullopt, 4242);
  EXPECT_EQ(api->terminated, std::vector<uint32_t>{4242});
  EXPECT_EQ(calls_of({"OpenProcess"}), std::vector<std::string>{"OpenProcess(0x1,0,4242)"});
  // A handle of the caller's stays open.
  const WinHandleHolder held{W::getProcessHandle(5)};
  W::terminateProcess(held.h);
  EXPECT_EQ(api->live.count(held.h), 1u);
  api->close_handle(held.h);
  // A refused termination still closes the handle opened for it.
  api->fail_with["TerminateProcess"] = {5};
  EXPECT_THROW(W::terminateProcess(std::nullopt, 1), vemocommon::OSError);
}

// --- drives --------------------------------------------------------------------------------------

TEST_F(WindowsLayerDrives, FreeLetters) {
  api->drive_types = {{"g:", 3}, {"a:", 2}};
  EXPECT_EQ(W::getFreeDrive("G"), "h:");
  EXPECT_EQ(W::getFreeDrive(), "b:");
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([] { W::getFreeDrive("1"); }),
            "No free drive available");
  for (char c = 'a'; c <= 'z'; ++c) api->drive_types[std::string(1, c) + ":"] = 3;
  EXPECT_THROW(W::getFreeDrive(), vemocommon::RuntimeError);

  api->logical_drives = {"C:\\", "D:\\"};
  EXPECT_EQ(W::get_available_drive_letter(), "e");
  api->logical_drives.clear();
  for (char c = 'c'; c <= 'y'; ++c) api->logical_drives.push_back(std::string(1, c) + ":\\");
  EXPECT_EQ(W::get_available_drive_letter(), std::nullopt);  // z is never offered
}

TEST_F(WindowsLayerDrives, DiskUsage) {
  api->disk_space = {8, 512, 250, 1000};
  const Value usage = W::getDiskSpaceUsage("c");
  EXPECT_EQ(calls_of({"GetDiskFreeSpace"}), std::vector<std::string>{"GetDiskFreeSpace(c:)"});
  EXPECT_EQ(usage.display(),
            "{'capacity': 4096000, 'available': 1024000, 'used': 3072000, 'usage': 0.75}");
}

TEST_F(WindowsLayerDrives, MountRefusals) {
  struct Case {
    const char* dev;
    const char* mountpoint;
    const char* error;
  } cases[] = {
      {"smb://s/share", "e", "Invalid mountpoint 'e'"},
      {"smb://s/share", "ee:", "Invalid mountpoint 'ee:'"},
      {"nfs://s/x", "e:", "Mounting fs type 'nfs://s/x' not implemented"},
      {"smb://server", "e:", "Bad smb/cifs uri 'smb://server'"},
      {"cifs:///share", "e:", "Bad smb/cifs uri 'cifs:///share'"},
  };
  for (const auto& c : cases) {
    std::string text;
    try {
      W::mount(c.dev, c.mountpoint);
      text = "<no error>";
    } catch (const std::exception& e) {
      text = e.what();
    }
    EXPECT_EQ(text, c.error);
  }
  EXPECT_TRUE(calls_of({"WNet"}).empty());
  for (char c = 'c'; c <= 'y'; ++c) api->logical_drives.push_back(std::string(1, c) + ":\\");
  EXPECT_EQ(
      support::error_of<vemocommon::RuntimeError>([] { W::mount("smb://s/share", "Dynamic"); }),
      "Dynamic mountpoint detection and no free mountpoint available");
}

TEST_F(WindowsLayerDrives, MountSharesAndWebdav) {
  struct Case {
    const char* dev;
    W::MountOptions options;
    const char* remote;
    std::optional<std::string> user;
  } cases[] = {
      {"smb://server/share/sub", {"DOM\\bob", "pw-secret-1", {}}, "\\\\server\\share", "DOM\\bob"},
      {"CIFS://server/share", {"bob", {}, {}}, "\\\\server\\share", "pc1\\bob"},
      {"smb://server/share", {"bob", {}, "CORP"}, "\\\\server\\share", "CORP\\bob"},
      {"smb://server/share", {"", "", {}}, "\\\\server\\share", std::nullopt},
      {"webdavs://host/dav", {}, "https://host/dav", std::nullopt},
      {"https://host/dav", {}, "https://host/dav", std::nullopt},
  };
  for (const auto& c : cases) {
    W::mount(c.dev, "F:", c.options);
    ASSERT_TRUE(api->last_resource);
    EXPECT_EQ(api->last_resource->remote_name, c.remote) << c.dev;
    EXPECT_EQ(api->last_resource->local_name, "F:");
    EXPECT_EQ(api->last_user, c.user) << c.dev;
  }
  const auto secrets = vemocommon::logging::secret_filter().secrets();
  EXPECT_NE(std::find(secrets->begin(), secrets->end(), "pw-secret-1"), secrets->end());
  // The first mount found no earlier connection on F: (logged, not raised), the later ones
  // dropped the one before.
  EXPECT_EQ(calls_of({"WNetCancel"}).size(), std::size(cases));

  api->logical_drives = {"C:\\"};
  W::mount("smb://s/x", "dynamic");
  EXPECT_EQ(api->last_resource->local_name, "d:");
}

TEST_F(WindowsLayerDrives, ConnectionFailures) {
  api->fail_with["WNetAddConnection2"] = {53};
  EXPECT_EQ(
      support::error_of<vemocommon::RuntimeError>([] { W::mount("smb://server/share", "g:"); }),
      "Failed to mount '\\\\server\\share': [WinError 53] WNetAddConnection2 failed");
  api->fail_with["WNetCancelConnection2"] = {1};
  EXPECT_THROW(W::mount("smb://server/share", "g:"), vemocommon::RuntimeError);
  EXPECT_EQ(calls_of({"WNetAddConnection2"}).size(), 1u);  // not tried after the failed cancel

  support::IsolatedLogger log("vemo.general");
  W::umount("q:");  // no connection there: logged only
  EXPECT_TRUE(wl_logged(log, "Failed to umount 'q:': [WinError 2250]"));
  api->fail_with["WNetCancelConnection2"] = {5};
  try {
    W::umount("q:");
    ADD_FAILURE() << "no error";
  } catch (const vemocommon::OSError& e) {
    EXPECT_EQ(e.error_number(), 5);  // unchanged
  }
}

// --- accounts ------------------------------------------------------------------------------------

TEST_F(WindowsLayerAccounts, CreateCheckAndDelete) {
  api->computer_name = "PC1";
  W::createUser("bob", "s3cret-pass", {"Users", "Remote Desktop Users"});
  EXPECT_EQ(calls_of({"NetUserAdd"}), std::vector<std::string>{"NetUserAdd(\\\\PC1,bob,1,0x201)"});
  EXPECT_EQ(api->group_adds,
            (std::vector<std::string>{"Users:PC1\\bob", "Remote Desktop Users:PC1\\bob"}));
  const auto secrets = vemocommon::logging::secret_filter().secrets();
  EXPECT_NE(std::find(secrets->begin(), secrets->end(), "s3cret-pass"), secrets->end());
  EXPECT_TRUE(W::existsUser("pc1\\BOB"));
  EXPECT_FALSE(W::existsUser("alice"));
  EXPECT_THROW(W::createUser("bob", "x"), vemocommon::OSError);  // exists: propagates

  api->sids["PC1\\bob"] = "S-1-5-21-1-2-3-1001";
  EXPECT_EQ(W::getUserSid("bob"), "S-1-5-21-1-2-3-1001");
  W::deleteUser("PC1\\bob");
  EXPECT_EQ(
      calls_of({"DeleteProfile", "NetUserDel"}),
      (std::vector<std::string>{"DeleteProfile(S-1-5-21-1-2-3-1001)", "NetUserDel(\\\\PC1,bob)"}));
  EXPECT_FALSE(W::existsUser("bob"));
}

TEST_F(WindowsLayerAccounts, DomainRuleAndLoggedDeleteFailures) {
  api->computer_name = "PC1";
  for (auto op : std::vector<std::function<void()>>{[] { W::createUser("OTHER\\bob", "pw"); },
                                                    [] { W::deleteUser("OTHER\\bob"); },
                                                    [] { W::existsUser("other\\bob"); }})
    EXPECT_EQ(support::error_of<vemocommon::ValueError>(op), "Can only handle domain PC1");
  support::IsolatedLogger log("vemo.general");
  W::deleteUser("ghost");  // no SID, no account: logged, not raised
  EXPECT_TRUE(wl_logged(log, "Failed to delete user 'ghost': [WinError 2221]"));
  EXPECT_TRUE(calls_of({"DeleteProfile"}).empty());
}

// --- sessions ------------------------------------------------------------------------------------

namespace {

void wl_sessions(vemotest::RecordingWindowsApi& api) {
  api.sessions = {
      {0, "Services", 4, "", "", 0},           // disconnected, nobody logged on
      {1, "Console", 0, "Alice", "DOM", 0},    // active console
      {2, "RDP-Tcp#1", 0, "bob", "DOM", 2},    // active RDP
      {3, "RDP-Tcp#2", 4, "carol", "DOM", 2},  // disconnected RDP
      {4, "RDP-Tcp#3", 5, "dave", "DOM", 2},   // idle
      {5, "ICA-1", 0, "erin", "DOM", 1},
  };
}

}  // namespace

TEST_F(WindowsLayerSessions, ListingByStateAndProtocol) {
  wl_sessions(*api);
  support::IsolatedLogger log("vemo.general");
  using V = std::vector<Value>;
  struct Case {
    std::optional<Value> protocol;
    std::optional<V> states;
    std::vector<uint32_t> ids;
  } cases[] = {
      {std::nullopt, std::nullopt, {1, 2, 3, 5}},
      {Value("console"), std::nullopt, {1}},
      {Value(int64_t{0}), std::nullopt, {1}},  // the console's value filters too
      {Value("rdp"), std::nullopt, {2, 3}},
      {Value("telnet"), std::nullopt, {1, 2, 3, 5}},  // unknown: no protocol filter
      {std::nullopt, V{Value("idle")}, {4}},
      {std::nullopt, V{Value("bogus")}, {1, 2, 3, 4, 5}},  // every entry dropped: no filter
      {std::nullopt, V{}, {1, 2, 3, 4, 5}},
      {Value("rdp"), V{Value(int64_t{4}), Value("active")}, {2, 3}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(W::getActiveSessionIds(c.protocol, c.states), c.ids)
        << (c.protocol ? c.protocol->display() : "none");
  EXPECT_TRUE(wl_logged(log, "Invalid session protocol 'telnet'"));
  EXPECT_TRUE(wl_logged(log, "Invalid session state 'bogus'"));
  EXPECT_EQ(W::getActiveSessionId(), 1u);
  api->sessions.clear();
  EXPECT_EQ(W::getActiveSessionId(), std::nullopt);
}

TEST_F(WindowsLayerSessions, FactsAndUserLookups) {
  wl_sessions(*api);
  EXPECT_EQ(W::getSessionInformation(3).display(),
            "{'SessionId': 3, 'WinStationName': 'RDP-Tcp#2', 'State': 4, 'UserName': 'carol', "
            "'Protocol': 2, 'DomainName': 'DOM', 'StateName': 'disconnected', 'ProtocolName': "
            "'rdp'}");
  EXPECT_EQ(W::getSessionInformation(42).display(), "{}");
  EXPECT_EQ(W::getUserSessionIds("DOMAIN\\Alice"), std::vector<uint32_t>{1});
  EXPECT_EQ(W::getUserSessionIds(""), std::vector<uint32_t>{});
  EXPECT_EQ(W::_getSessionIdByUsername("BOB"), 2u);
  EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                [] { W::_getSessionIdByUsername("DOMAIN\\Alice"); }),
            "Session of user DOMAIN\\Alice not found");
  api->fail_with["WTSGetActiveConsoleSessionId"] = {1};
  EXPECT_EQ(W::getActiveConsoleSessionId(), 1u);
}

TEST_F(WindowsLayerSessions, LogoffAndLockNeverTouchSessionZero) {
  wl_sessions(*api);
  api->console_session = 7;
  W::logoffSession(0);
  W::lockSession(std::nullopt, std::string("bob"));
  W::logoffSession(3);
  api->console_session = 0;
  W::lockSession();
  EXPECT_EQ(calls_of({"WTSLogoff", "WTSDisconnect"}),
            (std::vector<std::string>{"WTSLogoffSession(7,0)", "WTSDisconnectSession(2,0)",
                                      "WTSLogoffSession(3,0)"}));
  EXPECT_THROW(W::logoffSession(std::nullopt, std::string("nobody")), vemocommon::ValueError);
}

TEST_F(WindowsLayerSessions, UserTokenSteps) {
  wl_sessions(*api);
  api->processes = {{600, "winlogon.exe", 1}, {601, "winlogon.exe", 2}};
  const WinHandleHolder token{W::getUserToken(2)};
  EXPECT_EQ(calls_of({"OpenProcess", "DuplicateTokenEx", "SetTokenInformation",
                      "LookupPrivilegeValue", "AdjustTokenPrivileges", "CloseHandle"}),
            (std::vector<std::string>{
                "CloseHandle(100)",  // the process snapshot
                "OpenProcess(0x2000000,0,601)",
                "OpenProcessToken(101,0x200eb)",
                "DuplicateTokenEx(102,0x2000000,1,1)",
                "SetTokenInformation(103,TokenSessionId,2)",
                "LookupPrivilegeValue(SeDebugPrivilege)",
                "AdjustTokenPrivileges(103,0,7016,2)",
                "CloseHandle(101)",
                "CloseHandle(102)",
            }));
  EXPECT_EQ(token.h, 103);
  api->close_handle(token.h);
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([] { W::getUserToken(5, "x.exe"); }),
            "Failed to get user token, pid of 'x.exe' not found in session '5'");
}

TEST_F(WindowsLayerSessions, SecondTokenCallFailsAndEverythingIsReleased) {
  wl_sessions(*api);
  api->processes = {{600, "winlogon.exe", 1}};
  api->fail_with["OpenProcessToken"] = {5};
  EXPECT_EQ(support::error_of<vemocommon::OSError>([] { W::runCommandInSession("notepad.exe"); }),
            "[WinError 5] OpenProcessToken failed");
  EXPECT_EQ(calls_of({"OpenProcess", "CloseHandle", "CreateProcessAsUser"}),
            (std::vector<std::string>{"CloseHandle(100)", "OpenProcess(0x2000000,0,600)",
                                      "OpenProcessToken(101,0x200eb)", "CloseHandle(101)"}));
  // A failure after the duplicate: process, token, then the duplicate.
  api->calls.clear();
  api->fail_with["SetTokenInformation"] = {87};
  EXPECT_THROW(W::runCommandInSession("notepad.exe"), vemocommon::OSError);
  EXPECT_EQ(calls_of({"CloseHandle"}),
            (std::vector<std::string>{"CloseHandle(102)", "CloseHandle(103)", "CloseHandle(104)",
                                      "CloseHandle(105)"}));
}

TEST_F(WindowsLayerSessions, RunCommandDesktopsAndWaiting) {
  wl_sessions(*api);
  api->processes = {{600, "winlogon.exe", 1}, {601, "winlogon.exe", 2}};
  struct Case {
    const char* desktop;
    const char* used;
    bool creates;
  } cases[] = {{"Default", "winsta0\\default", false},
               {"mydesk", "winsta0\\mydesk", true},
               {"winsta1\\x", "winsta1\\x", true},
               {"winsta0\\Winlogon", "winsta0\\winlogon", false}};
  for (const auto& c : cases) {
    api->calls.clear();
    W::RunInSessionOptions o;
    o.desktop = c.desktop;
    o.noWindow = true;
    EXPECT_EQ(W::runCommandInSession("cmd /c dir", o), W::StartedProcess{});
    ASSERT_TRUE(api->created);
    EXPECT_EQ(api->created->startup_info.desktop, c.used);
    EXPECT_EQ(api->created->creation_flags, wapi::NORMAL_PRIORITY_CLASS | wapi::CREATE_NO_WINDOW);
    EXPECT_EQ(calls_of({"CreateDesktop"}).size(), c.creates ? 1u : 0u) << c.desktop;
    EXPECT_EQ(calls_of({"CloseDesktop"}).size(), c.creates ? 1u : 0u) << c.desktop;
  }
  // Without waiting the caller gets both handles and owns them.
  W::RunInSessionOptions o;
  o.sessionId = 2;
  o.waitForProcessEnding = false;
  const auto [process, thread, pid, tid] = W::runCommandInSession("x", o);
  EXPECT_EQ(pid, Value(4244));
  EXPECT_EQ(tid, Value(4245));
  // Only the two started-process handles are left open: the token was released.
  ASSERT_EQ(api->live.size(), 2u);
  api->close_handle(process.as_int());
  api->close_handle(thread.as_int());
}

TEST_F(WindowsLayerSessions, WaitLoopTimesOutOnTheCountedTime) {
  wl_sessions(*api);
  api->processes = {{600, "winlogon.exe", 1}};
  auto clock = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  api->waits_before_end = -1;
  W::RunInSessionOptions o;
  o.timeoutSeconds = 2;
  const auto start = clock->monotonic();
  EXPECT_EQ(
      support::error_of<vemocommon::RuntimeError>([&] { W::runCommandInSession("hang.exe", o); }),
      "Timed out after 2.0000000000000004 seconds while waiting for process 4244");
  EXPECT_EQ(clock->monotonic() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(api->terminated, std::vector<uint32_t>{4244});
  // A process that ends on the fifth look is waited for without limit.
  api->waits_before_end = 4;
  o.timeoutSeconds = 0;
  W::runCommandInSession("quick.exe", o);
  EXPECT_EQ(api->terminated.size(), 1u);
}

TEST_F(WindowsLayerCommands, ProcessWindowsAndAdminGroup) {
  api->windows = {{11, 500}, {12, 600}, {13, 500}};
  EXPECT_EQ(W::getProcessWindowHandles(500), (std::vector<wapi::WinHandle>{11, 13}));
  api->calls.clear();
  W::closeProcessWindows(500);
  EXPECT_EQ(calls_of({"SendMessage"}),
            (std::vector<std::string>{"SendMessage(11,0x10,0,0)", "SendMessage(13,0x10,0,0)"}));
  api->sid_names["S-1-5-32-544"] = "Administratoren";
  EXPECT_EQ(W::getAdminGroupName(), "Administratoren");
}

TEST_F(WindowsLayerSessions, DesktopsAndWindowStations) {
  EXPECT_EQ(W::getActiveDesktopName(), "Default");
  EXPECT_EQ(calls_of({"CloseDesktop"}).size(), 1u);  // the input desktop is not kept
  api->desktops = {"Default", "Winlogon", "MyDesk"};
  EXPECT_EQ(W::getDesktops(), (std::vector<std::string>{"default", "winlogon", "mydesk"}));
  EXPECT_EQ(calls_of({"EnumDesktops"}), std::vector<std::string>{"EnumDesktops(900)"});
  api->calls.clear();
  W::switchDesktop("mydesk");
  EXPECT_EQ(calls_of({"OpenDesktop", "SwitchDesktop", "CloseDesktop"}),
            (std::vector<std::string>{"OpenDesktop(mydesk,0,0,0x2000000)", "SwitchDesktop(101)",
                                      "CloseDesktop(101)"}));
  const auto station = W::createWindowStation("winsta1");
  ASSERT_TRUE(station);
  api->close_window_station(*station);
  api->fail_with["CreateWindowStation"] = {5};
  api->fail_with["CreateDesktop"] = {5};
  support::IsolatedLogger log("vemo.general");
  EXPECT_EQ(W::createWindowStation("winsta2"), std::nullopt);
  EXPECT_EQ(W::createDesktop("d2"), std::nullopt);
  EXPECT_TRUE(wl_logged(log, "Failed to create window station 'winsta2': [WinError 5]"));
  EXPECT_TRUE(wl_logged(log, "Failed to create desktop 'd2': [WinError 5]"));
}
