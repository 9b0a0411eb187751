// The display form must read exactly like the service side's repr(): compare the probe with
// Debian's Python over a generated corpus of nested values.
#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

TEST(DisplayPeer, AgreesWithPythonReprOnGeneratedCorpus) {
  const support::TempDir dir("display");
  const auto json = dir / "corpus.jsonl", want = dir / "repr.txt", got = dir / "display.txt";
  ASSERT_EQ(support::run({support::python(), support::source("tests/peers/display_corpus.py"),
                          "5000", "7", json.string(), want.string()}),
            0);
  ASSERT_EQ(support::run({support::probe(), "display"}, {.in = json, .out = got}), 0);
  const auto expected = support::read_lines(want), actual = support::read_lines(got);
  ASSERT_EQ(expected.size(), actual.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < expected.size() && mismatches < 10; ++i) {
    if (expected[i] != actual[i]) {
      ++mismatches;
      ADD_FAILURE() << "line " << i + 1 << "\n python: " << expected[i]
                    << "\n    ours: " << actual[i];
    }
  }
}
