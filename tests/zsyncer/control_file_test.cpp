// Checksums and control files, checked against RFC 1320's MD4 vectors and the zsync tools
// (zsyncmake writes files we read; the zsync client builds files from what we write).
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/hashing.hpp"
#include "vemocommon/utils/timestamps.hpp"
#include "zsyncer/checksums.hpp"
#include "zsyncer/control_file.hpp"
#include "zsyncer/instructions.hpp"

namespace {

using namespace zsyncer;
namespace fs = std::filesystem;

std::string sha1_hex_of(const fs::path& file) {
  const auto r = support::run({"sha1sum", file.string()}, file.parent_path());
  return r.out.substr(0, 40);
}

TEST(ZsyncChecksums, Md4FollowsRfc1320) {
  struct Case {
    std::string input, digest;
  } cases[] = {{"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
               {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
               {"message digest", "d9130a8164549fe818874806e1c7014b"}};
  for (const auto& c : cases) EXPECT_EQ(vemocommon::utils::hex_text(md4(c.input)), c.digest);
  EXPECT_EQ(vemocommon::utils::hex_text(md4("abc", 4)), "a448017a");
  EXPECT_THROW(md4("abc", 17), vemocommon::ValueError);
}

TEST(ZsyncChecksums, RollingSumMovesLikeAFreshSum) {
  const std::string data = support::seeded_bytes(5000, 7);
  constexpr uint32_t block = 1024;
  // a = sum of bytes, b = sum of bytes weighted by their distance from the window's end.
  EXPECT_EQ(rsum(std::string("\x01\x02", 2)), (3u << 16) | (2 * 1 + 1 * 2));
  uint32_t rolling = rsum(data.substr(0, block));
  for (std::size_t p = 1; p + block <= data.size(); ++p) {
    rolling = update_rsum(rolling, static_cast<unsigned char>(data[p - 1]),
                          static_cast<unsigned char>(data[p + block - 1]), block);
    ASSERT_EQ(rolling, rsum(data.substr(p, block))) << "offset " << p;
  }
  EXPECT_EQ(rsum(data.substr(0, block), 2), rsum(data.substr(0, block)) & 0xffff);
  EXPECT_EQ(rsum(data.substr(0, block), 3), rsum(data.substr(0, block)) & 0xffffff);
}

TEST(ZsyncControlFile, ZsyncClientBuildsTheFileFromOurControlFile) {
  support::TempDir dir("zsync_ours");
  // Three whole blocks and a part: the last block's checksums cover it padded with zeros.
  support::write_file(dir / "f", support::seeded_bytes(3 * 2048 + 100, 1));
  std::vector<std::pair<int64_t, int64_t>> progress;
  create_zsync_file(dir / "f", dir / "f.zsync", true,
                    [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), std::make_pair(int64_t(0), int64_t(6244)));
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(6244), int64_t(6244)));

  const std::string text = support::read_file(dir / "f.zsync");
  const std::string header = text.substr(0, text.find("\n\n") + 2);
  EXPECT_EQ(header.substr(0, header.find("MTime")), "zsync: 0.6.2\nFilename: f\n");
  EXPECT_NE(header.find("\nBlocksize: 2048\nLength: 6244\nHash-Lengths: 1,4,16\nURL: f\nSHA-1: " +
                        sha1_hex_of(dir / "f") + "\n\n"),
            std::string::npos)
      << header;
  EXPECT_EQ(text.size(), header.size() + 4 * 20);

  const auto r = support::run({"zsync", "-q", "-i", (dir / "f").string(), "-o",
                               (dir / "out").string(), (dir / "f.zsync").string()},
                              dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(support::read_file(dir / "out"), support::read_file(dir / "f"));

  const ZsyncFileInfo back = read_zsync_file(dir / "f.zsync");
  const ZsyncFileInfo fresh = create_zsync_info(dir / "f");
  EXPECT_EQ(back.blocks, fresh.blocks);
  EXPECT_EQ(back.blocks, calc_block_infos(dir / "f", 2048));
  EXPECT_EQ(back.sha1, fresh.sha1);
  EXPECT_EQ(back.mtime, fresh.mtime);
  EXPECT_EQ(zsync_file_bytes(back), text);
}

TEST(ZsyncControlFile, ReadsWhatZsyncmakeWrites) {
  support::TempDir dir("zsync_theirs");
  const std::string data = support::seeded_bytes(300000, 2);
  support::write_file(dir / "f", data);
  // zsyncmake shortens the checksums and asks for two blocks in sequence.
  for (const char* bs : {"1024", "2048"}) {
    const auto r = support::run(
        {"zsyncmake", "-b", bs, "-u", "f", "-o", (dir / "zm.zsync").string(), (dir / "f").string()},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const ZsyncFileInfo info = read_zsync_file(dir / "zm.zsync");
    EXPECT_EQ(info.block_size, uint32_t(std::stoi(bs)));
    EXPECT_EQ(info.length, 300000);
    EXPECT_EQ(info.seq_matches, 2);
    EXPECT_LT(info.rsum_bytes, 4);
    EXPECT_EQ(info.sha1, sha1_hex_of(dir / "f"));
    // The very file matches whole.
    const auto instructions = get_patch_instructions(info, {dir / "f"});
    ASSERT_EQ(instructions.size(), 1u);
    EXPECT_EQ(instructions[0], (PatchInstruction{0, 0, 0, 300000}));
  }
}

TEST(ZsyncControlFile, BadControlFilesAreRefused) {
  support::TempDir dir("zsync_bad");
  const std::string good_header =
      "zsync: 0.6.2\nFilename: f\nBlocksize: 2048\nLength: 3000\nHash-Lengths: 1,4,16\nURL: f\n";
  const std::string two_blocks(40, 'x');
  struct Case {
    std::string content, reason;
  } cases[] = {
      {good_header + "\n" + two_blocks.substr(0, 39), "block checksums cut short (2 blocks)"},
      {good_header, "header not ended by an empty line"},
      {"Filename: f\nBlocksize: 2048\nLength: 3000\n\n" + two_blocks, "no zsync header"},
      {"zsync: 0.6.2\nBlocksize: 2048\n\n" + two_blocks, "no Length header"},
      {"zsync: 0.6.2\nBlocksize: 1000\nLength: 3000\n\n" + two_blocks, "bad Blocksize '1000'"},
      {"zsync: 0.6.2\nBlocksize: 2048\nLength: -1\n\n", "bad Length '-1'"},
      {"zsync: 0.6.2\nBlocksize: 2048\nLength: 3000\nHash-Lengths: 3,4,16\n\n" + two_blocks,
       "bad Hash-Lengths '3,4,16'"},
      {"zsync: 0.6.2\nBlocksize: 2048\nLength: 3000\nHash-Lengths: 1,5,16\n\n" + two_blocks,
       "bad Hash-Lengths '1,5,16'"},
      {"zsync: 0.6.2\nBlocksize: 2048\nLength: 3000\nHash-Lengths: 1,4,2\n\n" + two_blocks,
       "bad Hash-Lengths '1,4,2'"},
      {"zsync: 0.6.2\nno colon here\n\n", "header line without colon 'no colon here'"},
      // Sizes from outside go through checked arithmetic: the largest Length wants more blocks
      // than any file holds, a count past 64 bits or of 2^62 map entries is refused.
      {"zsync: 0.6.2\nBlocksize: 2048\nLength: 9223372036854775807\n\n" + two_blocks,
       "block checksums cut short (4503599627370496 blocks)"},
      {"zsync: 0.6.2\nBlocksize: 2048\nLength: 99999999999999999999\n\n" + two_blocks,
       "bad Length '99999999999999999999'"},
      {"zsync: 0.6.2\nBlocksize: 2048\nLength: 3000\nZ-Map2: 4611686018427387904\n\n" + two_blocks,
       "Z-Map2 cut short"},
      // A halved Length: the checksums of the tail it dropped are still there.
      {"zsync: 0.6.2\nBlocksize: 2048\nLength: 1500\n\n" + two_blocks,
       "Length 1500 needs 1 block checksums of 20 bytes, the file holds 40 bytes of them"},
      {"zsync: 0.6.2\nBlocksize: 2048\nLength: 3000\nHash-Lengths: 1,4,4294967312\n\n" + two_blocks,
       "bad Hash-Lengths '1,4,4294967312'"},
      {"zsync: 0.6.2\nBlocksize: 2048\nLength: 3000\nHash-Lengths: 1,4,16,1\n\n" + two_blocks,
       "bad Hash-Lengths '1,4,16,1'"},
      {"zsync: 0.6.2\nBlocksize: 2048\nLength: 3000\nSHA-1: 12ab\n\n" + two_blocks,
       "bad SHA-1 '12ab'"},
  };
  for (const auto& c : cases) {
    support::write_file(dir / "bad.zsync", c.content);
    EXPECT_EQ(
        support::error_of<vemocommon::ValueError>([&] { read_zsync_file(dir / "bad.zsync"); }),
        "Invalid zsync file '" + (dir / "bad.zsync").string() + "': " + c.reason);
  }
  // Shorter checksums need fewer bytes: 2 blocks of 2 + 5 bytes are whole.
  support::write_file(dir / "short.zsync",
                      "zsync: 0.6.2\nBlocksize: 2048\nLength: 3000\nHash-Lengths: 2,2,5\n\n" +
                          std::string(14, 'y'));
  EXPECT_EQ(read_zsync_file(dir / "short.zsync").blocks.size(), 2u);
}

TEST(ZsyncControlFile, HttpDatesReadBackAndBlockSizes) {
  EXPECT_EQ(vemocommon::utils::http_date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(vemocommon::utils::parse_http_date("Mon, 14 Dec 2026 16:04:39 +0000"), 1797264279);
  EXPECT_EQ(vemocommon::utils::parse_http_date("Mon, 14 Dec 2026 17:04:39 +0100"), 1797264279);
  EXPECT_EQ(vemocommon::utils::parse_http_date("Mon, 14 Dec 2026 16:04:39"), 1797264279);
  EXPECT_EQ(vemocommon::utils::parse_http_date("yesterday"), std::nullopt);
  EXPECT_EQ(vemocommon::utils::parse_http_date("Mon, 14 Dec 2026 16:04:39 CET"), std::nullopt);
  EXPECT_EQ(calc_block_size(99999999), 2048u);
  EXPECT_EQ(calc_block_size(100000000), 4096u);
}

}  // namespace
