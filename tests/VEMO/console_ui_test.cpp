// The console user interface: its text and size rules directly, the newt boxes in this process on
// a pseudo-terminal of the test's own (standard input and output moved onto it for the test), and
// whole dialogs through the probe in tmux (console_ui_tmux_test.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "VEMO/UI/snack_ui.hpp"
#include "VEMO/UI/ui.hpp"
#include "VEMO/UI/ui_factory.hpp"
#include "VEMO/UI/ui_text.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

using namespace VEMO::UI;
using VEMO::Util::Message::ProgressSubject;
using VEMO::Util::Message::SubjectOptions;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

// --- rules without a terminal ------------------------------------------------------------------

TEST(ConsoleUiText, MasksEachConfidentialStringInListOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"pw is s3cret", {"s3cret"}, "pw is *** confidential ***"},
      {"s3cret s3cret", {"s3cret"}, "*** confidential *** *** confidential ***"},
      // The first string replaced first: the longer one never matches afterwards.
      {"abcd", {"ab", "abcd"}, "*** confidential ***cd"},
      {"abcd", {"abcd", "ab"}, "*** confidential ***"},
      {"nothing here", {"x1"}, "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskConfidential(c.text, c.secrets), c.masked) << c.text;
}

TEST(ConsoleUiText, MessageBoxKeepsLastLinesAndLatestCarriageReturnState) {
  struct Case {
    std::string text;
    int height;
    std::string kept;
  };
  const std::vector<Case> cases = {
      // five messages with a line feed each in three lines: the empty line after the last
      // line feed is the third one
      {"m1\nm2\nm3\nm4\nm5\n", 3, "m4\nm5\n"},
      {"10%\r20%\r30%\r", 5, "30%\r"},
      {"30%\r40%\r", 5, "40%\r"},
      {"a\r\r\n\r\r", 5, "a\r\n\r\r"},  // a line of carriage returns only stays as it is
      {"copy\r50%\nnext", 5, "50%\r\nnext"},
      {"x\ny", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(messageBoxText(c.text, c.height), c.kept) << testing::PrintToString(c.text);
}

TEST(ConsoleUiText, EtaPrefix) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {75, "[01:15 ETA] "}, {59, "[00:59 ETA] "},  {7200, "[120:00 ETA] "},
      {0, "[00:00 ETA] "},  {605, "[10:05 ETA] "}, {-3, "[00:00 ETA] "}};
  for (const auto& [left, text] : cases) EXPECT_EQ(etaPrefix(left), text) << left;
}

TEST(ConsoleUiText, DialogSizes) {
  EXPECT_EQ(messageDialogSize(80, -1, 0, "a\nb").width, 65);
  EXPECT_EQ(messageDialogSize(80, -1, 0, "a\nb").height, 4);
  EXPECT_EQ(messageDialogSize(80, 30, 7, "a").width, 30);
  EXPECT_EQ(yesnoDialogSize(80, -1, -1, "Go?").width, 8);
  EXPECT_EQ(yesnoDialogSize(80, -1, -1, std::string(100, 'x')).width, 65);
  EXPECT_EQ(yesnoDialogSize(80, -1, -1, "Go?").height, 10);

  // getValue: the text box height is clamped between 2 and the text's lines + 1
  EXPECT_EQ(valueDialogLayout(80, 24, -1, -1, "one line").height, 9);
  EXPECT_EQ(valueDialogLayout(80, 24, -1, -1, "one line").textHeight, 2);
  EXPECT_EQ(valueDialogLayout(80, 40, -1, -1, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10").textHeight, 11);
  EXPECT_EQ(valueDialogLayout(80, 24, -1, -1, "").textHeight, 0);

  // getSelection: a given height of 14 or less is chosen again, at most screen height - 5
  const auto s10 = selectionLayout(80, 40, -1, 10, 3, "");
  EXPECT_EQ(s10.height, 16);
  EXPECT_EQ(s10.entriesHeight, 3);
  const auto small = selectionLayout(80, 24, -1, -1, 10, "t");
  EXPECT_EQ(small.height, 19);
  EXPECT_EQ(small.entriesHeight, 4);  // 6 after the 13 lines, less the 2 of the text
  EXPECT_EQ(small.textHeight, 2);
  const auto crowded = selectionLayout(80, 24, -1, -1, 10, "1\n2\n3\n4");
  EXPECT_EQ(crowded.entriesHeight, 3);
  EXPECT_EQ(crowded.textHeight, 3);  // 5 - 3 + 1 left for the entries before the minimum

  // getValues: label at least 10 wide, entry at least 5
  const auto v = valuesLayout(80, 40, -1, -1, {"user", "a much longer label"}, "1\n2");
  EXPECT_EQ(v.height, 15);
  EXPECT_EQ(v.textHeight, 2);
  EXPECT_EQ(v.labelWidth, 19);
  EXPECT_EQ(v.entryWidth, 46);
  EXPECT_EQ(valuesLayout(80, 40, 12, 14, {"ab"}, "").entryWidth, 5);
  EXPECT_EQ(valuesLayout(80, 24, -1, -1, {"a", "b", "c"}, "1\n2\n3\n4").textHeight, 0);
}

TEST(ConsoleUiText, TypedEntryValues) {
  EXPECT_EQ(typedEntryValue("red, green", true), Value(List{Value("red"), Value("green")}));
  EXPECT_EQ(typedEntryValue("red, green", false), Value("red, green"));
  EXPECT_EQ(typedEntryValue("single", true), Value("single"));
  EXPECT_EQ(entryValueText(Value(List{Value("a"), Value(""), Value("c")})), "a, , c");
  EXPECT_EQ(entryValueText(Value()), "");
}

TEST(ConsoleUiInert, ConfidentialListAndNeutralAnswers) {
  UI ui;
  ui.addConfidentialString(Value("one"));
  ui.addConfidentialString(Value("two"));
  ui.addConfidentialString(Value("one"));
  EXPECT_EQ(ui.getConfidentialStrings(), (std::vector<std::string>{"one", "two"}));
  try {
    ui.addConfidentialString(Value(""));
    ADD_FAILURE() << "empty text accepted";
  } catch (const vemocommon::ValueError& e) {
    EXPECT_STREQ(e.what(), "Cannot use empty string as confidential string");
  }
  ui.setConfidentialStrings({Value("three"), Value(int64_t{4})});
  EXPECT_EQ(ui.getConfidentialStrings(), (std::vector<std::string>{"three", "4"}));
  EXPECT_THROW(ui.setConfidentialStrings({Value("x"), Value("")}), vemocommon::ValueError);

  EXPECT_TRUE(ui.yesno(Value("?")));
  EXPECT_FALSE(ui.getValue().has_value());
  EXPECT_EQ(ui.getSelection(List{Value(Map{})}), std::vector<std::string>{});
  List entries{Value(Map{})};
  EXPECT_TRUE(ui.getValues(entries));
  EXPECT_EQ(ui.getWidth(), 0);
  EXPECT_EQ(ui.createProgressBox()->className(), "ProgressBox");
  EXPECT_FALSE(ui.createProgressBox()->getState().has_value());
  EXPECT_EQ(ui.createCopyDualProgressBox()->className(), "CopyDualProgressBox");
  EXPECT_EQ(ui.getMessageBox()->className(), "MessageBox");
  EXPECT_EQ(UIFactory("dummy")->className(), "UI");
  EXPECT_EQ(UIFactory("UI")->className(), "UI");
}

// --- newt on a pseudo-terminal of the test -----------------------------------------------------

// Moves standard input and output onto a new pseudo-terminal of the given size and drains what
// the screen writes, so that newt runs in this process. The output is printed when a test
// failed, because the test's own reports went to the terminal too.
class TestTerminal {
 public:
  TestTerminal(unsigned short cols, unsigned short rows) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("cannot open the terminal's slave end");
    resize(cols, rows);
    std::fflush(stdout);
    saved_in_ = ::dup(STDIN_FILENO);
    saved_out_ = ::dup(STDOUT_FILENO);
    ::dup2(slave_, STDIN_FILENO);
    ::dup2(slave_, STDOUT_FILENO);
    drain_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~TestTerminal() {
    std::fflush(stdout);
    ::dup2(saved_in_, STDIN_FILENO);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::close(saved_in_);
    ::close(saved_out_);
    ::close(slave_);  // the last slave end: the drain thread sees the end
    drain_.join();
    ::close(master_);
    if (testing::Test::HasFailure()) std::fprintf(stderr, "terminal output: %zu bytes\n", size());
  }
  void resize(unsigned short cols, unsigned short rows) {
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  termios mode() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return output_.size();
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

 private:
  int master_ = -1, slave_ = -1, saved_in_ = -1, saved_out_ = -1;
  std::thread drain_;
  std::mutex mutex_;
  std::string output_;
};

class SnackBoxes : public testing::Test {
 protected:
  SnackBoxes() : term_("TERM", "xterm") {}
  vemocommon::utils::ScopedEnv term_;
};

bool same_mode(const termios& a, const termios& b) {
  return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag;
}

TEST_F(SnackBoxes, ProgressBoxRescalesToTheSubjectsEnd) {
  TestTerminal terminal(80, 24);
  SnackUI ui;
  auto box = std::dynamic_pointer_cast<SnackProgressBox>(ui.createProgressBox());
  ASSERT_TRUE(box);
  ProgressSubject subject(Value("copy"));
  subject.attachObserver(*box);
  subject.setEnd(Value(int64_t{400}));
  subject.setState(Value(int64_t{200}));
  EXPECT_EQ(box->factor(), 0.25);
  EXPECT_EQ(box->getState(), 200);
  EXPECT_EQ(box->scaleSteps(), std::vector<int64_t>{50});
  EXPECT_TRUE(box->visible());
  subject.setEnd(Value(int64_t{0}));
  EXPECT_EQ(box->scaleSteps(), std::vector<int64_t>{0});
  // the text area is four lines lower than the box for the bar
  EXPECT_EQ(box->textHeight(), 24 - 7 - 4);
  EXPECT_EQ(box->width(), 80 - 7);
}

TEST_F(SnackBoxes, MovingBarIsDrawnOncePerIntervalAndAtOnceAtItsEnds) {
  TestTerminal terminal(80, 24);
  auto clock = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  SnackUI ui;
  auto box = std::dynamic_pointer_cast<SnackProgressBox>(ui.createProgressBox());
  ASSERT_TRUE(box);
  ProgressSubject subject(Value("copy"));
  subject.attachObserver(*box);
  subject.setEnd(Value(int64_t{1000}));
  const auto feed = [&](int64_t state, std::vector<int64_t> set, std::vector<int64_t> drawn) {
    subject.setState(Value(state));
    EXPECT_EQ(box->scaleSteps(), set) << state;
    EXPECT_EQ(box->drawnSteps(), drawn) << state;
  };
  EXPECT_TRUE(box->visible());  // the end opened the box with its empty bar
  EXPECT_EQ(box->drawnSteps(), std::vector<int64_t>{0});
  for (int64_t state = 10; state <= 500; state += 10) feed(state, {state / 10}, {0});
  // Its turn come, the change that waited is drawn by itself, without another call.
  clock->advance(BAR_REDRAW_INTERVAL);
  EXPECT_TRUE(support::eventually([&] { return box->drawnSteps() == std::vector<int64_t>{50}; },
                                  std::chrono::seconds(20)))
      << box->drawnSteps()[0];
  feed(510, {51}, {50});
  feed(600, {60}, {50});
  ui.refresh();  // the change that waited is drawn
  EXPECT_EQ(box->drawnSteps(), std::vector<int64_t>{60});
  feed(700, {70}, {60});
  ui.showMessage(Value("over the box"), DialogOptions{.seconds = 1});  // a dialog draws it too
  EXPECT_EQ(box->drawnSteps(), std::vector<int64_t>{70});
  feed(800, {80}, {80});  // the dialog's second has passed
  feed(900, {90}, {80});
  feed(1000, {100}, {100});  // the full bar at once, however soon
  feed(0, {0}, {0});         // and the empty one
}

TEST_F(SnackBoxes, DualBoxFeedsEachBarFromItsOwnSubject) {
  TestTerminal terminal(80, 24);
  SnackUI ui;
  auto box = std::dynamic_pointer_cast<SnackDualProgressBox>(
      ui.createDualProgressBox(BoxOptions{.total = 10}));
  ASSERT_TRUE(box);
  ProgressSubject overall(Value("overall")), current(Value("current")), other(Value("other"));
  box->setOverallProgressSubject(overall);
  box->setCurrentProgressSubject(current);
  other.attachObserver(*box);
  overall.setEnd(Value(int64_t{5}));
  overall.setState(Value(int64_t{1}));
  current.setEnd(Value(int64_t{50}));
  current.setState(Value(int64_t{25}));
  other.setEnd(Value(int64_t{1}));
  other.setState(Value(int64_t{1}));
  EXPECT_EQ(box->scaleSteps(), (std::vector<int64_t>{50, 2}));  // upper: current, lower: overall
  EXPECT_EQ(box->getState(), 1);
  EXPECT_EQ(box->getCurrentState(), 25);
}

TEST_F(SnackBoxes, MessageBoxKeepsItsTextHeightAndMasks) {
  TestTerminal terminal(80, 24);
  SnackUI ui;
  ui.addConfidentialString(Value("hunter2"));
  auto box = std::dynamic_pointer_cast<SnackMessageBox>(
      ui.createMessageBox(BoxOptions{.height = 3, .text = "start hunter2"}));
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), "start *** confidential ***");
  EXPECT_FALSE(box->visible());
  ProgressSubject subject(Value("s"));
  subject.attachObserver(*box);
  for (const char* m : {"one", "two", "three", "four hunter2", "five"})
    subject.setMessage(Value(m));
  EXPECT_EQ(box->text(), "four *** confidential ***\nfive\n");
  EXPECT_TRUE(box->visible());
  EXPECT_EQ(ui.getMessageBox(), box);
  EXPECT_EQ(terminal.output().find("hunter2"), std::string::npos);
}

TEST_F(SnackBoxes, CopyBoxesWriteTimeLeftBeforeEachMessage) {
  TestTerminal terminal(80, 24);
  SnackUI ui;
  SubjectOptions options;
  options.timeLeft = 59;
  ProgressSubject subject(Value("copy"), options);
  ASSERT_EQ(subject.getTimeLeft(), 59);
  auto single = std::dynamic_pointer_cast<SnackMessageBox>(ui.createCopyProgressBox());
  auto dual = std::dynamic_pointer_cast<SnackMessageBox>(ui.createCopyDualProgressBox());
  ASSERT_TRUE(single && dual);
  EXPECT_EQ(single->className(), "SnackCopyProgressBox");
  subject.attachObserver(*single);
  subject.attachObserver(*dual);
  subject.setMessage(Value("file.iso"));
  EXPECT_EQ(single->text(), "[00:59 ETA] file.iso\n");
  EXPECT_EQ(dual->text(), "[00:59 ETA] file.iso\n");
}

TEST_F(SnackBoxes, TimedMessageWaitsOnTheClockWithoutAButton) {
  TestTerminal terminal(80, 24);
  auto clock = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  SnackUI ui;
  const auto start = clock->monotonic();
  ui.showMessage(Value("shown for a while"), DialogOptions{.seconds = 2});
  EXPECT_EQ(clock->monotonic() - start, std::chrono::seconds(2));
  auto box = std::dynamic_pointer_cast<SnackMessageBox>(ui.createMessageBox());
  box->show(3);
  EXPECT_FALSE(box->visible());
  EXPECT_EQ(clock->monotonic() - start, std::chrono::seconds(5));
  ui.exit();
  // the drain thread reads the screen's bytes on its own time
  EXPECT_TRUE(support::eventually(
      [&] { return terminal.output().find("shown for a while") != std::string::npos; }));
  EXPECT_EQ(terminal.output().find("<F12>"), std::string::npos);  // no button, no help for it
}

// --- the message catalogue ---------------------------------------------------------------------

// This thread's messages in the language LANGUAGE names: gettext ignores LANGUAGE under the "C"
// message locale, and C.UTF-8 is the one other locale every machine has. The locale is the
// thread's own, so no other thread of the test program sees it change.
class ThreadMessageLocale {
 public:
  explicit ThreadMessageLocale(const std::string& language)
      : language_("LANGUAGE", language),
        locale_(::newlocale(LC_MESSAGES_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (!locale_) throw std::runtime_error("no C.UTF-8 locale");
    previous_ = ::uselocale(locale_);
  }
  ~ThreadMessageLocale() {
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  ThreadMessageLocale(const ThreadMessageLocale&) = delete;
  ThreadMessageLocale& operator=(const ThreadMessageLocale&) = delete;

 private:
  vemocommon::utils::ScopedEnv language_;
  locale_t locale_;
  locale_t previous_ = nullptr;
};

// A German catalogue of the library's domain, compiled by msgfmt into a private directory; the
// domain goes back to its own directory afterwards.
class GermanCatalogue : public SnackBoxes {
 protected:
  void SetUp() override {
    support::write_file(dir / "de.po",
                        "msgid \"\"\n"
                        "msgstr \"\"\n"
                        "\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                        "msgid \"Progress\"\nmsgstr \"Fortschritt\"\n\n"
                        "msgid \"Question\"\nmsgstr \"Frage\"\n");

    std::filesystem::create_directories(dir / "locale" / "de" / "LC_MESSAGES");
    const auto r = support::run(
        {"msgfmt", "--check", "-o", (dir / "locale/de/LC_MESSAGES/vemolib.mo").string(),
         (dir / "de.po").string()},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void TearDown() override { setCatalogueDirectory(""); }
  support::TempDir dir{"catalogue"};
};

TEST_F(GermanCatalogue, TextsComeFromTheNamedCatalogueAndStayWhenItLacksThem) {
  ThreadMessageLocale german("de");
  // a directory without the language's catalogue leaves every text as written
  std::filesystem::create_directories(dir / "empty");
  setCatalogueDirectory((dir / "empty").string());
  EXPECT_EQ(translate("Progress"), "Progress");
  setCatalogueDirectory((dir / "locale").string());
  EXPECT_EQ(translate("Progress"), "Fortschritt");
  EXPECT_EQ(translate("Question"), "Frage");
  EXPECT_EQ(translate("Copy progress"), "Copy progress");  // not in the catalogue
  EXPECT_EQ(translate(""), "");  // the empty text would give the catalogue's header
  // a directory that does not exist: the texts as written, nothing raised
  setCatalogueDirectory((dir / "missing").string());
  EXPECT_EQ(translate("Progress"), "Progress");
}

TEST_F(GermanCatalogue, BoxesAndDialogsDrawTheTranslatedTexts) {
  ThreadMessageLocale german("de");
  setCatalogueDirectory((dir / "locale").string());
  TestTerminal terminal(80, 24);
  SnackUI ui;
  ui.createProgressBox()->show();
  ui.createCopyProgressBox()->show();
  ui.exit();
  EXPECT_TRUE(support::eventually([&] {
    const std::string out = terminal.output();
    return out.find("Fortschritt") != std::string::npos &&
           out.find("Copy progress") != std::string::npos;
  })) << terminal.output();
}

TEST_F(SnackBoxes, SmallTerminalsAreRefusedAndTheFactoryFallsBack) {
  for (auto [cols, rows] : {std::pair<unsigned short, unsigned short>{39, 24}, {40, 23}}) {
    TestTerminal terminal(cols, rows);
    const termios before = terminal.mode();
    try {
      SnackUI ui;
      ADD_FAILURE() << cols << "x" << rows << " accepted";
    } catch (const vemocommon::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Display to small (at least 24 lines by 40 columns needed)");
    }
    EXPECT_EQ(UIFactory()->className(), "UI");
    EXPECT_THROW(UIFactory("snack"), vemocommon::RuntimeError);
    EXPECT_TRUE(same_mode(before, terminal.mode())) << cols << "x" << rows;
  }
  TestTerminal terminal(40, 24);
  EXPECT_EQ(UIFactory()->className(), "SnackUI");
}

TEST_F(SnackBoxes, OneScreenAtATimeAndErrorsRestoreTheTerminal) {
  TestTerminal terminal(80, 24);
  const termios before = terminal.mode();
  SnackUI ui;
  EXPECT_FALSE(same_mode(before, terminal.mode()));  // newt's raw mode is on
  EXPECT_THROW(SnackUI(), vemocommon::RuntimeError);
  EXPECT_TRUE(ui.isOpen());

  // an observer failing in the middle of drawing: the screen is finished before the error
  // leaves, and the interface refuses to draw afterwards
  EXPECT_THROW(ui.guarded([]() -> int { throw vemocommon::ValueError("observer failed"); }),
               vemocommon::ValueError);
  EXPECT_FALSE(ui.isOpen());
  EXPECT_TRUE(same_mode(before, terminal.mode()));
  EXPECT_THROW(ui.yesno(Value("again?")), vemocommon::RuntimeError);
  ui.exit();  // again: harmless

  SnackUI next;  // the screen is free again
  EXPECT_TRUE(next.isOpen());
}

TEST_F(SnackBoxes, NoTerminalAtAll) {
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int saved_in = ::dup(STDIN_FILENO), saved_out = ::dup(STDOUT_FILENO);
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  bool refused = false;
  try {
    SnackUI ui;
  } catch (const vemocommon::RuntimeError&) {
    refused = true;
  }
  const std::string fallback = UIFactory()->className();
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  for (int fd : {null, saved_in, saved_out}) ::close(fd);
  EXPECT_TRUE(refused);
  EXPECT_EQ(fallback, "UI");
}

TEST_F(SnackBoxes, UnknownTerminalTypeIsRefusedBeforeTheScreenOpens) {
  TestTerminal terminal(80, 24);
  vemocommon::utils::ScopedEnv unknown("TERM", "no-such-terminal-xyz");
  EXPECT_THROW(SnackUI(), vemocommon::RuntimeError);
  EXPECT_EQ(UIFactory()->className(), "UI");
}

}  // namespace
