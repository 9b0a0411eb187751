// Storage devices and partition tables on image files: sfdisk does the work, `sfdisk -J` and
// blkid read the result back as independent peers; fakes stand in for ms-sys and for lsblk
// answers that this machine cannot give.
#include <gtest/gtest.h>

#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/fake_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemosystem/partition_table.hpp"
#include "vemosystem/storage.hpp"

namespace {

using namespace vemosystem;
using vemocommon::Value;

std::filesystem::path make_image(const support::TempDir& dir, const std::string& name,
                                 uint64_t size) {
  const auto p = dir / name;
  support::write_file(p, "");
  std::filesystem::resize_file(p, size);
  return p;
}

// sfdisk's own view of the table.
vemocommon::Map sfdisk_json(const std::filesystem::path& image, const support::TempDir& dir) {
  auto r = support::run({"/usr/sbin/sfdisk", "-J", image.string()}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return vemocommon::utils::json_decode(r.out).as_map().at("partitiontable").as_map();
}

std::vector<int64_t> sizes_of(const vemocommon::Map& table) {
  std::vector<int64_t> out;
  for (const Value& p : table.at("partitions").as_list())
    out.push_back(p.as_map().at("size").as_int());
  return out;
}

TEST(PartitionExtent, UnitsPercentagesAndSectors) {
  struct Case {
    Value value;
    std::string input;
    uint64_t bytes;
  } cases[] = {
      {Value(), "-", 0},
      {Value(2048), "2048", 2048 * 512},
      {Value("100M"), "95MiB", 95ull << 20},
      {Value("1G"), "953MiB", 953ull << 20},
      {Value("1gb"), "953MiB", 953ull << 20},
      {Value("512MiB"), "512MiB", 512ull << 20},
      {Value("512mib"), "512MiB", 512ull << 20},
      {Value("2gi"), "2GiB", 2ull << 30},
      {Value("1k"), "1MiB", 1ull << 20},
      {Value("50%"), "476MiB", 476ull << 20},
      {Value("0%"), "1MiB", 1ull << 20},
  };
  for (const auto& c : cases) {
    const auto e = convert_partition_extent(c.value, 512, 1000000000);
    EXPECT_EQ(e.input, c.input) << c.value.display();
    EXPECT_EQ(e.bytes, c.bytes) << c.value.display();
  }
  EXPECT_EQ(convert_partition_extent(Value(8), 4096, 0).bytes, 8u * 4096);
  struct Bad {
    Value value;
    uint64_t device;
    std::string error;
  } bad[] = {
      {Value("M"), 1, "Invalid value 'M'"},
      {Value("100"), 1, "Invalid value '100'"},
      {Value("1M2"), 1, "Invalid value '1M2'"},
      {Value("-1M"), 1, "Invalid value '-1M'"},
      {Value("101%"), 1000, "Invalid percentage value 101"},
      {Value("5%"), 0, "Percentage value is not supported because size of device is unknown"},
      {Value("5Q"), 1, "Invalid unit 'Q'"},
      {Value("5 M"), 1, "Invalid unit ' M'"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                  [&] { convert_partition_extent(b.value, 512, b.device); }),
              b.error);
}

TEST(PartitionType, CodesAliasesAndGuids) {
  EXPECT_EQ(mbr_partition_type("0C"), "0c");
  EXPECT_EQ(mbr_partition_type("7"), "7");
  EXPECT_EQ(mbr_partition_type("linux"), "83");
  EXPECT_EQ(mbr_partition_type("ms_recovery"), "07");
  for (const char* bad : {"0x83", "83,bootable", "Linux", "", "123"})
    EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { mbr_partition_type(bad); }),
              std::string("Invalid type '") + bad + "'");
  EXPECT_EQ(gpt_partition_type(""), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(gpt_partition_type("uefi"), "c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
  EXPECT_EQ(gpt_partition_type("{EBD0A0A2B9E5443387C068B6B72699C7}"),
            "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { gpt_partition_type("83"); }),
            "Invalid type '83'");
}

TEST(StorageCommand, ErrorThenOutputAndTheEnvironment) {
  support::FakeTools tools;
  support::write_file(tools.dir() / "both",
                      "#!/usr/bin/python3\nimport os, sys\n"
                      "sys.stdout.write('out:' + os.environ.get('LC_ALL', '-') + ':' + "
                      "os.environ.get('LD_LIBRARY_PATH', '-') + ':' + sys.stdin.read())\n"
                      "sys.stderr.write('err:')\nsys.exit(int(sys.argv[1]))\n");
  std::filesystem::permissions(tools.dir() / "both", std::filesystem::perms::owner_all);
  {
    vemocommon::utils::ScopedEnv orig("LD_LIBRARY_PATH_ORIG", "/opt/x");
    EXPECT_EQ(run_storage_command({"both", "0"}, std::string("in")), "err:out:C:/opt/x:in");
  }
  {
    vemocommon::utils::ScopedEnv orig("LD_LIBRARY_PATH_ORIG", std::nullopt);
    vemocommon::utils::ScopedEnv lib("LD_LIBRARY_PATH", "/opt/y");
    EXPECT_EQ(run_storage_command({"both", "0"}, std::string("")), "err:out:C:-:");
  }
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] {
              run_storage_command({"both", "3", "it's"}, std::string(""));
            }),
            "Command ['both', '3', \"it's\"] failed: returncode=3 output=err:out:C:-:");
  EXPECT_THROW(run_storage_command({"no-such-tool-here"}), vemocommon::FileNotFoundError);
}

TEST(GptTable, PartitionsInEveryUnitAndANewIdKeepsThem) {
  support::TempDir dir("storage");
  const auto image = make_image(dir, "d.img", 1ull << 30);
  StorageDevice device(image.string());
  EXPECT_EQ(device.size, 1ull << 30);
  EXPECT_EQ(device.partition_table, nullptr);
  EXPECT_EQ(
      support::error_of<vemocommon::ValueError>([&] { device.create_partition_table("gpt"); }),
      "Invalid partition table type gpt, valid types are GPT and MBR");
  auto table = std::dynamic_pointer_cast<GPTPartitionTable>(device.create_partition_table());
  ASSERT_TRUE(table);
  auto first = table->create_partition("linux", std::nullopt, Value(), Value("512MiB"));
  EXPECT_EQ(first->number, 1);
  table->create_partition("ms_basic_data", std::nullopt, Value(), Value("25%"), "data");
  table->create_partition("uefi", std::nullopt, Value(), Value("100M"));
  auto json = sfdisk_json(image, dir);
  EXPECT_EQ(sizes_of(json), (std::vector<int64_t>{1048576, 524288, 194560}));
  EXPECT_EQ(json.at("id").as_text(), [&] {
    std::string up = table->id;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up;
  }());
  EXPECT_EQ(json.at("partitions").as_list()[1].as_map().at("name"), Value("data"));

  table->set_id(Value("{0123ABCD-4567-89AB-CDEF-0123456789AB}"));
  json = sfdisk_json(image, dir);
  EXPECT_EQ(json.at("id"), Value("0123ABCD-4567-89AB-CDEF-0123456789AB"));
  EXPECT_EQ(sizes_of(json), (std::vector<int64_t>{1048576, 524288, 194560}));
  table->read();
  EXPECT_EQ(table->id, "0123abcd-4567-89ab-cdef-0123456789ab");
  EXPECT_EQ(table->get_partition(2)->size, 524288u * 512);

  // Numbers continue after the last one in table order.
  table->delete_partition(3);
  EXPECT_EQ(table->create_partition("swap", std::nullopt, Value(), Value("1M"))->number, 3);
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { table->delete_partition(4); }),
            "Partition 4 does not exist");
}

TEST(GptTable, NumberAfterAGapIsTheNumberCreated) {
  support::TempDir dir("storage");
  // A device name that ends in a digit, as /dev/nvme0n1 and /dev/loop0 do.
  const auto image = make_image(dir, "disk0", 64ull << 20);
  StorageDevice device(image.string());
  auto table = std::dynamic_pointer_cast<GPTPartitionTable>(device.create_partition_table());
  for (int i = 0; i < 3; ++i)
    table->create_partition("linux", std::nullopt, Value(), Value("1MiB"));
  table->delete_partition(2);
  support::FakeTools tools;
  tools.add_recording_wrapper("sfdisk", "/usr/sbin/sfdisk");
  // sfdisk 2.38 alone would put -N 4 into the first free entry (2).
  const auto created = table->create_partition("swap", std::nullopt, Value(), Value("1MiB"));
  EXPECT_EQ(created->number, 4);
  EXPECT_EQ(tools.calls("sfdisk").front(), "-N 4 " + image.string());
  std::vector<std::string> nodes;
  const auto read = sfdisk_json(image, dir);
  for (const auto& p : read.at("partitions").as_list())
    nodes.emplace_back(p.as_map().at("node").as_text());
  EXPECT_EQ(nodes, (std::vector<std::string>{image.string() + "p1", image.string() + "p3",
                                             image.string() + "p4"}));
  EXPECT_EQ(table->get_partition(4)->type, "0657fd6d-a4ab-43c4-84e5-0933c84b4f4f");
  // An MBR table with a gap keeps the number asked for as well.
  const auto mbr_image = make_image(dir, "m.img", 64ull << 20);
  StorageDevice mbr_device(mbr_image.string());
  auto mbr = std::dynamic_pointer_cast<MBRPartitionTable>(mbr_device.create_partition_table("MBR"));
  mbr->create_partition("linux", 1, Value(), Value("1MiB"));
  mbr->create_partition("linux", 3, Value(), Value("1MiB"));
  EXPECT_EQ(mbr->create_partition("swap", 2, Value(), Value("1MiB"))->type, "82");
  EXPECT_EQ(mbr->get_partition(3)->type, "83");
}

TEST(GptTable, PartitionSettersAndRefusedNames) {
  support::TempDir dir("storage");
  const auto image = make_image(dir, "d.img", 64ull << 20);
  StorageDevice device(image.string());
  auto table = std::dynamic_pointer_cast<GPTPartitionTable>(device.create_partition_table());
  auto part = std::dynamic_pointer_cast<GPTPartition>(
      table->create_partition("", std::nullopt, Value(), Value("8MiB")));
  EXPECT_EQ(part->type, "00000000-0000-0000-0000-000000000000");
  part->set_name("EFI system");
  part->set_type("uefi");
  part->set_uuid("{11112222-3333-4444-5555-666677778888}");
  const auto p = sfdisk_json(image, dir).at("partitions").as_list()[0].as_map();
  EXPECT_EQ(p.at("name"), Value("EFI system"));
  EXPECT_EQ(p.at("type"), Value("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));
  EXPECT_EQ(p.at("uuid"), Value("11112222-3333-4444-5555-666677778888"));

  const std::string before = support::read_file(image);
  for (const char* name : {"a\"b", "a\nb"})
    EXPECT_THROW(table->create_partition("linux", std::nullopt, Value(), Value("1M"), name),
                 vemocommon::ValueError);
  EXPECT_EQ(
      support::error_of<vemocommon::ValueError>([&] { table->create_partition("linux", 129); }),
      "Invalid partition number: 129");
  EXPECT_THROW(table->create_partition("linux", std::nullopt, Value(), Value(), std::nullopt,
                                       std::string("nope")),
               vemocommon::ValueError);
  EXPECT_EQ(support::read_file(image), before);
}

TEST(MbrTable, IdBootableAndLogicalPartitions) {
  support::TempDir dir("storage");
  support::IsolatedLogger log("vemosystem.storage");
  const auto image = make_image(dir, "m.img", 256ull << 20);
  StorageDevice device(image.string());
  auto table = std::dynamic_pointer_cast<MBRPartitionTable>(
      device.create_partition_table("MBR", Value("0xABCD1234")));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->str_id(), "0xabcd1234");
  auto boot = table->create_partition("linux", std::nullopt, Value(), Value("100M"), true);
  EXPECT_EQ(std::dynamic_pointer_cast<MBRPartition>(boot)->sfdisk_command(),
            "type=83,start=2048,size=194560,bootable\n");
  table->create_partition("05");
  table->create_partition("0C", 5, Value(), Value("20MiB"));
  table->create_partition("linux", 6, Value(), Value("20MiB"));
  auto json = sfdisk_json(image, dir);
  EXPECT_EQ(json.at("id"), Value("0xabcd1234"));
  const auto parts = json.at("partitions").as_list();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].as_map().at("bootable"), Value(true));
  EXPECT_EQ(parts[0].as_map().at("size"), Value(194560));
  EXPECT_EQ(parts[2].as_map().at("type"), Value("c"));

  log.capture->records.clear();
  StorageDevice again(image.string());
  ASSERT_TRUE(again.partition_table);
  std::vector<int> numbers;
  for (const auto& p : again.partition_table->get_partitions()) numbers.push_back(p->number);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 5, 6}));
  EXPECT_EQ(again.partition_table->get_partition(2)->type, "5");
  EXPECT_EQ(again.partition_table->get_partition(5)->type, "c");
  int warnings = 0;
  for (const auto& r : log.capture->records)
    warnings += r.get_message() == "Logical MBR partitions not spported";
  EXPECT_EQ(warnings, 2);
  EXPECT_EQ(again.partition_table->str(), "MBRPartitionTable(partitions=4)");
  EXPECT_EQ(again.partition_table->get_partition(1)->str(),
            "MBRPartition(number=1, start=1048576, size=99614720)");
  // An MBR table built without id, or with 0, takes a random one.
  MBRPartitionTable random(device, Value(0));
  EXPECT_NE(random.id, 0u);
}

TEST(MbrTable, ScriptLines) {
  support::TempDir dir("storage");
  const auto image = make_image(dir, "m.img", 64ull << 20);
  StorageDevice device(image.string());
  MBRPartitionTable table(device, Value("abcd1234"));
  EXPECT_EQ(table.str_id(), "0xabcd1234");
  EXPECT_EQ(
      MBRPartition(table, 1, "linux", Value(), Value("100M"), std::nullopt, true).sfdisk_command(),
      "type=83,size=95MiB,bootable\n");
  EXPECT_EQ(MBRPartition(table, 2, "0C").sfdisk_command(), "type=0c\n");
  EXPECT_EQ(MBRPartition(table, 3, "7", Value(0), Value("1G")).sfdisk_command(),
            "type=7,size=953MiB\n");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { MBRPartition(table, 0, "83"); }),
            "Invalid partition number: 0");
  GPTPartitionTable gpt(device, Value("00000000-1111-2222-3333-444444444444"));
  EXPECT_EQ(GPTPartition(gpt, 1, "linux", Value(2048), Value("1G"), std::nullopt, "",
                         "AAAAAAAA-1111-2222-3333-444444444444")
                .sfdisk_command(),
            "type=0fc63daf-8483-4772-8e79-3d69d8477de4,uuid=aaaaaaaa-1111-2222-3333-444444444444,"
            "name=\"\",start=2048,size=953MiB\n");
}

TEST(Filesystem, Fat32WithLabelAndRefusedTypes) {
  support::TempDir dir("storage");
  const auto image = make_image(dir, "fs.img", 64ull << 20);
  StorageDevice device(image.string());
  device.create_filesystem("FAT32", "BOOT");
  // -c /dev/null: no cache of block devices under /run from a test.
  auto r = support::run({"/usr/sbin/blkid", "-c", "/dev/null", "-o", "export", image.string()},
                        dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("LABEL=BOOT\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TYPE=vfat\n"), std::string::npos) << r.out;

  const auto ext = make_image(dir, "ext.img", 16ull << 20);
  StorageDevice(ext.string()).create_filesystem("ext4");
  r = support::run({"/usr/sbin/blkid", "-c", "/dev/null", "-o", "export", ext.string()},
                   dir.path());
  EXPECT_NE(r.out.find("TYPE=ext4\n"), std::string::npos) << r.out;

  support::FakeTools tools;
  tools.add("mkfs.ntfs", {""});
  StorageDevice(ext.string()).create_filesystem("ntfs", "Windows");
  EXPECT_EQ(tools.calls("mkfs.ntfs"),
            (std::vector<std::string>{"--fast --force -L Windows " + ext.string()}));
  for (const char* bad : {"ext4;x", "../vfat", "", "fat 32"})
    EXPECT_THROW(device.create_filesystem(bad), vemocommon::ValueError);
}

TEST(BootRecord, MsSysFallbacksAndFailures) {
  support::TempDir dir("storage");
  const auto image = make_image(dir, "m.img", 64ull << 20);
  StorageDevice device(image.string());
  auto table = std::dynamic_pointer_cast<MBRPartitionTable>(device.create_partition_table("MBR"));
  {
    support::FakeTools tools;
    tools.add("ms-sys", {"Unable to automaticly select boot record for m.img\n", "ok\n"});
    table->write_boot_record();
    EXPECT_EQ(tools.calls("ms-sys"),
              (std::vector<std::string>{"-f -w " + image.string(), "-f --mbr7 " + image.string()}));
  }
  {
    support::FakeTools tools;
    tools.add("ms-sys", {"unable to automaticly select boot record\n", "Unable to WRITE\n"});
    EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { table->write_boot_record(); }),
              "Failed to write boot record: unable to write\n");
  }
  {
    support::FakeTools tools;
    tools.add("ms-sys", {"Usage: ms-sys [options]\n"});
    EXPECT_EQ(
        support::error_of<vemocommon::RuntimeError>([&] { table->write_boot_record("MBR7"); }),
        "Failed to write boot record: usage: ms-sys [options]\n");
    EXPECT_EQ(tools.calls("ms-sys"), (std::vector<std::string>{"-f --mbr7 " + image.string()}));
  }
  {
    support::FakeTools tools;
    tools.add("ms-sys",
              {"unable to automaticly select boot record: it has an NTFS file system\n", "done\n"});
    MBRPartition part(*table, 1, "07", Value(), Value(), (dir / "m.img1").string());
    part.write_boot_record();
    EXPECT_EQ(tools.calls("ms-sys"),
              (std::vector<std::string>{"-f -w " + (dir / "m.img1").string(),
                                        "-f --ntfs " + (dir / "m.img1").string()}));
  }
}

TEST(StorageDevice, ListedDisksAndWhatGatheringKeeps) {
  support::FakeTools tools;
  tools.add("lsblk", {R"({"blockdevices": [
      {"name": "/dev/vemo-test-a", "type": "disk", "size": 1000, "model": "M1", "serial": "S1",
       "children": [{"name": "/dev/vemo-test-a1", "type": "part", "size": 10}]},
      {"name": "/dev/vemo-test-loop", "type": "loop", "size": 5},
      {"name": "/dev/vemo-test-b", "type": "disk", "size": 2000, "model": null}]})"});
  tools.add("sfdisk", {"sfdisk: cannot open\n"}, 1);
  const auto disks = get_disks();
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0]->str(),
            "StorageDevice(path=/dev/vemo-test-a, size=1000, model='M1', serial='S1')");
  EXPECT_EQ(disks[1]->size, 2000u);
  EXPECT_FALSE(disks[1]->model);
  EXPECT_EQ(disks[1]->partition_table, nullptr);
  // Partitions come nested and are never searched.
  StorageDevice partition("/dev/vemo-test-a1");
  EXPECT_EQ(partition.size, 0u);
  EXPECT_FALSE(partition.serial);

  tools.add("lsblk", {"{}"});
  EXPECT_TRUE(get_block_devices().empty());
}

TEST(StorageDevice, SfdiskOutputLackingFields) {
  support::TempDir dir("storage");
  const auto image = make_image(dir, "x.img", 1 << 20);
  support::FakeTools tools;
  const std::string weird = R"({"partitiontable": {"label": "dos", "id": "0x1", "sectorsize": 512,
      "partitions": [{"node": "/dev/weird", "start": 1, "size": 2, "type": "83"}]}})";
  const std::string bad_id = R"({"partitiontable": {"label": "gpt", "id": "0x1"}})";
  tools.add("sfdisk", {weird, weird, bad_id, bad_id, R"({"partitiontable": {"label": "sun"}})"});
  // A node without a number is a runtime error, which gathering leaves aside.
  StorageDevice device(image.string());
  EXPECT_EQ(device.partition_table, nullptr);
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { device.read_partition_table(); }),
            "Unexpected output of sfdisk: bad 'id'");
  EXPECT_EQ(
      support::error_of<vemocommon::NotImplementedError>([&] { device.read_partition_table(); }),
      "Partition type sun not supported");
}

TEST(StorageDevice, SfdiskFiguresPastSixtyFourBitsAreRefused) {
  support::TempDir dir("storage");
  const auto image = make_image(dir, "x.img", 1 << 20);
  auto table = [](const std::string& partition) {
    return R"({"partitiontable": {"label": "gpt", "id": "55F4BA4A-F940-D745-9D73-02ED0F01AEF0",
        "sectorsize": 4096, "partitions": [{"node": "/dev/sda1", "type": "83", )" +
           partition + "}]}}";
  };
  struct Case {
    std::string partition;
    std::string error;
  } cases[] = {
      // 2^53 sectors of 4096 bytes is 2^65 bytes.
      {R"("start": 2048, "size": 9007199254740992)", "Unexpected output of sfdisk: bad 'size'"},
      {R"("start": 9007199254740992, "size": 1)", "Unexpected output of sfdisk: bad 'start'"},
      {R"("start": 2048, "size": -1)", "Unexpected output of sfdisk: bad 'size'"},
  };
  for (const auto& c : cases) {
    support::FakeTools tools;
    // Gathering reads a table without partition numbers (and leaves that aside); the call then
    // reads the table with its label, and again to take it in.
    const std::string unnumbered = R"({"partitiontable": {"label": "dos", "id": "0x1",
        "sectorsize": 512, "partitions": [{"node": "/dev/x", "start": 1, "size": 2,
        "type": "83"}]}})";
    tools.add("sfdisk", {unnumbered, unnumbered, table(c.partition)});
    StorageDevice device(image.string());
    EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { device.read_partition_table(); }),
              c.error)
        << c.partition;
    EXPECT_EQ(
        support::error_of<vemocommon::ValueError>([&] { parse_sfdisk_table(table(c.partition)); }),
        c.error);
  }
  // The largest figures that fit are kept as given.
  const auto fits = parse_sfdisk_table(table(R"("start": 1, "size": 4503599627370495)"));
  ASSERT_EQ(fits.partitions.size(), 1u);
  EXPECT_EQ(fits.partitions[0].sectors, 4503599627370495u);
  EXPECT_EQ(fits.partitions[0].number, 1);
  EXPECT_EQ(fits.label, "gpt");
  // A sector count given for a new partition is held to the same bound.
  EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                [] { convert_partition_extent(Value(int64_t{9223372036854775807}), 512, 0); }),
            "Invalid value '9223372036854775807'");
  EXPECT_EQ(convert_partition_extent(Value(int64_t{36028797018963967}), 512, 0).bytes,
            36028797018963967u * 512);
}

TEST(StorageDevice, PathsDrivesAndMounting) {
  support::TempDir dir("storage");
  const auto image = make_image(dir, "p.img", 4096);
  StorageDevice device(image.string());
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { device.abs_path("x"); }),
            "mount_point not set");
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { device.mount(); }),
            "mount_point not defined");
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { device.umount(); }), "Not mounted");
  device.set_mount_point("/mnt/disk");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { device.win_path("x"); }),
            "windows_drive not set");
  for (const char* drive : {"C", "c:", "C:\\"}) {
    device.set_windows_drive(drive);
    EXPECT_EQ(device.windows_drive, "c:\\");
  }
  struct Case {
    std::optional<std::string> in;
    std::string abs, win;
  } cases[] = {
      {"/Windows/System32", "/mnt/disk/Windows/System32", "c:\\Windows\\System32"},
      {"Windows/System32", "/mnt/disk/Windows/System32", "c:\\Windows\\System32"},
      {"/mnt/disk/Windows/System32", "/mnt/disk/mnt/disk/Windows/System32",
       "c:\\Windows\\System32"},
      {"/other/x", "/mnt/disk/other/x", "c:\\other\\x"},
      {std::nullopt, "/mnt/disk", "c:\\"},
      {"", "/mnt/disk", "c:\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device.abs_path(c.in), c.abs) << c.in.value_or("<none>");
    EXPECT_EQ(device.win_path(c.in), c.win) << c.in.value_or("<none>");
  }
  support::FakeTools tools;
  tools.add("mount", {""});
  tools.add("umount", {""});
  device.mount((dir / "m" / "n").string());
  device.umount();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "m" / "n"));
  EXPECT_EQ(tools.calls("mount"),
            (std::vector<std::string>{image.string() + " " + (dir / "m" / "n").string()}));
  EXPECT_EQ(tools.calls("umount"), (std::vector<std::string>{(dir / "m" / "n").string()}));
}

TEST(StorageDevice, WipeMetadataZeroesTheFirstKibibyte) {
  support::TempDir dir("storage");
  support::write_file(dir / "w.img", std::string(4096, '\xff'));
  StorageDevice device((dir / "w.img").string());
  device.wipe_metadata();
  const std::string data = support::read_file(dir / "w.img");
  ASSERT_EQ(data.size(), 4096u);
  EXPECT_EQ(data.substr(0, 1024), std::string(1024, '\0'));
  EXPECT_EQ(data.substr(1024), std::string(3072, '\xff'));
}

}  // namespace
