#include "vemocommon/utils/hashing.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using vemocommon::utils::compute_file_hash;
using vemocommon::utils::verify_file_hash;

std::string tool_digest(const std::string& tool, const std::filesystem::path& file,
                        const support::TempDir& dir) {
  const auto out = dir / "tool.out";
  EXPECT_EQ(support::run({tool, file.string()}, {.out = out}), 0);
  const std::string line = support::read_file(out);
  return line.substr(0, line.find(' '));
}

// Sizes around the 262,144-byte read block, where a buffer bug would show.
TEST(Hashing, DigestsEqualB3sumAndMd5sumAroundTheBlockSize) {
  support::TempDir dir("hashing");
  std::mt19937_64 gen(1);
  for (std::size_t size : {0u, 1u, 262143u, 262144u, 262145u, 3u * 262144u + 17u}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    const auto file = dir / ("f" + std::to_string(size));
    support::write_file(file, data);
    EXPECT_EQ(compute_file_hash(file, "blake3"), tool_digest("b3sum", file, dir)) << size;
    EXPECT_EQ(compute_file_hash(file, "md5"), tool_digest("md5sum", file, dir)) << size;
  }
}

TEST(Hashing, EmptyInputGivesThePublishedDigests) {
  support::TempDir dir("hashing_empty");
  support::write_file(dir / "empty", "");
  EXPECT_EQ(compute_file_hash(dir / "empty", "md5"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(compute_file_hash(dir / "empty", "blake3"),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Hashing, VerifyComparesTextExactly) {
  support::TempDir dir("hashing_verify");
  support::write_file(dir / "f", "abc");
  EXPECT_TRUE(verify_file_hash("900150983cd24fb0d6963f7d28e17f72", dir / "f", "md5"));
  EXPECT_FALSE(verify_file_hash("900150983CD24FB0D6963F7D28E17F72", dir / "f", "md5"));
  EXPECT_TRUE(verify_file_hash("6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85",
                               dir / "f", "blake3"));
  EXPECT_FALSE(verify_file_hash("", dir / "f", "blake3"));
}

TEST(Hashing, UnknownAlgorithmFailsBeforeTheFileIsOpened) {
  for (const char* name : {"sha256", "MD5", "Blake3", ""}) {
    try {
      compute_file_hash("/nonexistent/file", name);
      FAIL() << name;
    } catch (const vemocommon::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid hash method '" + std::string(name) +
                                           "', supported are 'blake3' and 'md5'");
    }
  }
}

TEST(Hashing, FileErrorsArePassedOnUnchanged) {
  try {
    verify_file_hash("x", "/nonexistent/file", "md5");
    FAIL();
  } catch (const vemocommon::FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nonexistent/file'");
  }
  support::TempDir dir("hashing_dir");
  EXPECT_THROW(compute_file_hash(dir.path(), "blake3"), vemocommon::OSError);
}

}  // namespace
