// The process core: command lines against Python's own quoting and splitting, attempts and
// retries, time-outs and kills, bounded buffers, incremental reads and standard input.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemoscript/process.hpp"

namespace {

using namespace vemoscript;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

std::string python_says(const std::string& code, const std::string& arg) {
  const auto done = vemocommon::system::run({support::python(), "-c", code, arg});
  EXPECT_EQ(done.returncode, 0) << done.err;
  return done.out;
}

RetryConfig quick_retries(int attempts) {
  RetryConfig config = get_retry_config("run_process");
  config.attempts = attempts;
  config.wait_initial = 0.01;
  config.wait_jitter = 0;
  return config;
}

ProcessOptions command(Strings args) {
  ProcessOptions o;
  o.command = std::move(args);
  return o;
}

TEST(CommandLine, JoinedAsPythonsList2cmdline) {
  const std::vector<Strings> cases = {
      {"echo", "a b"},    {"", "x"},          {"a\\b", "c\\\\"}, {"say \"hi\"", "x\\\"y"},
      {"tail\\ ", "t\t"}, {"end\\", "q\"\\"}, {"plain"},
  };
  for (const auto& args : cases) {
    vemocommon::List list(args.begin(), args.end());
    const std::string expected = python_says(
        "import json,subprocess,sys; "
        "sys.stdout.write(subprocess.list2cmdline(json.loads(sys.argv[1])))",
        vemocommon::utils::json_encode(vemocommon::Value(list)));
    EXPECT_EQ(join_command_line(args), expected);
  }
}

TEST(CommandLine, SplitAsPythonsShlex) {
  const Strings cases = {"echo 'a b'",  "a\\ b \"c d\" e",  "x \"q\\\"w\" 'x\\y'",
                         "  sp  aces ", "mix'ed'\"words\"", "a\\\\b \"\\$x\""};
  for (const auto& text : cases) {
    const auto out = python_says(
        "import json,shlex,sys; sys.stdout.write(json.dumps(shlex.split(sys.argv[1])))", text);
    const auto expected = vemocommon::utils::json_decode(out);
    const auto got = split_command_line(text);
    EXPECT_EQ(vemocommon::Value(vemocommon::List(got.begin(), got.end())), expected) << text;
  }
  EXPECT_THROW(split_command_line("echo 'open"), vemocommon::ValueError);
}

TEST(Process, FailingCommandIsRetriedThenReported) {
  auto o = command({"sh", "-c", "echo run; exit 3"});
  o.retry_config = quick_retries(5);
  auto p = Process::create(o);
  p->enter();
  try {
    p->leave();
    FAIL();
  } catch (const ProcessError& e) {
    EXPECT_STREQ(e.what(), "Process exited with code 3");
    EXPECT_EQ(e.process(), p);
  }
  EXPECT_EQ(p->attempts(), 5);
  EXPECT_EQ(p->get_exit_code(), 3);
  EXPECT_EQ(p->get_stdout_bytes(), "run\n");  // the last attempt only

  for (auto codes : {std::optional<std::set<int>>(), std::optional<std::set<int>>(std::set<int>{}),
                     std::optional<std::set<int>>({3})}) {
    auto any = command({"sh", "-c", "exit 3"});
    any.success_exit_codes = codes;
    auto done = run_command(any);
    EXPECT_EQ(done->attempts(), 1);
    EXPECT_EQ(done->get_exit_code(), 3);
  }
}

// The child counts its starts: one at most, however late a loaded machine lets the time-out be
// seen (the text gives the time the run took, at least the time-out).
TEST(Process, TimeOutKillsAndIsNotRetried) {
  support::TempDir dir;
  const auto starts = dir / "starts";
  auto o = command({"sh", "-c", "echo started >>\"$0\"; exec sleep 30", starts.string()});
  o.timeout = 1;
  std::shared_ptr<Process> p = Process::create(o);
  p->enter();
  try {
    p->leave();
    FAIL();
  } catch (const ProcessError& e) {
    std::smatch took;
    const std::string text = e.what();
    ASSERT_TRUE(std::regex_match(
        text, took,
        std::regex(
            R"(Failed to run process after 1 attempts: Process timed out after (\d+\.\d\d) seconds)")))
        << text;
    EXPECT_GE(std::stod(took[1]), 1.0) << text;
  }
  // A child that a loaded machine killed before it wrote may have left no line; never two.
  const std::string started = std::filesystem::exists(starts) ? support::read_file(starts) : "";
  EXPECT_TRUE(started.empty() || started == "started\n") << started;
  EXPECT_TRUE(p->timed_out());
  EXPECT_EQ(p->get_exit_code(), -9);
  EXPECT_GE(p->get_runtime(), 1.0);
}

TEST(Process, StartFailuresAreReportedWithTheirAttempts) {
  support::TempDir dir;
  struct Case {
    ProcessOptions options;
    std::string text_start;
  };
  auto missing = command({"/nonexistent/program"});
  auto bad_cwd = command({"true"});
  bad_cwd.working_dir = (dir.path() / "missing").string();
  for (auto* o : {&missing, &bad_cwd}) {
    o->retry_config = quick_retries(2);
    try {
      run_command(*o);
      FAIL();
    } catch (const ProcessError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to run process after 2 attempts: ", 0), 0u)
          << e.what();
    }
  }
  EXPECT_THROW(Process::create(command({})), vemocommon::ValueError);
}

TEST(Process, OutputBeyondTheLimitIsDroppedOnceNobodyReads) {
  auto p = run_command(command({"head", "-c", "12000000", "/dev/zero"}));
  EXPECT_EQ(p->get_stdout_bytes().size(), Process::STDOUT_LIMIT);
  EXPECT_EQ(p->get_exit_code(), 0);
}

TEST(Process, TruncatingReadsDeliverEveryByteInOrder) {
  // Lines of a counter: order and completeness show in the text itself.
  auto o = command({"seq", "1", "1500000"});
  o.capture_output = CaptureOutput::STDOUT;
  auto p = Process::create(o);
  p->enter();
  std::string all;
  while (true) {
    auto chunk = p->read_bytes(1.0, true, true, false).first;
    all += chunk;
    if (chunk.empty() && !p->is_running(0)) {
      chunk = p->read_bytes(0.0, true, true, false).first;
      if (chunk.empty()) break;
      all += chunk;
    }
  }
  p->leave();
  const auto expected = vemocommon::system::run({"seq", "1", "1500000"}).out;
  ASSERT_GT(expected.size(), Process::STDOUT_LIMIT);
  EXPECT_TRUE(all == expected) << all.size() << " vs " << expected.size();
}

TEST(Process, NonTruncatingReadsKeepTheLimitWhileTheScopeIsOpen) {
  auto p = Process::create(command({"head", "-c", "7000000", "/dev/zero"}));
  p->enter();
  std::size_t total = 0;
  for (int i = 0; i < 200 && total < Process::STDOUT_LIMIT; ++i)
    total += p->read_bytes(0.5, false, true, false).first.size();
  EXPECT_EQ(total, Process::STDOUT_LIMIT);
  EXPECT_TRUE(p->is_running(0.2));  // held back, not dropped, while the scope is open
  p->leave();
  EXPECT_EQ(p->get_stdout_bytes().size(), Process::STDOUT_LIMIT);
}

TEST(Process, StandardInput) {
  auto o = command({"cat"});
  o.stdin_data = "given\n";
  auto p = run_command(o);
  EXPECT_EQ(p->get_stdout_bytes(), "given\n");

  auto empty = command({"cat"});
  empty.stdin_data = "";
  EXPECT_EQ(run_command(empty)->get_exit_code(), 0);  // sees the end of input at once

  auto open = command({"cat"});
  open.close_stdin = false;
  auto q = Process::create(open);
  q->enter();
  q->write_bytes("one ");
  q->write_bytes("two", true);
  q->leave();
  EXPECT_EQ(q->get_stdout_bytes(), "one two");
  EXPECT_THROW(q->write_bytes("late"), vemocommon::RuntimeError);

  auto closed = Process::create(command({"sleep", "0.2"}));
  closed->enter();
  try {
    closed->write_bytes("x");
    FAIL();
  } catch (const vemocommon::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Process is not running or stdin is closed");
  }
  closed->leave();
}

// The child writes once it has ended on its own (30 s on): stopped at its time-out, it never does.
TEST(Process, AChildThatReadsNothingStillEndsAtItsTimeOut) {
  support::TempDir dir;
  const auto ended = dir / "ended";
  auto o = command({support::python(), "-c",
                    "import sys, time\ntime.sleep(30)\nopen(sys.argv[1], 'w').write('ended')",
                    ended.string()});
  o.stdin_data = std::string(4'000'000, 'x');
  o.timeout = 1;
  EXPECT_THROW(run_command(o), ProcessError);
  EXPECT_FALSE(std::filesystem::exists(ended));
}

TEST(Process, CaptureModes) {
  const Strings script = {"sh", "-c", "echo out; echo err >&2"};
  struct Case {
    CaptureOutput mode;
    std::string out, err;
  };
  const Case cases[] = {{CaptureOutput::BOTH, "out\n", "err\n"},
                        {CaptureOutput::STDOUT, "out\n", ""},
                        {CaptureOutput::STDERR, "", "err\n"},
                        {CaptureOutput::COMBINED, "out\nerr\n", ""},
                        {CaptureOutput::NONE, "", ""}};
  for (const auto& c : cases) {
    auto o = command(script);
    o.capture_output = c.mode;
    auto p = run_command(o);
    EXPECT_EQ(p->get_stdout_bytes(), c.out) << capture_output_name(c.mode);
    EXPECT_EQ(p->get_stderr_bytes(), c.err) << capture_output_name(c.mode);
  }
  EXPECT_THROW(capture_output_from("all"), vemocommon::ValueError);
}

TEST(Process, ReadsWaitForDataOrTheirTimeOut) {
  auto p = Process::create(command({"sleep", "30"}));
  p->enter();
  const auto start = Clock::now();
  EXPECT_EQ(p->read_bytes(0.3), std::make_pair(std::string(), std::string()));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(p->get_pid().has_value(), true);
  p->stop();
  EXPECT_FALSE(p->is_running(0));
  EXPECT_EQ(p->get_exit_code(), -9);
  EXPECT_NO_THROW(p->leave());  // a stop is no failure

  auto failed = command({"/nonexistent/program"});
  failed.retry_config = no_retry();
  auto f = Process::create(failed);
  f->enter();
  EXPECT_EQ(f->read_bytes(), std::make_pair(std::string(), std::string()));
  EXPECT_THROW(f->leave(), ProcessError);
}

TEST(Process, NeverEnteredHasNothingToWaitFor) {
  auto p = Process::create(command({"true"}));
  EXPECT_FALSE(p->wait());
  EXPECT_EQ(p->get_runtime(), 0.0);
  EXPECT_EQ(p->get_pid(), std::nullopt);
  EXPECT_EQ(p->get_command(), "true");
}

TEST(Process, ATemporaryScriptLivesForTheRunOnly) {
  support::TempDir dir;
  const std::string path = (dir.path() / "body.sh").string();
  auto o = command({"sh", path});
  o.temp_script_path = path;
  o.temp_script_content = "echo from script; cat \"$0\" >/dev/null\n";
  auto p = run_command(o);
  EXPECT_EQ(p->get_stdout_bytes(), "from script\n");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
