// Windows driver integration: the search in a driver tree, numbered copies with the duplicate
// check, the rules on computer model and mainboard, text-mode drivers with the answer file, and
// names from the tree or a txtsetup.oem that try to lead out of their directories.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "VEMO/Util/WindowsDrivers/windows_drivers.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/text_codecs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace VEMO::Util::WindowsDrivers;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

std::string inf_for(const std::string& vendor, const std::string& device) {
  return "[Version]\r\nClass=Net\r\n[Manufacturer]\r\nM=Models\r\n[Models]\r\n"
         "Dev = Install, PCI\\VEN_" +
         vendor + "&DEV_" + device + "\r\n";
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  support::write_file(p, text);
}

std::vector<std::string> sorted_entries(const fs::path& dir) {
  auto names = support::directory_entries(dir);
  std::sort(names.begin(), names.end());
  return names;
}

HardwareObject pci(const std::string& vendor, const std::string& device,
                   const std::string& cls = "PCI_DEVICE") {
  return Map{{"hardwareClass", Value(cls)},
             {"vendorId", Value(vendor)},
             {"deviceId", Value(device)},
             {"name", Value("Net/Card")},
             {"vendor", Value("Example")}};
}

TEST(WindowsDrivers, SearchFindsDirectoriesBuiltinsAndTextmode) {
  support::TempDir t;
  const fs::path tree = t / "drivers";
  put(tree / "pciids/8086/1E03/net.inf", inf_for("8086", "1E03"));
  put(tree / "pciids/8086/1E04/WINDOWS_BUILDIN", "");
  put(tree / "usbids/046D/C52B/x.inf", "");
  put(tree / "usbids/046D/TxtSetup.OEM", "");
  put(tree / "hdaudioids/10EC/0662/TXTSETUP.oem", "");
  const auto found = searchWindowsDrivers(
      tree, {pci("8086", "1E03"), pci("8086", "1E04"), pci("046D", "C52B", "USB_DEVICE"),
             pci("10EC", "0662", "HDAUDIO_DEVICE"), pci("8086", "FFFF"), pci("9999", "1E03"),
             pci("8086", "1E03", "CPU"), pci("", "1E03"), pci("8086", "../../..")});
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].directory, (tree / "pciids/8086/1E03").string());
  EXPECT_FALSE(found[0].buildin || found[0].textmode);
  EXPECT_TRUE(found[1].buildin);
  EXPECT_EQ(found[1].directory, std::nullopt);
  EXPECT_EQ(found[2].directory, (tree / "usbids/046D").string());
  EXPECT_TRUE(found[2].textmode);
  EXPECT_EQ(found[3].directory, (tree / "hdaudioids/10EC/0662").string());
  EXPECT_TRUE(found[3].textmode);
  EXPECT_EQ(found[0].hardwareInfo.at("name").text(), "Net/Card");
}

TEST(WindowsDrivers, NumbersFollowTheHighestAllDigitName) {
  support::TempDir t;
  for (const char* d : {"1", "2", "07", "x", "123abc"}) fs::create_directories(t / "dst" / d);
  put(t / "dst" / "99", "a file, not a directory");
  put(t / "src/a.inf", inf_for("1111", "2222"));
  put(t / "src/sub/a.sys", "payload");
  const auto result = integrateWindowsDrivers({(t / "src").string()}, (t / "dst").string());
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].driverNumber, 8);
  EXPECT_EQ(result[0].directory, (t / "dst/8").string());
  EXPECT_EQ(result[0].infFile, (t / "dst/8/a.inf").string());
  ASSERT_EQ(result[0].devices.size(), 1u);
  EXPECT_EQ(result[0].devices[0].vendor, "1111");
  EXPECT_EQ(support::read_file(t / "dst/8/sub/a.sys"), "payload");
}

TEST(WindowsDrivers, DuplicateCheckSkipsWhatIsIntegratedAlready) {
  support::TempDir t;
  put(t / "drivers/pciids/8086/1E03/net.inf", inf_for("8086", "1E03"));
  put(t / "drivers/pciids/8086/1E03/net.sys", "driver");
  put(t / "drivers/pciids/10EC/8168/r.inf", inf_for("10EC", "8168"));
  const std::string dst = (t / "dst").string();
  const std::vector<HardwareObject> machine{pci("8086", "1E03")};
  const auto first = integrateWindowsHardwareDrivers((t / "drivers").string(), dst, machine);
  ASSERT_EQ(first.size(), 1u);
  const auto before = sorted_entries(dst);
  EXPECT_EQ(before, std::vector<std::string>{"1"});
  EXPECT_TRUE(integrateWindowsHardwareDrivers((t / "drivers").string(), dst, machine).empty());
  EXPECT_EQ(sorted_entries(dst), before);
  // Another driver gets the next number.
  const auto third =
      integrateWindowsHardwareDrivers((t / "drivers").string(), dst, {pci("10EC", "8168")});
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].driverNumber, 2);
}

TEST(WindowsDrivers, DuplicateCheckTable) {
  struct Case {
    std::vector<std::vector<std::string>> sourceIds;  // per source: the ids of its one INF
    std::vector<int> wantNumbers;                     // numbers of the sources copied
  } cases[] = {
      // Two sources for the same machine device: the first only.
      {{{"8086", "1E03"}, {"8086", "1E03"}}, {1}},
      // A source that lists no machine device is copied.
      {{{"8086", "1E03"}, {"AAAA", "BBBB"}}, {1, 2}},
      // The walk stops at the first machine device: a later known one does not count.
      {{{"8086", "1E03"}, {"10EC", "8168", "8086", "1E03"}}, {1, 2}},
  };
  for (const auto& c : cases) {
    support::TempDir t;
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < c.sourceIds.size(); ++i) {
      std::string inf = inf_for(c.sourceIds[i][0], c.sourceIds[i][1]);
      for (std::size_t k = 2; k + 1 < c.sourceIds[i].size(); k += 2)
        inf += "Dev = Install, PCI\\VEN_" + c.sourceIds[i][k] + "&DEV_" + c.sourceIds[i][k + 1] +
               "\r\n";
      put(t / ("s" + std::to_string(i)) / "d.inf", inf);
      sources.push_back((t / ("s" + std::to_string(i))).string());
    }
    FoundDriver a, b;
    a.vendorId = "8086";
    a.deviceId = "1E03";
    b.vendorId = "10EC";
    b.deviceId = "8168";
    const auto result =
        integrateWindowsDrivers(sources, (t / "dst").string(), nullptr, {a, b}, true);
    std::vector<int> numbers;
    for (const auto& r : result) numbers.push_back(static_cast<int>(r.driverNumber));
    EXPECT_EQ(numbers, c.wantNumbers);
  }
}

TEST(WindowsDrivers, AdditionalNamesAndRules) {
  support::TempDir t;
  const fs::path tree = t / "drivers";
  // One folder per vendor: of two that differ only in case, the first listed is taken, and the
  // listing order is the file system's (tmpfs and ext4 give different ones).
  for (const char* d : {"a", "b", "c", "byAudit/Acme Inc_/book 5", "byAudit/Acme Inc_/Pro_Max",
                        "byAudit/Board Co/X-1", "byAudit/Acme Inc_/book 5 (AB12)x"})
    put(tree / d / "d.inf", inf_for("1234", "5678"));
  struct Case {
    Value names;
    std::vector<HardwareObject> host;
    std::vector<std::string> wantDirs;
  } cases[] = {
      {Value("a, b ,, c"), {}, {"a", "b", "c"}},
      {Value(List{Value("c"), Value("missing")}), {}, {"c"}},
      {Value(""),
       {Map{{"hardwareClass", Value("COMPUTER_SYSTEM")},
            {"vendor", Value("Acme Inc.")},
            {"model", Value("Book 5 (AB12)")},
            {"sku", Value("AB12")}}},
       {"byAudit/Acme Inc_/book 5"}},
      {Value(""),
       {Map{{"hardwareClass", Value("COMPUTER_SYSTEM")},
            {"vendor", Value("acme inc.")},
            {"model", Value("Pro/Max")}}},
       {"byAudit/Acme Inc_/Pro_Max"}},
      {Value(""),
       {Map{{"hardwareClass", Value("BASE_BOARD")},
            {"vendor", Value("board co")},
            {"product", Value("x-1")}}},
       {"byAudit/Board Co/X-1"}},
  };
  for (const auto& c : cases) {
    support::TempDir d;
    const auto result = integrateAdditionalWindowsDrivers(tree.string(), (d / "dst").string(),
                                                          c.names, nullptr, c.host);
    std::vector<std::string> copiedFrom;
    for (const auto& r : result) {
      ASSERT_FALSE(r.devices.empty());
      const std::string path = r.devices[0].path;
      copiedFrom.push_back(fs::relative(path, tree).string());
    }
    // The devices' path is the directory read (the source), one per copied source.
    EXPECT_EQ(copiedFrom, c.wantDirs) << c.names.display();
  }
}

TEST(WindowsDrivers, AdditionalNamesLeadingOutAreRefused) {
  support::TempDir t;
  put(t / "outside/secret.inf", inf_for("1234", "5678"));
  put(t / "drivers/inside/ok.inf", inf_for("1234", "5678"));
  fs::create_directory_symlink(t / "outside", t / "drivers/link");
  const std::string dst = (t / "dst").string();
  for (const char* name : {"../outside", "../../etc", "inside/../../outside", "link"}) {
    EXPECT_TRUE(
        integrateAdditionalWindowsDrivers((t / "drivers").string(), dst, Value(name)).empty())
        << name;
  }
  EXPECT_FALSE(fs::exists(t / "dst/1"));
  EXPECT_EQ(
      integrateAdditionalWindowsDrivers((t / "drivers").string(), dst, Value("inside")).size(), 1u);
}

const char* kTextmodeOem =
    "[Disks]\r\n"
    "d1 = \"Disk\", \\tag, \\\r\n"
    "[Defaults]\r\n"
    "scsi = ctl\r\n"
    "[scsi]\r\n"
    "ctl = \"Storage Controller\"\r\n"
    "[Files.scsi.ctl]\r\n"
    "driver = d1, ctl.sys, ctl\r\n"
    "inf = d1, sub\\ctl.inf\r\n"
    "catalog = d1, ..\\..\\escape.cat\r\n"
    "dll = d1, helper.dll\r\n"
    "[HardwareIds.scsi.ctl]\r\n"
    "id = \"PCI\\VEN_1000&DEV_0050\", \"ctl\"\r\n";

TEST(WindowsDrivers, TextmodeCopiesConfinedAndPatchesTheSif) {
  support::TempDir t;
  const fs::path drv = t / "drivers/storage";
  put(drv / "txtsetup.oem", kTextmodeOem);
  put(drv / "ctl.sys", "sys");
  put(drv / "sub/ctl.inf", "inf");
  put(drv / "helper.dll", "dll");
  put(t / "escape.cat", "outside the driver");
  const fs::path root = t / "root";
  fs::create_directories(root);
  // The sif file has the two sections in the middle, in code page 1250.
  std::string sif;
  vemocommon::codecs::encode_native(vemocommon::codecs::NativeCodec::cp1250,
                                    "[Data]\r\nName=\xc4\x8c\r\n[MassStorageDrivers]\r\n"
                                    "\"Old\" = \"OEM\"\r\n[OEMBootFiles]\r\nold.sys\r\n"
                                    "[Unattended]\r\nx=1",
                                    sif, true);
  put(t / "winnt.sif", sif);
  integrateWindowsTextmodeDrivers((t / "drivers").string(), root.string(),
                                  {{"AAAA", "BBBB"}, {"1000", "0050"}}, (t / "winnt.sif").string());
  EXPECT_EQ(support::read_file(root / "$/textmode/ctl.sys"), "sys");
  EXPECT_EQ(support::read_file(root / "$/textmode/ctl.inf"), "inf");
  EXPECT_EQ(support::read_file(root / "$win_nt$.~bt/$oem$/sub/ctl.inf"), "inf");
  EXPECT_TRUE(fs::exists(root / "$/textmode/txtsetup.oem"));
  EXPECT_TRUE(fs::exists(root / "$win_nt$.~bt/$oem$/txtsetup.oem"));
  // Nothing named with ".." was copied, here or anywhere beside the installation root.
  EXPECT_EQ(sorted_entries(root / "$/textmode"),
            (std::vector<std::string>{"ctl.inf", "ctl.sys", "helper.dll", "txtsetup.oem"}));
  EXPECT_EQ(sorted_entries(root / "$win_nt$.~bt/$oem$"),
            (std::vector<std::string>{"ctl.sys", "helper.dll", "sub", "txtsetup.oem"}));
  EXPECT_EQ(sorted_entries(t.path()),
            (std::vector<std::string>{"drivers", "escape.cat", "root", "winnt.sif"}));
  // The rewritten txtsetup.oem lost the dll record (a workaround of text-mode setup).
  EXPECT_EQ(support::read_file(drv / "txtsetup.oem").find("helper.dll"), std::string::npos);
  std::string storage;
  const std::string patched(vemocommon::codecs::decode_native(
      vemocommon::codecs::NativeCodec::cp1250, support::read_file(t / "winnt.sif"), storage));
  EXPECT_EQ(
      patched,
      "[Data]\r\nName=\xc4\x8c\r\n[Unattended]\r\nx=1\r\n"
      "[MassStorageDrivers]\r\n\"Old\" = \"OEM\"\r\n\"Storage Controller\" = \"OEM\"\r\n"
      "[OEMBootFiles]\r\nold.sys\r\nctl.sys\r\nsub\\ctl.inf\r\nhelper.dll\r\ntxtsetup.oem\r\n");
}

TEST(WindowsDrivers, TextmodeSifWithoutSectionsGetsThemAppended) {
  support::TempDir t;
  put(t / "drivers/txtsetup.oem", kTextmodeOem);
  put(t / "drivers/ctl.sys", "sys");
  put(t / "drivers/sub/ctl.inf", "inf");
  put(t / "drivers/helper.dll", "dll");
  put(t / "winnt.sif", "[Data]\r\n");
  integrateWindowsTextmodeDrivers((t / "drivers").string(), (t / "root").string(),
                                  {{"1000", "0050"}}, (t / "winnt.sif").string());
  EXPECT_EQ(support::read_file(t / "winnt.sif"),
            "[Data]\r\n\r\n[MassStorageDrivers]\r\n\"Storage Controller\" = \"OEM\"\r\n"
            "\r\n[OEMBootFiles]\r\nctl.sys\r\nsub\\ctl.inf\r\nhelper.dll\r\ntxtsetup.oem\r\n");
}

TEST(WindowsDrivers, OemPnpDriversPath) {
  support::TempDir t;
  const fs::path drv = t / "inst/drivers/drv";
  fs::create_directories(drv / "1");
  fs::create_directories(drv / "2");
  const auto entries = support::directory_entries(drv);
  const std::string inst = (t / "inst").string();
  EXPECT_EQ(getOemPnpDriversPath(drv.string(), inst),
            "drivers\\drv\\" + entries[0] + ";drivers\\drv\\" + entries[1]);
  EXPECT_EQ(getOemPnpDriversPath(drv.string() + "/", inst, ",", "A", "B"),
            "B\\A\\drivers\\drv\\" + entries[0] + ",B\\A\\drivers\\drv\\" + entries[1]);
  EXPECT_EQ(getOemPnpDriversPath((t / "inst/none").string(), inst), "");
  EXPECT_EQ(support::error_of<vemocommon::TypeError>(
                [&] { getOemPnpDriversPath("/elsewhere/drv", inst); }),
            "Driver directory '/elsewhere/drv' not on target '" + inst + "'");
}

}  // namespace
