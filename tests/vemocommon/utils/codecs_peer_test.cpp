// JSON and MessagePack bytes compared with the service side's own codecs (Debian's Python json
// and python3-msgpack) over generated corpora.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

void expect_same_lines(const std::filesystem::path& input, const std::filesystem::path& want,
                       const std::filesystem::path& got, std::size_t at_least) {
  const auto in = support::read_lines(input), expected = support::read_lines(want),
             actual = support::read_lines(got);
  ASSERT_GE(expected.size(), at_least);
  ASSERT_EQ(expected.size(), actual.size());
  int shown = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (expected[i] != actual[i] && ++shown <= 5)
      ADD_FAILURE() << "input: " << in[i].substr(0, 300)
                    << "\n  python: " << expected[i].substr(0, 300)
                    << "\n  ours:   " << actual[i].substr(0, 300);
}

int corpus(const std::string& mode, int count, const support::TempDir& dir) {
  return support::run({support::python(), support::source("tests/peers/codecs_corpus.py"), mode,
                       std::to_string(count), "11", dir.path().string()});
}

// The probe's `command` over one file of input lines, its answers into another.
int probe_over(const std::string& command, const std::filesystem::path& in,
               const std::filesystem::path& out) {
  return support::run({support::probe(), command}, {.in = in, .out = out});
}

TEST(CodecsPeer, JsonBytesEqualPythonCompactDumps) {
  support::TempDir dir("json_enc");
  ASSERT_EQ(corpus("json", 5000, dir), 0);
  ASSERT_EQ(probe_over("json-encode", dir / "values.jsonl", dir / "got.txt"), 0);
  expect_same_lines(dir / "values.jsonl", dir / "json.txt", dir / "got.txt", 5000);
}

TEST(CodecsPeer, JsonDecodeGivesThePythonValues) {
  support::TempDir dir("json_dec");
  ASSERT_EQ(corpus("decode", 3000, dir), 0);
  ASSERT_EQ(probe_over("json-decode", dir / "raw.jsonl", dir / "got.txt"), 0);
  expect_same_lines(dir / "raw.jsonl", dir / "repr.txt", dir / "got.txt", 3000);
}

// Every size boundary of integers, str, bin, arrays and maps, then random nested values.
TEST(CodecsPeer, MessagePackBytesEqualPackbAndDecodeAsUnpackb) {
  support::TempDir dir("msgpack");
  ASSERT_EQ(corpus("msgpack", 3000, dir), 0);
  ASSERT_EQ(probe_over("msgpack-encode", dir / "values.jsonl", dir / "got.hex"), 0);
  expect_same_lines(dir / "values.jsonl", dir / "msgpack.hex", dir / "got.hex", 3000);
  ASSERT_EQ(probe_over("msgpack-decode", dir / "msgpack.hex", dir / "decoded.got"), 0);
  expect_same_lines(dir / "msgpack.hex", dir / "decoded.jsonl", dir / "decoded.got", 3000);
}

TEST(CodecsPeer, TimestampExtensionsOfAllSizesDecodeToTheSameUtcDateTime) {
  support::TempDir dir("timestamps");
  ASSERT_EQ(corpus("timestamps", 900, dir), 0);
  const auto hex = support::read_lines(dir / "msgpack.hex");
  int sizes[3] = {0, 0, 0};
  for (const auto& h : hex) {
    sizes[0] += h.rfind("d6ff", 0) == 0;
    sizes[1] += h.rfind("d7ff", 0) == 0;
    sizes[2] += h.rfind("c70cff", 0) == 0;
  }
  EXPECT_GT(sizes[0], 100);
  EXPECT_GT(sizes[1], 100);
  EXPECT_GT(sizes[2], 100);
  ASSERT_EQ(probe_over("msgpack-decode", dir / "msgpack.hex", dir / "got.jsonl"), 0);
  expect_same_lines(dir / "msgpack.hex", dir / "decoded.jsonl", dir / "got.jsonl", 900);
}

}  // namespace
