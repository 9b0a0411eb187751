// The INF value types: registry-text formatters, number reading, decorations and hardware ids.
#include <gtest/gtest.h>

#include "support/error_of.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemosystem/inf_model.hpp"

namespace {

using namespace vemosystem;
using vemocommon::Bytes;
using vemocommon::Value;

TEST(RegText, Formatters) {
  EXPECT_EQ(reg_dword(7), "dword:00000007");
  EXPECT_EQ(reg_dword(0x123456789), "dword:123456789");
  EXPECT_EQ(reg_hex(Value("")), "00,00");
  EXPECT_EQ(reg_hex(Value("ab")), "61,00,62,00,00,00");
  EXPECT_EQ(reg_hex(Value(Bytes("")), false), "");
  EXPECT_EQ(reg_hex(Value(Bytes(std::string("\x01\xff", 2))), false), "01,ff");
  EXPECT_EQ(reg_multi_sz(Value("")), "hex(7):00,00,00,00");
  EXPECT_EQ(reg_multi_sz(Value::list({"a", "b"})), "hex(7):61,00,00,00,62,00,00,00,00,00");
  EXPECT_EQ(reg_expand_sz(Value("a")), "hex(2):61,00,00,00");
  EXPECT_EQ(reg_hex(Value("\xc3\xa9")), "e9,00,00,00");
  EXPECT_EQ(
      support::error_of<vemocommon::ValueError>([] { reg_multi_sz(Value(vemocommon::List{})); }),
      "No values given");
}

TEST(InfToInt, PythonLiteralsThenHexadecimal) {
  struct Case {
    const char* text;
    std::optional<int> base;
    int64_t value;
  } cases[] = {
      {"12", {}, 12},   {"0x1A", {}, 26}, {"08", {}, 8},       {"010", {}, 16},
      {"0", {}, 0},     {"000", {}, 0},   {"", {}, 0},         {" 7 ", {}, 7},
      {"0o17", {}, 15}, {"0b101", {}, 5}, {"1_000", {}, 1000}, {"ff", {}, 255},
      {"-3", {}, -3},   {"1", 16, 1},     {"10", 16, 16},      {"0x00010001", 16, 65537},
  };
  for (const auto& c : cases) EXPECT_EQ(inf_to_int(c.text, c.base), c.value) << c.text;
  for (const char* bad : {"xyz", "1.5", "0x", "__1", "1__0"})
    EXPECT_THROW(inf_to_int(bad), vemocommon::ValueError) << bad;
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([] { inf_to_int("zz", 16); }),
            "invalid literal for int() with base 16: 'zz'");
}

TEST(InfArchitecture, NamesAndInfForm) {
  EXPECT_EQ(architecture_from_string("AMD64"), Architecture::X64);
  EXPECT_EQ(architecture_from_string("x86_64"), Architecture::X64);
  EXPECT_EQ(architecture_from_string("ARM64"), Architecture::ARM64);
  EXPECT_EQ(architecture_inf_value(Architecture::X64), "amd64");
  EXPECT_EQ(architecture_inf_value(Architecture::IA64), "ia64");
  EXPECT_THROW(architecture_from_string(""), vemocommon::ValueError);
  EXPECT_THROW(architecture_from_string("mips"), vemocommon::ValueError);
}

TEST(InfSection, RoleFromName) {
  EXPECT_EQ(INFSection(" Strings ").name, "strings");
  EXPECT_EQ(INFSection("Strings").type, INFSectionType::STRINGS);
  EXPECT_EQ(INFSection("VERSION").type, INFSectionType::VERSION);
  EXPECT_EQ(INFSection("inst.NT.HW").type, INFSectionType::DD_INSTALL_HW);
  EXPECT_EQ(INFSection("inst.Services").type, INFSectionType::SERVICE_INSTALL);
  EXPECT_FALSE(INFSection("strings.0409").type);
  EXPECT_EQ(INFSection("x", INFSectionType::DD_INSTALL).type, INFSectionType::DD_INSTALL);
}

TEST(InfTargetOSVersion, ReadPrintAndErrors) {
  struct Case {
    const char* text;
    const char* printed;
  } cases[] = {
      {"ntAMD64.10.0", "NTamd64.10.0"},
      {"NTx64", "NTamd64"},
      {"NTamd64.010", "NTamd64.16"},
      {"NTamd64.10.0...19041", "NTamd64.10.0...19041"},
      {"ntx86.6.1.1", "NTx86.6.1.1"},
      {"NTarm64.10.0.1.0x100.22000.extra", "NTarm64.10.0.1.256.22000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(INFTargetOSVersion::from_string(c.text).to_string(), c.printed) << c.text;
  const auto v = INFTargetOSVersion::from_string("ntAMD64.10.0");
  EXPECT_EQ(v.architecture, Architecture::X64);
  EXPECT_EQ(v.OSMajorVersion, 10);
  EXPECT_EQ(v.OSMinorVersion, 0);
  EXPECT_FALSE(v.ProductType);
  EXPECT_EQ(v.display(), "INFTargetOSVersion(NTamd64.10.0)");
  EXPECT_THROW(INFTargetOSVersion::from_string("NT"), vemocommon::ValueError);
  EXPECT_THROW(INFTargetOSVersion::from_string("NT.6.1"), vemocommon::ValueError);
  EXPECT_EQ(
      support::error_of<vemocommon::ValueError>([] { INFTargetOSVersion::from_string("Windows"); }),
      "Invalid TargetOSVersion: Windows");
}

TEST(InfTargetOSVersion, CompareAndPlatform) {
  auto t = [](const char* s) { return INFTargetOSVersion::from_string(s); };
  EXPECT_EQ(t("NTamd64.10.0...19041").compare_version(t("NTamd64.10")), 1);
  EXPECT_EQ(t("NTamd64.6.3").compare_version(t("NTamd64.10.0")), -1);
  EXPECT_EQ(t("NTamd64.10.0.1").compare_version(t("NTamd64.10.0.3")), 0);
  // Product type on the decoration side only matters when the target sets one.
  EXPECT_TRUE(t("NTamd64.10.0.1").matches_platform(t("NTamd64")));
  EXPECT_FALSE(t("NTamd64.10.0.1").matches_platform(t("NTamd64.10.0.3")));
  EXPECT_FALSE(t("NTamd64.10.0").matches_platform(t("NTamd64.10.0.1")));
  EXPECT_FALSE(t("NTx86").matches_platform(t("NTamd64")));
  EXPECT_FALSE(t("NTamd64...1.0x10").matches_platform(t("NTamd64...1.0x20")));
}

TEST(InfHardwareID, ReadAndPrint) {
  struct Case {
    const char* text;
    const char* printed;
  } cases[] = {
      {"PCI\\VEN_8086&DEV_A0F0&SUBSYS_00748086&REV_20",
       "PCI\\VEN_8086&DEV_A0F0&SUBSYS_00748086&REV_20"},
      {"pci\\ven_8086&dev_a0f0", "pci\\ven_8086&dev_a0f0"},
      {"ACPI\\VEN_INT&DEV_33A0", "ACPI\\INT33A0"},
      {"ACPI\\PNP0A08", "ACPI\\PNP0A08"},
      {"ACPI\\INT33A0&REV_01", "ACPI\\VEN_INT&DEV_33A0&REV_01"},
      {"*PNP0C0A", "*\\VEN_PNP&DEV_0C0A"},
      {"USB\\VID_0BDA&PID_8153&REV_3000", "USB\\VID_0BDA&PID_8153&REV_3000"},
      {"USB\\Class_09&SubClass_00", "USB"},
      {"HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10280798",
       "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10280798"},
      {"PCI\\CC_0C0330", "PCI\\CC_0C0330"},
      {"PCI\\VEN_8086&DEV_1234&SUBSYS_1028", "PCI\\VEN_8086&DEV_1234&SUBSYS_10280000"},
      {"ROOT\\FOO", "ROOT\\VEN_FOO"},
      {"ROOT", "ROOT"},
      {"Monitor\\DEL4088", "Monitor\\DEL4088"},
      {"HID\\VID_046D&PID_C52B", "HID\\VID_046D&PID_C52B"},
  };
  for (const auto& c : cases) {
    const auto id = INFHardwareID::from_string(c.text);
    EXPECT_EQ(id.to_string(), c.printed) << c.text;
    // The printed form reads back the same, except "*" ids, whose printed form has a backslash
    // that the "*" prefix does not expect.
    if (id.device_type != "*") {
      EXPECT_EQ(INFHardwareID::from_string(id.to_string()).to_string(), c.printed) << c.text;
    }
  }
  const auto pci = INFHardwareID::from_string("PCI\\VEN_8086&DEV_A0F0&SUBSYS_00748086&REV_20");
  EXPECT_EQ(pci.vendor_id, "8086");
  EXPECT_EQ(pci.product_id(), "A0F0");
  EXPECT_EQ(pci.subsystem_device_id, "0074");
  EXPECT_EQ(pci.subsystem_vendor_id, "8086");
  EXPECT_EQ(pci.revision, "20");
  EXPECT_EQ(INFHardwareID::from_string("pci\\ven_8086&dev_a0f0").custom_id, "ven_8086&dev_a0f0");
  const auto acpi = INFHardwareID::from_string("ACPI\\MSFT0101");
  EXPECT_EQ(acpi.vendor_id, "MSFT");
  EXPECT_EQ(acpi.device_id, "0101");
  const auto hda = INFHardwareID::from_string("HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256&SUBSYS_10280798");
  EXPECT_EQ(hda.subsystem_device_id, "1028");
  EXPECT_EQ(hda.subsystem_vendor_id, "0798");
  EXPECT_EQ(hda.hdaudio_function_group_type, "01");
  const auto cc = INFHardwareID::from_string("PCI\\CC_0C0330");
  EXPECT_EQ(cc.base_class_code, "0C");
  EXPECT_EQ(cc.subclass_code, "03");
  EXPECT_EQ(cc.programming_interface_code, "30");
  EXPECT_FALSE(INFHardwareID::from_string("USB\\Class_09&SubClass_00").vendor_id);
  EXPECT_EQ(INFHardwareID::from_string("*PNP0C0A").device_type, "*");
  EXPECT_EQ(pci.display(), "INFHardwareID(PCI\\VEN_8086&DEV_A0F0&SUBSYS_00748086&REV_20)");
}

TEST(CaseInsensitiveDict, KeysWithoutCaseInFirstOrder) {
  CaseInsensitiveDict d(vemocommon::Map{{"Content-Type", Value("a")}, {"X", Value(1)}});
  d.set("content-TYPE", Value("b"));
  d.set("Y", Value(2));
  EXPECT_EQ(d.size(), 3u);
  EXPECT_EQ(d.at("CONTENT-type"), Value("b"));
  EXPECT_EQ(d.display(), "{'content-TYPE': 'b', 'X': 1, 'Y': 2}");
  EXPECT_TRUE(d.erase("x"));
  EXPECT_FALSE(d.contains("X"));
  EXPECT_THROW(d.at("x"), vemocommon::KeyError);
}

}  // namespace
