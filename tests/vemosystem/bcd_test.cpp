// Boot stores: the template, listing and filters, changes checked with python3-hivex and
// hivexget as independent readers, and calls that fail without changing the store.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/build_info.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemosystem/bcd.hpp"
#include "vemosystem/hive.hpp"
#include "vemosystem/regf_writer.hpp"

namespace {

using namespace vemosystem;
using vemocommon::Value;

const std::string LOADER = "{3e8099ed-0999-11ec-9af5-2651b2ea4a87}";
const std::string BOOTMGR = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
const std::string RECOVERY = "{3e8099eb-0999-11ec-9af5-2651b2ea4a87}";

std::string peer() { return support::source("tests/peers/hive_peer.py"); }

// The hive as python3-hivex sees it: {"root": name, "keys": {path: [[name, type, hex]]}}.
Value dump(const std::filesystem::path& hive, const support::TempDir& dir) {
  auto r = support::run({support::python(), peer(), "dump", hive.string()}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return vemocommon::utils::json_decode(r.out);
}

std::string hex_of(const Value& dumped, const std::string& key, const std::string& value) {
  for (const Value& v : dumped.as_map().at("keys").as_map().at(key).as_list())
    if (v.as_list()[0].as_text() == value) return std::string(v.as_list()[2].as_text());
  return "<missing>";
}

std::string element_path(const std::string& object, const char* element) {
  return "\\Objects\\" + object + "\\Elements\\" + element;
}

std::string bcd_hive_value(const std::filesystem::path& hive, const std::string& key,
                           const std::string& value) {
  const auto r = support::hivexget(hive, key, value);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string entries_text(const BCD& bcd) {
  std::ostringstream out;
  bcd.print_boot_entries(out);
  return out.str();
}

TEST(BcdTemplate, ListsTheTwoEntriesInStoredOrder) {
  support::TempDir dir("bcd");
  BCD bcd((dir / "BCD").string(), true);
  EXPECT_EQ(entries_text(bcd),
            LOADER +
                "\nfriendly_name: \ndefault: yes\ndescription: Windows\nlocale: en-US\n"
                "device: 0x00000000:0\npath: \\windows\\system32\\winload.exe\n"
                "osdevice: 0x00000000:0\nsystemroot: \\windows\n\n" +
                BOOTMGR +
                "\nfriendly_name: {bootmgr}\ndefault: no\ndescription: Windows Boot Manager\n"
                "locale: de-DE\ndevice: 0x00000000:0\n\n");
  const auto entries = bcd.get_boot_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].as_map().at("friendly_name").is_null());
  EXPECT_EQ(entries[1].as_map().at("device").as_map().at("device_type"), Value("partition"));
}

TEST(BcdTemplate, IndependentReaderSeesRootObjectsAndValues) {
  support::TempDir dir("bcd");
  BCD bcd((dir / "BCD").string(), true);
  const Value d = dump(dir / "BCD", dir);
  EXPECT_EQ(d.as_map().at("root"), Value("NewStoreRoot"));
  int objects = 0;
  for (const auto& [path, values] : d.as_map().at("keys").as_map()) {
    const auto depth = std::count(path.begin(), path.end(), '\\');
    objects += path.rfind("\\Objects\\", 0) == 0 && depth == 2;
  }
  EXPECT_EQ(objects, 10);
  EXPECT_EQ(bcd_hive_value(dir / "BCD", "\\Description", "KeyName"), "BCD00000000\n");
  // Element encodings: an integer is u64 LE, a boolean one byte, the recovery device an MBR
  // partition at 525336576 on the disk 0xe82386dd.
  EXPECT_EQ(hex_of(d, element_path(BOOTMGR, "25000004"), "Element"), "1e00000000000000");
  EXPECT_EQ(hex_of(d, element_path(BOOTMGR, "26000005"), "Element"), "01");
  const std::string recovery = hex_of(d, element_path(RECOVERY, "31000003"), "Element");
  EXPECT_EQ(recovery.size(), 176u);
  EXPECT_EQ(recovery.substr(64, 16), "0000501f00000000");
  EXPECT_EQ(recovery.substr(112, 8), "dd8623e8");
}

TEST(BcdTemplate, ShippedTemplateIsWhatTheMakerBuilds) {
  support::TempDir dir("bcd");
  auto r = support::run({std::string(VEMO_BINARY_DIR) + "/bin/vemo-bcd-template",
                         (dir / "fresh.hive").string(), (dir / "fresh.inc").string()},
                        dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(support::read_file(dir / "fresh.hive"), bcd_template_bytes());
}

// The maker's command line: help and version asked for are answers on standard output; a mistake
// is named on standard error after the usage, with status 2; none of them writes a file.
TEST(BcdTemplate, MakerCommandLine) {
  support::TempDir dir("bcd");
  const std::string hive = (dir / "t.hive").string(), inc = (dir / "t.inc").string();
  const std::string usage = "usage: vemo-bcd-template [-h] [--version] OUT_HIVE OUT_INC\n";
  const std::string error = usage + "vemo-bcd-template: error: ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole of standard output, or its start when it ends in "..."
    std::string err;
  } const cases[] = {
      {{"--help"}, 0, usage + "\nBuilds the template boot store from scratch:...", ""},
      {{"-h", hive}, 0, usage + "\nBuilds the template boot store from scratch:...", ""},
      {{"--version"}, 0, std::string(vemocommon::utils::vemo_version()) + "\n", ""},
      {{"--x", hive, inc}, 2, "", error + "The following argument was not expected: --x\n"},
      {{hive, inc, "more"}, 2, "", error + "The following argument was not expected: more\n"},
      {{"--no-such-option"},
       2,
       "",
       error + "The following argument was not expected: --no-such-option\n"},
      {{hive, "--x", "--y"}, 2, "", error + "The following arguments were not expected: --x --y\n"},
      {{}, 2, "", error + "OUT_HIVE is required\n"},
      {{hive}, 2, "", error + "OUT_INC is required\n"},
  };
  const std::string maker = std::string(VEMO_BINARY_DIR) + "/bin/vemo-bcd-template";
  for (const auto& c : cases) {
    std::vector<std::string> argv{maker};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = support::run(argv, dir.path());
    const std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.out << r.err;
    const bool start = c.out.ends_with("...");
    EXPECT_TRUE(start ? r.out.starts_with(c.out.substr(0, c.out.size() - 3)) : r.out == c.out)
        << shown + "\n" + r.out;
    EXPECT_EQ(r.err, c.err) << shown;
  }
  // The help names both operands with what they are.
  const auto help = support::run({maker, "--help"}, dir.path());
  for (const char* text : {"OUT_HIVE", "The hive file to write.", "OUT_INC",
                           "The include file to write.", "--version", "Show the version and exit."})
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
  EXPECT_FALSE(std::filesystem::exists(hive));
  EXPECT_FALSE(std::filesystem::exists(inc));
}

TEST(BcdTemplate, TreeDumpFormatsValues) {
  support::TempDir dir("bcd");
  BCD bcd((dir / "BCD").string(), true);
  std::ostringstream out;
  bcd.print_tree(std::nullopt, out);
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("[\\]\n\n[\\Description]\n\"KeyName\"=\"BCD00000000\"\n"
                       "\"System\"=dword:0x00000001 (1)\n",
                       0),
            0u)
      << text.substr(0, 200);
  EXPECT_NE(text.find("[\\Objects\\" + BOOTMGR +
                      "\\Elements\\25000004]\n"
                      "\"Element\"=hex(3):1e,00,00,00,00,00,00,00\n"),
            std::string::npos);
  EXPECT_NE(text.find("[\\Objects\\" + LOADER +
                      "\\Description]\n\"Type\"=dword:0x10200003 "
                      "(270532611)\n"),
            std::string::npos);
  std::ostringstream sub;
  bcd.print_tree("Objects\\" + LOADER + "\\Description", sub);
  EXPECT_EQ(sub.str(),
            "[\\Objects\\" + LOADER + "\\Description]\n\"Type\"=dword:0x10200003 (270532611)\n\n");
  EXPECT_EQ(
      support::error_of<vemocommon::ValueError>([&] { bcd.get_node_by_path("\\Objects\\x"); }),
      "Node not found: x");
}

TEST(BcdFilter, SelectsByNameFriendlyNameDescriptionAndDefault) {
  support::TempDir dir("bcd");
  BCD bcd((dir / "BCD").string(), true);
  struct Case {
    std::vector<std::string> filter;
    std::vector<std::string> names;
  } cases[] = {
      {{"{default}"}, {LOADER}},
      {{"{bootmgr}"}, {BOOTMGR}},
      {{"Windows"}, {LOADER}},
      {{"Windows Boot Manager", LOADER}, {LOADER, BOOTMGR}},
      {{"{3E8099ED-0999-11EC-9AF5-2651B2EA4A87}"}, {}},
      {{"windows"}, {}},
      {{}, {LOADER, BOOTMGR}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (auto node : bcd.get_application_object_node_ids(c.filter))
      names.push_back(bcd.hive().node_name(node));
    EXPECT_EQ(names, c.names) << (c.filter.empty() ? "" : c.filter[0]);
  }
}

TEST(BcdUpdate, DefaultEntryDescriptionReachesTheFile) {
  support::TempDir dir("bcd");
  BCD bcd((dir / "BCD").string(), true);
  bcd.update_boot_entry({.entry = "{default}", .description = "X"});
  EXPECT_EQ(bcd_hive_value(dir / "BCD", element_path(LOADER, "12000004"), "Element"), "X\n");
  const Value d = dump(dir / "BCD", dir);
  // UTF-16LE without a terminator; the boot manager keeps its own.
  EXPECT_EQ(hex_of(d, element_path(LOADER, "12000004"), "Element"), "5800");
  EXPECT_EQ(bcd.get_boot_entry_by_id(BOOTMGR).at("description"), Value("Windows Boot Manager"));
}

TEST(BcdUpdate, NewBooleanElementAndEmptyText) {
  support::TempDir dir("bcd");
  BCD bcd((dir / "BCD").string(), true);
  bcd.update_boot_entry({.entry = LOADER, .locale = "", .testsigning = false, .bootlog = true});
  const Value d = dump(dir / "BCD", dir);
  EXPECT_EQ(hex_of(d, element_path(LOADER, "16000049"), "Element"), "00");
  EXPECT_EQ(hex_of(d, element_path(LOADER, "26000090"), "Element"), "01");
  EXPECT_EQ(hex_of(d, element_path(LOADER, "12000005"), "Element"), "");
  const auto entry = bcd.get_boot_entry_by_id(LOADER);
  EXPECT_EQ(entry.at("testsigning"), Value(false));
  EXPECT_EQ(entry.at("bootlog"), Value(true));
  EXPECT_EQ(entry.at("locale"), Value(""));
}

TEST(BcdUpdate, WithoutEntryTouchesEveryApplicationObjectBootManagerIncluded) {
  support::TempDir dir("bcd");
  BCD bcd((dir / "BCD").string(), true);
  bcd.update_boot_entry({.path = "\\x.efi"});
  EXPECT_EQ(bcd.get_boot_entry_by_id(BOOTMGR).at("path"), Value("\\x.efi"));
  EXPECT_EQ(bcd.get_boot_entry_by_id(LOADER).at("path"), Value("\\x.efi"));
  bcd.delete_boot_entry();
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { bcd.get_boot_entries(); }),
            "Node not found: " + BOOTMGR);
  BCD reopened((dir / "BCD").string());
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { reopened.get_boot_entries(); }),
            "Node not found: " + BOOTMGR);
  // The device object is no application object and stays.
  EXPECT_NO_THROW(reopened.get_node_by_path("\\Objects\\" + RECOVERY));
}

TEST(BcdUpdate, DeleteOneEntryKeepsTheDefaultElement) {
  support::TempDir dir("bcd");
  BCD bcd((dir / "BCD").string(), true);
  bcd.delete_boot_entry("{default}");
  EXPECT_EQ(bcd.get_default_boot_entry_guid(), LOADER);
  const auto entries = bcd.get_boot_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].as_map().at("identifier"), Value(BOOTMGR));
  EXPECT_EQ(support::error_of<vemocommon::KeyError>([&] { bcd.get_boot_entry_by_id(LOADER); }),
            "Entry with identifier '" + LOADER + "' not found");
}

TEST(BcdDevice, RamdiskPathOnPlainDevice) {
  support::TempDir dir("bcd");
  BCD bcd((dir / "BCD").string(), true);
  bcd.update_device_info({.ramdisk_path = "\\sources\\boot.wim", .entries = {{LOADER}}});
  const Value d = dump(dir / "BCD", dir);
  const std::string path16 = "5c0073006f00750072006300650073005c0062006f006f0074002e00770069006d00";
  const std::string hex = hex_of(d, element_path(LOADER, "11000001"), "Element");
  EXPECT_EQ(hex.size() / 2, 140u + path16.size() / 2 + 2);
  EXPECT_EQ(hex.substr(0, 32),
            std::string(32, '0').replace(0, 32, "01010101010101010101010101010101"));
  // The ramdisk header's numbers, then the old device information from offset 68.
  EXPECT_EQ(hex.substr(32, 40), "0000000001000000a00000000000000003000000");
  EXPECT_EQ(hex.substr(136, 2), "06");
  EXPECT_EQ(hex.substr(280), path16 + "0000");
  const auto device = bcd.get_boot_entry_by_id(LOADER).at("device").as_map();
  EXPECT_EQ(device.at("options_id"), Value("01010101-0101-0101-0101-010101010101"));
  EXPECT_EQ(device.at("ramdisk_path"), Value("\\sources\\boot.wim"));
  EXPECT_EQ(BCD::device_text(device),
            "ramdisk=[0x00000000:0]\\\\sources\\boot.wim,{01010101-0101-0101-0101-010101010101}");

  bcd.update_device_info(
      {.options_id = "{AE5534E0-A924-466C-B836-758539A3EE3A}", .entries = {{LOADER}}});
  const auto again = bcd.get_boot_entry_by_id(LOADER).at("device").as_map();
  EXPECT_EQ(again.at("options_id"), Value("ae5534e0-a924-466c-b836-758539a3ee3a"));
  EXPECT_EQ(again.at("ramdisk_path"), Value("\\sources\\boot.wim"));
  // Mixed byte order: the first three groups little-endian.
  EXPECT_EQ(
      hex_of(dump(dir / "BCD", dir), element_path(LOADER, "11000001"), "Element").substr(0, 32),
      "e03455ae24a96c46b836758539a3ee3a");
}

TEST(BcdDevice, GptAndMbrDisks) {
  support::TempDir dir("bcd");
  BCD bcd((dir / "BCD").string(), true);
  bcd.update_device_info({.disk_id = std::string("{0123ABCD-4567-89AB-CDEF-0123456789AB}"),
                          .partition_id = "fedcba9876543210fedcba9876543210",
                          .entries = {{"{default}"}}});
  auto device = bcd.get_boot_entry_by_id(LOADER).at("osdevice").as_map();
  EXPECT_EQ(device.at("disk_id"), Value("0123abcd-4567-89ab-cdef-0123456789ab"));
  EXPECT_EQ(device.at("partition_id"), Value("fedcba98-7654-3210-fedc-ba9876543210"));
  EXPECT_FALSE(device.contains("partition_offset"));
  EXPECT_EQ(
      hex_of(dump(dir / "BCD", dir), element_path(LOADER, "21000001"), "Element").substr(104, 2),
      "00");
  // The boot manager was not selected.
  EXPECT_EQ(bcd.get_boot_entry_by_id(BOOTMGR).at("device").as_map().at("disk_id"), Value(0));

  bcd.update_device_info({.disk_id = int64_t{0xe82386dd}, .partition_offset = 525336576});
  device = bcd.get_boot_entry_by_id(LOADER).at("device").as_map();
  EXPECT_EQ(BCD::device_text(device), "0xe82386dd:525336576");
  EXPECT_EQ(BCD::device_text(bcd.get_boot_entry_by_id(BOOTMGR).at("device").as_map()),
            "0xe82386dd:525336576");
  bcd.update_device_info({.device_type = std::string("boot"), .entries = {{"{bootmgr}"}}});
  EXPECT_EQ(BCD::device_text(bcd.get_boot_entry_by_id(BOOTMGR).at("device").as_map()), "boot");
  bcd.update_device_info({.device_type = int64_t{4}, .entries = {{"{bootmgr}"}}});
  EXPECT_EQ(BCD::device_text(bcd.get_boot_entry_by_id(BOOTMGR).at("device").as_map()),
            "Unsupported device type: 4/udp");
}

TEST(BcdDevice, FailedCallChangesNothing) {
  support::TempDir dir("bcd");
  const auto store = (dir / "BCD").string();
  { BCD seed(store, true); }
  // The boot manager's device cut to 10 bytes, by an independent writer.
  auto r = support::run({support::python(), peer(), "cut", store,
                         "\\Objects\\" + BOOTMGR + "\\Elements\\11000001", "Element", "10"},
                        dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string loader_before =
      hex_of(dump(store, dir), element_path(LOADER, "11000001"), "Element");
  BCD bcd(store);
  EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                [&] { bcd.update_device_info({.disk_id = int64_t{0x12345678}}); }),
            "Device element 11000001 of " + BOOTMGR + " is too short (10 bytes)");
  bcd.update_boot_entry({.entry = LOADER, .description = "after"});
  const Value d = dump(store, dir);
  EXPECT_EQ(hex_of(d, element_path(LOADER, "11000001"), "Element"), loader_before);
  EXPECT_EQ(hex_of(d, element_path(LOADER, "12000004"), "Element"), "61006600740065007200");

  // Bad arguments fail before anything is written, whatever their place.
  const std::string before = support::read_file(store);
  struct Case {
    DeviceChanges changes;
    std::string error;
  } cases[] = {
      {{.device_type = std::string("floppy")}, "Invalid device type 'floppy'"},
      {{.device_type = int64_t{7}}, "Invalid device type '7'"},
      {{.disk_id = std::string("{1234}")}, "badly formed hexadecimal UUID string"},
      {{.partition_id = "not-a-guid"}, "badly formed hexadecimal UUID string"},
      {{.disk_id = int64_t{0x100000000}}, "Invalid disk signature 4294967296"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { bcd.update_device_info(c.changes); }),
              c.error);
  }
  EXPECT_EQ(support::read_file(store), before);
}

TEST(BcdDecode, ObjectTypes) {
  struct Case {
    uint32_t type;
    std::string display;
  } cases[] = {
      {0x10200003,
       "{'object_type_raw': 1, 'object_type': 'application object', 'image_type_raw': 2, "
       "'image_type': 'windows boot application', 'application_type_raw': 3, "
       "'application_type': 'osloader'}"},
      {0x10100009,
       "{'object_type_raw': 1, 'object_type': 'application object', 'image_type_raw': 1, "
       "'image_type': 'firmware application', 'application_type_raw': 9, "
       "'application_type': 'startup\\tall'}"},
      {0x1050000b,
       "{'object_type_raw': 1, 'object_type': 'application object', 'image_type_raw': 5, "
       "'image_type': 'unknown', 'application_type_raw': 11, 'application_type': 'unknown'}"},
      {0x20100000,
       "{'object_type_raw': 2, 'object_type': 'inherit object', 'inherit_type_raw': 1, "
       "'inherit_type': 'inheritable by any object'}"},
      {0x30000000, "{'object_type_raw': 3, 'object_type': 'device object'}"},
      {0x50000000, "{'object_type_raw': 5, 'object_type': 'unknown'}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Value(BCD::decode_object_type(c.type)).display(), c.display) << std::hex << c.type;
}

TEST(BcdDecode, DeviceOffsetAndShortData) {
  std::string plain(88, '\0');
  EXPECT_EQ(BCD::get_device_info_offset(plain), 0u);
  plain[15] = 1;
  EXPECT_EQ(BCD::get_device_info_offset(plain), 52u);
  EXPECT_THROW(BCD::get_device_info_offset(std::string(15, '\0')), vemocommon::ValueError);
  std::string partition(40, '\0');
  partition[16] = 6;
  EXPECT_THROW(BCD::decode_device_data(partition), vemocommon::ValueError);
}

TEST(BcdOpen, MissingFileAndNonHive) {
  support::TempDir dir("bcd");
  const auto missing = (dir / "none").string();
  EXPECT_EQ(support::error_of<vemocommon::FileNotFoundError>([&] { BCD b(missing); }),
            "BCD not found: " + missing);
  support::write_file(dir / "text", std::string(8192, 'x'));
  EXPECT_THROW(BCD((dir / "text").string()), vemocommon::OSError);
}

uint32_t bcd_test_u32(const std::string& b, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The template store with the first entry of the root key's subkey list pointing back at the
// root key: a hive that holds a cycle, as a damaged or hostile file can.
std::string cyclic_store() {
  std::string b = bcd_template_bytes();
  const uint32_t root = bcd_test_u32(b, 0x24);  // offset of the root key cell below the bins
  const std::size_t nk = 0x1000 + root;
  EXPECT_EQ(b.substr(nk + 4, 2), "nk");
  const std::size_t list = 0x1000 + bcd_test_u32(b, nk + 4 + 28);
  const std::string kind = b.substr(list + 4, 2);
  EXPECT_TRUE(kind == "lf" || kind == "lh" || kind == "li") << kind;
  for (int i = 0; i < 4; ++i) b[list + 8 + i] = static_cast<char>(root >> (8 * i) & 0xff);
  return b;
}

TEST(BcdDamage, CyclicHiveFailsTheDumpNamingTheKey) {
  support::TempDir dir("bcd");
  support::write_file(dir / "BCD", cyclic_store());
  BCD bcd((dir / "BCD").string());
  std::ostringstream out;
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { bcd.print_tree({}, out); }),
            "Hive key '\\NewStoreRoot' is reached twice (a cycle or a shared subkey)");
  EXPECT_EQ(out.str().rfind("[\\]\n", 0), 0u) << out.str();
  // What does not walk the tree still works on the damaged store.
  EXPECT_EQ(bcd.get_boot_entries().size(), 2u);
  std::ostringstream objects;
  bcd.print_tree("\\Objects", objects);
  EXPECT_NE(objects.str().find("[\\Objects\\" + LOADER + "\\Elements\\12000004]"),
            std::string::npos);
}

TEST(BcdDamage, ValueTypesOutsideTheKnownOnesAreNumbers) {
  support::TempDir dir("bcd");
  { BCD create((dir / "BCD").string(), true); }
  {
    Hive hive((dir / "BCD").string(), true);
    const auto key = hive.child(hive.root(), "Description");
    ASSERT_TRUE(key);
    hive.set_value(*key, {"Odd", 0x4242, "ab"});
    hive.set_value(*key, {"Top", 0xffffffffu, ""});
    hive.commit();
  }
  // The independent reader sees the types as written.
  const Value d = dump(dir / "BCD", dir);
  std::map<std::string, Value> types;
  for (const Value& v : d.as_map().at("keys").as_map().at("\\Description").as_list())
    types[std::string(v.as_list()[0].as_text())] = v.as_list()[1];
  EXPECT_EQ(types["Odd"], Value(0x4242));
  EXPECT_EQ(types["Top"], Value(int64_t{0xffffffff}));
  BCD bcd((dir / "BCD").string());
  std::ostringstream out;
  bcd.print_tree("\\Description", out);
  EXPECT_NE(out.str().find("\"Odd\"=16962:b'ab'\n\"Top\"=4294967295:b''\n"), std::string::npos)
      << out.str();
}

TEST(SeedHive, IndependentReaderOpensTheSeed) {
  support::TempDir dir("bcd");
  support::write_file(dir / "SYSTEM", make_seed_hive("ROOT", "SYSTEM"));
  const Value d = dump(dir / "SYSTEM", dir);
  EXPECT_EQ(d.as_map().at("root"), Value("ROOT"));
  EXPECT_EQ(d.as_map().at("keys").as_map().size(), 1u);
  // The checksum covers the base block: a flipped byte in it makes readers refuse the file.
  std::string bad = make_seed_hive("ROOT");
  bad[0x30] ^= 1;
  support::write_file(dir / "BAD", bad);
  auto r = support::run({support::python(), peer(), "dump", (dir / "BAD").string()}, dir.path());
  EXPECT_NE(r.status, 0);
}

TEST(BcdProbe, JsonLinesWithErrorLines) {
  support::TempDir dir("bcd");
  const auto store = (dir / "T").string();
  auto r = support::run(
      {support::probe(), "bcd", store, "--create"}, dir.path(),
      "{\"op\":\"get_default_boot_entry_guid\"}\n"
      "{\"op\":\"update_boot_entry\",\"entry\":\"{default}\",\"description\":\"X\"}\n"
      "{\"op\":\"get_boot_entry_by_id\",\"identifier\":\"nope\"}\n"
      "{\"op\":\"format_value\",\"path\":\"\\\\Description\",\"value\":\"KeyName\"}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\"" + LOADER +
                       "\"\nnull\n!KeyError: Entry with identifier 'nope' not found\n"
                       "\"\\\"KeyName\\\"=\\\"BCD00000000\\\"\"\n");
  EXPECT_EQ(bcd_hive_value(store, element_path(LOADER, "12000004"), "Element"), "X\n");
}

}  // namespace
