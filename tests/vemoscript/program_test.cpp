// The program vemo-script from outside: its command line, exit codes, configuration from the
// environment, the namespace a script runs in, and the script actions as scripts use them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "script_run.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/strings.hpp"

namespace {

namespace sys = vemocommon::system;
using Clock = std::chrono::steady_clock;

using scripttest::SCRIPT;

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct ProgramTest : scripttest::ScriptRun {};

TEST_F(ProgramTest, VersionUsageAndExitCodes) {
  auto version = run({"--version"});
  EXPECT_EQ(version.returncode, 0);
  EXPECT_EQ(version.out, "5.0.0.0\n");
  // The same through the whole command line (the program answers `--version` alone early).
  auto parsed = run({"-l", "4", "--version"});
  EXPECT_EQ(parsed.returncode, 0);
  EXPECT_EQ(parsed.out, version.out);

  const std::string ok = script("x = 1\n");
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {{{"run", "/nonexistent"}, 2}, {{"-l", "10", "run", ok}, 2},
                        {{"-l", "x", "run", ok}, 2},  {{"run", dir.path().string()}, 2},
                        {{"--bogus", "run", ok}, 2},  {{"run"}, 2},
                        {{"-l", "0", "run", ok}, 0},  {{"run", ok}, 0}};
  for (const auto& c : cases) {
    auto done = run(c.args);
    EXPECT_EQ(done.returncode, c.code) << c.args.back() << done.err;
  }
  EXPECT_EQ(run({"run", script("import sys\nsys.exit(3)\n")}).returncode, 3);
  EXPECT_EQ(run({"run", script("raise SystemExit\n")}).returncode, 0);
}

// A usage error names what is wrong: an unknown option is named as such, not taken for a
// missing subcommand or script.
TEST_F(ProgramTest, UsageErrorsNameTheirCause) {
  const std::string more = "\nRun with --help for more information.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{"--no-such-option"}, "The following argument was not expected: --no-such-option" + more},
      {{"--no-such-option", "run", script("x = 1\n")},
       "The following argument was not expected: --no-such-option" + more},
      {{"run", "--bogus"}, "The following argument was not expected: --bogus" + more},
      {{}, "A subcommand is required" + more},
      {{"run"}, "script-file is required" + more},
  };
  for (const auto& c : cases) {
    auto done = run(c.args);
    EXPECT_EQ(done.returncode, 2) << done.err;
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, c.err);
  }
}

TEST_F(ProgramTest, AnInterruptEndsTheRun) {
  const auto path = script("import time\nprint('ready', flush=True)\ntime.sleep(60)\n");
  support::Child child({SCRIPT, "run", path}, dir.path());
  ASSERT_TRUE(support::eventually([&] { return child.out() == "ready\n"; }));
  ::kill(child.pid(), SIGINT);
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.err(), "Interrupted\n");
}

TEST_F(ProgramTest, AKeyboardInterruptRaisedByTheScriptSaysInterrupted) {
  auto done = run({"-l", "0", "run", script("print('before')\nraise KeyboardInterrupt\n")});
  EXPECT_EQ(done.returncode, 1);
  EXPECT_EQ(done.out, "before\n");
  EXPECT_EQ(done.err, "Interrupted\n");
}

// Non-ASCII text printed, in file names, in a child's arguments and in a directory listing,
// under a UTF-8 locale and under the plain "C" locale a service often gets.
TEST_F(ProgramTest, ScriptsSpeakUtf8InAnyLocale) {
  const auto path = script(R"PY(
import os, subprocess, sys
print("Gr\u00fc\u00dfe")
with open("r\u00e9sum\u00e9.txt", "w") as f:
    f.write("caf\u00e9\n")
assert "r\u00e9sum\u00e9.txt" in os.listdir("."), os.listdir(".")
done = subprocess.run(["/bin/echo", "\u00e0 bient\u00f4t"], capture_output=True, text=True)
print(done.stdout, end="")
print(sys.getfilesystemencoding(), sys.stdout.encoding)
)PY");
  for (const char* locale : {"C.UTF-8", "C"}) {
    std::filesystem::remove(dir / "r\xc3\xa9sum\xc3\xa9.txt");
    auto done = run({"-l", "0", "run", path}, {{"LANG", locale}, {"LC_ALL", locale}});
    EXPECT_EQ(done.returncode, 0) << locale << done.err;
    EXPECT_EQ(done.out,
              "Gr\xc3\xbc\xc3\x9f"
              "e\n\xc3\xa0 bient\xc3\xb4t\nutf-8 utf-8\n")
        << locale;
    EXPECT_EQ(support::read_file(dir / "r\xc3\xa9sum\xc3\xa9.txt"), "caf\xc3\xa9\n") << locale;
  }
}

// A script pays at start only for what the runner needs; the rest is set up on first import,
// lower orders first, by either form of import.
TEST_F(ProgramTest, FacesAreSetUpOnFirstImport) {
  const auto path = script(R"PY(
import sys
def native():
    return sorted(m for m in sys.modules if m.startswith("_vemo"))
print(native())
print(sorted(m for m in ("pathlib", "json", "ipaddress", "vemocommon.logging", "re")
             if m in sys.modules))
import zsyncer
print("_vemo.errors" in native(), "_vemo.zsyncer" in native(), hasattr(zsyncer, "HTTPPatcher"))
from vemocommon.package import *
import _vemo.repo_meta
from _vemo import script_ini
print("_vemo.repo_meta" in native(), "_vemo.script_ini" in native())
try:
    import _vemo.nonexistent
except ImportError as e:
    print(type(e).__name__)
from vemoscript._internal import vemoscript
print(vemoscript.Path.__name__, "pathlib" in sys.modules)
)PY");
  auto done = run({"-l", "0", "run", path});
  ASSERT_EQ(done.returncode, 0) << done.err;
  const auto lines = vemocommon::utils::split(done.out, '\n');
  ASSERT_GE(lines.size(), 6u) << done.out;
  EXPECT_EQ(lines[0], "['_vemo', '_vemo.errors', '_vemo.logging', '_vemo.script']");
  EXPECT_EQ(lines[1], "[]");
  EXPECT_EQ(lines[2], "True True True");
  EXPECT_EQ(lines[3], "True True");
  EXPECT_EQ(lines[4], "ModuleNotFoundError");
  EXPECT_EQ(lines[5], "Path True");
}

TEST_F(ProgramTest, AScriptErrorShowsItsTextAndTraceback) {
  const auto path = script("def fail():\n    raise ValueError(\"boom\")\nfail()\n", "bad.py");
  auto done = run({"-l", "0", "run", path});
  EXPECT_EQ(done.returncode, 1);
  EXPECT_NE(done.err.find("boom\n"), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("File \"" + path + "\", line 3, in <module>"), std::string::npos);
  EXPECT_EQ(done.err.find("Traceback (most recent call last)"), std::string::npos);

  auto syntax = run({"-l", "0", "run", script("def (:\n", "syntax.py")});
  EXPECT_EQ(syntax.returncode, 1);
  EXPECT_NE(syntax.err.find("invalid syntax"), std::string::npos) << syntax.err;

  auto undecodable = run({"-l", "0", "run", script("x = '\xff'\n", "latin.py")});
  EXPECT_EQ(undecodable.returncode, 1);
}

// The runner compiles a script's bytes itself: what the interpreter's compile() honours holds.
TEST_F(ProgramTest, ScriptBytesCompileAsPythonCompilesThem) {
  struct Case {
    const char* name;
    std::string body;
    int returncode;
    std::string out;  // standard output, or a part of standard error when it fails
  };
  const Case cases[] = {
      {"latin.py", "# -*- coding: latin-1 -*-\nprint(ascii('\xe9'))\n", 0, "'\\xe9'\n"},
      {"bom.py", "\xef\xbb\xbfprint('bom')\n", 0, "bom\n"},
      {"future.py",
       "from __future__ import annotations\ndef f(x: nowhere): pass\nprint(f.__annotations__)\n", 0,
       "{'x': 'nowhere'}\n"},
      {"nul.py", std::string("x = 1\0\n", 7), 1, "null bytes"},
  };
  for (const Case& c : cases) {
    auto done = run({"-l", "0", "run", script(c.body, c.name)});
    EXPECT_EQ(done.returncode, c.returncode) << c.name << ": " << done.err;
    if (c.returncode == 0)
      EXPECT_EQ(done.out, c.out) << c.name;
    else
      EXPECT_NE(done.err.find(c.out), std::string::npos) << c.name << ": " << done.err;
  }
}

TEST_F(ProgramTest, TheScriptHasANamespaceOfItsOwn) {
  const auto path = script(R"PY(
LIMIT = 3
def even(n):
    return n == 0 or odd(n - 1)
def odd(n):
    return n != 0 and even(n - 1)
def over():
    return LIMIT
assert even(4) and odd(3) and over() == 3
assert __name__ != "__main__"
assert __file__.endswith("names.py")
logger.info("logger is there")
assert isinstance(script_file, Path)
assert load_config().logging.stderr_level == 4
assert get_vemoscript() is not get_vemoscript()
logger = None
print("done")
)PY",
                           "names.py");
  auto done = run({"run", path});
  EXPECT_EQ(done.returncode, 0) << done.err;
  EXPECT_EQ(done.out, "done\n");
}

TEST_F(ProgramTest, ConfigurationFromTheEnvironment) {
  const std::string probe = script(
      "from vemocommon.logging import get_logger\n"
      "get_logger('x').notice('notice-line')\n"
      "get_logger('x').warning('warning-line')\n");
  auto bad = run({"run", probe}, {{"VEMOSCRIPT.logging.file_level", "12"}});
  EXPECT_EQ(bad.returncode, 1);
  EXPECT_NE(bad.err.find("Failed to load config:"), std::string::npos) << bad.err;
  auto text = run({"run", probe}, {{"VEMOSCRIPT.logging.file_max_size", "x"}});
  EXPECT_EQ(text.returncode, 1);

  // The command line always sets the console level: the environment never does.
  auto env_level = run({"run", probe}, {{"VEMOSCRIPT.logging.stderr_level", "7"}});
  EXPECT_EQ(env_level.returncode, 0);
  EXPECT_EQ(env_level.err.find("notice-line"), std::string::npos) << env_level.err;
  EXPECT_NE(env_level.err.find("warning-line"), std::string::npos);
  auto cli_level = run({"-l", "5", "run", probe});
  EXPECT_NE(cli_level.err.find("notice-line"), std::string::npos);
  auto quiet = run({"-l", "0", "run", probe});
  EXPECT_EQ(quiet.err, "");

  // A file in an existing directory gets the records of its level; a missing directory only
  // a warning.
  const std::string log_file = (dir / "script.log").string();
  auto filed = run({"-l", "0", "run", probe}, {{"VEMOSCRIPT.logging.log_file", log_file},
                                               {"VEMOSCRIPT.logging.file_level", "6"}});
  EXPECT_EQ(filed.returncode, 0);
  const std::string logged = support::read_file(log_file);
  EXPECT_NE(logged.find("notice-line"), std::string::npos);
  EXPECT_NE(logged.find("Running vemo-script"), std::string::npos);

  const std::string nowhere = (dir / "missing" / "x.log").string();
  auto missing = run({"run", probe}, {{"VEMOSCRIPT.logging.log_file", nowhere},
                                      {"VEMOSCRIPT.logging.file_level", "6"}});
  EXPECT_EQ(missing.returncode, 0);
  EXPECT_NE(
      missing.err.find("Log file directory does not exist, not logging to file '" + nowhere + "'"),
      std::string::npos)
      << missing.err;
  EXPECT_FALSE(std::filesystem::exists(nowhere));
}

// The error classes are made when first named, once, with their parents, and a star import
// still brings every one of them.
TEST_F(ProgramTest, ErrorClassesAreMadeOnFirstUseWithTheirParents) {
  const auto path = script(R"PY(
import _vemo.errors as errors
print("made at start:", "VemoServiceTimeoutError" in vars(errors))
from vemocommon.exceptions import VemoServiceTimeoutError as T
print([c.__name__ for c in T.__mro__][:5], T.__module__)
print(errors.VemoServiceTimeoutError is T, errors.VemoError is T.__mro__[3])
try:
    errors.NoSuchError
except AttributeError as e:
    print("missing:", e)
import vemocommon.exceptions as ex
names = [n for n in errors.__all__ if isinstance(getattr(ex, n, None), type)]
print(len(names), len(errors.__all__), issubclass(ex.ValidationError, ValueError))
)PY");
  auto done = run({"run", path});
  EXPECT_EQ(done.returncode, 0) << done.err;
  EXPECT_EQ(done.out,
            "made at start: False\n"
            "['VemoServiceTimeoutError', 'VemoServiceConnectionError', 'VemoServiceError', "
            "'VemoError', 'Exception'] vemocommon.exceptions\n"
            "True True\n"
            "missing: module '_vemo.errors' has no attribute 'NoSuchError'\n"
            "31 31 True\n");
}

TEST_F(ProgramTest, RunCommandRetriesAndTimesOut) {
  const auto path = script(R"PY(
import time
from vemoscript.process import run_command
from vemoscript._internal.exceptions import ProcessError
try:
    run_command("sh -c 'exit 1'")
except ProcessError as e:
    print("error:", e, e.exit_code, e.process.get_command())
start = time.monotonic()
try:
    run_command("sleep 5", timeout=1)
except ProcessError as e:
    print("error:", e, e.process.timed_out, e.exit_code)
print("seconds:", time.monotonic() - start)
)PY");
  auto done = run({"-l", "5", "run", path});
  EXPECT_EQ(done.returncode, 0) << done.err;
  EXPECT_EQ(count_of(done.err, "Started process 'sh -c \"exit 1\"'"), 5) << done.err;
  EXPECT_EQ(count_of(done.err,
                     "A retry has been scheduled: error=ProcessError('Process exited "
                     "with code 1'), retry_num="),
            4);
  EXPECT_NE(done.out.find("error: Process exited with code 1 1 sh -c \"exit 1\"\n"),
            std::string::npos)
      << done.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      done.out, m,
      std::regex(
          R"(error: Failed to run process after 1 attempts: Process timed out after 1\.\d\d seconds True -9\nseconds: (\S+))")))
      << done.out;
  EXPECT_LT(std::stod(m[1]), 3.0);
}

TEST_F(ProgramTest, OutputAtVolume) {
  support::write_file(dir / "random.bin", [] {
    std::string data(20'000'000, '\0');
    uint64_t x = 88172645463325252ull;
    for (auto& c : data) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return data;
  }());
  const auto expected = sys::run({"sha256sum", (dir / "random.bin").string()}).out.substr(0, 64);
  const auto path = script(R"PY(
import hashlib
from vemoscript.process import Process, run_command
p = run_command("seq 1 200000")
lines = p.get_output_lines()
print("lines:", len(lines), lines[0], lines[-1])
h = hashlib.sha256()
with Process(command=["cat", "random.bin"], capture_output="stdout") as p:
    while True:
        data = p.read_stdout_bytes(timeout=1)
        h.update(data)
        if not data and not p.is_running(0):
            # Ended: what the readers stored last is the final read.
            data = p.read_stdout_bytes(timeout=0)
            h.update(data)
            if not data:
                break
print("sha256:", h.hexdigest())
)PY");
  auto done = run({"run", path});
  EXPECT_EQ(done.returncode, 0) << done.err;
  // How long reading them takes is bench/compare_process.sh's to measure, not a bound guessed
  // here.
  EXPECT_NE(done.out.find("lines: 200000 1 200000\n"), std::string::npos) << done.out;
  EXPECT_NE(done.out.find("sha256: " + expected), std::string::npos) << done.out;

  // Nobody reads: the surplus is dropped, the limit holds and the drop is reported once.
  auto dropped = run({"run", script("from vemoscript.process import run_command\n"
                                    "p = run_command('head -c 12000000 /dev/zero')\n"
                                    "print('kept:', len(p.get_stdout_bytes()))\n",
                                    "drop.py")});
  EXPECT_EQ(dropped.out, "kept: 5000000\n");
  EXPECT_EQ(count_of(dropped.err, "Buffer 'stdout' is full"), 1) << dropped.err;
}

TEST_F(ProgramTest, RetryTemporaryFilesAndScriptsFromPython) {
  const auto path = script(R"PY(
import os, re, stat
from vemoscript.retry import Retry, RetryConfig, NoRetry, retry, get_retry_config
from vemoscript.file import TempFile, TempDir, create_temp_dir, create_temp_file
from vemoscript.process import Process, run_script
import vemoscript.retry, vemoscript.file, vemoscript.process, vemoscript._internal as internal
from vemoscript._internal import config, exceptions, vemoscript as runner
assert sorted(vemoscript.retry.__all__) == ["NoRetry", "Retry", "RetryConfig", "retry"]
assert sorted(vemoscript.file.__all__) == ["TempDir", "TempFile", "create_temp_dir", "create_temp_file"]
assert sorted(vemoscript.process.__all__) == ["Process", "run_command", "run_script"]
assert internal.__version__ == "5.0.0.0"
os.umask(0o22)
with TempFile(extension="ps1", content="a\r\nb", encoding="utf-16-le") as p:
    assert re.fullmatch(r"vemoscript_temp_[a-z0-9]{8}\.ps1", p.name), p.name
    assert stat.S_IMODE(os.stat(p).st_mode) == 0o600
    assert p.read_bytes() == "a\r\nb".encode("utf-16-le")
assert not p.exists()
try:
    with TempDir() as d:
        assert stat.S_IMODE(os.stat(d).st_mode) == 0o700
        (d / "f").write_text("x")
        raise KeyError("body")
except KeyError:
    pass
assert not d.exists()
try:
    get_retry_config("network")
except ValueError as e:
    print("invalid:", e)
calls = []
@retry(RetryConfig(on=PermissionError, wait_jitter=0))
def denied():
    calls.append(1)
    raise PermissionError(13, "Permission denied")
try:
    denied()
except PermissionError:
    print("attempts:", len(calls))
for attempt in Retry(NoRetry):
    with attempt:
        calls.append(2)
assert calls.count(2) == 1
try:
    for attempt in Retry(get_retry_config()):
        with attempt:
            calls.append(3)
            b"\xff".decode("utf-8")
except UnicodeDecodeError:
    print("decode tries:", calls.count(3))
p = run_script(["echo $1-$2", "exit 0"], arguments=["a", 7])
print("script:", p.get_output_text().strip(), p.get_script() == "echo $1-$2\nexit 0\n")
p = run_script("import sys; print(sys.argv[1:])", interpreter=["/usr/bin/python3"], arguments=["q"])
print("custom:", p.get_output_text().strip())
try:
    Process(command="true", interpreter="bash")
except ValueError as e:
    print("exclusive:", e)
try:
    Process(command="true", capture_output="all")
except ValueError as e:
    print("capture:", e)
p = Process(command="cat")
try:
    p.write_text("x")
except RuntimeError as e:
    print("stdin:", e)
p = run_script("printf 'a\\r\\nb\\rc\\n'")
print("lines:", p.get_output_lines())
)PY");
  auto done = run({"-l", "5", "run", path});
  EXPECT_EQ(done.returncode, 0) << done.err;
  for (const char* line :
       {"invalid: Invalid retry config type: network\n", "attempts: 5\n", "decode tries: 1\n",
        "script: a-7 True\n", "custom: ['q']\n",
        "exclusive: 'interpreter' can only be used with 'script', not with "
        "'command'\n",
        "capture: Invalid capture_output value: all\n",
        "stdin: Process is not running or stdin is closed\n", "lines: ['a', 'b', 'c']\n"})
    EXPECT_NE(done.out.find(line), std::string::npos) << line << "\n" << done.out;
  EXPECT_NE(done.err.find("A retry has been scheduled: error=PermissionError(13, 'Permission "
                          "denied'), retry_num=1, wait_for=0.10s, waited_so_far=0.00s"),
            std::string::npos)
      << done.err;
}

// What the acceptance of edits through links asks, from a script: a key-value file reached
// through a link, a hard-linked INI file and a text file through a link.
TEST_F(ProgramTest, EditsThroughLinksKeepTheLinks) {
  support::write_file(dir / "real.env", "A=1\n");
  std::filesystem::create_symlink("real.env", dir / "app.env");
  support::write_file(dir / "app.ini", "[s]\nx = 1\n");
  std::filesystem::create_hard_link(dir / "app.ini", dir / "copy.ini");
  support::write_file(dir / "real.txt", "one\n");
  std::filesystem::create_symlink(dir / "real.txt", dir / "app.txt");
  const auto path = script(R"PY(
from vemoscript.file import ini, keyvalue
from vemoscript.file.text import TextFile
keyvalue.set_value("app.env", "B", "2")
ini.set_option("app.ini", "s", "y", "2")
with TextFile("app.txt") as t:
    t.insert_line("two", "bottom")
)PY");
  auto done = run({"-l", "0", "run", path});
  ASSERT_EQ(done.returncode, 0) << done.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "app.env"));
  EXPECT_EQ(support::read_file(dir / "real.env"), "A=1\nB=2\n");
  EXPECT_EQ(std::filesystem::hard_link_count(dir / "app.ini"), 2u);
  EXPECT_EQ(support::read_file(dir / "copy.ini"), "[s]\nx = 1\ny = 2\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "app.txt"));
  EXPECT_EQ(support::read_file(dir / "real.txt"), "one\ntwo\n");
}

TEST_F(ProgramTest, KeyValueFilesFromScripts) {
  const auto env_file = dir / "settings.env";
  const std::string original = "# settings\nA=1\n\nexport B='two'\nBARE\n";
  support::write_file(env_file, original);
  ::chmod(env_file.c_str(), 0640);
  const auto path = script(R"PY(
import os, sys
from vemoscript.file import keyvalue
from vemoscript.file.keyvalue import common
assert sorted(keyvalue.__all__) == ["get_value", "remove_key", "set_value"]
f = sys.argv[1] if len(sys.argv) > 1 else "settings.env"
before = os.stat(f).st_mtime_ns
print("read:", keyvalue.get_value(f, "B"), repr(keyvalue.get_value(f, "BARE", "n/a")),
      keyvalue.get_value(f, "C", "n/a"))
with common.open(f) as kv:
    kv.get_value("A")
assert os.stat(f).st_mtime_ns == before
try:
    with common.open(f) as kv:
        kv.set_value("A", "lost")
        raise KeyError("block")
except KeyError:
    pass
keyvalue.set_value(f, "X", "x # y")
keyvalue.set_value(f, "LEAD", " lead")
keyvalue.set_value(f, "SAY", 'say "hi"')
keyvalue.remove_key(f, "A")
keyvalue.remove_key(f, "missing")
print("new:", repr(keyvalue.get_value("fresh.env", "K")))
keyvalue.set_value("fresh.env", "K", "v")
)PY");
  auto done = run({"run", path});
  EXPECT_EQ(done.returncode, 0) << done.err;
  EXPECT_NE(done.out.find("read: two '' n/a\n"), std::string::npos) << done.out;
  EXPECT_EQ(support::read_file(dir / "fresh.env"), "K=v\n");
  const auto peer =
      sys::run({VEMO_PYTHON, "-c",
                "import json,sys,dotenv; print(json.dumps(dotenv.dotenv_values(sys.argv[1])))",
                env_file.string()});
  EXPECT_EQ(peer.out,
            "{\"B\": \"two\", \"BARE\": \"\", \"X\": \"x # y\", \"LEAD\": \" lead\", "
            "\"SAY\": \"say \\\"hi\\\"\"}\n")
      << peer.err;
  struct stat st {};
  ASSERT_EQ(::stat(env_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace

TEST_F(ProgramTest, TextFilesAndPlaceholdersFromScripts) {
  support::write_file(dir / "crlf.txt", "\xC3\xA4 one\r\ntwo\r\n");
  support::write_file(dir / "cp.txt", "x\xE9\n");
  support::write_file(dir / "u16.txt", "\xE9\n");
  support::write_file(dir / "bad.txt", "\x81\x81\x81");
  support::write_file(dir / "e.txt", "\xC3\xA9\n");
  support::write_file(dir / "latin.txt", "caf\xE9\n");
  support::write_file(dir / "mode.txt", "a\nb\nc\nd\n");
  ::chmod((dir / "mode.txt").c_str(), 0640);
  support::write_file(dir / "t.conf", "a {{ X }} b {{Y}} c\nx #@HOST***# y\nloop {{ L }}\n");
  support::write_file(dir / "plain.conf", "nothing to fill\n");
  support::write_file(dir / "params", "# hosts\nHOST = a\\tb\n");
  const auto path = script(R"PY(
import hashlib, os, sys
from pathlib import Path
from vemoscript.file import text
from vemoscript.file.text import common
from vemoscript.file.text.common import TextFile, patch_text_file
assert sorted(text.__all__) == ["TextFile", "patch_text_file"]
sys.stdout.reconfigure(encoding="utf-8")

def state(name):
    return hashlib.sha256(Path(name).read_bytes()).hexdigest(), os.stat(name).st_mtime_ns

before = state("crlf.txt")
with TextFile("crlf.txt") as f:
    print("crlf:", f.get_encoding(), repr(f.get_line_ending()), f.get_lines())
assert state("crlf.txt") == before
print("cp:", TextFile("cp.txt").get_encoding(), TextFile("cp.txt").get_lines())
print("u16:", TextFile("u16.txt").get_encoding(), TextFile(Path("u16.txt")).get_line_count())
try:
    TextFile("bad.txt").get_lines()
except UnicodeDecodeError as e:
    print("bad:", e)
try:
    TextFile("e.txt").set_encoding("UTF-8")
except ValueError as e:
    print("upper:", str(e).startswith(
        "Encoding 'UTF-8' is not available on this system. Available encodings: "),
        "utf_8" in str(e), "latin_1" in str(e))
f = TextFile("e.txt")
f.get_lines()
f.set_encoding("ascii")
try:
    f.flush()
except UnicodeEncodeError as e:
    print("ascii:", e)
print("kept:", Path("e.txt").read_bytes())
with TextFile("latin.txt", encoding="latin-1") as f:
    print("latin:", f.get_lines())
    f.set_line("na\u00efve")
print("latin bytes:", Path("latin.txt").read_bytes())
with TextFile("mode.txt") as f:
    f.select_line_number(3)
    print("deleted:", f.delete_lines(where="above_selected"), f.get_lines())
try:
    TextFile("mode.txt").find_line("x", start=None)
except ValueError as e:
    print("where:", e)
assert TextFile("mode.txt")._changed is False

patch_text_file("t.conf", params={"X": 1, "Y": 2, "L": "{{ L }}"}, params_file="params")
print("params:", common._get_params_from_file(Path("params")))
plain = state("plain.conf")
patch_text_file("plain.conf", params={"X": 1})
assert state("plain.conf") == plain
try:
    with TextFile("plain.conf") as f:
        f.write_text("gone")
        raise KeyError("block")
except KeyError:
    pass
assert state("plain.conf") == plain
)PY");
  auto done = run({"run", path});
  EXPECT_EQ(done.returncode, 0) << done.err;
  for (const std::string line : {
           "crlf: utf-8 '\\r\\n' ['ä one', 'two']\n",
           "cp: cp1250 ['xé']\n",
           "u16: utf-16 1\n",
           "bad: 'charmap' codec can't decode byte 0x81 in position 0: character maps to "
           "<undefined>\n",
           "upper: True True True\n",
           "ascii: 'ascii' codec can't encode character '\\xe9' in position 0: ordinal not in "
           "range(128)\n",
           "kept: b'\\xc3\\xa9\\n'\n",
           "latin: ['café']\n",
           "latin bytes: b'na\\xefve\\n'\n",
           "deleted: 1 ['c', 'd']\n",
           "where: Invalid start position None, must be one of: 'selected', 'above_selected', "
           "'below_selected', 'top', 'bottom'\n",
           "params: {'HOST': 'a\\tb'}\n",
       })
    EXPECT_NE(done.out.find(line), std::string::npos) << line << "\n" << done.out;
  EXPECT_EQ(support::read_file(dir / "t.conf"), "a 1 b 2 c\nx a\tb y\nloop {{ L }}\n");
  EXPECT_NE(done.err.find("Stopped patching placeholder 'L'"), std::string::npos) << done.err;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "mode.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(support::read_file(dir / "mode.txt"), "c\nd\n");
}

// patch_text_file reads and writes in blocks: patching a file far larger than a block raises
// the script's peak memory by little, and what it writes is every line patched.
TEST_F(ProgramTest, PatchTextFileStreamsWithoutHoldingTheFile) {
  std::string input, want;
  for (int i = 0; input.size() < (48u << 20); ++i) {
    const std::string n = std::to_string(i);
    input += i % 10 ? "option_" + n + " = ordinary value\n" : "option_" + n + " = {{ X }}\n";
    want += i % 10 ? "option_" + n + " = ordinary value\n" : "option_" + n + " = v\n";
  }
  support::write_file(dir / "big.conf", input);
  const auto path = script(R"PY(
import re
from vemoscript.file.text import patch_text_file

def peak_kib():
    with open("/proc/self/status") as status:
        return int(re.search(r"VmHWM:\s*(\d+)", status.read()).group(1))

with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
before = peak_kib()
patch_text_file("big.conf", params={"X": "v"})
print("grew MiB:", (peak_kib() - before) // 1024)
)PY");
  auto done = run({"-l", "0", "run", path});
  ASSERT_EQ(done.returncode, 0) << done.err;
  const auto at = done.out.find("grew MiB: ");
  ASSERT_NE(at, std::string::npos) << done.out;
  EXPECT_LT(std::stoi(done.out.substr(at + 10)), 8) << done.out;
  EXPECT_TRUE(support::read_file(dir / "big.conf") == want);
}
