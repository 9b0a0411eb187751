// Runs `vemo-probe log` as an outside program: the default configuration of a fresh process,
// standard error to a file and to a terminal (a pseudo-terminal that Python's pty opens).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/full_match.hpp"

namespace {

// Feeds `input` to the probe; returns its standard error (written to a file).
std::string run_probe_to_file(const std::string& input) {
  support::TempDir dir("probe_log");
  const auto in = dir / "in.jsonl", err = dir / "err.txt";
  support::write_file(in, input);
  EXPECT_EQ(support::run({support::probe(), "log"}, {.in = in, .err = err}), 0);
  return support::read_file(err);
}

// Same, but on a pseudo-terminal; returns everything the terminal showed.
std::string run_probe_on_terminal(const std::string& input) {
  support::TempDir dir("probe_log");
  const auto in = dir / "in.jsonl", out = dir / "out.txt";
  support::write_file(in, input);
  EXPECT_EQ(support::run({support::python(), support::source("tests/peers/on_terminal.py"),
                          in.string(), support::probe(), "log"},
                         {.out = out}),
            0);
  return support::read_file(out);
}

const char* kWorkerLine =
    R"({"logger":"webserver.worker","level":4,"msg":"request %s done","args":["GET /"],)"
    R"("context":{"instance":"worker_2"},"context_name":"webserver"})"
    "\n";

}  // namespace

TEST(ProbeLog, WarningLineFormatWithoutColourInAFile) {
  std::string err = run_probe_to_file(kWorkerLine);
  const std::string line(
      R"(^\[4\] \[\d{4}(-\d\d){2} (\d\d:){2}\d\d\.\d{3}\] \[webserver,worker_2 *\] )"
      R"(request GET / done   \(\S+:\d+\)\n$)");
  EXPECT_TRUE(vemotest::full_match(err, line)) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

TEST(ProbeLog, ColourCodesOnATerminal) {
  std::string out = run_probe_on_terminal(kWorkerLine);
  // WARNING is bold yellow; level and time in colour, then a reset.
  const std::string line(
      "\x1b\\[1;33m\\[4\\] \\[\\d{4}(-\\d\\d){2} (\\d\\d:){2}\\d\\d\\.\\d{3}\\]\x1b\\[0m "
      "\\[webserver,worker_2 *\\] request GET / done   \\(\\S+:\\d+\\)\r?\n");
  EXPECT_TRUE(vemotest::contains_match(out, line)) << out;
}

TEST(ProbeLog, ShortContextPaddedAndDefaultLevelFiltered) {
  std::string err = run_probe_to_file(R"({"level":7,"msg":"debug is below the default WARNING"})"
                                      "\n"
                                      R"({"level":"CRITICAL","msg":"plain"})"
                                      "\n"
                                      R"({"level":90,"msg":"essential as internal level"})"
                                      "\n");
  const std::string lines(
      R"(^\[2\] \[[^\]]+\] \[               \] plain   \(\S+:\d+\)\n)"
      R"(\[1\] \[[^\]]+\] \[               \] essential as internal level   \(\S+:\d+\)\n$)");
  EXPECT_TRUE(vemotest::full_match(err, lines)) << err;
}

TEST(ProbeLog, SecretsMaskedWithTheirEncodedTwin) {
  std::string err = run_probe_to_file(
      R"({"level":3,"msg":"login %s / %s / abcd","args":["pass word","pass%20word"],)"
      R"("secrets":["pass word","abcd"]})"
      "\n");
  EXPECT_NE(err.find("login ***secret*** / ***secret*** / abcd   ("), std::string::npos) << err;
  EXPECT_EQ(err.find("pass"), std::string::npos) << err;
}
