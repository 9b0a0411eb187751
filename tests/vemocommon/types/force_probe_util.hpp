// Runs vemo-probe subcommands over lines of input, as one would from the shell.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace force_test {

// Feeds `input` (one item per line) to `vemo-probe <args>` (words separated by blanks) with
// TZ=UTC; returns stdout lines.
inline std::vector<std::string> run_probe(const std::string& args,
                                          const std::vector<std::string>& input) {
  const support::TempDir dir("probe");
  const auto in = dir / "in.txt", out = dir / "out.txt";
  {
    std::ofstream f(in, std::ios::binary);
    for (const auto& l : input) f << l << '\n';
  }
  std::vector<std::string> argv = {support::probe()};
  std::istringstream words(args);
  for (std::string w; words >> w;) argv.push_back(w);
  if (support::run(argv, {.in = in, .out = out, .env = {"TZ=UTC"}}) != 0)
    return {"<probe failed: " + args + ">"};
  return support::read_lines(out);
}

// Runs `force <fn>` over the input lines and reports the first mismatches with a peer's lines.
inline void expect_probe_agrees(const std::string& fn, const std::vector<std::string>& input,
                                const std::vector<std::string>& expected) {
  const auto actual = run_probe("force " + fn, input);
  ASSERT_EQ(actual.size(), expected.size()) << fn;
  int mismatches = 0;
  for (std::size_t i = 0; i < expected.size() && mismatches < 10; ++i)
    if (actual[i] != expected[i]) {
      ++mismatches;
      ADD_FAILURE() << fn << "(" << input[i] << ")\n python: " << expected[i]
                    << "\n    ours: " << actual[i];
    }
}

}  // namespace force_test
