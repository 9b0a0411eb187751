// Boot records, partition entries and file systems on image files: the bytes each operation
// writes (and that refused requests write nothing), ms-sys's option by system and version,
// the partition boot record's success check, mkfs by file system with the node waits on a
// manual clock, and mounting through the hooks.
#include <gtest/gtest.h>

#include <filesystem>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/harddisk.hpp"
#include "VEMO/System/Posix/hooks.hpp"
#include "VEMO/System/Posix/mount.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/scripted_tools.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"

namespace {

namespace P = VEMO::System::Posix;
using vemocommon::Map;
using vemocommon::Value;

// A disk image of 4 MiB read by the real sfdisk; partprobe and modprobe are fakes.
class BootRecordDisk : public testing::Test {
 protected:
  void SetUp() override {
    P::clear_which_cache();
    image = (dir / "disk.img").string();
    support::write_file(image, std::string(4 << 20, '\0'));
    tools.add("partprobe", {});
    tools.plain().add("modprobe", {""});
    disk = std::make_unique<P::Harddisk>(Value(image));
  }
  void TearDown() override { P::clear_which_cache(); }

  std::string bytes_at(const std::string& path, std::size_t offset, std::size_t n) const {
    return support::read_file(path).substr(offset, n);
  }
  // A partition record on a file of its own, as the byte operations of a partition use it.
  std::string add_partition_file(int number, int64_t sec_start) {
    const std::string path = (dir / ("part" + std::to_string(number))).string();
    support::write_file(path, std::string(4096, '\x5a'));
    Map rec;
    rec["device"] = Value(path);
    rec["number"] = Value(number);
    rec["secStart"] = Value(sec_start);
    rec["fs"] = Value("fat32");
    disk->partitions.push_back(rec);
    return path;
  }

  support::TempDir dir{"bootrec"};
  support::ScriptedTools tools;
  std::shared_ptr<vemocommon::utils::ManualClock> clock =
      std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped{clock};
  std::string image;
  std::unique_ptr<P::Harddisk> disk;
};

TEST_F(BootRecordDisk, TheSignatureIsReadLeastSignificantByteFirst) {
  std::string mbr = support::read_file(image);
  mbr.replace(440, 4, "\x78\x56\x34\x12");
  support::write_file(image, mbr);
  disk->getSignature();
  EXPECT_EQ(disk->signature, Value(int64_t{0x12345678}));
}

TEST_F(BootRecordDisk, PartitionIdsWriteOneTypeByteOrNothing) {
  struct Case {
    Value partition, id;
    std::size_t offset;
    char byte;
    std::string error;
  } cases[] = {
      {Value(2), Value("NTFS"), 466, '\x07', ""},
      {Value("1"), Value("83"), 450, '\x83', ""},
      {Value(3), Value("fat32"), 482, '\x0c', ""},
      {Value(4), Value("linux-swap"), 498, '\x82', ""},
      {Value(1), Value("ef"), 450, '\xef', ""},
      {Value(5), Value("83"), 0, 0, "Partition has to be int value between 1 and 4"},
      {Value(0), Value("83"), 0, 0, "Partition has to be int value between 1 and 4"},
      {Value(1), Value("zz"), 0, 0, "Partition type 'zz' not supported!"},
      {Value(1), Value("123"), 0, 0, "Partition type '123' not supported!"},
      {Value(2), Value("c"), 466, '\x0c', ""},
  };
  for (const auto& c : cases) {
    const std::string before = support::read_file(image);
    const std::string err =
        support::error_of<vemocommon::ValueError>([&] { disk->setPartitionId(c.partition, c.id); });
    const std::string after = support::read_file(image);
    if (!c.error.empty()) {
      EXPECT_EQ(err, c.error);
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(err, "<no error>");
    EXPECT_EQ(after[c.offset], c.byte) << c.id.display();
    std::string expected = before;
    expected[c.offset] = c.byte;
    EXPECT_EQ(after, expected) << "only the type byte changes";
  }
}

TEST_F(BootRecordDisk, PostHooksOfAPartitionIdSeeTheTypeAsANumber) {
  struct Hook : P::SystemSpecificHook {
    Value id;
    P::HookArg post(const P::HookOperation& op, const P::HookArgs& a,
                    const P::HookArg& r) override {
      if (op.name == "Harddisk_setPartitionId") id = std::get<Value>(a.at("id"));
      return r;
    }
  };
  auto hook = std::make_shared<Hook>();
  P::addSystemHook(hook);
  disk->setPartitionId(Value(1), Value("ntfs"));
  P::removeSystemHook(hook);
  EXPECT_EQ(hook->id, Value(7));
}

TEST_F(BootRecordDisk, TheBootFlagIsTheEntrysStatusByteOnly) {
  disk->setPartitionId(Value(1), Value("83"));
  disk->setPartitionBootable(Value(1), Value(true));
  EXPECT_EQ(bytes_at(image, 446, 5), std::string("\x80\0\0\0\x83", 5));
  disk->setPartitionBootable(Value("1"), Value("off"));
  EXPECT_EQ(bytes_at(image, 446, 5), std::string("\0\0\0\0\x83", 5));
  EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                [&] { disk->setPartitionBootable(Value(5), Value(true)); }),
            "Partition has to be int value between 1 and 4");
}

TEST_F(BootRecordDisk, TheNtfsStartSectorIsWrittenLittleEndianAt0x1C) {
  const std::string part = add_partition_file(1, 63);
  struct Case {
    Value sector;
    std::string bytes;
  } cases[] = {
      {Value(2048), std::string("\x00\x08\x00\x00", 4)},
      {Value(206848), std::string("\x00\x28\x03\x00", 4)},
      {Value(int64_t{0xFFFEFDFC}), std::string("\xfc\xfd\xfe\xff", 4)},
      {Value(0), std::string("\x3f\x00\x00\x00", 4)},  // the partition's own start
  };
  for (const auto& c : cases) {
    disk->setNTFSPartitionStartSector(Value(1), c.sector);
    const std::string now = support::read_file(part);
    EXPECT_EQ(now.substr(28, 4), c.bytes);
    EXPECT_EQ(now.size(), 4096u);
    EXPECT_EQ(now.substr(0, 28), std::string(28, '\x5a'));
    EXPECT_EQ(now.substr(32), std::string(4096 - 32, '\x5a'));
  }
  const std::string zero = add_partition_file(2, 0);
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>(
                [&] { disk->setNTFSPartitionStartSector(Value(2)); }),
            "Failed to get partition start sector of partition '" + zero + "'");
  EXPECT_EQ(support::read_file(zero), std::string(4096, '\x5a'));
  disk->partitions.back().erase("secStart");
  EXPECT_NE(
      support::error_of<vemocommon::KeyError>([&] { disk->setNTFSPartitionStartSector(Value(2)); }),
      "<no error>");
}

TEST_F(BootRecordDisk, RecordReadsCanBeReplacedByPostHooks) {
  EXPECT_EQ(disk->readMasterBootRecord(), support::read_file(image).substr(0, 512));
  add_partition_file(1, 2048);
  EXPECT_EQ(disk->readPartitionBootRecord(), std::string(512, '\x5a'));
  struct Hook : P::SystemSpecificHook {
    P::HookArg post(const P::HookOperation& op, const P::HookArgs&, const P::HookArg& r) override {
      if (op.name == "Harddisk_readMasterBootRecord") return Value(vemocommon::Bytes("other"));
      return r;
    }
  };
  auto hook = std::make_shared<Hook>();
  P::addSystemHook(hook);
  EXPECT_EQ(disk->readMasterBootRecord(), "other");
  P::removeSystemHook(hook);
}

TEST_F(BootRecordDisk, TheMbrOptionFollowsSystemAndMsSysVersion) {
  struct Case {
    const char* system;
    support::ScriptedAnswer version;
    std::string option;
  } cases[] = {
      {"win7", {"ms-sys version 2.1.3\n"}, "--mbrnt60"},
      {"Win7", {"ms-sys version 2.6.0\n"}, "--mbr7"},
      {"vista", {"ms-sys version 2.6.0\n"}, "--mbrvista"},
      {"nt6", {"ms-sys version 2.1.3\n"}, "--mbrnt60"},
      {"winxp", {"ms-sys version 2.6.0\n"}, "--mbr"},
      {"win98", {"ms-sys version 2.6.0\n"}, "--mbr95b"},
      {"dos", {"ms-sys version 2.6.0\n"}, "--mbrdos"},
      {"auto", {"ms-sys version 2.6.0\n"}, "-w"},
      // A version query that fails or says nothing counts as 2.1.3.
      {"win7", {"", 1}, "--mbrnt60"},
      {"win7", {""}, "--mbrnt60"},
  };
  for (const auto& c : cases) {
    tools.add("ms-sys", {{"-v", {c.version}}});
    disk->writeMasterBootRecord(Value(c.system));
    const auto calls = tools.calls("ms-sys");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().args, c.option + " " + image) << c.system;
  }
  tools.add("ms-sys", {{"-w " + image, {{"no such device\n", 1}}}});
  const std::string err =
      support::error_of<vemocommon::RuntimeError>([&] { disk->writeMasterBootRecord(); });
  EXPECT_TRUE(err.starts_with("Failed to write mbr: ")) << err;
  EXPECT_NE(err.find("no such device"), std::string::npos) << err;
}

TEST_F(BootRecordDisk, APartitionBootRecordNeedsTheSuccessWordAfterTenSeconds) {
  const std::string part = add_partition_file(1, 2048);
  tools.add("ms-sys", {{"-p --fat32 " + part, {{"Partition boot record successfully written\n"}}},
                       {"-p -w " + part, {{"unsupported file system\n"}}}});
  const auto before = clock->monotonic();
  disk->writePartitionBootRecord(Value(1), Value("FAT32"));
  EXPECT_EQ(clock->monotonic() - before, std::chrono::seconds(10));
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { disk->writePartitionBootRecord(); }),
            "Cannot write partition boot record: unsupported file system\n");
}

TEST_F(BootRecordDisk, FileSystemsRunTheirMkfsWithItsArguments) {
  const std::string part = add_partition_file(1, 2048);
  struct Case {
    Value fs;
    const char* program;
    std::string args;
  } cases[] = {
      {Value(), "mkfs.vfat", "-F 32 " + part},  // the record's own fs
      {Value("NTFS"), "mkfs.ntfs", "-F -Q " + part}, {Value("ext4"), "mkfs.ext4", "-F " + part},
      {Value("xfs"), "mkfs.xfs", "-f " + part},      {Value("linux-swap"), "mkswap", part},
  };
  for (const auto& c : cases) {
    tools.add(c.program, {});
    disk->createFilesystem(Value(1), c.fs);
    const auto calls = tools.calls(c.program);
    ASSERT_EQ(calls.size(), 1u) << c.program;
    EXPECT_EQ(calls[0].args, c.args);
    // The table is read again afterwards; this image has none, so the list is empty now.
    disk->partitions.clear();
    add_partition_file(1, 2048);
  }
  EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                [&] { disk->createFilesystem(Value(1), Value("vfat")); }),
            "Creation of filesystem 'vfat' not supported!");
}

TEST_F(BootRecordDisk, AMissingNodeIsCheckedSixTimesWithOneRereadBetween) {
  Map rec;
  rec["device"] = Value((dir / "never").string());
  rec["number"] = Value(1);
  disk->partitions.push_back(rec);
  tools.add("mkfs.ext4", {{"-F " + (dir / "never").string(), {{"no such file\n", 1}}}});
  const auto probes = tools.calls("partprobe").size();
  const auto before = clock->monotonic();
  EXPECT_NE(support::error_of<vemocommon::RuntimeError>(
                [&] { disk->createFilesystem(Value(1), Value("ext4")); }),
            "<no error>");
  EXPECT_EQ(clock->monotonic() - before, std::chrono::seconds(10));
  EXPECT_EQ(tools.calls("partprobe").size(), probes + 1);
}

TEST_F(BootRecordDisk, MountingGoesThroughTheHooksWithTheCoercedArguments) {
  add_partition_file(1, 2048);
  const std::string table = (dir / "mounts").string();
  support::write_file(table, "");
  P::ScopedMountTable scoped_table(table);
  tools.plain().add("mount", {"mount: wrong fs type\n"}, 32);
  struct Hook : P::SystemSpecificHook {
    std::vector<std::string> seen;
    void error(const P::HookOperation& op, const P::HookArgs& a, const std::exception& e) override {
      seen.push_back(op.name + " " + std::get<Value>(a.at("partition")).display() + ": " +
                     e.what());
    }
  };
  auto hook = std::make_shared<Hook>();
  P::addSystemHook(hook);
  const std::string mp = (dir / "mp").string();
  const std::string err = support::error_of<vemocommon::RuntimeError>([&] {
    disk->mountPartition(Value("1"), Value(mp), {{"ro", Value("")}});
  });
  P::removeSystemHook(hook);
  EXPECT_TRUE(err.starts_with("Failed to mount '" + (dir / "part1").string() + "'")) << err;
  EXPECT_EQ(tools.plain().calls("mount"),
            std::vector<std::string>{"-o ro " + (dir / "part1").string() + " " + mp});
  ASSERT_EQ(hook->seen.size(), 1u);
  EXPECT_TRUE(hook->seen[0].starts_with("Harddisk_mountPartition 1: Failed to mount"))
      << hook->seen[0];
}

TEST_F(BootRecordDisk, LabelTypesAreCheckedAndKept) {
  disk->setDiskLabelType(Value("MSDOS"));
  EXPECT_EQ(disk->label, Value("msdos"));
  EXPECT_EQ(
      support::error_of<vemocommon::ValueError>([&] { disk->setDiskLabelType(Value("dos")); }),
      "Unknown disk label 'dos'");
}

}  // namespace
