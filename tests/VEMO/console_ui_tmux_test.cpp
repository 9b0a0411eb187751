// Whole dialogs of the console user interface as an administrator sees them: the probe runs in a
// tmux pane of a chosen size (a tmux server of the test's own, its socket in a private directory),
// keys go in through send-keys and the screen comes back through capture-pane.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_pane.hpp"

namespace {

namespace fs = std::filesystem;

using support::TmuxPane;

TEST(ConsoleUiTmux, YesNoAnswersByKey) {
  // Enter presses the default button, which has the focus from the start.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"F12", "true\n"}, {"Escape", "false\n"}, {"Enter", "true\n"}};
  for (const auto& [key, answer] : cases) {
    support::TempDir dir("ui-yesno");
    TmuxPane pane(dir.path(), 80, 24,
                  {support::probe(), "ui", "yesno", "Go?", "--out", (dir / "ui.out").string()});
    ASSERT_TRUE(pane.shows({"Go?", "<F12> OK", "<ESC> Cancel", "Question"})) << pane.screen();
    pane.keys(key);
    ASSERT_TRUE(pane.ended()) << key;
    EXPECT_EQ(support::read_file(dir / "ui.out"), answer) << key;
  }
}

TEST(ConsoleUiTmux, ResizedWindowRedrawsTheOpenDialog) {
  support::TempDir dir("ui-resize");
  TmuxPane pane(dir.path(), 80, 24,
                {support::probe(), "ui", "yesno", "Go?", "--out", (dir / "ui.out").string()});
  ASSERT_TRUE(pane.shows({"Go?", "<F12> OK"}));
  pane.resize(100, 30);
  // centred again: the dialog of 34 columns starts at column 34 of 100 (24 of 80 before)
  ASSERT_TRUE(pane.shows({std::string(34, ' ') + "┌"})) << pane.screen();
  pane.keys("F12");
  ASSERT_TRUE(pane.ended());
  EXPECT_EQ(support::read_file(dir / "ui.out"), "true\n");
}

TEST(ConsoleUiTmux, SmallTerminalFallsBackAndLeavesTheModeAlone) {
  struct Case {
    int cols, rows;
    std::string got;
  };
  const std::vector<Case> cases = {
      {39, 23, "UI"}, {39, 24, "UI"}, {40, 23, "UI"}, {40, 24, "SnackUI"}};
  for (const auto& c : cases) {
    support::TempDir dir("ui-factory");
    // the terminal's mode read by stty in the same pane before and after the probe
    const std::string script =
        "cd \"$1\" && stty -a > before; \"$0\" ui factory --out f.txt 2> f.err; stty -a > after; "
        ": > done";
    TmuxPane pane(dir.path(), c.cols, c.rows,
                  {"/bin/sh", "-c", script, support::probe(), dir.path().string()});
    ASSERT_TRUE(pane.ended());
    ASSERT_TRUE(fs::exists(dir / "done"));
    const std::string where = std::to_string(c.cols) + "x" + std::to_string(c.rows);
    EXPECT_EQ(support::read_file(dir / "f.txt"), c.got + "\n") << where;
    const std::string err = support::read_file(dir / "f.err");
    if (c.got == "UI")
      EXPECT_NE(err.find("Failed to create SnackUI: Display to small (at least 24 lines by 40 "
                         "columns needed)"),
                std::string::npos)
          << where << ": " << err;
    else
      EXPECT_EQ(err, "") << where;
    const std::string before = support::read_file(dir / "before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(support::read_file(dir / "after"), before) << where;
  }
}

TEST(ConsoleUiTmux, ConfidentialTextNeverReachesTheScreen) {
  support::TempDir dir("ui-message");
  TmuxPane pane(dir.path(), 80, 24,
                {support::probe(), "ui", "message", "pw is s3cret", "--confidential", "s3cret",
                 "--out", (dir / "m.out").string()});
  ASSERT_TRUE(pane.shows({"pw is *** confidential ***", "<F12> OK"})) << pane.screen();
  EXPECT_EQ(pane.screen().find("s3cret"), std::string::npos);
  pane.keys("F12");
  ASSERT_TRUE(pane.ended());
  EXPECT_EQ(support::read_file(dir / "m.out"), "closed\n");
}

TEST(ConsoleUiTmux, ProgressBoxFollowsItsSubject) {
  support::TempDir dir("ui-progress");
  TmuxPane pane(
      dir.path(), 80, 24,
      {support::probe(), "ui", "progress", "400", "7", "--out", (dir / "p.out").string()});
  ASSERT_TRUE(pane.ended());
  EXPECT_EQ(support::read_file(dir / "p.out"), "100\n");  // 400 of 400 on a bar of 100 steps
}

// A state set right after the box was drawn waits for its turn, then shows without any further
// call while the program is silent.
TEST(ConsoleUiTmux, ProgressBoxShowsItsLatestStateWhileTheProgramIsSilent) {
  support::TempDir dir("ui-hold");
  TmuxPane pane(dir.path(), 80, 24,
                {support::probe(), "ui", "hold", "100", "42", "--out", (dir / "h.out").string()});
  ASSERT_TRUE(pane.shows({"42%"})) << pane.screen();
  pane.keys("Enter");
  ASSERT_TRUE(pane.ended());
  EXPECT_EQ(support::read_file(dir / "h.out"), "42\n");
}

TEST(ConsoleUiTmux, SelectionTakesTheCurrentOrCheckedEntries) {
  const std::string entries =
      R"([{"name":"first"},{"name":"second","selected":true},{"name":"third","selected":true}])";
  struct Case {
    bool radio;
    std::string key, result;
  };
  const std::vector<Case> cases = {{true, "F12", "[\"second\"]\n"},  // the first one marked
                                   {true, "Escape", "null\n"},
                                   {false, "F12", "[\"second\",\"third\"]\n"}};
  for (const auto& c : cases) {
    support::TempDir dir("ui-select");
    std::vector<std::string> argv = {
        support::probe(), "ui",   "selection", entries,
        "--text",         "Pick", "--out",     (dir / "s.out").string()};
    if (c.radio) argv.push_back("--radio");
    TmuxPane pane(dir.path(), 80, 24, argv);
    ASSERT_TRUE(pane.shows({"Please select", "Pick", "third", "<ESC> Cancel"})) << pane.screen();
    pane.keys(c.key);
    ASSERT_TRUE(pane.ended());
    EXPECT_EQ(support::read_file(dir / "s.out"), c.result) << c.radio << " " << c.key;
  }
}

TEST(ConsoleUiTmux, FormSplitsMultiValueEntriesAndHidesPasswords) {
  const std::string entries =
      R"([{"name":"colours","value":"","multivalue":true},{"name":"plain","value":["x","y"]},)"
      R"({"name":"pw","value":"","password":true}])";
  for (const std::string key : {"F12", "Escape"}) {
    support::TempDir dir("ui-values");
    TmuxPane pane(dir.path(), 80, 24,
                  {support::probe(), "ui", "values", entries, "--out", (dir / "v.out").string()});
    ASSERT_TRUE(pane.shows({"Please fill in", "colours", "x, y"})) << pane.screen();
    for (const std::string typed : {"red, green", "Tab", "z", "Tab", "hunter"}) pane.keys(typed);
    ASSERT_TRUE(pane.shows({"red, green", "x, yz", "******"})) << pane.screen();
    EXPECT_EQ(pane.screen().find("hunter"), std::string::npos);
    pane.keys(key);
    ASSERT_TRUE(pane.ended());
    EXPECT_EQ(support::read_file(dir / "v.out"),
              key == "Escape" ? "null\n"
                              : R"([{"name":"colours","value":["red","green"],"multivalue":true},)"
                                R"({"name":"plain","value":"x, yz"},)"
                                R"({"name":"pw","value":"hunter","password":true}])"
                                "\n");
  }
}

TEST(ConsoleUiTmux, ProgramsMapNewtOnlyWhenTheyOpenTheInterface) {
  support::TempDir dir("ui-needed");
  const auto r = support::run({"readelf", "-d", support::probe()}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos);
  EXPECT_EQ(r.out.find("libnewt"), std::string::npos) << r.out;
}

}  // namespace
