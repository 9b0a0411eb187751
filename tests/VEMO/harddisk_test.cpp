// Disks and partition tables: sfdisk's 2.38 listings as recorded from the real tool, the unit
// conversion and bounds of new partitions, table writing, the hooks around each operation, the
// device-node waits on a manual clock, and the bus and controller facts from hwinfo and lshw.
#include "VEMO/System/Posix/harddisk.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "VEMO/System/Posix/block_device.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/hooks.hpp"
#include "VEMO/System/Posix/sfdisk_listing.hpp"
#include "support/capture.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/scripted_tools.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"

namespace {

namespace P = VEMO::System::Posix;
using support::ScriptedAnswer;
using vemocommon::Map;
using vemocommon::Value;

// One partition row as sfdisk 2.38 prints it under "Device Boot Start End Sectors Size Id Type".
struct Row {
  int number;
  bool boot;
  int64_t start, end;
  std::string id, name;
};

// A listing in the exact layout of sfdisk 2.38 (recorded from `sfdisk -l` of a loop device).
std::string listing_238(const std::string& dev, int64_t sectors, const std::vector<Row>& rows,
                        int64_t unit = 512) {
  std::string out = "Disk " + dev + ": 200 MiB, " + std::to_string(sectors * 512) + " bytes, " +
                    std::to_string(sectors) + " sectors\n" + "Units: sectors of 1 * " +
                    std::to_string(unit) + " = " + std::to_string(unit) + " bytes\n" +
                    "Sector size (logical/physical): 512 bytes / 512 bytes\n"
                    "I/O size (minimum/optimal): 512 bytes / 512 bytes\n";
  if (rows.empty()) return out;
  out += "Disklabel type: dos\nDisk identifier: 0x51f78da1\n\n";
  out += "Device       Boot  Start    End Sectors Size Id Type\n";
  for (const auto& r : rows) {
    char line[256];
    std::snprintf(line, sizeof line, "%sp%d %s %10lld %6lld %7lld  50M %2s %s\n", dev.c_str(),
                  r.number, r.boot ? "*   " : "    ", static_cast<long long>(r.start),
                  static_cast<long long>(r.end), static_cast<long long>(r.end - r.start + 1),
                  r.id.c_str(), r.name.c_str());
    out += line;
  }
  return out;
}

bool logged(const support::IsolatedLogger& log, const std::string& text) {
  return log.capture->logged(text);
}

// A disk of fake tools: sfdisk answering from listings, blkid, partprobe, modprobe and cat.
class FakeDisk : public testing::Test {
 protected:
  void SetUp() override {
    P::clear_which_cache();
    dev = (dir / "loop7").string();
    tools.add("sfdisk", {}, {"-l", "-s", "-g"}, true);
    tools.add("blkid", {});
    tools.add("partprobe", {});
    tools.plain().add("modprobe", {""});
    tools.plain().add("cat", {"1\n"});
  }
  void TearDown() override { P::clear_which_cache(); }

  void answer(int64_t sectors, const std::vector<Row>& rows, int64_t unit = 512,
              int64_t sector_unit = 512) {
    tools.set_answers(
        "sfdisk", {{"--no-reread -s " + dev, {{std::to_string(sectors / 2) + "\n"}}},
                   {"--no-reread -l " + dev, {{listing_238(dev, sectors, rows, unit)}}},
                   {"--no-reread -uS -l " + dev, {{listing_238(dev, sectors, rows, sector_unit)}}},
                   {"-g " + dev, {{dev + ": 25 cylinders, 255 heads, 63 sectors/track\n"}}}});
  }
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& c : tools.calls("sfdisk"))
      if (c.args.starts_with("-L") || c.args == "--no-reread " + dev) out.push_back(c.input);
    return out;
  }
  // The input of the last table write (not of an empty table written for a listing without one).
  std::string last_table() const {
    std::string out;
    for (const auto& c : tools.calls("sfdisk"))
      if (c.args.starts_with("-L")) out = c.input;
    return out;
  }
  std::size_t count_calls(const std::string& args) const {
    std::size_t n = 0;
    for (const auto& c : tools.calls("sfdisk")) n += c.args == args;
    return n;
  }
  void make_nodes(std::initializer_list<int> numbers) {
    for (int n : numbers) support::write_file(dev + "p" + std::to_string(n), "");
  }

  support::TempDir dir{"disk"};
  support::ScriptedTools tools;
  std::shared_ptr<vemocommon::utils::ManualClock> clock =
      std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped{clock};
  std::string dev;
};

const std::vector<Row> kTwo = {{1, false, 2048, 104447, "7", "HPFS/NTFS/exFAT"},
                               {2, true, 206848, 247807, "c", "W95 FAT32 (LBA)"}};

TEST_F(FakeDisk, ReadsTheFieldsAndPartitionsOfA238Listing) {
  answer(409600, kTwo);
  make_nodes({1, 2});
  tools.set_answers("blkid", {{"-o value -s TYPE " + dev + "p1", {{"ntfs\n"}}}});
  // blkid stays silent for p2: its fs then comes from the type id.
  answer(409600, kTwo);
  P::Harddisk disk{Value(dev)};
  EXPECT_EQ(disk.size, 409600 / 2 * 1024);
  EXPECT_EQ(disk.bytesPerCylinder, 512);
  EXPECT_EQ(disk.bytesPerSector, 512);
  EXPECT_EQ(disk.totalCylinders, 409600);
  EXPECT_EQ(disk.totalSectors, 409600);
  EXPECT_EQ(disk.cylinders, 25);
  EXPECT_EQ(disk.heads, 255);
  EXPECT_EQ(disk.sectors, 63);
  // "Disk /dev/..", "Disklabel type" and "Disk identifier" each ask for the geometry.
  EXPECT_EQ(count_calls("-g " + dev), 3u);
  ASSERT_EQ(disk.partitions.size(), 2u);
  const Map& p1 = disk.partitions[0];
  EXPECT_EQ(*p1.find("device"), Value(dev + "p1"));
  EXPECT_EQ(*p1.find("cylStart"), Value(2048));
  EXPECT_EQ(*p1.find("cylEnd"), Value(104447));
  EXPECT_EQ(*p1.find("cylSize"), Value(102400));
  EXPECT_EQ(*p1.find("start"), Value(2048 * 512));
  EXPECT_EQ(*p1.find("end"), Value(int64_t{104448} * 512));
  EXPECT_EQ(*p1.find("size"), Value(int64_t{102400} * 512));
  EXPECT_EQ(*p1.find("type"), Value("7"));
  EXPECT_EQ(*p1.find("fs"), Value("ntfs"));
  EXPECT_EQ(*p1.find("boot"), Value(false));
  EXPECT_EQ(*p1.find("secStart"), Value(2048));
  EXPECT_EQ(*p1.find("secEnd"), Value(104447));
  EXPECT_EQ(*p1.find("secSize"), Value(102400));
  const Map& p2 = disk.getPartition(Value("2"));
  EXPECT_EQ(*p2.find("fs"), Value("fat32"));
  EXPECT_EQ(*p2.find("boot"), Value(true));
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { disk.getPartition(Value(3)); }),
            "Partition 3 does not exist");
  // Nodes present: no waiting at all.
  EXPECT_EQ(clock->monotonic(), vemocommon::utils::ManualClock().monotonic());
}

TEST_F(FakeDisk, AMissingNodeIsWaitedForFifteenSecondsOnTheClockThenKept) {
  answer(409600, {kTwo[0]});
  support::IsolatedLogger log("vemo.general");
  const auto before = clock->monotonic();
  P::Harddisk disk{Value(dev)};
  EXPECT_EQ(clock->monotonic() - before, std::chrono::seconds(15));
  EXPECT_EQ(disk.partitions.size(), 1u);
  EXPECT_TRUE(logged(log, "Device '" + dev + "p1' not found"));
}

TEST_F(FakeDisk, AListingWithoutPartitionLinesWritesTheEmptyTableAndReadsAgain) {
  answer(409600, {});
  P::Harddisk disk{Value(dev)};
  EXPECT_EQ(writes(), std::vector<std::string>{"label: dos\n"});
  EXPECT_EQ(count_calls("--no-reread -l " + dev), 2u);
  EXPECT_TRUE(disk.partitions.empty());
}

TEST_F(FakeDisk, UnreadableListingsRaiseTheirErrorsThroughTheErrorHook) {
  struct Case {
    std::string listing, geometry, message;
  } cases[] = {
      {listing_238(dev, 409600, kTwo) + dev + "p3 garbage\n", "",
       "Unable to read partition table of disk '" + dev + "'"},
      {"Units: cylinders of many bytes\n", "",
       "Unable to get bytes/cylinder for disk '" + dev + "'"},
      {listing_238(dev, 409600, kTwo), "no geometry here\n",
       "Unable to get geometry for disk '" + dev + "'"},
  };
  struct Recorder : P::SystemSpecificHook {
    std::vector<std::string> errors;
    void error(const P::HookOperation& op, const P::HookArgs&, const std::exception& e) override {
      errors.push_back(op.name + ": " + e.what());
    }
  };
  for (const auto& c : cases) {
    tools.set_answers("sfdisk",
                      {{"--no-reread -s " + dev, {{"204800\n"}}},
                       {"--no-reread -l " + dev, {{c.listing}}},
                       {"-g " + dev,
                        {{c.geometry.empty() ? dev + ": 25 cylinders, 255 heads, 63 sectors/track\n"
                                             : c.geometry}}}});
    auto hook = std::make_shared<Recorder>();
    P::addSystemHook(hook);
    EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { P::Harddisk disk{Value(dev)}; }),
              c.message);
    P::removeSystemHook(hook);
    EXPECT_EQ(hook->errors, std::vector<std::string>{"Harddisk_readPartitionTable: " + c.message});
  }
}

// The device path comes from the caller and may hold any bytes: it is matched as bytes, and a
// line it leads either reads or raises the reader's own error.
TEST(SfdiskListing, ADevicePathThatIsNotUtf8IsMatchedAsBytes) {
  const std::string d = "/dev/\xff";
  const auto item = P::read_listing_line(d + "p1 * 2048 4095 2048 1M 83 Linux", d);
  const auto* p = std::get_if<P::ListingPartition>(&item);
  ASSERT_NE(p, nullptr) << item.index();
  EXPECT_EQ(p->prefix, d + "p");
  EXPECT_EQ(p->number, 1);
  EXPECT_TRUE(p->boot);
  const auto sector = P::read_sector_line(d + "2 2048 4095 2048 1M 83 Linux", d);
  ASSERT_TRUE(std::holds_alternative<P::ListingPartition>(sector)) << sector.index();
  EXPECT_EQ(std::get<P::ListingPartition>(sector).number, 2);
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { P::read_sector_line(d, d); }),
            "Unable to read partition table (sectors) of disk '" + d + "'");
}

TEST(SfdiskListing, LinesOfThe238ListingReadAsTheirKinds) {
  const std::string d = "/dev/loop0";
  using K = std::string;
  const auto kind = [&](const std::string& line) -> K {
    const auto item = P::read_listing_line(line, d);
    if (std::holds_alternative<P::ListingDiskLine>(item)) return "disk";
    if (const auto* u = std::get_if<P::ListingUnits>(&item))
      return "units " + std::to_string(u->bytes);
    if (const auto* p = std::get_if<P::ListingPartition>(&item))
      return "part " + p->prefix + " " + std::to_string(p->number) + (p->boot ? " * " : " - ") +
             std::to_string(p->start) + " " + (p->end ? std::to_string(*p->end) : "none") + " " +
             std::to_string(p->size) + " " + p->type;
    return "other";
  };
  EXPECT_EQ(kind("Disk /dev/loop0: 200 MiB, 209715200 bytes, 409600 sectors"), "disk");
  EXPECT_EQ(kind("Disklabel type: dos"), "disk");
  EXPECT_EQ(kind("Units: sectors of 1 * 512 = 512 bytes"), "units 512");
  EXPECT_EQ(kind("Device       Boot Start    End Sectors  Size Id Type"), "other");
  EXPECT_EQ(kind("/dev/loop0p1 *     2048 206847  204800  100M 83 Linux"),
            "part /dev/loop0p 1 * 2048 206847 204800 83");
  EXPECT_EQ(kind("/dev/loop0p2      104448 104448       1  512B 83 Linux"),
            "part /dev/loop0p 2 - 104448 104448 1 83");
  EXPECT_EQ(kind("/dev/loop0p3 *    206848 247807   40960 1.5G  c W95 FAT32 (LBA)"),
            "part /dev/loop0p 3 * 206848 247807 40960 c");
  // Older listings mark an empty slot by an empty end column.
  EXPECT_EQ(kind("/dev/loop0p4          0      -       0      0M    0  Empty"),
            "part /dev/loop0p 4 - 0 none 0 0");
  // The device path is a literal: a dot in it matches only a dot.
  EXPECT_EQ(P::read_listing_line("/dev/sdaXp1 2048 4095 2048 1M 83 Linux", "/dev/sd.").index(), 0u);
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>(
                [&] { P::read_sector_line("/dev/loop0p1 start 2048", d); }),
            "Unable to read partition table (sectors) of disk '/dev/loop0'");
  EXPECT_EQ(
      support::error_of<vemocommon::RuntimeError>([&] { P::read_sector_line("units: none", d); }),
      "Unable to get bytes/sector for disk '/dev/loop0'");
  // A number beyond 64 bits is an unreadable line, not an overflow.
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] {
              P::read_listing_line("/dev/loop0p1 99999999999999999999999 2 3 1M 83 Linux", d);
            }),
            "Unable to read partition table of disk '/dev/loop0'");
  const auto g = P::read_geometry_line("/dev/loop0: 25 cylinders, 255 heads, 63 sectors/track");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->cylinders, 25);
  EXPECT_EQ(g->heads, 255);
  EXPECT_EQ(g->sectors, 63);
  EXPECT_FALSE(P::read_geometry_line("sfdisk: --Linux option is unnecessary and deprecated"));
}

// --- creating ------------------------------------------------------------------------------------

struct CreateCase {
  const char* name;
  bool sector_mode;
  int64_t disk_sectors;
  int64_t unit, sector_unit;
  std::string start, end;
  std::string written;  // the slot-1 line sfdisk receives
};

class CreatePartition : public FakeDisk, public testing::WithParamInterface<CreateCase> {};

TEST_P(CreatePartition, ConvertsAndBoundsTheRequestedRange) {
  const auto& c = GetParam();
  answer(c.disk_sectors, {}, c.unit, c.sector_unit);
  P::Harddisk disk{Value(dev)};
  disk.setBlockAlignment(Value(c.sector_mode));
  disk.createPartition(Value(c.start), Value(c.end), Value("ext4"));
  EXPECT_EQ(last_table(), c.written + "\n0,0\n0,0\n0,0\n\n");
  const auto& last = tools.calls("sfdisk");
  bool sector_cmd = false;
  for (const auto& call : last) sector_cmd |= call.args == "-L --no-reread -uS -f " + dev;
  EXPECT_EQ(sector_cmd, c.sector_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreatePartition,
    testing::Values(
        CreateCase{"megabytes", true, 409600, 512, 512, "1m", "100m", "2048,204800,83"},
        CreateCase{"small_start_and_aligned_end", true, 409600, 512, 512, "100s", "4096s",
                   "2048,4096,83"},
        CreateCase{"start_raised_end_to_boundary", true, 409600, 512, 512, "3000s", "5000s",
                   "4096,2048,83"},
        CreateCase{"fraction_counts_whole", true, 16777216, 512, 512, "1.5g", "2 g",
                   "2097152,2099200,83"},
        CreateCase{"end_clipped_to_disk", true, 409600, 512, 512, "1m", "100g", "2048,407552,83"},
        CreateCase{"percent_in_cylinders", false, 16777216, 512, 512, "10%", "20%",
                   "1677722,1677722,83"},
        CreateCase{"cylinders_and_start_at_least_2048", false, 409600, 512, 512, "0", "10000c",
                   "2048,7953,83"},
        // 4101 sectors of 1024 bytes are 2050.5 units of 2048: the half goes to the even 2050;
        // 4103 sectors give 2051.5 and so 2052.
        CreateCase{"half_to_even_down", false, 409600, 2048, 1024, "1c", "4101s", "2048,3,83"},
        CreateCase{"half_to_even_up", false, 409600, 2048, 1024, "1c", "4103s", "2048,5,83"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FakeDisk, RefusedRequestsWriteNothingAndReachTheErrorHook) {
  answer(409600, {});
  P::Harddisk disk{Value(dev)};
  disk.setBlockAlignment(Value(true));
  struct Case {
    Value start, end, fs, type, number;
    std::string message;
  } cases[] = {
      {Value("10kb"), Value("1m"), Value("ext4"), Value("primary"), Value(),
       "Bad value '10kb' for a partition boundary"},
      {Value("abc"), Value("1m"), Value("ext4"), Value("primary"), Value(),
       "Bad value 'abc' for a partition boundary"},
      {Value("1m"), Value("2m"), Value("VFAT"), Value("primary"), Value(),
       "Filesystem 'vfat' not supported!"},
      {Value("1m"), Value("2m"), Value("ntfs"), Value("Logical"), Value(),
       "Type 'logical' not supported!"},
      {Value("1m"), Value("2m"), Value("ntfs"), Value("primary"), Value(5),
       "Cannot create partition 5"},
      {Value("1m"), Value("0s"), Value("ntfs"), Value("primary"), Value(),
       "Partition end 2047 lies before its start 2048"},
  };
  struct Recorder : P::SystemSpecificHook {
    std::vector<std::string> seen;
    void error(const P::HookOperation& op, const P::HookArgs& a, const std::exception& e) override {
      seen.push_back(op.name + " " + std::get<Value>(a.at("fs")).display() + " " + e.what());
    }
  };
  const std::size_t before = writes().size();
  for (const auto& c : cases) {
    auto hook = std::make_shared<Recorder>();
    P::addSystemHook(hook);
    EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] {
                disk.createPartition(c.start, c.end, c.fs, c.type, Value(false), Value(false),
                                     c.number);
              }),
              c.message);
    P::removeSystemHook(hook);
    ASSERT_EQ(hook->seen.size(), 1u) << c.message;
    // The error hook sees the fs as lower-cased so far.
    EXPECT_NE(hook->seen[0].find("Harddisk_createPartition"), std::string::npos);
    EXPECT_NE(hook->seen[0].find(c.message), std::string::npos);
  }
  EXPECT_EQ(writes().size(), before);
}

TEST_F(FakeDisk, ANewPartitionTakesTheGapBetweenItsNeighbours) {
  const std::vector<Row> one_three = {{1, false, 2048, 104447, "83", "Linux"},
                                      {3, false, 206848, 247807, "83", "Linux"}};
  answer(409600, one_three);
  make_nodes({1, 2, 3});
  P::Harddisk disk{Value(dev)};
  disk.setBlockAlignment(Value(true));
  struct Post : P::SystemSpecificHook {
    std::vector<Value> args;
    P::HookArg post(const P::HookOperation& op, const P::HookArgs& a,
                    const P::HookArg& r) override {
      if (op.name == "Harddisk_createPartition")
        for (const char* k : {"start", "end", "fs", "type", "boot", "lba"})
          args.push_back(std::get<Value>(a.at(k)));
      return r;
    }
  };
  // The number follows from the end lying before partition 3; a start inside partition 1 and
  // an end inside partition 3 move to the gap between them.
  struct Case {
    const char *start, *end;
    Value number;
  } cases[] = {{"104448s", "206847s", Value(0)}, {"100000s", "210000s", Value(2)}};
  for (const auto& c : cases) {
    auto hook = std::make_shared<Post>();
    P::addSystemHook(hook);
    disk.createPartition(Value(c.start), Value(c.end), Value("NTFS"), Value("Primary"),
                         Value("yes"), Value(0), c.number);
    P::removeSystemHook(hook);
    EXPECT_EQ(writes().back(), "2048,102400,83\n104448,102400,7,*\n206848,40960,83\n0,0\n\n")
        << c.start;
    EXPECT_EQ(hook->args, (std::vector<Value>{Value(104448), Value(206847), Value("ntfs"),
                                              Value("primary"), Value(true), Value(false)}));
  }
}

TEST_F(FakeDisk, AGapBeforeAPartitionIsWrittenInTheNamedFormSoNumbersStay) {
  // sfdisk 2.38 packs entries after a "0,0" slot forward; the named form keeps partition 3.
  const std::vector<Row> three = {{1, false, 2048, 104447, "83", "Linux"},
                                  {2, false, 104448, 206847, "7", "NTFS"},
                                  {3, true, 206848, 247807, "c", "FAT"}};
  answer(409600, three);
  make_nodes({1, 2, 3});
  P::Harddisk disk{Value(dev)};
  disk.setBlockAlignment(Value(true));
  disk.deletePartition(Value("2"));
  EXPECT_EQ(writes().back(), "label: dos\n" + dev + "p1 : start=2048, size=102400, type=83\n" +
                                 dev + "p3 : start=206848, size=40960, type=c, bootable\n");
}

TEST_F(FakeDisk, SfdiskRefusingALayoutWithStatusOneIsAcceptedOtherStatusesFail) {
  answer(409600, {});
  P::Harddisk disk{Value(dev)};
  disk.setBlockAlignment(Value(true));
  const std::string write = "-L --no-reread -uS -f " + dev;
  auto answers = [&](support::ScriptedAnswer a) {
    tools.set_answers("sfdisk",
                      {{"--no-reread -s " + dev, {{"204800\n"}}},
                       {"--no-reread -l " + dev, {{listing_238(dev, 409600, {})}}},
                       {"-g " + dev, {{dev + ": 25 cylinders, 255 heads, 63 sectors/track\n"}}},
                       {write, {a}}});
  };
  answers({dev + "p1: Ignoring partition.\n", 1});
  disk.createPartition(Value("1m"), Value("2m"), Value("ext4"));
  // What sfdisk kept is what the table read afterwards shows: here nothing.
  EXPECT_TRUE(disk.partitions.empty());
  answers({"sfdisk: cannot open\n", 2});
  struct Errors : P::SystemSpecificHook {
    std::vector<std::string> ops;
    void error(const P::HookOperation& op, const P::HookArgs&, const std::exception&) override {
      ops.push_back(op.name);
    }
  };
  auto hook = std::make_shared<Errors>();
  P::addSystemHook(hook);
  const std::string err = support::error_of<vemocommon::RuntimeError>(
      [&] { disk.createPartition(Value("1m"), Value("2m"), Value("ext4")); });
  P::removeSystemHook(hook);
  EXPECT_NE(err.find("sfdisk: cannot open"), std::string::npos) << err;
  EXPECT_EQ(hook->ops,
            (std::vector<std::string>{"Harddisk_writePartitionTable", "Harddisk_createPartition"}));
}

TEST_F(FakeDisk, DeletingAMissingPartitionWarnsAndRunsNoPostHook) {
  answer(409600, {kTwo[0]});
  make_nodes({1});
  P::Harddisk disk{Value(dev)};
  struct Count : P::SystemSpecificHook {
    int pre_calls = 0, post_calls = 0;
    std::vector<P::HookArg> pre(const P::HookOperation& op, const P::HookArgs& a) override {
      pre_calls += op.name == "Harddisk_deletePartition";
      return SystemSpecificHook::pre(op, a);
    }
    P::HookArg post(const P::HookOperation& op, const P::HookArgs&, const P::HookArg& r) override {
      post_calls += op.name == "Harddisk_deletePartition";
      return r;
    }
  };
  auto hook = std::make_shared<Count>();
  P::addSystemHook(hook);
  support::IsolatedLogger log("vemo.general");
  const auto before = writes().size();
  disk.deletePartition(Value(4));
  EXPECT_EQ(hook->pre_calls, 1);
  EXPECT_EQ(hook->post_calls, 0);
  EXPECT_EQ(writes().size(), before);
  EXPECT_TRUE(logged(log, "Cannot delete non existing partition '4'."));
  disk.deletePartition(Value(1));
  EXPECT_EQ(hook->post_calls, 1);
  P::removeSystemHook(hook);
}

TEST_F(FakeDisk, AFailedRereadWaitsFiveSecondsTriesOnceMoreThenGivesUp) {
  answer(409600, {});
  P::Harddisk disk{Value(dev)};
  tools.set_answers("partprobe", {{dev, {{"busy\n", 2}}}});
  support::IsolatedLogger log("vemo.general");
  const auto before = clock->monotonic();
  EXPECT_NE(support::error_of<vemocommon::RuntimeError>([&] { disk._forceReReadPartionTable(); }),
            "<no error>");
  EXPECT_EQ(clock->monotonic() - before, std::chrono::seconds(5));
  EXPECT_EQ(tools.calls("partprobe").size(), 2u);
  EXPECT_TRUE(
      logged(log, "Forcing kernel reread partion table failed, waiting 5 sec. and try again"));
  EXPECT_TRUE(logged(log, "Reread Partiontabel failed the second time, given up."));
  // Exit code 1 is accepted on the second try.
  tools.set_answers("partprobe", {{dev, {{"busy\n", 2}, {"", 1}}}});
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { disk._forceReReadPartionTable(); }),
            "<no error>");
}

TEST_F(FakeDisk, TheDiskListFindsEachDeviceLineAndRefusesNone) {
  dev = "/dev/vemo-fake-disk";
  answer(409600, {});
  const auto disks = P::getHarddisks(std::vector<std::string>{
      "  " + dev + ":    204800", "/tmp/not-a-device: 5", "total: 204800 blocks"});
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].device, dev);
  EXPECT_EQ(disks[0].size, 204800 * 1024);
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>(
                [] { P::getHarddisks(std::vector<std::string>{"total: 204800 blocks"}); }),
            "No harddisks found!");
}

TEST_F(FakeDisk, RotationalComesFromSysfsForAPlainDevicePath) {
  answer(409600, {});
  tools.plain().add("cat", {"0\n"});
  P::Harddisk disk{Value(dev)};  // a path below a temporary directory: unknown, stays true
  EXPECT_TRUE(disk.rotational);
  disk.device = "/dev/vemo0";
  disk.readRotational();
  EXPECT_FALSE(disk.rotational);
  EXPECT_EQ(tools.plain().calls("cat").back(), "/sys/block/vemo0/queue/rotational");
}

// --- bus and controller --------------------------------------------------------------------------

TEST(BlockDeviceBus, HwinfoListingsGiveTheBusOfTheListedDevice) {
  const std::vector<std::string> listing = {
      "27: IDE 00.0: 10600 Disk",
      "  Device File: /dev/sdb",
      "  Attached to: #9 (IDE interface)",
      "",
      "28: SCSI 00.0: 10600 Disk",
      "  Model: \"ATA Samsung SSD\"",
      "  Device File: /dev/sda (/dev/sg0)",
      "  Device Files: /dev/sda, /dev/disk/by-id/ata-Samsung",
      "  Attached to: #10 (SATA controller)",
      " ",
      "29: SCSI 00.0: 10602 CD-ROM",
      "  Attached to: #11 (RAID bus controller)",
      "  Device File: /dev/sr0 (/dev/sg1)",
  };
  EXPECT_EQ(P::parseHwinfoBusType(listing, "/dev/sda"), Value("SATA"));
  EXPECT_EQ(P::parseHwinfoBusType(listing, "/dev/disk/by-id/ata-Samsung"), Value("SATA"));
  EXPECT_EQ(P::parseHwinfoBusType(listing, "/dev/sg1"), Value("RAID"));
  EXPECT_EQ(P::parseHwinfoBusType(listing, "/dev/sdb"), Value("IDE"));
  EXPECT_EQ(P::parseHwinfoBusType(listing, "/dev/sdz"), Value());
  EXPECT_EQ(P::parseHwinfoBusType({"  Device File: /dev/sdc", "", "  Attached to: #1 (SCSI x)"},
                                  "/dev/sdc"),
            Value());
  // The blank-only line ends a block: its device does not take the next block's bus.
  EXPECT_EQ(P::parseHwinfoBusType({"  Device File: /dev/sdc", "   ", "  Attached to: #1 (SCSI x)"},
                                  "/dev/sdc"),
            Value());
}

TEST(BlockDeviceBus, RecordedListingsOfAVirtioMachine) {
  // hwinfo 21.x and lshw B.02.19 on a virtual machine with one virtio disk.
  const std::vector<std::string> hwinfo = {
      "13: None 00.0: 10600 Disk",
      "  [Created at block.255]",
      "  SysFS ID: /class/block/vda",
      "  Hardware Class: disk",
      "  Model: \"Disk\"",
      "  Driver: \"virtio-pci\", \"virtio_blk\"",
      "  Device File: /dev/vda",
      "  Device Number: block 254:0-254:15",
      "  Attached to: #8 (Storage controller)",
      "",
  };
  EXPECT_EQ(P::parseHwinfoBusType(hwinfo, "/dev/vda"), Value("Storage"));
  // The controller line has no device column and no AHCI or RAID in its description.
  EXPECT_EQ(P::parseLshwController({"/0/100/2              storage        [1AF4:1042]",
                                    "/0/100/2/0  /dev/vda  disk           Virtual I/O device"},
                                   "/dev/vda"),
            Value());
}

TEST(BlockDeviceBus, ALinkIsFollowedOneLevelWithoutNormalisingDots) {
  P::clear_which_cache();
  support::TempDir dir("bus");
  support::ScriptedTools tools;
  const std::string target = (dir / "sub/../dev-sda").string();
  tools.add("hwinfo",
            {{"--disk --cdrom",
              {{"1: SCSI\n  Device File: " + target + "\n  Attached to: #2 (SCSI host)\n"}}}});
  std::filesystem::create_symlink("sub/../dev-sda", dir / "link");
  EXPECT_EQ(P::getBlockDeviceBusType(Value((dir / "link").string())), Value("SCSI"));
  EXPECT_EQ(P::getBlockDeviceBusType(Value(target)), Value("SCSI"));
  EXPECT_EQ(P::getBlockDeviceBusType(Value("/dev/none")), Value());
  P::clear_which_cache();
}

TEST(BlockDeviceController, LshwListingsGiveTheControllerAboveTheDisk) {
  const std::vector<std::string> lshw = {
      "H/W path             Device     Class          Description",
      "==========================================================",
      "/0/100/1f.2          scsi0      storage        82801IR/IO/IH (ICH9R/DO/DH) 6 port SATA "
      "Controller [AHCI mode] [8086:2922]",
      "/0/100/1f.2/0/0.0.0  /dev/sda   disk           500GB Samsung SSD",
      "/0/100/1c            scsi1      storage        MegaRAID SAS [1000:a02]",
      "/0/100/1c/0/0.0.0    /dev/sdb   disk           2TB RAID volume",
  };
  const Value a = P::parseLshwController(lshw, "/dev/sda");
  ASSERT_TRUE(a.is_map());
  EXPECT_EQ(*a.as_map().find("hwPath"), Value("/0/100/1f.2"));
  EXPECT_EQ(*a.as_map().find("device"), Value("scsi0"));
  EXPECT_EQ(*a.as_map().find("description"),
            Value("82801IR/IO/IH (ICH9R/DO/DH) 6 port SATA Controller [AHCI mode]"));
  EXPECT_EQ(*a.as_map().find("vendorId"), Value("8086"));
  EXPECT_EQ(*a.as_map().find("deviceId"), Value("2922"));
  const Value b = P::parseLshwController(lshw, "/dev/sdb");
  ASSERT_TRUE(b.is_map());
  EXPECT_EQ(*b.as_map().find("deviceId"), Value("0A02"));
  EXPECT_EQ(*b.as_map().find("vendorId"), Value("1000"));
  // Only lshw's column is lower-cased: an upper-case request misses the first pass and falls
  // to the AHCI/RAID pass, which has no device column in these lines.
  EXPECT_EQ(P::parseLshwController(lshw, "/DEV/SDA"), Value());
  // No storage line with a device column: the first AHCI (or RAID) controller, with the
  // asked device.
  const std::vector<std::string> bare = {
      "/0/100/1f.1  storage  Some IDE thing [8086:1111]",
      "/0/100/1f.2  storage  SATA Controller [AHCI mode] [8086:2922]",
      "/0/100/1c    storage  MegaRAID [1000:5b]",
  };
  const Value c = P::parseLshwController(bare, "/dev/sdq");
  ASSERT_TRUE(c.is_map());
  EXPECT_EQ(*c.as_map().find("device"), Value("/dev/sdq"));
  EXPECT_EQ(*c.as_map().find("hwPath"), Value("/0/100/1f.2"));
  EXPECT_EQ(*c.as_map().find("deviceId"), Value("2922"));
  const Value raid = P::parseLshwController({"/0/100/1c storage MegaRAID [1000:5b]"}, "/dev/x");
  ASSERT_TRUE(raid.is_map());
  EXPECT_EQ(*raid.as_map().find("hwPath"), Value("/0/100/1c"));
  EXPECT_EQ(*raid.as_map().find("deviceId"), Value("005B"));
  EXPECT_EQ(P::parseLshwController({"/0/1 disk nothing"}, "/dev/x"), Value());
  EXPECT_EQ(P::getBlockDeviceContollerInfo(Value("/dev/sdb"), lshw), b);
}

}  // namespace
