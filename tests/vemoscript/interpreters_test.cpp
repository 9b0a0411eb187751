// Script mode: interpreter choice, command lines, script bodies and encodings, with the
// Windows forms run against a stand-in of the platform.
#include <gtest/gtest.h>

#include <map>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemoscript/interpreters.hpp"

namespace {

using namespace vemoscript;
using Strings = std::vector<std::string>;

// A platform of the test's making; counts the chcp runs.
struct StandIn {
  bool windows = false;
  std::map<std::string, std::string> path_hits;  // name -> path on the search path
  std::set<std::string> files;
  std::map<std::string, std::string> env;
  std::string chcp = "Active code page: 850\r\n";
  int chcp_runs = 0;
  std::optional<std::string> preferred = "UTF-8";
  bool preferred_fails = false;

  InterpreterPlatform make() {
    return {
        .is_windows = [this] { return windows; },
        .which = [this](const std::string& name) -> std::optional<std::string> {
          auto it = path_hits.find(name);
          if (it == path_hits.end()) return std::nullopt;
          return it->second;
        },
        .is_file = [this](const std::string& p) { return files.count(p) > 0; },
        .get_env = [this](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .chcp_output =
            [this] {
              ++chcp_runs;
              return chcp;
            },
        .preferred_encoding = [this]() -> std::optional<std::string> {
          if (preferred_fails) throw vemocommon::OSError("no locale");
          return preferred;
        },
        .locale_encoding = []() -> std::optional<std::string> { return "ISO-8859-1"; },
    };
  }
};

struct InterpretersTest : ::testing::Test {
  StandIn standin;
  void install() { set_interpreter_platform(standin.make()); }
  ~InterpretersTest() override { set_interpreter_platform(std::nullopt); }
};

TEST_F(InterpretersTest, CommandLinesOnWindows) {
  standin.windows = true;
  standin.path_hits = {{"pwsh.exe", "C:\\pwsh\\pwsh.exe"}};
  standin.files = {"C:\\pwsh\\pwsh.exe"};
  install();
  EXPECT_EQ(get_interpreter_command("cmd", "C:\\t\\a.cmd", Strings{"x"}),
            (Strings{"C:\\t\\a.cmd", "x"}));
  EXPECT_EQ(get_interpreter_command("powershell", "a.ps1", std::nullopt),
            (Strings{"C:\\pwsh\\pwsh.exe", "-NoLogo", "-NonInteractive", "-NoProfile",
                     "-ExecutionPolicy", "Bypass", "-File", "a.ps1"}));

  // powershell.exe first; a hit that is no file is passed over; then SystemRoot.
  standin.path_hits = {{"powershell.exe", "C:\\dir"}, {"pwsh.exe", "C:\\pwsh"}};
  standin.files = {"D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"};
  standin.env = {{"SystemRoot", "D:\\Win"}};
  install();
  EXPECT_EQ(get_interpreter_command("powershell", "a.ps1", std::nullopt)[0],
            "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  standin.env.clear();
  standin.files = {"c:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"};
  install();
  EXPECT_EQ(get_interpreter_command("powershell", "a.ps1", std::nullopt)[0],
            "c:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  standin.files.clear();
  install();
  try {
    get_interpreter_command("powershell", "a.ps1", std::nullopt);
    FAIL();
  } catch (const vemocommon::FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "PowerShell executable not found");
  }
}

TEST_F(InterpretersTest, CommandLinesElsewhere) {
  standin.path_hits = {{"bash", "/bin/bash"}, {"cmd", "/opt/cmd"}};
  standin.files = {"/bin/bash"};
  install();
  EXPECT_EQ(get_interpreter_command("bash", "/t/a.sh", Strings{"1", "two"}),
            (Strings{"/bin/bash", "/t/a.sh", "1", "two"}));
  for (const char* name : {"cmd", "powershell"}) {  // a hit that is no file, and none at all
    try {
      get_interpreter_command(name, "x", std::nullopt);
      FAIL() << name;
    } catch (const vemocommon::FileNotFoundError& e) {
      EXPECT_EQ(e.what(), std::string("Interpreter not found: ") + name);
    }
  }
}

TEST_F(InterpretersTest, EncodingFromChcpOnceThenFromTheLocale) {
  standin.windows = true;
  install();
  EXPECT_EQ(get_process_io_encoding("cmd"), "cp850");
  EXPECT_EQ(get_process_io_encoding("cmd"), "cp850");
  EXPECT_EQ(standin.chcp_runs, 1);
  EXPECT_EQ(get_process_io_encoding("powershell"), "UTF-8");
  EXPECT_EQ(standin.chcp_runs, 1);

  standin.chcp = "garbage";
  standin.preferred_fails = true;
  install();
  EXPECT_EQ(get_process_io_encoding("cmd"), "ISO-8859-1");
  standin.windows = false;
  standin.preferred = std::nullopt;
  install();
  EXPECT_EQ(get_process_io_encoding(std::nullopt), "ISO-8859-1");
}

TEST_F(InterpretersTest, ScriptBodies) {
  struct Case {
    bool windows;
    std::string body, interpreter, expected;
  };
  const Case cases[] = {
      {true, "dir", "cmd", "@echo off\r\ndir\r\n"},
      {true, "@echo on\ndir", "cmd", "@echo on\r\ndir\r\n"},
      {true, "@ECHO OFF\ndir", "cmd", "@echo off\r\n@ECHO OFF\r\ndir\r\n"},
      {false, "a\nb\r\nc\rd\n", "bash", "a\nb\nc\nd\n"},
      {false,
       "a\x0b"
       "b\xc2\x85"
       "c\xe2\x80\xa8"
       "d",
       "bash", "a\nb\nc\nd\n"},
      {false, "", "bash", "\n"},
  };
  for (const auto& c : cases) {
    standin.windows = c.windows;
    install();
    EXPECT_EQ(normalise_script_body(c.body, c.interpreter), c.expected) << c.body;
  }
}

TEST_F(InterpretersTest, ChoiceOfInterpreter) {
  standin.windows = true;
  standin.path_hits = {{"powershell.exe", "C:\\ps.exe"}};
  standin.files = {"C:\\ps.exe"};
  install();
  EXPECT_EQ(prepare_script("C:\\X\\RUN.PS1", true, std::nullopt, {}, "utf-8").command[0],
            "C:\\ps.exe");
  EXPECT_EQ(prepare_script("C:\\X\\run.Bat", true, std::nullopt, {}, "utf-8").command,
            Strings{"C:\\X\\run.Bat"});
  struct Bad {
    std::string path, message;
  };
  const Bad bad[] = {
      {"/t/notes.txt", "Cannot auto-detect interpreter for file extension '.txt'"},
      {"/T/NoDot", "Cannot auto-detect interpreter for file extension './t/nodot'"},
  };
  for (const auto& b : bad) {
    try {
      prepare_script(b.path, true, std::nullopt, {}, std::nullopt);
      FAIL() << b.path;
    } catch (const vemocommon::ValueError& e) {
      EXPECT_EQ(e.what(), b.message);
    }
  }

  // A custom interpreter: its words, the temporary file, the arguments; found at run time.
  const auto s = prepare_script("print(1)", false, InterpreterChoice(Strings{"python3", "-u"}),
                                {"a", "1"}, std::nullopt);
  ASSERT_TRUE(s.temp_path);
  EXPECT_EQ(s.command, (Strings{"python3", "-u", *s.temp_path, "a", "1"}));
  EXPECT_EQ(s.temp_path->substr(s.temp_path->size() - 4), ".tmp");
  EXPECT_EQ(*s.script, "print(1)\r\n");
  EXPECT_EQ(s.encoding, "UTF-8");  // detected for no named interpreter

  // A body on Windows runs through cmd with a .cmd file.
  const auto body = prepare_script("dir", false, std::nullopt, {}, "utf-8");
  EXPECT_EQ(body.command, Strings{*body.temp_path});
  EXPECT_EQ(body.temp_path->substr(body.temp_path->size() - 4), ".cmd");
  EXPECT_EQ(*body.script, "@echo off\r\ndir\r\n");
}

TEST(InterpretersReal, BashIsFoundOnThisSystem) {
  const auto cmd = get_interpreter_command("bash", "/x.sh", std::nullopt);
  ASSERT_EQ(cmd.size(), 2u);
  EXPECT_EQ(std::filesystem::path(cmd[0]).filename(), "bash");
  EXPECT_FALSE(get_process_io_encoding("bash").empty());
}

}  // namespace
