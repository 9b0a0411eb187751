// The config defaults editor on a real terminal: the probe's `backend edit-defaults` in a tmux
// pane over a store holding two configs; the list with its tags, a change made by keys, and the
// terminal's mode the same after the editor, whether Escape or SIGTERM ended it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_pane.hpp"
#include "vemocommon/utils/strings.hpp"

namespace {

namespace fs = std::filesystem;

const char* CONFIGS =
    R"([{"type":"BoolConfig","id":"vemo.flag","defaultValues":[false]},)"
    R"({"type":"UnicodeConfig","id":"clientconfig.depot.id","possibleValues":["d1","d2"],)"
    R"("defaultValues":["d1"],"editable":true}])";

// The editor run by a shell that reads the terminal's mode before and after it and notes the
// editor's process id and exit status.
struct EditorPane {
  support::TempDir dir{"edit-defaults"};
  support::TmuxPane pane;

  EditorPane()
      : pane(dir.path(), 100, 30,
             {"/bin/sh", "-c",
              "cd \"$1\"; shift; stty -a > before; "
              "/bin/sh -c 'echo $$ > pid; exec \"$@\"' sh \"$0\" \"$@\" 2> err; "
              "echo $? > status; stty -a > after; : > done",
              support::probe(), dir.path().string(), "backend", "edit-defaults", "--module",
              "Memory", "--api", "out", (dir.path() / "configs.json").string(), "add", CONFIGS}) {}

  void finished() {
    ASSERT_TRUE(pane.ended()) << pane.screen();
    ASSERT_TRUE(fs::exists(dir / "done"));
    const std::string before = support::read_file(dir / "before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(support::read_file(dir / "after"), before);
  }
};

TEST(ConfigDefaultsTmux, ListsTheConfigsAndEscapeEndsIt) {
  EditorPane e;
  ASSERT_TRUE(e.pane.shows({"Please select config value to change",
                            "[bool]     vemo.flag             = False",
                            "[unicode]  clientconfig.depot.id = d1", "Quit", "Change"}))
      << e.pane.screen();
  e.pane.keys("Escape");
  e.finished();
  EXPECT_EQ(support::read_file(e.dir / "status"), "0\n") << support::read_file(e.dir / "err");
}

TEST(ConfigDefaultsTmux, AChoiceMadeByKeysIsSaved) {
  EditorPane e;
  ASSERT_TRUE(e.pane.shows({"clientconfig.depot.id = d1"})) << e.pane.screen();
  e.pane.keys("Down");
  e.pane.keys("Space");
  e.pane.keys("F12");
  ASSERT_TRUE(
      e.pane.shows({"Edit default values for: clientconfig.depot.id", "<other value>", "Back"}))
      << e.pane.screen();
  e.pane.keys("Down");
  e.pane.keys("Space");
  e.pane.keys("F12");
  ASSERT_TRUE(e.pane.shows({"clientconfig.depot.id = d2"})) << e.pane.screen();
  e.pane.keys("Escape");
  e.finished();
  const std::string saved = support::read_file(e.dir / "configs.json");
  EXPECT_NE(saved.find(R"("defaultValues":["d2"])"), std::string::npos) << saved;
}

TEST(ConfigDefaultsTmux, SigtermGivesTheTerminalBack) {
  EditorPane e;
  ASSERT_TRUE(e.pane.shows({"Please select config value to change"})) << e.pane.screen();
  const int pid = std::stoi(vemocommon::utils::trim(support::read_file(e.dir / "pid")));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  e.finished();
  EXPECT_EQ(support::read_file(e.dir / "status"), std::to_string(128 + SIGTERM) + "\n");
}

}  // namespace
