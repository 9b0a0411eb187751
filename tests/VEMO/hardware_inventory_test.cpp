// The Linux hardware listings and the class mapping over them: recorded tool outputs, the rules'
// order and merges, derived values, the configuration file forms, and the audit with fake tools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VEMO/System/Posix/hardware_config.hpp"
#include "VEMO/System/Posix/hardware_inventory.hpp"
#include "VEMO/System/Posix/hardware_listings.hpp"
#include "VEMO/System/Posix/hardware_values.hpp"
#include "VEMO/System/Posix/hooks.hpp"
#include "VEMO/System/root.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/fake_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

namespace L = VEMO::System::Linux;
using VEMO::System::HardwareAuditConfig;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

const std::string HW_DATA = std::string(VEMO_SOURCE_DIR) + "/tests/VEMO/data/hardware";

std::string js(const Value& v) { return vemocommon::utils::json_encode(v); }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    const auto nl = text.find('\n', from);
    out.push_back(text.substr(from, nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return out;
}

HardwareAuditConfig config_of(const std::string& json) {
  return VEMO::System::hardwareAuditConfig(vemocommon::utils::json_decode(json));
}

TEST(HardwareListings, LspciDevicesAndSubsystemOfTheLastDevice) {
  const auto pci = L::parseLspci(split_lines(
      "00:1f.3 0403: 8086:a348 (rev 10)\n\tSubsystem: 1043:8694\n\tFlags: bus master\n\n"
      "00:02.0 0300: 8086:3e92\n\n0000:01:00.0 0200: 10ec:8168 (rev 15)\n"));
  EXPECT_EQ(js(Value(pci)),
            R"J({"00:1f.3":{"vendorId":"8086","deviceId":"A348","subsystemVendorId":"1043",)J"
            R"J("subsystemDeviceId":"8694","revision":"10"},"00:02.0":{"vendorId":"8086",)J"
            R"J("deviceId":"3E92","subsystemVendorId":"","subsystemDeviceId":"","revision":""},)J"
            R"J("0000:01:00.0":{"vendorId":"10EC","deviceId":"8168","subsystemVendorId":"",)J"
            R"J("subsystemDeviceId":"","revision":"15"}})J");
  EXPECT_EQ(
      support::error_of<vemocommon::ValueError>([] { L::parseLspci({"00:02.0 0300: 8086:3e9"}); }),
      "Bad hardware device id '3E9'");
}

TEST(HardwareListings, CodecFilesOfSingleDigitCardsAndCodecs) {
  const auto codecs = L::readHdaudioCodecs(HW_DATA + "/vm1/asound");
  EXPECT_EQ(js(Value(codecs)),
            R"J({"card0codec#0":{"codec":"Realtek ALC892","address":"0","vendorId":"10EC",)J"
            R"J("deviceId":"0892","subsystemVendorId":"1043","subsystemDeviceId":"8436",)J"
            R"J("revision":"100302"}})J");
  // The same through the root prefix; no directory, no codecs.
  support::TempDir root("asound_root");
  {
    VEMO::System::ScopedRootPrefix prefix(root.path().string());
    EXPECT_TRUE(L::readHdaudioCodecs().empty());
  }
  EXPECT_THROW(L::parseHdaudioCodec({"Vendor Id: 0x10zz0892"}), vemocommon::ValueError);
  EXPECT_EQ(js(Value(L::parseHdaudioCodec({"Codec: X", "Address: 2"}))),
            R"J({"codec":"X","address":"2"})J");
}

TEST(HardwareListings, LsusbGroupsContinuationsStatusAndOddDescriptors) {
  const auto usb = L::parseLsusb(support::read_lines(HW_DATA + "/vm1/lsusb.txt"));
  ASSERT_EQ(usb.size(), 2u);
  const Map& hub = usb.at("001:001").as_map();
  EXPECT_EQ(js(hub.at("status")), R"J(["0x0001","Self Powered"])J");
  EXPECT_EQ(js(hub.at("configuration").as_map().at("bmAttributes")),
            R"J(["0xe0","Self Powered","Remote Wakeup"])J");
  EXPECT_EQ(js(hub.at("endpoint")),
            R"J([{"bEndpointAddress":["0x81  EP 1 IN"],"bmAttributes":["3","Transfer Type)J"
            R"J(            Interrupt"],"wMaxPacketSize":["0x0004  1x 4 bytes"]}])J");
  EXPECT_EQ(js(hub.at("hub").as_map().at("nNbrPorts")), R"J(["6"])J");
  // The lines of the unknown descriptor went nowhere.
  EXPECT_FALSE(hub.at("hub").as_map().contains("bNumDeviceCaps"));
  const Map& tablet = usb.at("002:004").as_map();
  EXPECT_EQ(js(tablet.at("status")), "[]");
  EXPECT_FALSE(tablet.at("device").as_map().contains("iSerial"));
  EXPECT_EQ(js(tablet.at("hid device").as_map().at("bCountryCode")), R"J(["0 Not supported"])J");
  EXPECT_EQ(js(tablet.at("device").as_map().at("idProduct")), R"J(["0x0001"])J");
}

TEST(HardwareListings, DmidecodeRecordsContinuationsAndUnits) {
  const auto dmi = L::parseDmidecode(split_lines(
      "# dmidecode 3.4\nStray: line\nHandle 0x0000, DMI type 0\nBIOS Information\n\tVendor: X\n"
      "\tROM Size: 64 kB\n\tCharacteristics:\n\t\tPCI is supported\n\t\tBIOS is upgradeable\n"
      "\tList: first\n\t\tsecond\n\nHandle 0x0001\nBIOS Information\n\tVendor: Y\n"
      "Handle 0x7F00\nEnd Of Table\nHandle 0x7F01\nAfter End\n\tA: b\n"));
  EXPECT_EQ(js(Value(dmi)),
            R"J({"BIOS Information":[{"Vendor":"X","ROM Size":65536,"Characteristics":)J"
            R"J(["PCI is supported","BIOS is upgradeable"],"List":["first","second"]},)J"
            R"J({"Vendor":"Y"}]})J");
}

TEST(HardwareListings, LshwCharactersReplacedAndBadXmlRefused) {
  const auto doc = L::parseLshwXml(
      {"<node id=\"a\" class=\"system\"><product>X\x01Y\xc2\xbdZ</product>", "</node>"});
  ASSERT_TRUE(doc.root);
  EXPECT_EQ(doc.root->children.at(0)->text, "X.Y.Z");
  EXPECT_THROW(L::parseLshwXml({"<node id=\"a\"><product>cut"}), vemocommon::ValueError);
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "<node>";
  for (int i = 0; i < 400; ++i) deep += "</node>";
  EXPECT_THROW(L::parseLshwXml({deep}), vemocommon::ValueError);
}

// A small fixture of tables for the mapping rules.
L::HardwareTables mapping_tables() {
  L::HardwareTables t;
  t.lshw = L::parseLshwXml(split_lines(
      R"J(<node id="pc" class="system"><product>Box</product><vendor>ACME</vendor>)J"
      R"J(<node id="inner" class="system"><product>Inner</product></node>)J"
      R"J(<node id="cpu:0" class="processor"><product>Core</product><vendor>AMD</vendor></node>)J"
      R"J(<node id="cpu:1" class="processor"><product>Core</product><vendor>AMD</vendor></node>)J"
      R"J(<node id="network" class="network"><businfo>pci@0000:00:03.0</businfo>)J"
      R"J(<product>NIC</product><capabilities><capability id="ethernet">yes</capability>)J"
      R"J(</capabilities></node></node>)J"));
  t.pci = L::parseLspci({"00:03.0 0200: 1af4:1041 (rev 01)", "\tSubsystem: 1af4:0001"});
  t.dmi = L::parseDmidecode(
      split_lines("Handle 1\nSystem Information\n\tManufacturer: QEMU\n\tSerial Number: PC-042\n"
                  "\tFamily: \nHandle 2\nMemory Device\n\tType: DDR4\n\tSize: 8 GB\n"
                  "Handle 3\nMemory Device\n\tType: Unknown\n\tSize: No Module Installed\n"));
  t.hdaudio =
      Map{{"card0codec#0", Value(L::parseHdaudioCodec({"Codec: ALC", "Vendor Id: 0x10ec0892"}))}};
  return t;
}

Map mapped(const std::string& config_json) {
  auto tables = mapping_tables();
  Map out = L::mapHardwareClasses(config_of(config_json), tables);
  EXPECT_TRUE(out.contains("SCANPROPERTIES"));
  out.erase("SCANPROPERTIES");
  return out;
}

TEST(HardwareMapping, DmiMergesIntoTheSingleLshwDeviceInEitherOrder) {
  for (const char* linux : {"[dmidecode]System Information;[lshw]system",
                            "[lshw]system;[dmidecode]System Information"}) {
    const auto out = mapped(std::string(R"J([{"Class":{"Vemo":"CS","Linux":")J") + linux +
                            R"J("},"Values":[{"Vemo":"vendor","Linux":"vendor||Manufacturer"},)J"
                            R"J({"Vemo":"serial","Linux":"Serial Number"},)J"
                            R"J({"Vemo":"name","Linux":"id"}]}])J");
    EXPECT_EQ(js(Value(out)), R"J({"CS":[{"vendor":"QEMU","serial":"PC-042","name":"pc"}]})J")
        << linux;
  }
}

TEST(HardwareMapping, RulesSelectorsFiltersAndFolding) {
  struct Case {
    const char* name;
    const char* config;
    const char* want;
  } cases[] = {
      {"dmi only appends one entry per matching record",
       R"J([{"Class":{"Vemo":"MEM","Linux":"[dmidecode]Memory Device:Type.startswith('DDR')"},)J"
       R"J("Values":[{"Vemo":"size","Linux":"Size"},{"Vemo":"kind","Linux":"Type.lower()"}]}])J",
       R"J({"MEM":[{"size":8589934592,"kind":"ddr4"}]})J"},
      {"hdaudio replaces what lshw found",
       R"J([{"Class":{"Vemo":"AUDIO","Linux":"[lshw]processor;[hdaudio]"},)J"
       R"J("Values":[{"Vemo":"name","Linux":"codec"},{"Vemo":"vendorId","Linux":"vendorId"}]}])J",
       R"J({"AUDIO":[{"name":"ALC","vendorId":"10EC"}]})J"},
      {"equal devices fold into one",
       R"J([{"Class":{"Vemo":"CPU","Linux":"[lshw]processor"},)J"
       R"J("Values":[{"Vemo":"name","Linux":"product"},{"Vemo":"vendor","Linux":"vendor"}]}])J",
       R"J({"CPU":[{"name":"Core","vendor":"AMD"}]})J"},
      {"id pattern and a filter over a child element, PCI fields added",
       R"J([{"Class":{"Vemo":"NET","Linux":"[lshw]network:net:product.startswith('N')"},)J"
       R"J("Values":[{"Vemo":"vendorId","Linux":"vendorId"},{"Vemo":"sub","Linux":)J"
       R"J("subsystemDeviceId"},{"Vemo":"eth","Linux":"capabilities/ethernet"}]}])J",
       R"J({"NET":[{"vendorId":"1AF4","sub":"0001","eth":"yes"}]})J"},
      {"the class pattern system takes the top node only",
       R"J([{"Class":{"Vemo":"CS","Linux":"[lshw]system"},"Values":[{"Vemo":"m","Linux":"product"}]}])J",
       R"J({"CS":[{"m":"Box"}]})J"},
      {"any other class pattern takes every node it is found in",
       R"J([{"Class":{"Vemo":"CS","Linux":"[lshw]syst"},"Values":[{"Vemo":"m","Linux":"product"}]}])J",
       R"J({"CS":[{"m":"Box"},{"m":"Inner"}]})J"},
      {"a node found by id and by class is one entry",
       R"J([{"Class":{"Vemo":"N","Linux":"[lshw]network:network"},"Values":[{"Vemo":"p","Linux":"product"}]}])J",
       R"J({"N":[{"p":"NIC"}]})J"},
      {"a failing value chain keeps the raw value",
       R"J([{"Class":{"Vemo":"CPU","Linux":"[lshw]processor"},)J"
       R"J("Values":[{"Vemo":"name","Linux":"product.zfill('x')"}]}])J",
       R"J({"CPU":[{"name":"Core"}]})J"},
      {"a class without values keeps one empty entry, a rule without a tag does nothing",
       R"J([{"Class":{"Vemo":"CPU","Linux":"[lshw]processor;nothing"}},)J"
       R"J({"Class":{"Vemo":"NOLINUX"},"Values":[{"Vemo":"x","Linux":"y"}]}])J",
       R"J({"CPU":[{}]})J"},
  };
  for (const auto& c : cases) EXPECT_EQ(js(Value(mapped(c.config))), c.want) << c.name;
}

TEST(HardwareMapping, FailingSelectorFilterEndsTheInventory) {
  auto tables = mapping_tables();
  EXPECT_THROW(
      L::mapHardwareClasses(
          config_of(R"J([{"Class":{"Vemo":"M","Linux":"[dmidecode]Memory Device:Type.nope()"},)J"
                    R"J("Values":[{"Vemo":"size","Linux":"Size"}]}])J"),
          tables),
      vemocommon::ValueError);
}

TEST(HardwareMapping, UsbPathsJoinListsAndFallBackToEmptyText) {
  auto tables = mapping_tables();
  tables.usb = L::parseLsusb(support::read_lines(HW_DATA + "/vm1/lsusb.txt"));
  const auto out =
      L::mapHardwareClasses(config_of(R"J([{"Class":{"Vemo":"USB","Linux":"[lsusb]"},"Values":[)J"
                                      R"J({"Vemo":"status","Linux":"status"},)J"
                                      R"J({"Vemo":"vendor","Linux":"device/idVendor.split()[0]"},)J"
                                      R"J({"Vemo":"missing","Linux":"device/nothing"},)J"
                                      R"J({"Vemo":"endpoint","Linux":"endpoint/bLength"}]}])J"),
                            tables);
  EXPECT_EQ(js(out.at("USB")),
            R"J([{"status":"0x0001, Self Powered","vendor":"0x1d6b","missing":"","endpoint":""},)J"
            R"J({"status":"","vendor":"0x0627","missing":"","endpoint":""}])J");
}

TEST(HardwareExtended, DerivedValuesAndConditions) {
  const std::string derived = R"J([{"Class":{"Vemo":"CS"},"Values":[{"Vemo":"prefix","Python":)J"
                              R"J("#{'SRC': 'serial'}#.split('-')[0]"}]}])J";
  Map values{{"SRC", Value(List{Value(Map{{"serial", "X-1"}}), Value(Map{{"serial", "PC-042"}})})},
             {"CS", Value(List{Value(Map{{"a", 1}}), Value(Map{{"a", 2}})})}};
  auto out = VEMO::System::hardwareExtendedInventory(config_of(derived), values);
  EXPECT_EQ(js(out.at("CS")), R"J([{"a":1,"prefix":"PC"},{"a":2,"prefix":"PC"}])J");
  // No source entries: null, in a new one-entry list.
  out = VEMO::System::hardwareExtendedInventory(config_of(derived), Map{});
  EXPECT_EQ(js(Value(out)), R"J({"CS":[{"prefix":null}]})J");
  // A condition that does not match leaves the attribute untouched.
  const std::string conditional =
      R"J([{"Class":{"Vemo":"CPU"},"Values":[{"Vemo":"family","Condition":"vendor=^Intel",)J"
      R"J("Python":"#{'CPU': 'name'}#.upper()"}]}])J";
  Map cpus{{"CPU",
            Value(List{Value(Map{{"vendor", ""}}), Value(Map{{"vendor", "AMD"}, {"name", "x"}})})}};
  EXPECT_EQ(js(Value(VEMO::System::hardwareExtendedInventory(config_of(conditional), cpus))),
            js(Value(cpus)));
  cpus = Map{{"CPU", Value(List{Value(Map{{"vendor", "Intel"}, {"name", "i7"}})})}};
  EXPECT_EQ(js(VEMO::System::hardwareExtendedInventory(config_of(conditional), cpus).at("CPU")),
            R"J([{"vendor":"Intel","name":"i7","family":"I7"}])J");
  // Lines that are not a placeholder followed by steps are refused.
  for (const char* line : {"#{'CPU': 'name'}#.upper() + 'x'", "len(#{'CPU': 'name'}#)",
                           "#{'CPU': 'name'}#; import os", "#['CPU']#.upper()"}) {
    const std::string cfg = R"J([{"Class":{"Vemo":"CPU"},"Values":[{"Vemo":"f","Python":")J" +
                            std::string(line) + R"J("}]}])J";
    EXPECT_THROW(VEMO::System::hardwareExtendedInventory(config_of(cfg), cpus),
                 vemocommon::ValueError)
        << line;
  }
}

TEST(HardwareConfig, LiteralFormJsonAndRefusals) {
  support::TempDir dir("hwaudit_conf");
  const std::string literal =
      "# the server's classes\nVEMO_HARDWARE_CLASSES = [\n"
      "  {'Class': {'Vemo': 'BIOS', 'Type': 'STRUCTURAL', 'Linux': \"[dmidecode]BIOS "
      "Information\"},"
      "   # a comment between the parts\n"
      "   'Values': [{'Vemo': 'vendor', 'Type': 'varchar(60)', 'Scope': 'g', 'Linux': 'Vendor',\n"
      "               'Python': '#{\\'A\\': \\'b\\'}#', 'predefined': False},\n"
      "              {'Vemo': 'UEFIBootActive', 'Type': 'bool', 'Scope': 'i', 'predefined': "
      "True},]},\n"
      "  {'Class': {'Type': 'VIRTUAL'}, 'Values': []},\n"
      "]\n";
  std::filesystem::create_directories(dir.path() / "etc/vemo/hwaudit");
  support::write_file(dir.path() / "etc/vemo/hwaudit/vemohwaudit.conf", literal);
  HardwareAuditConfig cfg;
  {
    VEMO::System::ScopedRootPrefix prefix(dir.path().string());
    cfg = VEMO::System::readHardwareAuditConfig();
  }
  ASSERT_EQ(cfg.classes.size(), 2u);
  EXPECT_EQ(cfg.classes[0].Vemo, "BIOS");
  EXPECT_EQ(cfg.classes[0].Linux, "[dmidecode]BIOS Information");
  ASSERT_EQ(cfg.classes[0].Values.size(), 2u);
  EXPECT_EQ(cfg.classes[0].Values[0].Python, "#{'A': 'b'}#");
  EXPECT_FALSE(cfg.classes[0].Values[0].predefined);
  EXPECT_TRUE(cfg.classes[0].Values[1].predefined);
  EXPECT_TRUE(cfg.classes[1].Vemo.empty());
  // The JSON form gives the same records.
  support::write_file(dir.path() / "c.json", js(cfg.source));
  EXPECT_EQ(js(VEMO::System::readHardwareAuditConfig((dir.path() / "c.json").string()).source),
            js(cfg.source));
  for (const char* bad :
       {"VEMO_HARDWARE_CLASSES = [__import__('os')]", "VEMO_HARDWARE_CLASSES = [{'a': 1}",
        "OTHER = []", "VEMO_HARDWARE_CLASSES = {'a': 1}", "VEMO_HARDWARE_CLASSES = ['x'] + []",
        "VEMO_HARDWARE_CLASSES = [{1: 2}]"})
    EXPECT_THROW(VEMO::System::parseHardwareAuditConfigText(bad), vemocommon::ValueError) << bad;
  std::string deep = "VEMO_HARDWARE_CLASSES = ";
  deep += std::string(1000, '[') + std::string(1000, ']');
  EXPECT_THROW(VEMO::System::parseHardwareAuditConfigText(deep), vemocommon::ValueError);
}

TEST(HardwareAudit, RecordedToolsGiveTheExpectedInventory) {
  const std::string vm1 = HW_DATA + "/vm1";
  support::FakeTools tools;
  tools.add("lshw", {support::read_file(vm1 + "/lshw.xml")});
  tools.add("lspci", {support::read_file(vm1 + "/lspci.txt")});
  tools.add("lsusb", {support::read_file(vm1 + "/lsusb.txt")});
  tools.add("dmidecode", {support::read_file(vm1 + "/dmidecode.txt")});
  support::TempDir root("hw_root");
  std::filesystem::create_directories(root.path() / "proc");
  std::filesystem::copy(vm1 + "/asound", root.path() / "proc/asound",
                        std::filesystem::copy_options::recursive);
  VEMO::System::ScopedRootPrefix prefix(root.path().string());
  const Value config = VEMO::System::readHardwareAuditConfig(HW_DATA + "/hwaudit.json").source;
  const auto objects = L::auditHardware(config, Value("client.vemo.test"));
  List hashes;
  for (const auto& o : objects) hashes.emplace_back(o.to_hash());
  EXPECT_EQ(js(Value(hashes)) + "\n", support::read_file(HW_DATA + "/vm1.expected.json"));
  EXPECT_EQ(tools.calls("lshw"), std::vector<std::string>{"-xml"});
  EXPECT_EQ(tools.calls("lspci"), std::vector<std::string>{"-vn"});
  EXPECT_EQ(tools.calls("lsusb"), std::vector<std::string>{"-v"});
  EXPECT_EQ(tools.calls("dmidecode"), std::vector<std::string>{""});
}

TEST(HardwareAudit, FailingDmidecodeEndsTheAuditButLsusbDoesNot) {
  const std::string vm1 = HW_DATA + "/vm1";
  support::FakeTools tools;
  tools.add("lshw", {support::read_file(vm1 + "/lshw.xml")});
  tools.add("lspci", {support::read_file(vm1 + "/lspci.txt")});
  tools.add("lsusb", {""}, 1);
  tools.add("dmidecode", {support::read_file(vm1 + "/dmidecode.txt")});
  const auto config =
      config_of(R"J([{"Class":{"Vemo":"BIOS","Linux":"[dmidecode]BIOS Information"},)J"
                R"J("Values":[{"Vemo":"vendor","Linux":"Vendor"}]}])J");
  EXPECT_EQ(js(L::hardwareInventory(config).at("BIOS")), R"J([{"vendor":"SeaBIOS"}])J");
  support::FakeTools broken;
  broken.add("dmidecode", {"# No SMBIOS nor DMI entry point found, sorry.\n"}, 1);
  EXPECT_THROW(L::hardwareInventory(config), vemocommon::RuntimeError);
  // An empty configuration runs no tool.
  EXPECT_TRUE(L::hardwareInventory(HardwareAuditConfig{}).empty());
  EXPECT_TRUE(broken.calls("dmidecode").size() == 1);
  EXPECT_TRUE(L::auditHardware(Value(List{}), Value("client.vemo.test")).empty());
  EXPECT_EQ(broken.calls("dmidecode").size(), 1u);
}

// Records the audit's hook calls; its pre-method replaces the host id.
class AuditHook : public VEMO::System::Posix::SystemSpecificHook {
 public:
  std::vector<std::string> seen;
  std::vector<VEMO::System::Posix::HookArg> pre(
      const VEMO::System::Posix::HookOperation& op,
      const VEMO::System::Posix::HookArgs& args) override {
    seen.push_back("pre_" + op.name);
    return {args.at("config"), VEMO::System::Posix::HookArg(Value("other.vemo.test")),
            args.at("progressSubject")};
  }
  void error(const VEMO::System::Posix::HookOperation& op, const VEMO::System::Posix::HookArgs&,
             const std::exception& e) override {
    seen.push_back("error_" + op.name + ": " + e.what());
  }
};

TEST(HardwareAudit, HooksReplaceArgumentsAndSeeErrors) {
  auto hook = std::make_shared<AuditHook>();
  VEMO::System::Posix::addSystemHook(hook);
  const Value config = vemocommon::utils::json_decode(
      R"J([{"Class":{"Vemo":"CS","Linux":"[dmidecode]System Information"},)J"
      R"J("Values":[{"Vemo":"serial","Type":"varchar(3)","Scope":"i","Linux":"Serial Number"}]}])J");
  auto tables = mapping_tables();
  const auto inventory = [&](const HardwareAuditConfig& c) {
    return L::mapHardwareClasses(c, tables);
  };
  const auto objects = VEMO::System::auditHardware(config, Value("client.vemo.test"), nullptr,
                                                   inventory, [](auto&, Map v) { return v; });
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].get("hostId").as_text(), "other.vemo.test");
  // The object model cuts the text to the configured width.
  EXPECT_EQ(objects[0].get("serial").as_text(), "PC-");
  const Value bad = vemocommon::utils::json_decode(
      R"J([{"Class":{"Vemo":"CS"},"Values":[{"Vemo":"x","Type":"int","Scope":"i",)J"
      R"J("Python":"#{'CS': 'serial'}#.x()"}]},{"Class":{"Vemo":"SRC"},"Values":[]}])J");
  const auto failing = [&](const HardwareAuditConfig&) {
    return Map{{"CS", Value(List{Value(Map{{"serial", "1"}})})}};
  };
  EXPECT_THROW(VEMO::System::auditHardware(bad, Value("client.vemo.test"), nullptr, failing,
                                           [](auto&, Map v) { return v; }),
               vemocommon::ValueError);
  VEMO::System::Posix::removeSystemHook(hook);
  ASSERT_EQ(hook->seen.size(), 3u);
  EXPECT_EQ(hook->seen[0], "pre_auditHardware");
  EXPECT_EQ(hook->seen[2], "error_auditHardware: Bad operation chain '.x()': unknown method 'x'");
}

TEST(HardwareProbe, AuditOverRecordedOutputsAndChains) {
  support::TempDir work("hw_probe");
  const auto audit = support::run({support::probe(), "hw", "audit", "--config",
                                   HW_DATA + "/hwaudit.json", "--fixtures", HW_DATA + "/vm1"},
                                  work.path());
  ASSERT_EQ(audit.status, 0) << audit.err;
  EXPECT_EQ(audit.out, support::read_file(HW_DATA + "/vm1.expected.json"));
  const auto chain =
      support::run({support::probe(), "hw", "chain", "abc", "split('b')[0]"}, work.path());
  EXPECT_EQ(chain.out, "\"a\"\n");
  const auto refused =
      support::run({support::probe(), "hw", "chain", "abc", "__import__('os')"}, work.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.starts_with("!ValueError: Bad operation chain '__import__('os')'"))
      << refused.out;
}

}  // namespace
