// Access lists, logon SIDs and impersonation of the Windows layer, against the scripted port.
#include <gtest/gtest.h>

#include "VEMO/System/Windows/impersonate.hpp"
#include "support/error_of.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/secret.hpp"
#include "windows_layer_fixture.hpp"

namespace W = VEMO::System::Windows;
namespace wapi = vemocommon::system;
using vemocommon::Value;

using WindowsLayerImpersonate = WindowsLayerTest;

namespace {

wapi::AceEntry wl_ace(uint8_t type, uint8_t flags, uint32_t mask, const std::string& sid,
                      bool object = false) {
  wapi::AceEntry e{type, flags, mask, sid, {}, {}};
  if (object) {
    e.object_type = "guid-1";
    e.inherited_object_type = "guid-2";
  }
  return e;
}

}  // namespace

TEST_F(WindowsLayerImpersonate, CopyAclByEntryType) {
  const W::AccessList src = {
      wl_ace(wapi::ACCESS_ALLOWED_ACE_TYPE, wapi::CONTAINER_INHERIT_ACE, 1, "S-1"),
      wl_ace(wapi::ACCESS_DENIED_ACE_TYPE, wapi::OBJECT_INHERIT_ACE, 2, "S-2"),
      wl_ace(wapi::SYSTEM_AUDIT_ACE_TYPE, wapi::INHERIT_ONLY_ACE, 3, "S-3"),
      wl_ace(wapi::ACCESS_ALLOWED_OBJECT_ACE_TYPE, wapi::CONTAINER_INHERIT_ACE, 4, "S-4", true),
      wl_ace(wapi::ACCESS_DENIED_OBJECT_ACE_TYPE, wapi::OBJECT_INHERIT_ACE, 5, "S-5", true),
      wl_ace(wapi::SYSTEM_AUDIT_OBJECT_ACE_TYPE, wapi::INHERIT_ONLY_ACE, 6, "S-6", true),
      wl_ace(9, 0, 7, "S-7"),  // a callback entry: skipped
  };
  W::AccessList dest = {wl_ace(wapi::ACCESS_ALLOWED_ACE_TYPE, 0, 9, "S-0")};
  EXPECT_EQ(W::copyACL(src, dest), 7u);
  const W::AccessList expected = {
      wl_ace(wapi::ACCESS_ALLOWED_ACE_TYPE, 0, 9, "S-0"),
      wl_ace(wapi::ACCESS_ALLOWED_ACE_TYPE, 0, 1, "S-1"),
      wl_ace(wapi::ACCESS_DENIED_ACE_TYPE, 0, 2, "S-2"),
      wl_ace(wapi::SYSTEM_AUDIT_ACE_TYPE, 0, 3, "S-3"),
      src[3],
      src[4],
      src[5],
  };
  EXPECT_EQ(dest, expected);
}

TEST_F(WindowsLayerImpersonate, GrantsAppendToTheCurrentList) {
  api->dacls[50] = W::AccessList{wl_ace(wapi::ACCESS_ALLOWED_ACE_TYPE, 0, 1, "S-1-5-18"),
                                 wl_ace(wapi::ACCESS_DENIED_ACE_TYPE, 0, 2, "S-1-1-0")};
  EXPECT_EQ(W::addUserToWindowStation(50, "S-1-5-5-0-1"), (std::vector<std::size_t>{2, 3}));
  const W::AccessList& station = *api->dacls[50];
  ASSERT_EQ(station.size(), 4u);
  EXPECT_EQ(station[2],
            wl_ace(wapi::ACCESS_ALLOWED_ACE_TYPE,
                   wapi::CONTAINER_INHERIT_ACE | wapi::INHERIT_ONLY_ACE | wapi::OBJECT_INHERIT_ACE,
                   0xF0000000, "S-1-5-5-0-1"));
  EXPECT_EQ(station[3], wl_ace(wapi::ACCESS_ALLOWED_ACE_TYPE, wapi::NO_PROPAGATE_INHERIT_ACE,
                               0xF037F, "S-1-5-5-0-1"));
  // An object without a DACL gets a list of the new entry alone.
  EXPECT_EQ(W::addUserToDesktop(51, "S-1-5-5-0-1"), std::vector<std::size_t>{0});
  EXPECT_EQ(*api->dacls[51],
            W::AccessList{wl_ace(wapi::ACCESS_ALLOWED_ACE_TYPE, 0, 0xF01FF, "S-1-5-5-0-1")});
}

TEST_F(WindowsLayerImpersonate, LogonSidIsTheLogonGroup) {
  api->token_groups = {{"S-1-1-0", 0x7}, {"S-1-5-5-0-99", 0xC0000007}, {"S-1-5-5-0-2", 0xC0000000}};
  EXPECT_EQ(W::getUserSidFromHandle(1), "S-1-5-5-0-99");
  api->token_groups = {{"S-1-1-0", 0x40000000}};
  EXPECT_EQ(W::getUserSidFromHandle(1), std::nullopt);
}

TEST_F(WindowsLayerImpersonate, ConstructorNamesAndSecret) {
  api->computer_name = "PC1";
  struct Case {
    const char* user;
    const char* desktop;
    const char* domain;
    const char* name;
    const char* winsta;
    const char* desk;
  } cases[] = {
      {"dom\\alice", "", "DOM", "alice", "winsta0", "default"},
      {"bob", "MyDesk", "PC1", "bob", "winsta0", "mydesk"},
      {"a\\b\\carol", "WinSta1\\Desk", "A", "carol", "winsta1", "desk"},
  };
  for (const auto& c : cases) {
    W::Impersonate imp(c.user, "pw-imp-secret", std::nullopt, c.desktop);
    EXPECT_EQ((std::vector<std::string>{imp.domain(), imp.username(), imp.winsta(), imp.desktop()}),
              (std::vector<std::string>{c.domain, c.name, c.winsta, c.desk}));
  }
  const auto secrets = vemocommon::logging::secret_filter().secrets();
  EXPECT_NE(std::find(secrets->begin(), secrets->end(), "pw-imp-secret"), secrets->end());
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([] { W::Impersonate imp; }),
            "Neither username nor user token given");
  W::Impersonate imp("bob", "pw");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { imp.start("interactive"); }),
            "Invalid logon type 'interactive'");
  EXPECT_TRUE(calls_of({"LogonUser"}).empty());
}

TEST_F(WindowsLayerImpersonate, StartAndEndInTheFixedOrder) {
  api->computer_name = "PC1";
  api->token_groups = {{"S-1-5-5-0-7", 0xC0000007}};
  {
    W::Impersonate imp("dom\\alice", "pw", std::nullopt, "mydesk");
    imp.start("INTERACTIVE", true, true);
    EXPECT_EQ(imp.logonType(), "INTERACTIVE");
    EXPECT_EQ(api->thread_desktop, 102);  // the created desktop is the thread's now
    const auto started = api->calls;
    imp.end();
    const std::vector<std::string> ended(api->calls.begin() + started.size(), api->calls.end());
    EXPECT_EQ(ended, (std::vector<std::string>{"RevertToSelf", "SetProcessWindowStation(900)",
                                               "SetThreadDesktop(901)", "CloseDesktop(102)",
                                               "CloseWindowStation(101)",
                                               "UnloadUserProfile(100,103)", "CloseHandle(100)"}));
    EXPECT_EQ(calls_of({"LogonUser", "OpenWindowStation", "CreateDesktop", "OpenDesktop",
                        "SetUserObjectSecurity", "LoadUserProfile", "Impersonate"}),
              (std::vector<std::string>{
                  "LogonUser(alice,DOM,2,0)", "OpenWindowStation(winsta0,0,0x60000)",
                  "CreateDesktop(mydesk,0,0x2000000,1)", "SetUserObjectSecurity(101,2)",
                  "SetUserObjectSecurity(102,1)", "LoadUserProfile(100,alice)",
                  "ImpersonateLoggedOnUser(100)"}));
    const std::size_t after_end = api->calls.size();
    imp.end();  // a second end, and the destructor, release nothing again
    EXPECT_EQ(api->calls.size(), after_end);
  }
  EXPECT_EQ(api->process_station, 900);
  EXPECT_EQ(api->thread_desktop, 901);
}

TEST_F(WindowsLayerImpersonate, FailedStartReleasesWhatItHeld) {
  api->token_groups = {{"S-1-5-5-0-7", 0xC0000007}};
  api->fail_with["LoadUserProfile"] = {1314};
  W::Impersonate imp("bob", "pw", std::nullopt, "default");
  EXPECT_THROW(imp.start("INTERACTIVE", true, true), vemocommon::OSError);
  // The default desktop is opened, not created, and every handle is back.
  EXPECT_EQ(calls_of({"OpenDesktop", "CreateDesktop"}),
            std::vector<std::string>{"OpenDesktop(default,1,1,0x601ff)"});
  EXPECT_TRUE(api->no_leaks());
  EXPECT_EQ(api->process_station, 900);
  EXPECT_TRUE(calls_of({"RevertToSelf"}).empty());  // never impersonated
}

TEST_F(WindowsLayerImpersonate, NetworkCredentialsGrantNothingAndRunWithTheToken) {
  const wapi::WinHandle token = api->logon_user("x", "y", "", 9, 0);
  W::Impersonate imp("", "", token);
  imp.start("NEW_CREDENTIALS");
  EXPECT_TRUE(calls_of({"GetUserObjectSecurity", "GetTokenInformation"}).empty());
  EXPECT_EQ(imp.runCommand("notepad.exe"), W::StartedProcess{});
  ASSERT_TRUE(api->created);
  EXPECT_EQ(api->created->startup_info.desktop, "winsta0\\default");
  EXPECT_EQ(api->created->startup_info.flags, 0x101u);
  EXPECT_EQ(api->created->startup_info.show_window, 1);
  EXPECT_EQ(api->created->creation_flags, wapi::CREATE_NEW_CONSOLE);
  EXPECT_FALSE(api->created->inherit_handles);
  EXPECT_FALSE(api->created->environment);
  EXPECT_EQ(api->created_with_token, token);
  // A given environment is passed on.
  imp.runCommand("x", true, 0, vemocommon::utils::EnvMap{{"A", "1"}});
  EXPECT_EQ(api->created->environment, (vemocommon::utils::EnvMap{{"A", "1"}}));
}
