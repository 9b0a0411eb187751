// EFI boot variables against a directory of variable files laid out as efivarfs shows them.
// The load options are built here byte by byte from the firmware's layout, not by our code.
#include <gtest/gtest.h>

#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemosystem/efi.hpp"

namespace {

using namespace vemosystem;

const std::string GUID = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string OTHER = "11111111-2222-3333-4444-555555555555";

std::string le16(unsigned v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Hard-drive media node of partition 1 with the signature 0fc63daf-8483-4772-8e79-3d69d8477de4
// (stored mixed-endian), a file-path node and the end node.
std::string disk_path_list(const std::string& loader) {
  std::string hd = "\x04\x01" + le16(42) + le32(1) + std::string(16, '\x11');
  hd += std::string("\xaf\x3d\xc6\x0f\x83\x84\x72\x47\x8e\x79\x3d\x69\xd8\x47\x7d\xe4", 16);
  hd += "\x02\x02";
  const std::string path = utf16(loader) + std::string(2, '\0');
  const std::string file = "\x04\x04" + le16(static_cast<unsigned>(4 + path.size())) + path;
  return hd + file + std::string("\x7f\xff\x04\x00", 4);
}

std::string load_option(const std::string& label, const std::string& list,
                        const std::string& optional = "") {
  return le32(7) + le32(1) + le16(static_cast<unsigned>(list.size())) + utf16(label) +
         std::string(2, '\0') + list + optional;
}

struct Store {
  support::TempDir dir{"efivars"};
  std::string path() const { return dir.path().string(); }
  void put(const std::string& name, const std::string& data) const {
    support::write_file(dir / name, data);
  }
  std::string get(const std::string& name) const { return support::read_file(dir / name); }
  bool has(const std::string& name) const { return std::filesystem::exists(dir / name); }
  // BootCurrent 1, BootOrder 1, 0, 3 and three options.
  void standard() const {
    put("BootCurrent-" + GUID, le32(6) + le16(1));
    put("BootOrder-" + GUID, le32(7) + std::string("\x01\x00\x00\x00\x03\x00", 6));
    put("Boot0000-" + GUID, load_option("debian", disk_path_list("\\EFI\\debian\\shimx64.efi")));
    put("Boot0001-" + GUID, load_option("UEFI Shell", ""));
    put("Boot0003-" + GUID, load_option("PXE", "", "opt"));
  }
};

TEST(EfiBootManager, OrderCurrentAndNext) {
  Store store;
  store.standard();
  store.put("BootOrder-" + OTHER, le32(7) + le16(9));
  store.put("Boot0009-" + OTHER, load_option("elsewhere", ""));
  EFIBootManager manager(store.path());
  EXPECT_EQ(manager.guid(), GUID);
  EXPECT_EQ(manager.get_boot_order(), (std::vector<int>{1, 0, 3}));
  EXPECT_EQ(manager.get_boot_current(), 1);
  EXPECT_EQ(manager.get_boot_next(), std::nullopt);
  manager.set_boot_next(5);
  EXPECT_EQ(store.get("BootNext-" + GUID), std::string("\x07\x00\x00\x00\x05\x00", 6));
  EXPECT_EQ(manager.get_boot_next(), 5);
  manager.set_boot_next(std::nullopt);
  EXPECT_FALSE(store.has("BootNext-" + GUID));
  EXPECT_EQ(manager.get_boot_next(), std::nullopt);
  manager.unset_boot_next();

  std::vector<int> numbers;
  for (const auto& e : manager.get_boot_entries()) numbers.push_back(e.bootnum);
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 3}));
}

TEST(EfiBootManager, NewOrderByNumbersAndLabels) {
  Store store;
  store.standard();
  store.put("BootOrder-" + GUID, le32(0x27) + std::string("\x01\x00\x00\x00", 4));
  EFIBootManager manager(store.path());
  manager.set_boot_order({int64_t{3}, std::string("debian")});
  EXPECT_EQ(store.get("BootOrder-" + GUID), le32(0x27) + std::string("\x03\x00\x00\x00", 4));
  // Of two options with one label the higher number wins.
  store.put("Boot0002-" + GUID, load_option("PXE", ""));
  manager.set_boot_order({std::string("PXE")});
  EXPECT_EQ(store.get("BootOrder-" + GUID), le32(0x27) + le16(3));

  const std::string before = store.get("BootOrder-" + GUID);
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] {
              manager.set_boot_order({int64_t{1}, std::string("nope")});
            }),
            "Boot entry with label 'nope' not found");
  EXPECT_EQ(store.get("BootOrder-" + GUID), before);
}

TEST(EfiBootManager, MissingVariables) {
  Store store;
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { EFIBootManager m(store.path()); }),
            "Failed to get BootCurrent and BootOrder var");
  store.put("BootCurrent-" + GUID, le32(6) + le16(1));
  EFIBootManager manager(store.path());
  EXPECT_TRUE(manager.get_boot_order().empty());
  EXPECT_EQ(
      support::error_of<vemocommon::RuntimeError>([&] { manager.set_boot_order({int64_t{1}}); }),
      "Failed to get BootOrder var");
  EXPECT_FALSE(store.has("BootOrder-" + GUID));

  Store order_only;
  order_only.put("BootOrder-" + OTHER, le32(7) + le16(2));
  EFIBootManager by_order(order_only.path());
  EXPECT_EQ(by_order.guid(), OTHER);
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { by_order.get_boot_current(); }),
            "Failed to get BootCurrent var");
  order_only.put("BootOrder-" + OTHER, le32(7) + std::string("\x02\x00\x01", 3));
  EXPECT_THROW(by_order.get_boot_order(), vemocommon::ValueError);

  const std::string none = (store.dir / "absent").string();
  for (auto call : std::vector<std::function<void()>>{[&] { EFIBootManager m(none); },
                                                      [&] { get_efi_nvram_stats(none); },
                                                      [&] { cleanup_efi_nvram(none); }})
    EXPECT_EQ(support::error_of<vemocommon::FileNotFoundError>(call),
              "EFI variables filesystem not found at " + none);
}

TEST(EfiBootEntry, HardDriveOptionGivesPartitionAndLoader) {
  Store store;
  store.standard();
  const auto entry = EFIBootEntry::from_file((store.dir / ("Boot0000-" + GUID)).string());
  EXPECT_EQ(entry.str(), "<EFIBootEntry bootnum=0 label='debian'>");
  EXPECT_EQ(entry.guid, GUID);
  EXPECT_EQ(entry.attributes, 1u);
  ASSERT_EQ(entry.file_path_list.size(), 2u);
  const auto& hd = entry.file_path_list[0];
  EXPECT_EQ(hd.type, 4);
  EXPECT_EQ(hd.sub_type, 1);
  EXPECT_EQ(hd.device_type, 1);
  EXPECT_EQ(hd.status_flag, 0);
  EXPECT_EQ(hd.part_id, "0fc63daf-8483-4772-8e79-3d69d8477de4");
  EXPECT_EQ(hd.loader, "\\EFI\\debian\\shimx64.efi");
  const auto& end = entry.file_path_list[1];
  EXPECT_EQ(end.type, 127);
  EXPECT_EQ(end.sub_type, 255);
  EXPECT_FALSE(end.device_type);
  EXPECT_TRUE(entry.optional_data.empty());
}

// One line per record: type/sub-type, the two 16-bit fields, loader and partition.
std::string path_records(const EFIBootEntry& entry) {
  std::string out;
  for (const auto& r : entry.file_path_list) {
    out += std::to_string(r.type) + "/" + std::to_string(r.sub_type);
    out += r.device_type ? " " + std::to_string(*r.device_type) : " -";
    out += r.status_flag ? "," + std::to_string(*r.status_flag) : ",-";
    out += " " + r.loader.value_or("-") + " " + r.part_id.value_or("-") + "\n";
  }
  return out;
}

// A hard-drive node of that partition number with the signature of disk_path_list.
std::string hard_drive_node(uint32_t partition) {
  return "\x04\x01" + le16(42) + le32(partition) + std::string(16, '\x11') +
         std::string("\xaf\x3d\xc6\x0f\x83\x84\x72\x47\x8e\x79\x3d\x69\xd8\x47\x7d\xe4", 16) +
         "\x02\x02";
}
std::string file_path_node(const std::string& path) {
  const std::string text = utf16(path) + std::string(2, '\0');
  return "\x04\x04" + le16(static_cast<unsigned>(4 + text.size())) + text;
}
std::string path_node(uint8_t type, uint8_t sub, const std::string& data) {
  return std::string{static_cast<char>(type), static_cast<char>(sub)} +
         le16(static_cast<unsigned>(4 + data.size())) + data;
}
const std::string END_NODE("\x7f\xff\x04\x00", 4);
const std::string PART = "0fc63daf-8483-4772-8e79-3d69d8477de4";

TEST(EfiBootEntry, DevicePathWalkedNodeByNode) {
  const std::string mac = path_node(3, 11, std::string(32, '\xaa') + "\x01");
  const std::string ipv4 = path_node(3, 12, std::string(23, '\0'));
  struct Case {
    const char* what;
    std::string list;
    std::string want;
  } cases[] = {
      {"partition 2", hard_drive_node(2) + file_path_node("\\EFI\\b.efi") + END_NODE,
       "4/1 2,0 \\EFI\\b.efi " + PART + "\n127/255 -,- - -\n"},
      {"partition 65537", hard_drive_node(65537) + file_path_node("\\x.efi") + END_NODE,
       "4/1 1,1 \\x.efi " + PART + "\n127/255 -,- - -\n"},
      {"disk behind PCI and SATA nodes",
       path_node(2, 1, std::string("\xd0\x41\x03\x0a\0\0\0\0", 8)) +
           path_node(1, 1, std::string("\x00\x17", 2)) + path_node(3, 18, std::string(6, '\0')) +
           hard_drive_node(1) + file_path_node("\\a.efi") + END_NODE,
       "2/1 16848,2563 - -\n1/1 -,- - -\n3/18 0,0 - -\n4/1 1,0 \\a.efi " + PART +
           "\n127/255 -,- - -\n"},
      {"PXE over IPv4", mac + ipv4 + END_NODE,
       "3/11 43690,43690 - -\n3/12 0,0 - -\n127/255 -,- - -\n"},
      {"BBS", path_node(5, 1, le16(2) + le16(0) + "CD\0") + END_NODE,
       "5/1 2,0 - -\n127/255 -,- - -\n"},
      {"shell in a firmware volume",
       path_node(4, 7, std::string(16, '\x01')) + path_node(4, 6, std::string(16, '\x02')) +
           END_NODE,
       "4/7 257,257 - -\n4/6 514,514 - -\n127/255 -,- - -\n"},
      {"whole disk without a file", hard_drive_node(3) + END_NODE,
       "4/1 3,0 - " + PART + "\n127/255 -,- - -\n"},
      {"file path alone", file_path_node("\\f.efi") + END_NODE,
       "4/4 92,102 - -\n127/255 -,- - -\n"},
  };
  for (const auto& c : cases) {
    Store store;
    store.put("Boot0004-" + GUID, load_option("entry", c.list, "tail"));
    const auto entry = EFIBootEntry::from_file((store.dir / ("Boot0004-" + GUID)).string());
    EXPECT_EQ(path_records(entry), c.want) << c.what;
    EXPECT_EQ(entry.optional_data, "tail") << c.what;
  }
}

TEST(EfiBootEntry, NamesEmptyListsAndByteOrderMarks) {
  Store store;
  store.put("boot000a-" + GUID, load_option("x", "", "\x01\x02"));
  const auto entry = EFIBootEntry::from_file((store.dir / ("boot000a-" + GUID)).string());
  EXPECT_EQ(entry.bootnum, 10);
  EXPECT_TRUE(entry.file_path_list.empty());
  EXPECT_EQ(entry.optional_data, "\x01\x02");
  // A big-endian description announced by its byte-order mark.
  store.put("Boot0002-" + GUID,
            le32(7) + le32(1) + le16(0) + std::string("\xfe\xff\x00H\x00i\x00\x00", 8));
  EXPECT_EQ(EFIBootEntry::from_file((store.dir / ("Boot0002-" + GUID)).string()).label, "Hi");
  const std::string bad = (store.dir / "BootOrder-x").string();
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { EFIBootEntry::from_file(bad); }),
            "Invalid filename: '" + bad + "'");
}

TEST(EfiBootEntry, DamagedOptionsFailInsteadOfReadingPastTheList) {
  const std::string full = disk_path_list("\\a.efi");
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"list longer than the file",
       le32(7) + le32(1) + le16(200) + utf16("x") + std::string(2, '\0') + full},
      {"node header cut", load_option("x", std::string("\x04\x01", 2))},
      {"node fields cut", load_option("x", std::string("\x04\x01\x2a\x00\x01\x00", 6))},
      {"node shorter than its header", load_option("x", std::string("\x01\x01\x02\x00", 4))},
      {"file path node past the list",
       load_option("x", hard_drive_node(1) + "\x04\x04" + le16(40) + utf16("ab"))},
      {"hard drive node too short",
       load_option("x", "\x04\x01" + le16(20) + le32(1) + std::string(12, '\0'))},
      {"odd description", le32(7) + le32(1) + le16(0) + std::string("A\x00B", 3)},
      {"lone surrogate", le32(7) + le32(1) + le16(0) + std::string("\x00\xd8\x00\x00", 4)},
      {"too short", le32(7) + le32(1)},
  };
  for (const auto& c : cases) {
    Store store;
    store.put("BootCurrent-" + GUID, le32(6) + le16(0));
    store.put("Boot0000-" + GUID, c.data);
    EXPECT_THROW(EFIBootEntry::from_file((store.dir / ("Boot0000-" + GUID)).string()),
                 vemocommon::ValueError)
        << c.what;
    EFIBootManager manager(store.path());
    EXPECT_THROW(manager.get_boot_entries(), vemocommon::ValueError) << c.what;
  }
}

TEST(EfiNvram, StatisticsAndDumpCleanup) {
  Store store;
  store.put("dump-type0-1", "x");
  store.put("dump-type0-2", "y");
  store.put("Boot0000-" + GUID, "z");
  support::IsolatedLogger log("vemosystem.efi");
  cleanup_efi_nvram(store.path());
  EXPECT_FALSE(store.has("dump-type0-1"));
  EXPECT_FALSE(store.has("dump-type0-2"));
  EXPECT_TRUE(store.has("Boot0000-" + GUID));
  ASSERT_EQ(log.capture->records.size(), 2u);
  EXPECT_EQ(
      log.capture->records[0].get_message().rfind("Removing EFI variable: " + store.path(), 0), 0u);
  cleanup_efi_nvram(store.path());
  EXPECT_EQ(log.capture->records.size(), 2u);

  const auto stats = get_efi_nvram_stats(store.path());
  auto r = support::run(
      {support::python(), "-c",
       "import os, sys; s = os.statvfs(sys.argv[1]); print(s.f_bsize, s.f_blocks)", store.path()},
      store.dir.path());
  EXPECT_EQ(r.out,
            std::to_string(stats.block_size) + " " + std::to_string(stats.blocks_total) + "\n");
  EXPECT_EQ(stats.size_total(), stats.blocks_total * stats.block_size);
  EXPECT_EQ(stats.blocks_used(), stats.blocks_total - stats.blocks_free);
  EXPECT_DOUBLE_EQ(EFINVRAMStats{}.usage(), 0.0);
  EXPECT_DOUBLE_EQ((EFINVRAMStats{.block_size = 512, .blocks_total = 8, .blocks_free = 2}.usage()),
                   0.75);
}

}  // namespace
