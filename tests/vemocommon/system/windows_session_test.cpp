#include "vemocommon/system/windows/subprocess.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/recording_windows_api.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::system;
using utils::EnvMap;

struct WindowsSession : ::testing::Test {
  std::shared_ptr<vemotest::RecordingWindowsApi> api =
      std::make_shared<vemotest::RecordingWindowsApi>();
  std::shared_ptr<WindowsApi> previous = set_windows_api(api);
  ~WindowsSession() override { set_windows_api(previous); }

  WindowsSession() {
    api->processes = {{4, "explorer.exe", std::nullopt},  // denies access
                      {10, "explorer.exe", 1},
                      {11, "winlogon.exe", 1},
                      {20, "winlogon.exe", 2},
                      {21, "explorer.exe", 2}};
    api->user_env = {{"USERPROFILE", "C:\\Users\\anna"}};
  }

  static CreateProcessArgs session_args(EnvMap env) {
    CreateProcessArgs a;
    a.application_name = "C:\\Windows\\notepad.exe";
    a.command_line = "notepad.exe a.txt";
    a.creation_flags = 0x10;
    a.current_directory = "C:\\";
    a.environment = std::move(env);
    return a;
  }
};

TEST_F(WindowsSession, GetProcessMatchesLowerCasedNameAndSessionSkippingDeniedOnes) {
  auto p = windows::get_process("Explorer.EXE", 2);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->pid, 21u);
  EXPECT_EQ(windows::get_process("explorer.exe", 1)->pid, 10u);
  EXPECT_FALSE(windows::get_process("explorer.exe", 3).has_value());
  EXPECT_FALSE(windows::get_process("taskmgr.exe", 1).has_value());
}

TEST_F(WindowsSession, UserTokenIsDuplicatedAsPrimaryDelegationTokenOnRequest) {
  WinHandle plain = windows::get_process_user_token(21);
  EXPECT_EQ(api->calls,
            (std::vector<std::string>{"OpenProcess(0x2000000,0,21)",
                                      "OpenProcessToken(100,0x2000000)", "CloseHandle(100)"}));
  EXPECT_EQ(plain, 101);
  api->calls.clear();
  WinHandle primary = windows::get_process_user_token(21, true);
  EXPECT_EQ(api->calls,
            (std::vector<std::string>{
                "OpenProcess(0x2000000,0,21)", "OpenProcessToken(102,0x2000000)",
                "DuplicateTokenEx(103,0x0,3,1)", "CloseHandle(103)", "CloseHandle(102)"}));
  EXPECT_EQ(primary, 104);
  EXPECT_EQ(api->open_handles, (std::vector<WinHandle>{101, 104}));  // the caller's to close
}

TEST_F(WindowsSession, WithoutSessionParametersTheOrdinaryCallGetsEverythingUnchanged) {
  for (std::optional<EnvMap> env :
       {std::optional<EnvMap>{}, std::optional<EnvMap>{EnvMap{}},
        std::optional<EnvMap>{EnvMap{{"A", "1"}, {"_vemo_popen_session_id", ""}}}}) {
    api->calls.clear();
    CreateProcessArgs a = session_args({});
    a.environment = env;
    a.startup_info.attribute_list = 99;
    ProcessInformation info = windows::CreateProcess(a);
    EXPECT_EQ(api->calls, (std::vector<std::string>{"CreateProcess"}));
    ASSERT_TRUE(api->created.has_value());
    EXPECT_EQ(api->created->environment, env);
    EXPECT_EQ(api->created->startup_info, a.startup_info);
    EXPECT_EQ(info.process_id, 4242u);
  }
}

TEST_F(WindowsSession, SessionProcessRunsWithTheTokenOfExplorerOrWinlogon) {
  struct Case {
    std::string elevated;  // "" = key absent
    uint32_t token_pid;
  } cases[] = {{"", 21}, {"0", 21}, {"1", 20}};
  for (const auto& c : cases) {
    api->calls.clear();
    api->created.reset();
    EnvMap env{{"_vemo_popen_session_id", "2"}, {"PATH", "C:\\caller"}};
    if (!c.elevated.empty()) env["_vemo_popen_session_elevated"] = c.elevated;
    ProcessInformation info = windows::CreateProcess(session_args(env));
    EXPECT_EQ(info.process_id, 4244u);
    EXPECT_EQ(api->calls[api->calls.size() - 8],
              "OpenProcess(0x2000000,0," + std::to_string(c.token_pid) + ")")
        << c.elevated;
    ASSERT_TRUE(api->created.has_value());
    // The user's own block replaces the caller's map; no session key reaches the child.
    EXPECT_EQ(api->created->environment, api->user_env);
    EXPECT_EQ(api->created->application_name, "C:\\Windows\\notepad.exe");
    EXPECT_EQ(api->created->command_line, "notepad.exe a.txt");
    EXPECT_EQ(api->created->creation_flags, 0x10u);
    EXPECT_EQ(api->created->current_directory, "C:\\");
    EXPECT_FALSE(api->created->startup_info.desktop.has_value());
    EXPECT_TRUE(api->open_handles.empty());
  }
}

TEST_F(WindowsSession, DesktopGetsTheWindowStationAndOnlyDefaultOrWinlogonPass) {
  struct Case {
    std::string given, expected;  // expected "!" + message for a refusal
  } cases[] = {
      {"default", "WinSta0\\default"},
      {"winlogon", "WinSta0\\winlogon"},
      {"WinSta0\\Default", "WinSta0\\Default"},
      {"Service-0x0\\WINLOGON", "Service-0x0\\WINLOGON"},
      {"WinSta0\\other", "!Invalid desktop 'WinSta0\\other'"},
      {"other", "!Invalid desktop 'WinSta0\\other'"},
  };
  for (const auto& c : cases) {
    api->calls.clear();
    api->created.reset();
    EnvMap env{{"_vemo_popen_session_id", "1"}, {"_vemo_popen_session_desktop", c.given}};
    if (c.expected[0] == '!') {
      try {
        windows::CreateProcess(session_args(env));
        ADD_FAILURE() << "no error for " << c.given;
      } catch (const ValueError& e) {
        EXPECT_EQ(e.what(), c.expected.substr(1));
      }
      EXPECT_FALSE(api->created.has_value());
      EXPECT_TRUE(api->open_handles.empty()) << c.given;
      continue;
    }
    windows::CreateProcess(session_args(env));
    ASSERT_TRUE(api->created.has_value()) << c.given;
    EXPECT_EQ(api->created->startup_info.desktop, c.expected);
  }
}

TEST_F(WindowsSession, StartupInfoIsCopiedWithoutItsAttributeList) {
  CreateProcessArgs a = session_args({{"_vemo_popen_session_id", "1"}});
  a.startup_info.title = "job";
  a.startup_info.flags = 0x101;
  a.startup_info.show_window = 0;
  a.startup_info.std_output = 55;
  a.startup_info.attribute_list = 66;
  windows::CreateProcess(a);
  ASSERT_TRUE(api->created.has_value());
  StartupInfo expected;
  expected.title = "job";
  expected.flags = 0x101;
  expected.show_window = 0;
  expected.std_output = 55;
  EXPECT_EQ(api->created->startup_info, expected);
}

TEST_F(WindowsSession, MissingTokenProcessFailsBeforeAnythingIsCreated) {
  EnvMap env{{"_vemo_popen_session_id", "3"}, {"_vemo_popen_session_elevated", "1"}};
  try {
    windows::CreateProcess(session_args(env));
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Failed to find 'winlogon.exe' in session 3");
  }
  EXPECT_FALSE(api->created.has_value());
  EXPECT_TRUE(api->open_handles.empty());
}

}  // namespace
