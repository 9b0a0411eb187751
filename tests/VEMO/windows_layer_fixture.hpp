// The scripted Windows port installed for one test, checked for leaked handles at its end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "VEMO/System/Windows/windows.hpp"
#include "support/capture.hpp"
#include "support/recording_windows_api.hpp"

// A handle the test holds (and closes) itself.
struct WinHandleHolder {
  vemocommon::system::WinHandle h;
};

class WindowsLayerTest : public testing::Test {
 protected:
  void SetUp() override {
    api = std::make_shared<vemotest::RecordingWindowsApi>();
    api->track_process_handles = true;
    previous = vemocommon::system::set_windows_api(api);
  }
  void TearDown() override {
    vemocommon::system::set_windows_api(previous);
    std::string live;
    for (const auto& [h, kind] : api->live) live += kind + " " + std::to_string(h) + "; ";
    EXPECT_TRUE(api->no_leaks()) << "still open: " << live
                                 << "bad closes: " << api->bad_closes.size() << ", opened "
                                 << api->opened << ", closed " << api->closed;
  }
  // The calls whose text starts with one of the prefixes, in order.
  std::vector<std::string> calls_of(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> out;
    for (const auto& c : api->calls)
      for (const auto& p : prefixes)
        if (c.rfind(p, 0) == 0) {
          out.push_back(c);
          break;
        }
    return out;
  }
  static bool wl_logged(const support::IsolatedLogger& log, const std::string& text) {
    return std::any_of(log.capture->lines.begin(), log.capture->lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  std::shared_ptr<vemotest::RecordingWindowsApi> api;
  std::shared_ptr<vemocommon::system::WindowsApi> previous;
};
