// Driver description files: INF models and ids, pci.ids/usb.ids look-ups (checked against awk
// on the installed lists) and txtsetup.oem reading, queries and rewriting (checked with iconv).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "VEMO/Util/File/inf_file.hpp"
#include "VEMO/Util/File/pciids_file.hpp"
#include "VEMO/Util/File/txtsetup_oem_file.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/utils/strings.hpp"

namespace {

using namespace VEMO::Util::File;
using vemocommon::Value;

const char* kInfText =
    "; a driver\r\n"
    "[Version]\r\n"
    "Signature = \"$Windows NT$\"\r\n"
    "ClassGuid = {4d36e972-e325-11ce-bfc1-08002be10318}\r\n"
    "Class = %DevClass%\r\n"
    "[SourceDisksNames]\r\n"
    "1 = %DiskName%,,,\\x64\r\n"
    "2 = %DiskName%,,,\\x86\r\n"
    "3 = Plain Disk ; comment\r\n"
    "[Manufacturer]\r\n"
    "%Mfg% = Models, NTamd64.6.1\r\n"
    "[Models.NTamd64.6.1]\r\n"
    "%Dev% = Install, PCI\\VEN_8086&DEV_1E03&SUBSYS_00000000, PCI\\VEN_8086&DEV_9999\r\n"
    "%Dev% = Install, HDAUDIO\\FUNC_01&VEN_10EC&DEV_0662\r\n"
    "%Dev% = Install, \\\r\n"
    "   USB\\VID_046d&PID_c52b\r\n"
    "%Dev% = Install, ACPI\\VEN_ABC_-_x1\r\n"
    "%Dev% = Install, PCI\\VEN_12345&DEV_0001\r\n"
    "%Dev% = Install, ROOT\\thing\r\n"
    "[Models.NTamd64]\r\n"
    "%Dev% = Install, PCI\\VEN_1111&DEV_2222\r\n"
    "[models.ntamd64]\r\n"
    "%Dev% = Install, PCI\\VEN_3333&DEV_4444\r\n"
    "[Models.NTamd64.6.1]\r\n"
    "%Dev% = Install, PCI\\VEN_5555&DEV_6666\r\n"
    "[Strings]\r\n"
    "DevClass = \"Net Adapters\"\r\n"
    "DiskName = \"Driver Disk\"\r\n";

std::vector<std::string> device_keys(const std::vector<InfDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.type + " " + d.vendor + ":" + d.device);
  return out;
}

TEST(InfFile, ReadsModelsClassAndDisks) {
  support::TempDir dir;
  support::write_file(dir / "net.inf", kInfText);
  InfFile inf((dir / "net.inf").string());
  EXPECT_EQ(device_keys(inf.getDevices()),
            (std::vector<std::string>{"PCI 8086:1E03", "HDAUDIO 10EC:0662", "USB 046D:C52B",
                                      "ACPI VEN_ABC:x1", "PCI 1111:2222"}));
  for (const auto& d : inf.getDevices()) {
    EXPECT_EQ(d.deviceClass, "Net Adapters");
    EXPECT_EQ(d.path, dir.path().string());
  }
  EXPECT_EQ(inf.getSourceDisksNames(), (std::vector<std::string>{"Driver Disk", "Plain Disk"}));
}

TEST(InfFile, DeviceKnownTable) {
  InfFile inf("/none/x.inf");
  inf.parse(vemocommon::utils::split(kInfText, '\n'));
  struct Case {
    Value vendor, device;
    std::optional<std::string> type;
    bool known;
  } cases[] = {
      {"8086", "1e03", std::nullopt, true},  {"8086", "1E03", "PCI", true},
      {"8086", "1E03", "USB", false},        {"8086", "9999", std::nullopt, false},
      {"10ec", "0662", "HDAUDIO", true},     {"10ec", "zz", std::nullopt, false},
      {"3333", "4444", std::nullopt, false}, {"5555", "6666", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inf.isDeviceKnown(c.vendor, c.device, c.type), c.known)
        << c.vendor.text() << ":" << c.device.text();
}

TEST(InfFile, ClassWithoutStringsAndMissingClass) {
  InfFile a("/none/a.inf");
  a.parse({"[Version]", "Class=Net", "[Manufacturer]", "M=Dev", "[Dev]",
           "x = y, PCI\\VEN_1234&DEV_5678"});
  ASSERT_EQ(a.getDevices().size(), 1u);
  EXPECT_EQ(a.getDevices()[0].deviceClass, "net");
  InfFile b("/none/b.inf");
  b.parse({"[Version]", "Signature=x", "[Manufacturer]", "M=Dev", "[Dev]",
           "x = y, PCI\\VEN_1234&DEV_5678"});
  ASSERT_EQ(b.getDevices().size(), 1u);
  EXPECT_EQ(b.getDevices()[0].deviceClass, "???");
}

TEST(InfFile, ReadsUtf16WithByteOrderMark) {
  support::TempDir dir;
  const std::string text =
      "[Version]\r\nClass=Sk\xc3\xa4nner\r\n[Manufacturer]\r\nM=Dev\r\n[Dev]\r\n"
      "x = y, PCI\\VEN_ABCD&DEV_0001\r\n";
  std::string bytes = "\xff\xfe";
  // UTF-16LE of the UTF-8 text (ASCII plus one two-byte letter).
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (c == 0xc3) {
      bytes += static_cast<char>(0xc0 | (text[i + 1] & 0x3f));
      bytes += '\0';
      ++i;
    } else {
      bytes += static_cast<char>(c);
      bytes += '\0';
    }
  }
  support::write_file(dir / "u.inf", bytes);
  InfFile inf((dir / "u.inf").string());
  ASSERT_EQ(inf.getDevices().size(), 1u);
  EXPECT_EQ(inf.getDevices()[0].deviceClass, "sk\xc3\xa4nner");
  EXPECT_EQ(inf.getDevices()[0].vendor, "ABCD");
}

TEST(InfFile, MissingFileFails) {
  InfFile inf("/nonexistent/dir/x.inf");
  EXPECT_THROW(inf.getDevices(), vemocommon::OSError);
}

const char* kIdsText =
    "# comment line\n"
    "8086  Example Corp # trailing comment\n"
    "\t1e03  Example Device\n"
    "\t\t1028 0001  Example Sub\n"
    "\tzz99  Bad id is passed over\n"
    "10ec  Other Vendor\n"
    "\t0662  Codec\n"
    "C 00  Unclassified device\n"
    "\t00  Non-VGA\n"
    "abcd  After classes\n";

TEST(PciidsFile, LooksUpVendorsDevicesAndSubsystems) {
  support::TempDir dir;
  support::write_file(dir / "pci.ids", kIdsText);
  PciidsFile ids((dir / "pci.ids").string());
  EXPECT_EQ(ids.getVendor("8086"), "Example Corp");
  EXPECT_EQ(ids.getDevice("8086", "1e03"), "Example Device");
  EXPECT_EQ(ids.getSubDevice("8086", "1E03", "1028", "0001"), "Example Sub");
  EXPECT_EQ(ids.getDevice("10EC", "0662"), "Codec");
  EXPECT_EQ(ids.getDevice("10EC", "1E03"), std::nullopt);
  EXPECT_EQ(ids.getVendor("ABCD"), std::nullopt);
  EXPECT_EQ(ids.getSubDevice("8086", "1E03", "1028", "0002"), std::nullopt);
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { ids.getVendor("80861"); }),
            "Bad hardware vendor id '80861'");
}

TEST(PciidsFile, OrphanLinesArePassedOver) {
  PciidsFile ids("/none/pci.ids");
  ids.parse({"\t1234  orphan device", "\t\t1111 2222  orphan sub", "zzzz  bad vendor", "1af4  Good",
             "\t1000  Net"});
  EXPECT_EQ(ids.getDevice("1AF4", "1000"), "Net");
  EXPECT_EQ(ids.getVendor("1234"), std::nullopt);
}

// The name awk finds for a vendor, a device of it or a subsystem of that device: the rest of
// the line behind the ids, cut at a "#", with the list's own layout (tabs) deciding the level.
std::string awk_name(const std::string& file, const std::vector<std::string>& ids) {
  support::TempDir dir;
  const std::string program =
      "function rest(s, n) { sub(/#.*/, \"\", s); for (i = 0; i < n; i++)"
      " sub(/^[ \\t]*[^ \\t]+[ \\t]+/, \"\", s); sub(/[ \\t]+$/, \"\", s); return s }"
      " /^[^\\t#]/ { inv = (index($0, v \" \") == 1); ind = 0;"
      "   if (inv && d == \"\") { print rest($0, 1); exit } next }"
      " inv && /^\\t[^\\t]/ { ind = (index($0, \"\\t\" d \" \") == 1);"
      "   if (ind && s == \"\") { print rest($0, 1); exit } next }"
      " inv && ind && /^\\t\\t/ { if (index($0, \"\\t\\t\" s \" \") == 1) { print rest($0, 2); "
      "exit } }";
  const auto r =
      support::run({"awk", "-v", "v=" + ids[0], "-v", "d=" + (ids.size() > 1 ? ids[1] : ""), "-v",
                    "s=" + (ids.size() > 2 ? ids[2] : ""), program, file},
                   dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return vemocommon::utils::trim(r.out);
}

TEST(PciidsFile, AgreesWithAwkOnInstalledLists) {
  const std::string pciPath = "/usr/share/misc/pci.ids", usbPath = "/usr/share/misc/usb.ids";
  PciidsFile pci(pciPath);
  UsbidsFile usb(usbPath);
  struct Case {
    PciidsFile* file;
    std::string path;
    std::vector<std::string> ids;
  } cases[] = {
      {&pci, pciPath, {"8086"}},
      {&pci, pciPath, {"8086", "1237"}},
      {&pci, pciPath, {"8086", "1237", "1af4 1100"}},
      {&pci, pciPath, {"10ec", "8168"}},
      {&usb, usbPath, {"046d"}},
      {&usb, usbPath, {"046d", "c52b"}},
  };
  for (const auto& c : cases) {
    const std::string want = awk_name(c.path, c.ids);
    ASSERT_FALSE(want.empty()) << c.ids[0];
    std::optional<std::string> got;
    if (c.ids.size() == 1) got = c.file->getVendor(c.ids[0]);
    if (c.ids.size() == 2) got = c.file->getDevice(c.ids[0], c.ids[1]);
    if (c.ids.size() == 3)
      got = c.file->getSubDevice(c.ids[0], c.ids[1], c.ids[2].substr(0, 4), c.ids[2].substr(5));
    EXPECT_EQ(got.value_or("<none>"), want) << c.ids.back();
  }
}

const char* kOemText =
    "[Disks]\r\n"
    "d1 = \"Driver Disk \xc4\x8c\", \\disk1, \\drv\r\n"
    "d2 = \"Other\", \\disk2, \\\r\n"
    "\r\n"
    "[Defaults]\r\n"
    "scsi = Drv_x86\r\n"
    "\r\n"
    "[scsi]\r\n"
    "Drv_amd64 = \"Controller 64\", drv64\r\n"
    "Drv_x86 = \"Controller \xc4\x8c\", drv\r\n"
    "\r\n"
    "[Files.SCSI.Drv_x86]\r\n"
    "driver = d1, drv.sys, drv\r\n"
    "inf = d1, drv.inf\r\n"
    "catalog = d2, drv.cat\r\n"
    "dll = d1, helper.dll\r\n"
    "\r\n"
    "[Files.scsi.Drv_amd64]\r\n"
    "driver = d1, drv64.sys, drv64\r\n"
    "\r\n"
    "[HardwareIds.scsi.Drv_amd64]\r\n"
    "id = \"PCI\\VEN_1000&DEV_0050\", \"drv64\"\r\n"
    "\r\n"
    "[HardwareIds.SCSI.Drv_x86]\r\n"
    "id = \"PCI\\VEN_1000&DEV_0050&SUBSYS_12345678\", \"drv\"\r\n"
    "ID=\"PCI\\VEN_1001\", \"drv\"\r\n"
    "\r\n"
    "[Config.drv]\r\n"
    "value = Parameters\\PnpInterface, 5, REG_DWORD, 1\r\n";

TEST(TxtSetupOemFile, ReadsTheModel) {
  TxtSetupOemFile oem("/none/txtsetup.oem");
  oem.parse(splitTextLines(kOemText));
  ASSERT_EQ(oem.getDevices().size(), 3u);
  const auto& d = oem.getDevices()[1];
  EXPECT_EQ(d.vendor, "1000");
  EXPECT_EQ(d.device, "0050");
  EXPECT_EQ(d.extra, "&SUBSYS_12345678");
  EXPECT_EQ(d.componentName, "SCSI");
  EXPECT_EQ(d.componentId, "Drv_x86");
  EXPECT_EQ(oem.getDevices()[2].device, std::nullopt);
  EXPECT_EQ(oem.serviceNames(), (std::vector<std::string>{"drv64", "drv"}));
  ASSERT_EQ(oem.driverDisks().size(), 2u);
  EXPECT_EQ(oem.driverDisks()[0].tagfile, "disk1");
  EXPECT_EQ(oem.driverDisks()[1].driverDir, "");
  EXPECT_EQ(oem.componentNames(), std::vector<std::string>{"scsi"});
  ASSERT_EQ(oem.configs().size(), 1u);
  EXPECT_EQ(oem.configs()[0].keyName, "Parameters\\PnpInterface");
  EXPECT_EQ(oem.configs()[0].value, "1");
  EXPECT_TRUE(oem.isDeviceKnown("1001", "abcd"));  // a vendor-only id serves every device
  EXPECT_FALSE(oem.isDeviceKnown("1002", "0050"));
}

TEST(TxtSetupOemFile, ParseSummarisesWhatItFound) {
  support::IsolatedLogger log("vemo.general", vemocommon::logging::DEBUG);
  TxtSetupOemFile oem("/none/txtsetup.oem");
  oem.parse(splitTextLines(kOemText));
  std::vector<std::string> summary;
  for (const auto& r : log.capture->records) {
    const std::string m = r.get_message();
    for (const char* head : {"Component names found: ", "Component options found: ",
                             "Found default component ids: ", "Found services: ", "Found devices: ",
                             "Found driver disks: ", "Found files: ", "Found configs: "})
      if (m.starts_with(head)) summary.push_back(m);
  }
  ASSERT_EQ(summary.size(), 8u) << vemocommon::utils::join(summary, "\n");
  EXPECT_EQ(summary[0], "Component names found: ['scsi']");
  EXPECT_TRUE(summary[1].starts_with("Component options found: [{'componentName': 'scsi'"))
      << summary[1];
  EXPECT_EQ(summary[3], "Found services: ['drv64', 'drv']");
  EXPECT_NE(summary[4].find("'extra': '&SUBSYS_12345678'"), std::string::npos) << summary[4];
  EXPECT_NE(summary[5].find("'tagfile': 'disk1'"), std::string::npos) << summary[5];
  EXPECT_NE(summary[7].find("'value': '1'"), std::string::npos) << summary[7];
}

TEST(TxtSetupOemFile, DeviceByArchitectureFilesAndOptions) {
  TxtSetupOemFile oem("/none/txtsetup.oem");
  oem.parse(splitTextLines(kOemText));
  EXPECT_EQ(oem.getDevice("1000", "0050").componentId, "Drv_x86");
  EXPECT_EQ(oem.getDevice("1000", "0050", std::nullopt, "x64").componentId, "Drv_amd64");
  EXPECT_EQ(oem.getFilesForDevice("1000", "0050", std::nullopt, {"DRIVER", "inf", "catalog"}),
            (std::vector<std::string>{"drv/drv.sys", "drv/drv.inf", "drv.cat"}));
  EXPECT_EQ(oem.getComponentOptionsForDevice("1000", "0050").description, "Controller \xc4\x8c");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { oem.getDevice("1000", "0051"); }),
            "Device '1000:0051' not found in txtsetup.oem file '/none/txtsetup.oem'");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                [&] { oem.getDevice("1000", "0050", std::nullopt, "sparc"); }),
            "Bad architecture: 'sparc'");
}

TEST(TxtSetupOemFile, FilesOfADeviceMatchTheComponentIgnoringCase) {
  TxtSetupOemFile oem("/none/txtsetup.oem");
  oem.parse({"[Disks]", "d = \"D\", \\t, \\x", "[Files.SCSI.c]", "driver = d, c.sys",
             "[Files.scsi.C]", "driver = d, other.sys", "[HardwareIds.scsi.c]",
             "id = \"PCI\\VEN_1000&DEV_0001\", \"c\""});
  EXPECT_EQ(oem.getFilesForDevice("1000", "0001"), std::vector<std::string>{"x/c.sys"});
}

TEST(TxtSetupOemFile, ParseErrorsTable) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[Disks]\nd = \"x\", \\a, \\b\n", "No devices found in txtsetup file '/none/t.oem'"},
      {"[HardwareIds.scsi.x]\nid = \"PCI\\VEN_1000\", \"s\"\n",
       "No driver disks found in txtsetup file '/none/t.oem'"},
      {"[HardwareIds.scsi.x]\nid = \"PCI\\VEN_1000\"\n",
       "Bad line 'id = \"PCI\\VEN_1000\"' in txtsetup file '/none/t.oem'"},
      {"[HardwareIds.scsi.x]\nid = \"PCI\\VEN_1000\", \"s\"\n[Disks]\nd = \"x\", \\a\n",
       "Bad line 'd = \"x\", \\a' in txtsetup file '/none/t.oem'"},
  };
  for (const auto& c : cases) {
    TxtSetupOemFile oem("/none/t.oem");
    EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { oem.parse(splitTextLines(c.text)); }),
              c.error);
    EXPECT_FALSE(oem.isParsed());
  }
}

TEST(TxtSetupOemFile, RewriteKeepsEveryRecordInCp1250WithCrLf) {
  support::TempDir dir;
  const auto path = dir / "txtsetup.oem";
  std::string cp1250;
  vemocommon::codecs::encode_native(vemocommon::codecs::NativeCodec::cp1250, kOemText, cp1250,
                                    true);
  support::write_file(path, cp1250);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  {
    TxtSetupOemFile oem(path.string());
    oem.applyWorkarounds();
    oem.generate();
  }
  const std::string written = support::read_file(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Every line ends in exactly one CR LF.
  std::size_t lines = 0;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i] != '\n') continue;
    ++lines;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(written[i - 1], '\r');
    if (i > 1) {
      EXPECT_NE(written[i - 2], '\r');
    }
  }
  EXPECT_EQ(written.back(), '\n');
  // iconv reads the code page back; the records of sections written in another case survive.
  support::write_file(dir / "in", written);
  const auto r =
      support::run({"iconv", "-f", "CP1250", "-t", "UTF-8", (dir / "in").string()}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Controller \xc4\x8c"), std::string::npos);
  EXPECT_NE(r.out.find("driver = d1, drv.sys, drv\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("driver = d1, drv64.sys, drv64\r\n"), std::string::npos);
  EXPECT_EQ(r.out.find("helper.dll"), std::string::npos);
  // Read again, the model is the same one.
  TxtSetupOemFile again(path.string());
  again.parse();
  EXPECT_EQ(again.getDevices().size(), 3u);
  EXPECT_EQ(again.files().size(), 4u);
  EXPECT_EQ(again.getFilesForDevice("1000", "0050", std::nullopt, {}, "x64"),
            std::vector<std::string>{"drv/drv64.sys"});
  EXPECT_EQ(again.getDevices()[2].extra, std::nullopt);
  EXPECT_EQ(again.getDevices()[1].extra, "&SUBSYS_12345678");
}

TEST(TxtSetupOemFile, CharacterOutsideTheCodePageLeavesTheFile) {
  support::TempDir dir;
  const auto path = dir / "txtsetup.oem";
  std::string text = kOemText;
  text.replace(text.find("Controller 64"), 13, "Controller \xe2\x82\xac\xe6\x97\xa5");
  support::write_file(path, text);
  TxtSetupOemFile oem(path.string());
  oem.parse();
  EXPECT_THROW(oem.generate(), vemocommon::ValueError);
  EXPECT_EQ(support::read_file(path), text);
  EXPECT_EQ(support::directory_entries(dir.path()), std::vector<std::string>{"txtsetup.oem"});
}

}  // namespace
