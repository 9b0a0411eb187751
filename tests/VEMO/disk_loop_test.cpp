// The disk operations against the real tools on a loop device (root only): a partition made in
// sector mode as sfdisk itself reports it, entry bytes as dd would read them, a real ext4 made
// on it, and a partclone image saved and restored onto a second partition with its files.
#include <gtest/gtest.h>

#include <filesystem>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/harddisk.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/loop_disk.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

namespace P = VEMO::System::Posix;
using vemocommon::Value;

class LoopDiskTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = support::LoopDisk::unavailable(); !why.empty()) GTEST_SKIP() << why;
    P::clear_which_cache();
    loop = std::make_unique<support::LoopDisk>(64 << 20);
  }
  void TearDown() override {
    loop.reset();
    P::clear_which_cache();
  }
  Value sfdisk_json() const {
    const auto r = support::run({"/usr/sbin/sfdisk", "--json", loop->device()}, loop->dir());
    return vemocommon::utils::json_decode(r.out);
  }
  std::string image_bytes(std::size_t offset, std::size_t n) const {
    return support::read_file(loop->image()).substr(offset, n);
  }

  std::shared_ptr<vemocommon::utils::ManualClock> clock =
      std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped{clock};
  std::unique_ptr<support::LoopDisk> loop;
};

TEST_F(LoopDiskTest, APartitionInSectorModeIsWhatSfdiskReports) {
  P::Harddisk disk{Value(loop->device())};
  disk.setBlockAlignment(Value(true));
  disk.createPartition(Value("1m"), Value("20m"), Value("ext4"));
  const Value table = sfdisk_json();
  const auto& parts = table.as_map().find("partitiontable")->as_map().find("partitions")->as_list();
  ASSERT_EQ(parts.size(), 1u);
  const auto& p = parts[0].as_map();
  EXPECT_EQ(*p.find("start"), Value(2048));
  EXPECT_EQ(*p.find("type"), Value("83"));
  ASSERT_EQ(disk.partitions.size(), 1u);
  const auto& rec = disk.partitions[0];
  EXPECT_EQ(*rec.find("secStart"), Value(2048));
  EXPECT_EQ(*rec.find("secSize"), *p.find("size"));
  EXPECT_EQ(*rec.find("secEnd"), Value(2048 + p.find("size")->as_int() - 1));
  EXPECT_EQ(*rec.find("device"), Value(loop->device() + "p1"));

  disk.setPartitionId(Value(1), Value("07"));
  EXPECT_EQ(image_bytes(450, 1), "\x07");
  disk.setPartitionBootable(Value(1), Value(true));
  EXPECT_EQ(image_bytes(446, 1), "\x80");
}

// A blank disk gets an empty table that sfdisk reads as one; so does a deleted table, and a
// table written without any partition.
TEST_F(LoopDiskTest, ABlankDiskAndADeletedTableLeaveAnEmptyTable) {
  const auto empty_dos = [&](const char* when) {
    const Value table = sfdisk_json();
    ASSERT_TRUE(table.is_map()) << when;
    const Value* pt = table.as_map().find("partitiontable");
    ASSERT_TRUE(pt) << when;
    EXPECT_EQ(*pt->as_map().find("label"), Value("dos")) << when;
    const Value* parts = pt->as_map().find("partitions");
    EXPECT_TRUE(!parts || parts->as_list().empty()) << when;
  };
  P::Harddisk disk{Value(loop->device())};
  empty_dos("blank");
  EXPECT_TRUE(disk.partitions.empty());
  disk.setBlockAlignment(Value(true));
  disk.createPartition(Value("1m"), Value("20m"), Value("ext4"));
  ASSERT_EQ(disk.partitions.size(), 1u);
  disk.deletePartitionTable();
  empty_dos("deleted");
  EXPECT_TRUE(disk.partitions.empty());
  disk.createPartition(Value("1m"), Value("20m"), Value("ext4"));
  disk.partitions.clear();
  disk.writePartitionTable();
  empty_dos("written without partitions");
}

TEST_F(LoopDiskTest, AnExt4ImageSavedAndRestoredKeepsItsFiles) {
  P::Harddisk disk{Value(loop->device())};
  disk.setBlockAlignment(Value(true));
  disk.createPartition(Value("1m"), Value("24m"), Value("ext4"));
  disk.createPartition(Value("25m"), Value("48m"), Value("ext4"));
  ASSERT_EQ(disk.partitions.size(), 2u);
  EXPECT_EQ(*disk.partitions[0].find("secSize"), *disk.partitions[1].find("secSize"));
  disk.createFilesystem(Value(1), Value("ext4"));
  EXPECT_EQ(*disk.getPartition(Value(1)).find("fs"), Value("ext4"));
  const std::string p1 = loop->device() + "p1", p2 = loop->device() + "p2";
  const auto payload = loop->dir() / "payload";
  support::write_file(payload, support::seeded_bytes(300000, 7));
  ASSERT_EQ(
      support::run({"/usr/sbin/debugfs", "-w", "-R", "write " + payload.string() + " payload", p1},
                   loop->dir())
          .status,
      0);
  // partclone writes one log, /var/log/partclone.log unless given another: each tool gets a log
  // file of the test's, and shows by writing it that the host's was left alone.
  for (const std::string tool : {"partclone.ext4", "partclone.restore"})
    loop->tools().add_recording_wrapper(tool, "/usr/sbin/" + tool,
                                        {"-L", (loop->dir() / (tool + ".log")).string()});
  P::clear_which_cache();
  const std::string image = (loop->dir() / "p1.pcl").string();
  const auto result = disk.saveImage(Value(1), Value(image));
  EXPECT_NE(*result.find("TotalTime"), Value("n/a"));
  disk.restoreImage(Value(2), Value(image));
  EXPECT_EQ(support::run({"/usr/sbin/e2fsck", "-fn", p2}, loop->dir()).status, 0);
  const auto copy = support::run({"/usr/sbin/debugfs", "-R", "cat payload", p2}, loop->dir());
  EXPECT_EQ(copy.out, support::read_file(payload));
  EXPECT_EQ(loop->tools().calls("partclone.ext4").size(), 1u);
  EXPECT_EQ(loop->tools().calls("partclone.restore").size(), 1u);
  EXPECT_NE(support::read_file(loop->dir() / "partclone.ext4.log").find("Starting to clone device"),
            std::string::npos);
  EXPECT_NE(
      support::read_file(loop->dir() / "partclone.restore.log").find("Starting to restore image"),
      std::string::npos);
}

}  // namespace
