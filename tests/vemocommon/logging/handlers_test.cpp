// Console rendering, the console handler, observers and the report of errors inside logging.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/capture.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/environment.hpp"

namespace lg = vemocommon::logging;
namespace fs = std::filesystem;
using vemocommon::Value;

namespace {
struct HandlersTest : ::testing::Test {
  void SetUp() override { lg::reset_logging(); }
  void TearDown() override {
    lg::secret_filter().clear_secrets();
    lg::reset_logging();
  }
};

std::shared_ptr<lg::Console> string_console(std::ostringstream& out, bool color) {
  return std::make_shared<lg::Console>(lg::LogStream::from_ostream(out), color);
}
}  // namespace

TEST(Console, StylesFromLevelColours) {
  auto s = lg::console_styles();
  struct Row {
    const char* level;
    const char* weight;
    const char* color;
  };
  const Row rows[] = {{"SECRET", "not bold", "rgb(128,128,0)"},
                      {"TRACE", "not bold", "rgb(48,48,48)"},
                      {"DEBUG", "not bold", "white"},
                      {"INFO", "bold", "bright_white"},
                      {"NOTICE", "bold", "bright_green"},
                      {"WARNING", "bold", "bright_yellow"},
                      {"ERROR", "not bold", "red"},
                      {"CRITICAL", "bold", "bright_red"},
                      {"ESSENTIAL", "bold", "bright_cyan"}};
  EXPECT_EQ(s.size(), 9u);
  for (const auto& r : rows) {
    EXPECT_EQ(s.at(r.level).open, std::string("[") + r.weight + "][" + r.color + "]");
    EXPECT_EQ(s.at(r.level).close, std::string("[/") + r.color + "][/" + r.weight + "]");
  }
}

TEST(Console, RendersMarkup) {
  std::ostringstream out;
  auto color = string_console(out, true);
  auto plain = string_console(out, false);
  struct Case {
    const char* markup;
    const char* colored;
    const char* text;
  };
  const Case cases[] = {
      {"[bold][red]x[/red][/bold] y", "\x1b[1m\x1b[31mx\x1b[0m\x1b[1m\x1b[0m y", "x y"},
      {"[rgb(128,128,0)]a[/]", "\x1b[38;2;128;128;0ma\x1b[0m", "a"},
      {"[bright_yellow]w", "\x1b[93mw\x1b[0m", "w"},
      {"\\[red] and [notastyle] and \\\\", "[red] and [notastyle] and \\",
       "[red] and [notastyle] and \\"},
      {"[not bold]n[/not bold]", "\x1b[22mn\x1b[0m", "n"},
      {"open [ without close", "open [ without close", "open [ without close"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(color->render(c.markup), c.colored) << c.markup;
    EXPECT_EQ(plain->render(c.markup), c.text) << c.markup;
  }
  EXPECT_THROW(color->render("[/x]"), vemocommon::RuntimeError);
  EXPECT_THROW(color->render("[red]a[/blue]"), vemocommon::RuntimeError);
  EXPECT_EQ(lg::escape_markup("[/x] \\ [red]"), "\\[/x] \\\\ \\[red]");
  EXPECT_EQ(plain->render(lg::escape_markup("[/x] \\ [red]")), "[/x] \\ [red]");
}

TEST_F(HandlersTest, ConsoleHandlerPrintsMessageTextAsItStands) {
  std::ostringstream out;
  lg::LoggingConfig c;
  c.stderr_level = lg::LOG_INFO;
  c.stderr_file = string_console(out, true);
  c.stderr_format = "%(log_color)s[%(vemolevel)d]%(reset)s %(message)s";
  lg::logging_config(c);
  auto handlers = lg::get_all_handlers(std::nullopt, std::string("vemo_stderr_handler"));
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(typeid(*handlers[0]), typeid(lg::RichConsoleHandler));
  auto& l = lg::get_logger("hd.console");
  l.warning("closing [/x] and [red]not red[/red] \\[");
  l.info("plain");
  EXPECT_EQ(out.str(),
            "\x1b[1m\x1b[93m[4]\x1b[0m\x1b[1m\x1b[0m closing [/x] and [red]not red[/red] \\[\n"
            "\x1b[1m\x1b[97m[6]\x1b[0m\x1b[1m\x1b[0m plain\n");
}

TEST_F(HandlersTest, ConsoleStylesSurviveSecretsThatCouldCutIntoThem) {
  // The masking formatter sees the line while the style stand-ins are still in it: no secret,
  // however short, may cut into one and leave the level unstyled with stray bytes around.
  std::ostringstream out;
  lg::LoggingConfig c;
  c.stderr_level = lg::LOG_INFO;
  c.stderr_file = string_console(out, true);
  c.stderr_format = "%(log_color)s[#]%(reset)s %(message)s";
  lg::logging_config(c);
  lg::secret_filter().set_min_length(1);
  std::vector<std::string> secrets;
  for (char ch = '0'; ch <= '9'; ++ch) secrets.emplace_back(1, ch);
  lg::secret_filter().add_secrets(secrets);
  lg::secret_filter().set_min_length(5);
  lg::get_logger("hd.console.secrets").warning("%s", "7");
  EXPECT_EQ(out.str(), "\x1b[1m\x1b[93m[#]\x1b[0m\x1b[1m\x1b[0m ***secret***\n");
}

TEST_F(HandlersTest, ConsoleHandlerWithoutColourAndUnknownLevel) {
  std::ostringstream out;
  lg::LoggingConfig c;
  c.stderr_level = 41;
  c.stderr_file = string_console(out, false);
  lg::logging_config(c);
  auto& l = lg::get_logger("hd.console2");
  l.log(45, "no style for this level");
  l.error("e [b]");
  std::string text = out.str();
  EXPECT_EQ(text.find("no style"), std::string::npos);
  EXPECT_NE(text.find("] e [b]   (handlers_test.cpp:"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

namespace {
class Collect : public lg::LogObserver {
 public:
  void messageChanged(lg::Handler& handler, const std::string& message) override {
    EXPECT_EQ(&handler, lg::observable_handler().get());
    lines.push_back(message);
  }
  std::vector<std::string> lines;
};
class Throws : public lg::LogObserver {
 public:
  void messageChanged(lg::Handler&, const std::string&) override {
    throw vemocommon::ValueError("observer broke");
  }
};
bool on_root() {
  auto hs = lg::get_logger().handlers();
  return std::find(hs->begin(), hs->end(),
                   std::static_pointer_cast<lg::Handler>(lg::observable_handler())) != hs->end();
}
}  // namespace

TEST_F(HandlersTest, ObserversGetMaskedLinesAndSurviveAFailingOne) {
  auto& oh = *lg::observable_handler();
  auto a = std::make_shared<Collect>();
  auto bad = std::make_shared<Throws>();
  auto b = std::make_shared<Collect>();
  EXPECT_FALSE(on_root());
  oh.attach_observer(a);
  oh.attachObserver(bad);
  oh.attach_observer(b);
  oh.attach_observer(a);  // no duplicates
  EXPECT_TRUE(on_root());
  EXPECT_EQ(oh.observers().size(), 3u);
  EXPECT_EQ(oh.level(), 0);
  lg::secret_filter().add_secrets({"topsecret"});
  auto& l = lg::get_logger("hd.obs");
  ::testing::internal::CaptureStderr();
  l.error("password is %s", "topsecret");
  try {
    throw vemocommon::KeyError("'x'");
  } catch (...) {
    l.exception("with error");
  }
  l.info("below the root level");
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::vector<std::string> expected{"password is ***secret***", "with error\nKeyError: 'x'"};
  EXPECT_EQ(a->lines, expected);
  EXPECT_EQ(b->lines, expected);
  EXPECT_NE(
      err.find("Logging error:\nTraceback (most recent call last):\nValueError: observer broke\n"),
      std::string::npos)
      << err;
  oh.detach_observer(a);
  oh.detachObserver(bad);
  EXPECT_TRUE(on_root());
  oh.detach_observer(b);
  EXPECT_FALSE(on_root());
  // The handler is still usable afterwards and goes back on the root.
  oh.attach_observer(a);
  EXPECT_TRUE(on_root());
  oh.detach_observer(a);
}

TEST_F(HandlersTest, DetachingAStrangerWithNoObserversRemovesTheHandler) {
  lg::get_logger().add_handler(lg::observable_handler());
  EXPECT_TRUE(on_root());
  lg::observable_handler()->detach_observer(std::make_shared<Collect>());
  EXPECT_FALSE(on_root());
}

TEST_F(HandlersTest, ObservableHandlerUsesItsFormatterWhenSet) {
  auto& oh = *lg::observable_handler();
  auto a = std::make_shared<Collect>();
  oh.set_formatter(std::make_shared<lg::Formatter>("%(levelname)s:%(message)s"));
  oh.attach_observer(a);
  lg::get_logger("hd.obsfmt").critical("c");
  oh.detach_observer(a);
  oh.set_formatter(nullptr);
  EXPECT_EQ(a->lines, std::vector<std::string>{"CRITICAL:c"});
}

namespace {
// A scratch directory that is also the process's temporary directory for the test.
struct TmpdirGuard {
  support::TempDir scratch{"vemo_logexc"};
  std::string dir = scratch.path().string();
  vemocommon::utils::ScopedEnv tmpdir{"TMPDIR", dir};
};
}  // namespace

TEST_F(HandlersTest, LogExceptionReportLayoutAndTempFile) {
  TmpdirGuard tmp;
  lg::secret_filter().add_secrets({"hunter2x"});
  std::string file = tmp.dir + "/owned.txt";
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0640);
  lg::LogRecord r = lg::LogRecord::make("hd.rec", lg::ERROR, "msg %s", {"hunter2x"},
                                        std::source_location::current());
  auto exc = std::make_exception_ptr(vemocommon::PermissionError(13, "Permission denied", file));
  std::string text = lg::log_exception_text(exc, &r);
  std::string head =
      "Logging error:\nFile permissions: 0o100640, owner: " + std::to_string(::geteuid()) +
      ", group: " + std::to_string(::getegid()) + "\nProcess uid: " + std::to_string(::geteuid()) +
      ", gid: " + std::to_string(::getegid()) +
      "\nTraceback (most recent call last):\nPermissionError: [Errno 13] "
      "Permission denied: '" +
      file + "'\nrecord: {";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_NE(text.find("'msg': 'msg %s'"), std::string::npos);

  std::string path = lg::log_exception_file_path();
  EXPECT_EQ(path, tmp.dir + "/log_exception_" + std::to_string(::getpid()) + ".txt");
  ::testing::internal::CaptureStderr();
  lg::handle_log_exception(exc, &r, {.to_stderr = false, .temp_file = true, .log = false});
  lg::handle_log_exception(std::make_exception_ptr(vemocommon::ValueError("v")), nullptr,
                           {.to_stderr = true, .temp_file = true, .log = false});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Logging error:\nTraceback (most recent call last):\nValueError: v\n");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("'args': ['***secret***']"), std::string::npos) << ss.str();
  EXPECT_EQ(ss.str().find("hunter2x"), std::string::npos);
  EXPECT_NE(ss.str().find("ValueError: v\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HandlersTest, LogExceptionFileRefusesALink) {
  TmpdirGuard tmp;
  std::string victim = tmp.dir + "/victim.txt";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(::symlink(victim.c_str(), lg::log_exception_file_path().c_str()), 0);
  lg::handle_log_exception(std::make_exception_ptr(vemocommon::ValueError("v")), nullptr,
                           {.to_stderr = false, .temp_file = true, .log = false});
  std::ifstream in(victim);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep");
}

TEST_F(HandlersTest, LogExceptionFileRefusesAHardLink) {
  TmpdirGuard tmp;
  std::string victim = tmp.dir + "/victim.txt";
  std::ofstream(victim) << "keep\n";
  ASSERT_EQ(::link(victim.c_str(), lg::log_exception_file_path().c_str()), 0);
  lg::handle_log_exception(std::make_exception_ptr(vemocommon::ValueError("v")), nullptr,
                           {.to_stderr = false, .temp_file = true, .log = false});
  EXPECT_EQ(fs::file_size(victim), 5u);
}

TEST_F(HandlersTest, LogExceptionFileRefusesSomebodyElsesFile) {
  TmpdirGuard tmp;
  std::string path = lg::log_exception_file_path();
  std::ofstream(path) << "planted\n";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  lg::handle_log_exception(std::make_exception_ptr(vemocommon::ValueError("v")), nullptr,
                           {.to_stderr = false, .temp_file = true, .log = false});
  EXPECT_EQ(fs::file_size(path), 8u);
}

TEST_F(HandlersTest, LogExceptionCanLogThroughTheRoot) {
  auto capture = std::make_shared<support::CaptureHandler>();
  lg::get_logger().add_handler(capture);
  lg::handle_log_exception(std::make_exception_ptr(vemocommon::ValueError("100% v")), nullptr,
                           {.to_stderr = false, .temp_file = false, .log = true});
  ASSERT_EQ(capture->records.size(), 1u);
  EXPECT_EQ(capture->records[0].levelno, lg::ERROR);
  EXPECT_EQ(capture->lines[0],
            "Logging error:\nTraceback (most recent call last):\nValueError: 100% v\n");
}
