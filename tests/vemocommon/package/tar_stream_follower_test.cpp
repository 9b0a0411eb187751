// Archives read while they are written: the follower sees every member as a reader of the
// finished file does, and a checked writer fails when the file does not hold what it wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive_reader.hpp"
#include "vemocommon/package/archive_writer.hpp"
#include "vemocommon/package/tar_stream_follower.hpp"

namespace {

using namespace vemocommon::package;
namespace fs = std::filesystem;

// Member name to content ("dir" for a directory), as the follower saw them.
using FollowSeen = std::map<std::string, std::string>;

TarStreamFollower::OnMember follow_record(FollowSeen& seen) {
  return [&seen](const TarStreamFollower::Member& m, const TarStreamFollower::Read& read) {
    std::string content;
    char buffer[65536];
    while (const std::size_t n = read(buffer, sizeof buffer)) content.append(buffer, n);
    seen[m.name] = m.regular ? content : "dir";
  };
}

// Member name to content as a reader of the finished file sees them.
FollowSeen follow_read_back(const fs::path& archive) {
  FollowSeen seen;
  TarMemberReader reader(archive);
  TarMemberInfo m;
  while (reader.next(m)) {
    std::string content;
    char buffer[65536];
    for (std::size_t n; (n = reader.read(buffer, sizeof buffer)) > 0;) content.append(buffer, n);
    seen[m.name] = m.type == TarMemberInfo::Type::File ? content : "dir";
  }
  return seen;
}

struct FollowCase {
  std::string compression;
  unsigned bzip2_threads;
};

class CheckedTarFile : public ::testing::TestWithParam<FollowCase> {
 protected:
  support::TempDir dir{"followed"};
  std::string big = support::seeded_bytes(6u << 20, 5);

  void SetUp() override {
    fs::create_directories(dir / "tree");
    support::write_file(dir / "tree" / "big.bin", big);
    support::write_file(dir / "tree" / "small.txt", "small\n");
  }

  TarFileOptions options(TarStreamFollower& follower) {
    return {.bzip2_threads = GetParam().bzip2_threads,
            .bare_directory_names = true,
            .tar_stream = [&follower](const char* d, std::size_t n) { follower.write(d, n); },
            .check_written = true};
  }

  void add_all(ProgressTarFile& tar) {
    tar.add_one(dir / "tree", "t");
    tar.add_one(dir / "tree" / "big.bin", "t/big.bin");
    tar.add_one(dir / "tree" / "small.txt", "t/small.txt");
    tar.add_bytes("CONTROL/x", "control text", {});
  }
};

TEST_P(CheckedTarFile, FollowerSeesWhatTheFileHolds) {
  const fs::path archive = dir / "a.tar";
  FollowSeen seen;
  TarStreamFollower follower(follow_record(seen));
  ProgressTarFile tar(archive, GetParam().compression, nullptr, options(follower));
  add_all(tar);
  tar.close();
  follower.finish();
  const FollowSeen expected = {
      {"t", "dir"}, {"t/big.bin", big}, {"t/small.txt", "small\n"}, {"CONTROL/x", "control text"}};
  EXPECT_TRUE(seen == expected);
  EXPECT_TRUE(follow_read_back(archive) == expected);
}

// A byte of the file changed behind the writer's back (after it was written, before the
// close): closing fails instead of leaving an archive that differs from what was checked.
TEST_P(CheckedTarFile, CloseFailsWhenTheFileDiffersFromWhatWasWritten) {
  const fs::path archive = dir / "a.tar";
  FollowSeen seen;
  TarStreamFollower follower(follow_record(seen));
  ProgressTarFile tar(archive, GetParam().compression, nullptr, options(follower));
  add_all(tar);
  // Enough is on disk by now for every kind: the big member is several compressed blocks.
  ASSERT_GT(fs::file_size(archive), 100u);
  const int fd = ::open(archive.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, 50), 1);
  byte = static_cast<char>(byte ^ 0x20);
  ASSERT_EQ(::pwrite(fd, &byte, 1, 50), 1);
  ::close(fd);
  const std::string error = support::error_of<vemocommon::RuntimeError>([&] { tar.close(); });
  EXPECT_TRUE(error.find("does not hold what was written") != std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Kinds, CheckedTarFile,
                         ::testing::Values(FollowCase{"", 0}, FollowCase{"gz", 0},
                                           FollowCase{"bz2", 1}, FollowCase{"bz2", 3}),
                         [](const auto& info) {
                           return (info.param.compression.empty() ? std::string("plain")
                                                                  : info.param.compression) +
                                  std::to_string(info.param.bzip2_threads);
                         });

// A stream that is no whole tar (cut inside a member, or not tar at all) fails the follower,
// and what the member function throws comes back to the writer.
TEST(TarStreamFollower, ReportsABrokenStreamAndTheMemberFunctionsError) {
  support::TempDir dir("follow_broken");
  support::write_file(dir / "f.bin", support::seeded_bytes(200000, 6));
  std::string stream;
  {
    ProgressTarFile tar(dir / "a.tar", std::nullopt, nullptr,
                        {.bare_directory_names = true,
                         .tar_stream = [&](const char* d, std::size_t n) { stream.append(d, n); }});
    tar.add_one(dir / "f.bin", "f.bin");
    tar.close();
  }
  for (const auto& [label, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"cut", stream.substr(0, 100000)}, {"not tar", support::seeded_bytes(8192, 7)}}) {
    FollowSeen seen;
    TarStreamFollower follower(follow_record(seen));
    const std::string error = support::error_of<vemocommon::RuntimeError>([&] {
      follower.write(bytes.data(), bytes.size());
      follower.finish();
    });
    EXPECT_FALSE(error.empty()) << label;
  }
  TarStreamFollower failing([](const TarStreamFollower::Member& m, const TarStreamFollower::Read&) {
    throw vemocommon::RuntimeError("refused " + m.name);
  });
  const std::string error = support::error_of<vemocommon::RuntimeError>([&] {
    failing.write(stream.data(), stream.size());
    failing.finish();
  });
  EXPECT_EQ(error, "refused f.bin");
}

// A writer far ahead of the follower waits instead of holding the whole stream; a follower
// dropped unfinished stops without waiting for an end that never comes.
TEST(TarStreamFollower, BoundedAheadAndDroppedUnfinished) {
  support::TempDir dir("follow_bounded");
  const std::string big = support::seeded_bytes(6u << 20, 8);
  support::write_file(dir / "big.bin", big);
  FollowSeen seen;
  {
    TarStreamFollower follower(follow_record(seen), 1u << 20);
    ProgressTarFile tar(
        dir / "a.tar", std::nullopt, nullptr,
        {.bare_directory_names = true,
         .tar_stream = [&](const char* d, std::size_t n) { follower.write(d, n); }});
    tar.add_one(dir / "big.bin", "big.bin");
    tar.close();
    follower.finish();
  }
  EXPECT_TRUE(seen["big.bin"] == big);
  TarStreamFollower dropped(follow_record(seen));
  dropped.write(big.data(), 4096);
}

}  // namespace
