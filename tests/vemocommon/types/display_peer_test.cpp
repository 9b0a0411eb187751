// The display form must read exactly like the service side's repr(): compare the probe with
// Debian's Python over a generated corpus of nested values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(DisplayPeer, AgreesWithPythonReprOnGeneratedCorpus) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vemo_display_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto json = dir / "corpus.jsonl", want = dir / "repr.txt", got = dir / "display.txt";
  const std::string gen = std::string(VEMO_PYTHON) + " " + VEMO_SOURCE_DIR +
                          "/tests/peers/display_corpus.py 5000 7 " + json.string() + " " +
                          want.string();
  ASSERT_EQ(std::system(gen.c_str()), 0);
  const std::string run = std::string(VEMO_BINARY_DIR) + "/bin/vemo-probe display < " +
                          json.string() + " > " + got.string();
  ASSERT_EQ(std::system(run.c_str()), 0);
  const auto expected = read_lines(want), actual = read_lines(got);
  ASSERT_EQ(expected.size(), actual.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < expected.size() && mismatches < 10; ++i) {
    if (expected[i] != actual[i]) {
      ++mismatches;
      ADD_FAILURE() << "line " << i + 1 << "\n python: " << expected[i] << "\n    ours: "
                    << actual[i];
    }
  }
  std::filesystem::remove_all(dir);
}
