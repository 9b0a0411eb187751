// Matching local files against a control file, the instruction helpers, the patchers and
// patch_file.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/hashing.hpp"
#include "vemocommon/utils/unique_fd.hpp"
#include "zsyncer/checksums.hpp"
#include "zsyncer/patcher.hpp"

namespace {

using namespace zsyncer;
namespace fs = std::filesystem;
using PI = PatchInstruction;

// A target in memory.
struct PatchingMemoryTarget : TargetFile {
  std::string data;
  int writes = 0;
  void write_at(uint64_t offset, const unsigned char* bytes, std::size_t size) override {
    if (data.size() < offset + size) data.resize(offset + size);
    data.replace(offset, size, reinterpret_cast<const char*>(bytes), size);
    ++writes;
  }
};

TEST(ZsyncMatching, FindsMovedAndChangedBlocks) {
  support::TempDir dir("zsync_match");
  const std::string target = support::seeded_bytes(20 * 2048 + 500, 3);
  support::write_file(dir / "target", target);
  // Our own control file (one block per match) and zsyncmake's (two in sequence, short sums).
  create_zsync_file(dir / "target", dir / "ours.zsync");
  ASSERT_EQ(support::run({"zsyncmake", "-b", "2048", "-u", "t", "-o", (dir / "zm.zsync").string(),
                          (dir / "target").string()},
                         dir.path())
                .status,
            0);
  // The seed: 100 foreign bytes first, then the target with blocks 5 and 6 changed.
  std::string seed = support::seeded_bytes(100, 4) + target;
  for (std::size_t i = 100 + 5 * 2048; i < 100 + 7 * 2048; ++i) seed[i] = char(~seed[i]);
  support::write_file(dir / "seed", seed);
  for (const char* control : {"ours.zsync", "zm.zsync"}) {
    const auto info = read_zsync_file(dir / control);
    const auto instructions = get_patch_instructions(info, {dir / "seed"});
    const std::vector<PI> expected = {{0, 100, 0, 5 * 2048},
                                      {SOURCE_REMOTE, 5 * 2048, 5 * 2048, 2 * 2048},
                                      {0, 100 + 7 * 2048, 7 * 2048, 13 * 2048 + 500}};
    EXPECT_EQ(instructions, expected) << control;
  }
}

TEST(ZsyncMatching, SecondFileFillsWhatTheFirstLacksAndProgressCountsBytes) {
  support::TempDir dir("zsync_two");
  const std::string target = support::seeded_bytes(8 * 2048, 5);
  support::write_file(dir / "target", target);
  support::write_file(dir / "a", target.substr(0, 4 * 2048));
  support::write_file(dir / "b", support::seeded_bytes(10, 6) + target.substr(4 * 2048));
  std::vector<std::pair<int64_t, int64_t>> seen;
  const auto instructions =
      get_patch_instructions(create_zsync_info(dir / "target"), {dir / "a", dir / "b"},
                             [&](int64_t done, int64_t total) { seen.emplace_back(done, total); });
  const std::vector<PI> expected = {{0, 0, 0, 4 * 2048}, {1, 10, 4 * 2048, 4 * 2048}};
  EXPECT_EQ(instructions, expected);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), std::make_pair(int64_t(0), int64_t(8 * 2048 + 10)));
  EXPECT_EQ(seen.back().first, int64_t(8 * 2048 + 10));
  // Nothing local: one remote instruction for all; an empty target: none.
  EXPECT_EQ(get_patch_instructions(create_zsync_info(dir / "target"), {}),
            (std::vector<PI>{{SOURCE_REMOTE, 0, 0, 8 * 2048}}));
  support::write_file(dir / "empty", "");
  EXPECT_TRUE(get_patch_instructions(create_zsync_info(dir / "empty"), {dir / "a"}).empty());
}

// The target as the instructions build it, reading local sources from `seeds` and remote ones
// from the target itself; and the count of bytes they fetch.
std::pair<std::string, uint64_t> rebuilt(const std::vector<PI>& instructions,
                                         const std::vector<std::string>& seeds,
                                         const std::string& target) {
  std::string out(target.size(), '\0');
  uint64_t remote = 0;
  for (const PI& i : instructions) {
    const std::string& from = i.source == SOURCE_REMOTE ? target : seeds[std::size_t(i.source)];
    out.replace(i.target_offset, i.size, from.substr(i.source_offset, i.size));
    if (i.source == SOURCE_REMOTE) remote += i.size;
  }
  return {out, remote};
}

// Both checksum forms (one block per match with whole checksums; pairs of blocks with short
// ones) find what a seed holds, wherever it lies in it.
TEST(ZsyncMatching, BothChecksumFormsFindWhatTheSeedHolds) {
  constexpr std::size_t B = 2048;
  const std::string target = support::seeded_bytes(20 * B + 500, 3);
  const std::string zeros(8 * B, '\0');
  const std::string mixed = zeros + support::seeded_bytes(4 * B, 8) + zeros + "tail";
  std::string changed = target;
  for (std::size_t i = 5 * B; i < 7 * B; ++i) changed[i] = char(~changed[i]);
  struct Case {
    std::string name, target, seed;
    uint64_t remote;  // bytes left to fetch
  } cases[] = {
      {"foreign head, two blocks changed", target, support::seeded_bytes(100, 4) + changed, 2 * B},
      {"halves swapped", target, target.substr(10 * B) + target.substr(0, 10 * B), 500},
      {"exact copy", target, target, 0},
      {"nothing in common", target, support::seeded_bytes(5 * B, 9), target.size()},
      // Runs of equal blocks: every zero block of the target is found in the seed's zeros.
      {"runs of zeros", mixed, std::string(30 * B, '\0') + mixed.substr(8 * B, 4 * B) + "tail", 0},
  };
  support::TempDir dir("zsync_forms");
  for (const Case& c : cases) {
    support::write_file(dir / "target", c.target);
    support::write_file(dir / "seed", c.seed);
    for (const bool legacy : {true, false}) {
      SCOPED_TRACE(c.name + (legacy ? " (whole checksums)" : " (pairs)"));
      const ZsyncFileInfo info = create_zsync_info(dir / "target", legacy);
      ASSERT_EQ(info.seq_matches, legacy ? 1 : 2);
      const auto [out, remote] =
          rebuilt(get_patch_instructions(info, {dir / "seed"}), {c.seed}, c.target);
      EXPECT_TRUE(out == c.target);
      EXPECT_EQ(remote, c.remote);
    }
  }
}

// Many wanted blocks with one rolling sum against a seed of zeros, whose every window has that
// sum. Two forms: blocks that are not there (their checksums differ from the zeros'), and zero
// blocks that are there once found, beside blocks that are not. That the time grows with the
// seed, not with the seed times the blocks, is bench_growth's to show: no count this side of the
// matcher sees the windows it compares.
TEST(ZsyncMatching, BlocksOfEqualRollingSumsAgainstASeedOfZeros) {
  constexpr uint32_t B = 2048;
  const std::string zero_block(B, '\0');
  const uint32_t zero_rsum = rsum(zero_block);
  const std::string zero_md4 = md4(zero_block);
  support::TempDir dir("zsync_equal_sums");
  for (const bool found_zeros : {false, true}) {
    for (const int seq : {1, 2}) {
      for (const uint32_t blocks : {40u, 400u}) {
        SCOPED_TRACE(std::string(found_zeros ? "zeros found" : "nothing found") + ", seq " +
                     std::to_string(seq) + ", " + std::to_string(blocks) + " blocks");
        ZsyncFileInfo info;
        info.block_size = B;
        info.length = int64_t(blocks) * B;
        info.seq_matches = seq;
        std::mt19937 random(blocks);
        for (uint32_t i = 0; i < blocks; ++i) {
          BlockInfo b;
          b.rsum = zero_rsum;
          for (auto& byte : b.checksum) byte = static_cast<unsigned char>(random());
          // With zeros found, the first half of the target is zeros.
          if (found_zeros && i < blocks / 2) std::memcpy(b.checksum.data(), zero_md4.data(), 16);
          info.blocks.push_back(b);
        }
        support::write_file(dir / "zeros", std::string(std::size_t(blocks) * B, '\0'));
        const auto instructions = get_patch_instructions(info, {dir / "zeros"});
        const auto [out, remote] =
            rebuilt(instructions, {std::string(blocks * B, '\0')}, std::string(blocks * B, '\0'));
        EXPECT_EQ(remote, found_zeros ? uint64_t(blocks - blocks / 2) * B : uint64_t(blocks) * B);
      }
    }
  }
}

TEST(ZsyncInstructions, OptimizeMergesCloseRemoteRangesAndDropsCoveredLocalOnes) {
  // Remote gaps of 16,383 (merged) and 16,384 bytes (kept apart).
  std::vector<PI> list = {
      {SOURCE_REMOTE, 50000, 50000, 100}, {0, 0, 100, 1000},     {SOURCE_REMOTE, 0, 0, 100},
      {SOURCE_REMOTE, 16483, 16483, 100}, {0, 5000, 200, 16283}, {0, 9000, 16583, 1}};
  const std::vector<PI> given = list;
  const auto result = optimize_instructions(list);
  const std::vector<PI> expected = {
      {SOURCE_REMOTE, 0, 0, 16583}, {0, 9000, 16583, 1}, {SOURCE_REMOTE, 50000, 50000, 100}};
  EXPECT_EQ(result, expected);
  // The given list is only sorted by target offset.
  EXPECT_EQ(list, (std::vector<PI>{given[2], given[1], given[4], given[3], given[5], given[0]}));

  // A local instruction reaching one byte beyond the merged range stays.
  std::vector<PI> edge = {{SOURCE_REMOTE, 0, 0, 10}, {SOURCE_REMOTE, 20, 20, 10}, {0, 0, 5, 26}};
  EXPECT_EQ(optimize_instructions(edge).size(), 2u);
  std::vector<PI> inside = {{SOURCE_REMOTE, 0, 0, 10}, {SOURCE_REMOTE, 20, 20, 10}, {0, 0, 5, 25}};
  EXPECT_EQ(optimize_instructions(inside), (std::vector<PI>{{SOURCE_REMOTE, 0, 0, 30}}));
}

TEST(ZsyncInstructions, GroupsBySourceRangeInOrderOfFirstOccurrence) {
  const std::vector<PI> list = {{0, 10, 0, 5}, {0, 0, 5, 5}, {0, 10, 20, 5}, {0, 10, 30, 6}};
  const auto groups = instructions_by_source_range(list);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].first, (Range{10, 14}));
  EXPECT_EQ(groups[0].second, (std::vector<PI>{list[0], list[2]}));
  EXPECT_EQ(groups[1].first, (Range{0, 4}));
  EXPECT_EQ(groups[2].first, (Range{10, 15}));
  EXPECT_EQ(groups[2].first.size(), 6);
}

struct Recorder : ProgressListener {
  std::vector<std::tuple<int64_t, int64_t, int64_t>> seen;
  std::shared_ptr<vemocommon::utils::ManualClock> clock;
  bool raise = false;
  void progress_changed(Patcher&, int64_t position, int64_t total, int64_t per_second) override {
    seen.emplace_back(position, total, per_second);
    if (clock) clock->advance(std::chrono::seconds(1));
    if (raise) throw vemocommon::RuntimeError("listener broke");
  }
};

TEST(ZsyncPatcher, SharedSourceRangeIsReadOnceAndSpeedIsSmoothed) {
  support::TempDir dir("zsync_patcher");
  const std::string source = support::seeded_bytes(3 * 65536, 8);
  support::write_file(dir / "src", source);
  auto clock = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  PatchingMemoryTarget target;
  const int64_t size = 3 * 65536;
  FilePatcher patcher({{0, 0, 0, uint64_t(size)},
                       {0, 0, uint64_t(size), uint64_t(size)},
                       {0, 0, uint64_t(2 * size), uint64_t(size)}},
                      target, dir / "src");
  EXPECT_EQ(patcher.total_size(), 3 * size);
  auto broken = std::make_shared<Recorder>();
  broken->raise = true;
  auto recorder = std::make_shared<Recorder>();
  recorder->clock = clock;
  patcher.register_progress_listener(broken);
  patcher.register_progress_listener(recorder);
  patcher.register_progress_listener(recorder);  // once only
  support::IsolatedLogger log("zsyncer");
  patcher.run();
  EXPECT_EQ(target.data, source + source + source);
  EXPECT_EQ(target.writes, 9);  // three pieces read, each written three times
  EXPECT_EQ(patcher.total_position(), size);
  // The broken listener's error is a warning; the next listener still hears every report.
  EXPECT_EQ(log.capture->lines.size(), 3u);
  const std::vector<std::tuple<int64_t, int64_t, int64_t>> expected = {
      {65536, 3 * size, 0}, {131072, 3 * size, 19660}, {196608, 3 * size, 33422}};
  EXPECT_EQ(recorder->seen, expected);

  patcher.unregister_progress_listener(broken);
  patcher.unregister_progress_listener(broken);
  PatchingMemoryTarget other;
  Patcher base({}, other);
  EXPECT_EQ(support::error_of<vemocommon::NotImplementedError>([&] { base.run(); }),
            "Not implemented");
}

TEST(ZsyncPatcher, ShortSourceAndAbortFail) {
  support::TempDir dir("zsync_short");
  support::write_file(dir / "src", std::string(150, 'a'));
  PatchingMemoryTarget target;
  FilePatcher short_read({{0, 100, 0, 100}}, target, dir / "src");
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { short_read.run(); }),
            "Failed to read bytes 100-199 from " + (dir / "src").string());
  FilePatcher aborted({{0, 0, 0, 10}}, target, dir / "src");
  aborted.abort();
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { aborted.run(); }), "Aborted");
}

// patch_file with a "remote" that is a local copy of the target.
struct PatchSetup {
  support::TempDir dir{"zsync_patch_file"};
  std::string target = support::seeded_bytes(10 * 2048, 9);
  int factory_calls = 0;
  PatcherFactory factory() {
    return [this](std::vector<PI> remote, TargetFile& file) -> std::unique_ptr<Patcher> {
      ++factory_calls;
      return std::make_unique<FilePatcher>(std::move(remote), file, dir / "remote");
    };
  }
  PatchSetup() { support::write_file(dir / "remote", target); }
};

TEST(ZsyncPatchFile, BuildsTheTargetAndDeletesOtherLocalFiles) {
  PatchSetup s;
  std::string seed = s.target;
  seed[3 * 2048] ^= 1;
  support::write_file(s.dir / "seed", seed);
  support::write_file(s.dir / "other", s.target.substr(0, 2048));
  std::vector<fs::path> files = {"seed", "other"};
  fs::current_path(s.dir.path());
  const auto instructions = get_patch_instructions(create_zsync_info(s.dir / "remote"), files);
  PatchFileOptions options;
  options.output_file = s.dir / "out";
  const std::string digest = patch_file(files, instructions, s.factory(), options);
  EXPECT_EQ(s.factory_calls, 1);
  EXPECT_EQ(support::read_file(s.dir / "out"), s.target);
  EXPECT_EQ(files[0], s.dir / "seed");  // made absolute in the caller's list
  EXPECT_FALSE(fs::exists(s.dir / "seed"));
  EXPECT_FALSE(fs::exists(s.dir / "other"));
  const auto r = support::run({"sha1sum", (s.dir / "out").string()}, s.dir.path());
  EXPECT_EQ(vemocommon::utils::hex_text(digest), r.out.substr(0, 40));
  fs::current_path(fs::temp_directory_path());
}

TEST(ZsyncPatchFile, OutputAmongTheFilesIsReplacedNotDeleted) {
  PatchSetup s;
  support::write_file(s.dir / "seed", s.target);  // every block local
  support::write_file(s.dir / "spare", "x");
  std::vector<fs::path> files = {s.dir / "seed", s.dir / "spare"};
  const auto instructions = get_patch_instructions(create_zsync_info(s.dir / "remote"), files);
  PatchFileOptions options;
  options.return_hash = "sha256";
  const std::string digest = patch_file(files, instructions, s.factory(), options);
  EXPECT_EQ(s.factory_calls, 0);  // no remote group
  EXPECT_EQ(support::read_file(s.dir / "seed"), s.target);
  EXPECT_FALSE(fs::exists(s.dir / "spare"));
  EXPECT_EQ(digest.size(), 32u);
  // No digest asked: empty result; no instructions: an empty file.
  options.return_hash = std::nullopt;
  options.output_file = s.dir / "empty";
  options.delete_files = false;
  EXPECT_EQ(patch_file(files, {}, s.factory(), options), "");
  EXPECT_EQ(fs::file_size(s.dir / "empty"), 0u);
  options.return_hash = "sha1";
  EXPECT_EQ(vemocommon::utils::hex_text(patch_file(files, {}, s.factory(), options)),
            "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(ZsyncPatchFile, FailureLeavesTheTemporaryFileAndTouchesNothingElse) {
  PatchSetup s;
  auto clock = std::make_shared<vemocommon::utils::ManualClock>(
      vemocommon::utils::Clock::WallTime(std::chrono::milliseconds(1700000000123)));
  vemocommon::utils::ScopedClock scoped(clock);
  support::write_file(s.dir / "seed", "short");
  support::write_file(s.dir / "out", "old output");
  std::vector<fs::path> files = {s.dir / "seed"};
  PatchFileOptions options;
  options.output_file = s.dir / "out";
  const std::vector<PI> instructions = {{SOURCE_REMOTE, 0, 0, 2048}, {0, 0, 2048, 100}};
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>(
                [&] { patch_file(files, instructions, s.factory(), options); }),
            "Failed to read bytes 0-99 from " + (s.dir / "seed").string());
  const fs::path temp = s.dir / "out.zsync-tmp-1700000000123";
  EXPECT_EQ(fs::file_size(temp), 2048u);
  EXPECT_EQ(support::read_file(s.dir / "out"), "old output");
  EXPECT_EQ(support::read_file(s.dir / "seed"), "short");

  // A local file that is the temporary file, and a source index without a file.
  std::vector<fs::path> clash = {temp};
  EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                [&] { patch_file(clash, {}, s.factory(), options); }),
            "Invalid filename " + temp.string());
  EXPECT_EQ(support::error_of<vemocommon::IndexError>([&] {
              patch_file(files, {{1, 0, 0, 1}}, s.factory(), options);
            }),
            "No local file for source index 1");
  EXPECT_EQ(support::read_file(s.dir / "out"), "old output");
}

}  // namespace

namespace {

// A "remote" whose bytes differ from what the control file describes, by one byte or by its
// end: the result must not replace the output, and the local files must stay.
TEST(ZsyncPatchFile, AResultTheControlFileDoesNotDescribeReplacesNothing) {
  struct Case {
    std::string name;
    std::function<void(std::string&)> spoil;  // makes the remote lie
    std::string error_part;
  } cases[] = {
      {"one byte", [](std::string& r) { r[5 * 2048 + 7] ^= 0x40; }, "has SHA-1 "},
      {"last byte", [](std::string& r) { r.back() ^= 1; }, "has SHA-1 "},
  };
  // The Length and SHA-1 come from the caller's options, or from the instructions themselves,
  // which carry them from the control file (also through the optimisation).
  for (const Case& c : cases)
    for (const std::string from : {"options", "instructions", "optimized instructions"}) {
      SCOPED_TRACE(c.name + " checked from " + from);
      PatchSetup s;
      const ZsyncFileInfo info = create_zsync_info(s.dir / "remote");
      std::string seed = s.target;
      seed.replace(4 * 2048, 3 * 2048, 3 * 2048, 'z');  // blocks only the remote has
      seed.replace(9 * 2048, 2048, 2048, 'z');
      support::write_file(s.dir / "seed", seed);
      std::string lying = s.target;
      c.spoil(lying);
      support::write_file(s.dir / "remote", lying);
      std::vector<fs::path> files = {s.dir / "seed"};
      const auto instructions =
          get_patch_instructions(info, files, {}, from == "optimized instructions");
      PatchFileOptions options;
      if (from == "options") {
        options.sha1 = info.sha1;
        options.length = info.length;
      }
      const std::string error = support::error_of<vemocommon::RuntimeError>(
          [&] { patch_file(files, instructions, s.factory(), options); });
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
      EXPECT_EQ(support::read_file(s.dir / "seed"), seed);
      int parts = 0;
      for (const auto& e : fs::directory_iterator(s.dir.path()))
        parts += e.path().filename().string().starts_with("seed.zsync-tmp-");
      EXPECT_EQ(parts, 1);
    }
  // The same with the remote telling the truth: done, and the check compares hex in any case.
  PatchSetup s;
  const ZsyncFileInfo info = create_zsync_info(s.dir / "remote");
  support::write_file(s.dir / "seed", s.target.substr(0, 4 * 2048));
  std::vector<fs::path> files = {s.dir / "seed"};
  PatchFileOptions options;
  options.sha1 = info.sha1;
  for (char& ch : *options.sha1) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  options.length = info.length;
  patch_file(files, get_patch_instructions(info, files), s.factory(), options);
  EXPECT_EQ(support::read_file(s.dir / "seed"), s.target);
  // A Length the result does not have is refused as well.
  support::write_file(s.dir / "seed", s.target.substr(0, 4 * 2048));
  options.length = info.length - 1;
  EXPECT_NE(support::error_of<vemocommon::RuntimeError>([&] {
              patch_file(files, get_patch_instructions(info, files), s.factory(), options);
            }).find("bytes where " + std::to_string(info.length - 1) + " are wanted"),
            std::string::npos);
  EXPECT_EQ(support::read_file(s.dir / "seed"), s.target.substr(0, 4 * 2048));
  // ... and so is one the instructions carry.
  auto carried = get_patch_instructions(info, files);
  carried.target_length = info.length + 1;
  EXPECT_NE(support::error_of<vemocommon::RuntimeError>([&] {
              patch_file(files, carried, s.factory());
            }).find("bytes where " + std::to_string(info.length + 1) + " are wanted"),
            std::string::npos);
  EXPECT_EQ(support::read_file(s.dir / "seed"), s.target.substr(0, 4 * 2048));
}

// Someone who may write the output's directory plants a link under the temporary file's name:
// the patch must neither write through it nor fail.
TEST(ZsyncPatchFile, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
  PatchSetup s;
  auto clock = std::make_shared<vemocommon::utils::ManualClock>(
      vemocommon::utils::Clock::WallTime(std::chrono::milliseconds(1700000000123)));
  vemocommon::utils::ScopedClock scoped(clock);
  support::write_file(s.dir / "victim", "precious");
  fs::create_symlink(s.dir / "victim", s.dir / "out.zsync-tmp-1700000000123");
  std::vector<fs::path> files = {s.dir / "remote"};
  PatchFileOptions options;
  options.output_file = s.dir / "out";
  options.delete_files = false;
  patch_file(files, {{0, 0, 0, 4096}}, s.factory(), options);
  EXPECT_EQ(support::read_file(s.dir / "victim"), "precious");
  EXPECT_EQ(support::read_file(s.dir / "out"), s.target.substr(0, 4096));
  EXPECT_TRUE(fs::is_symlink(s.dir / "out.zsync-tmp-1700000000123"));
}

}  // namespace
