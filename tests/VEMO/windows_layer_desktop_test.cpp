// createDesktop with a command to start on the new desktop, over the scripted port.
#include <gtest/gtest.h>

#include "vemocommon/exceptions/exceptions.hpp"
#include "windows_layer_fixture.hpp"

namespace {

namespace W = VEMO::System::Windows;
namespace wapi = vemocommon::system;

TEST_F(WindowsLayerTest, CreateDesktopStartsTheCommandOnItAndKeepsOnlyTheDesktop) {
  struct Case {
    const char* name;
    bool desktop_fails;
  };
  for (const Case c : {Case{"created", false}, Case{"creation failed", true}}) {
    SCOPED_TRACE(c.name);
    api->calls.clear();
    api->created.reset();
    if (c.desktop_fails) api->fail_with["CreateDesktop"] = {5};
    support::IsolatedLogger log("vemo.general");
    const auto desktop = W::createDesktop("work", std::string("notepad.exe c:\\a b.txt"));
    ASSERT_TRUE(api->created);
    const wapi::CreateProcessArgs& a = *api->created;
    EXPECT_EQ(a.application_name, std::nullopt);
    EXPECT_EQ(a.command_line, "notepad.exe c:\\a b.txt");
    EXPECT_EQ(a.process_attributes, std::nullopt);
    EXPECT_EQ(a.thread_attributes, std::nullopt);
    EXPECT_TRUE(a.inherit_handles);
    EXPECT_EQ(a.creation_flags, wapi::CREATE_NEW_CONSOLE);
    EXPECT_EQ(a.environment, std::nullopt);  // the caller's
    EXPECT_EQ(a.current_directory, "c:\\");
    wapi::StartupInfo startup;
    startup.desktop = "work";
    EXPECT_EQ(a.startup_info, startup);
    // The started process's two handles are closed at once; only the desktop stays, the
    // caller's to close.
    const auto closes = calls_of({"CloseHandle"});
    EXPECT_EQ(closes.size(), 2u);
    if (c.desktop_fails) {
      EXPECT_EQ(desktop, std::nullopt);
      EXPECT_TRUE(wl_logged(log, "Failed to create desktop 'work': [WinError 5]"));
      EXPECT_TRUE(api->live.empty());
    } else {
      ASSERT_TRUE(desktop);
      ASSERT_EQ(api->live.size(), 1u);
      EXPECT_EQ(api->live.begin()->second, "desktop");
      api->close_desktop(*desktop);
    }
  }
}

TEST_F(WindowsLayerTest, CreateDesktopWithoutCommandStartsNothing) {
  const auto desktop = W::createDesktop("quiet");
  ASSERT_TRUE(desktop);
  EXPECT_TRUE(calls_of({"CreateProcess"}).empty());
  api->close_desktop(*desktop);
}

TEST_F(WindowsLayerTest, CreateDesktopWhoseCommandFailsReleasesTheDesktop) {
  api->fail_with["CreateProcess"] = {2};
  try {
    W::createDesktop("work", std::string("missing.exe"));
    ADD_FAILURE() << "no error";
  } catch (const vemocommon::OSError& e) {
    EXPECT_EQ(e.error_number(), 2);
  }
  // The caller never got the desktop: it is closed, nothing leaks (checked at tear-down).
  EXPECT_EQ(calls_of({"CloseDesktop"}).size(), 1u);
}

}  // namespace
