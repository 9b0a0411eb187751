// INF files: the encoding ladder, lines and comments, strings and placeholders, version,
// manufacturers, models and install directives, and device matching.
#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemosystem/inf_file.hpp"

namespace {

using namespace vemosystem;

const std::string BASE_INF =
    "; a driver\r\n"
    "[Version]\r\n"
    "Signature = \"$Windows NT$\"\r\n"
    "Class = Net\r\n"
    "ClassGUID = {4d36e972-e325-11ce-bfc1-08002be10318}\r\n"
    "Provider = %Vendor%\r\n"
    "DriverVer = 06/21/2023,10.1.2\r\n"
    "\r\n"
    "[Manufacturer]\r\n"
    "%Vendor% = Models, NT, NTamd64, NTamd64.10.0...19041\r\n"
    "\r\n"
    "[Models]\r\n"
    "%Desc% = inst, PCI\\VEN_8086&DEV_1234\r\n"
    "[Models.NTamd64]\r\n"
    "%Desc% = inst, PCI\\VEN_8086&DEV_1234, PCI\\VEN_8086&DEV_1234&SUBSYS_00011028\r\n"
    "[Models.NTamd64.10.0...19041]\r\n"
    "%Desc% = inst_new, PCI\\VEN_8086&DEV_1234\r\n"
    "\r\n"
    "[inst.NTamd64]\r\n"
    "CopyFiles = files ; ignored\r\n"
    "AddReg = a_reg,\\\r\n"
    "  b_reg\r\n"
    "[inst.NT]\r\n"
    "Reboot\r\n"
    "[inst]\r\n"
    "[inst.NTamd64.Services]\r\n"
    "AddService = foo, 0x00000002, foo_service\r\n"
    "[inst_new.NTamd64]\r\n"
    "[foo_service]\r\n"
    "DisplayName = %Desc%\r\n"
    "ServiceType = 1\r\n"
    "ServiceType = 2\r\n"
    "StartType = 3\r\n"
    "ServiceBinary = %12%\\foo.sys\r\n"
    "AddReg = a_reg\r\n"
    "AddReg = b_reg\r\n"
    "[a_reg]\r\n"
    "HKR, Ndi, Service, 0, \"foo\"\r\n"
    "HKR, Ndi\\params, x, 0x00010001, 1\r\n"
    "[b_reg]\r\n"
    "HKR,,Flag,%REG_DWORD%,100%%\r\n"
    "HKR,,Other,REG_DWORD,%Missing%\r\n"
    "\r\n"
    "[Strings]\r\n"
    "Vendor = \"Contoso\"\r\n"
    "Desc = \"Contoso Adapter \xc3\xa9\"\r\n"
    "REG_DWORD = 0x00010001\r\n"
    "Quoted = \"a;b\" ; note\r\n"
    "Apostrophe = it's ; y\r\n";

std::filesystem::path write_inf(const support::TempDir& dir, const std::string& name,
                                const std::string& bytes) {
  support::write_file(dir / name, bytes);
  return dir / name;
}

INFTargetOSVersion target(const char* text) { return INFTargetOSVersion::from_string(text); }

std::vector<std::string> configurations(const std::vector<INFDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.configuration);
  return out;
}

// One line per device: everything get_devices decides.
std::string devices_text(const std::vector<INFDevice>& devices) {
  std::string out;
  for (const auto& d : devices) {
    out += d.description + "|" + d.manufacturer + "|" + d.configuration + "|" +
           (d.hardware_id ? d.hardware_id->to_string() : "-") + "|" +
           (d.target_os_version ? d.target_os_version->to_string() : "-") + "\n";
  }
  return out;
}

TEST(InfFile, EncodingsGiveTheSameDevices) {
  support::TempDir dir("inf");
  INFFile utf8(write_inf(dir, "u8.inf", BASE_INF).string());
  const std::string expected = devices_text(utf8.get_devices(target("NTamd64")));
  EXPECT_NE(expected.find("Contoso Adapter \xc3\xa9|Contoso|inst_new.ntamd64|"), std::string::npos)
      << expected;

  INFFile utf16(write_inf(dir, "u16.inf", "\xff\xfe" + vemocommon::codecs::utf16le_encode(BASE_INF))
                    .string());
  EXPECT_EQ(devices_text(utf16.get_devices(target("NTamd64"))), expected);

  std::string cp1258 = BASE_INF;
  cp1258.replace(cp1258.find("\xc3\xa9"), 2, "\xe9");
  INFFile legacy(write_inf(dir, "cp.inf", cp1258).string());
  EXPECT_EQ(devices_text(legacy.get_devices(target("NTamd64"))), expected);

  // 0x81 is undefined in windows-1258: the file is read as ISO-8859-1.
  std::string latin = cp1258;
  latin.replace(latin.find("\xe9"), 1, "\xe9\x81");
  INFFile latin1(write_inf(dir, "l1.inf", latin).string());
  latin1.parse();
  EXPECT_NE(devices_text(latin1.get_devices(target("NTamd64"))).find("Adapter \xc3\xa9\xc2\x81|"),
            std::string::npos);

  // UTF-16 without its byte-order mark is not read as UTF-16 (and then has no sections).
  INFFile no_bom(
      write_inf(dir, "nobom.inf", vemocommon::codecs::utf16le_encode(BASE_INF)).string());
  EXPECT_THROW(no_bom.parse(), vemocommon::RuntimeError);
}

TEST(InfFile, LinesCommentsStringsAndPlaceholders) {
  support::TempDir dir("inf");
  INFFile inf(write_inf(dir, "NetFoo.INF", BASE_INF).string());
  EXPECT_EQ(inf.inf_name(), "netfoo.inf");
  inf.parse();
  EXPECT_TRUE(inf.parsed());
  auto value = [&](const std::string& name) {
    for (const auto& [k, v] : inf.strings())
      if (k == name) return v;
    return std::string("<none>");
  };
  EXPECT_EQ(value("Quoted"), "a;b");
  EXPECT_EQ(value("Apostrophe"), "it's");
  EXPECT_EQ(inf.section("inst.ntamd64")->lines,
            (std::vector<std::string>{"CopyFiles = files", "AddReg = a_reg,\\b_reg"}));
  EXPECT_EQ(
      inf.section("b_reg")->lines,
      (std::vector<std::string>{"HKR,,Flag,0x00010001,100%", "HKR,,Other,REG_DWORD,%Missing%"}));
  EXPECT_EQ(inf.section("foo_service")->lines[4], "ServiceBinary = system32\\drivers\\foo.sys");
  ASSERT_TRUE(inf.version);
  EXPECT_EQ(inf.version->ClassGUID, "4D36E972-E325-11CE-BFC1-08002BE10318");
  EXPECT_EQ(inf.version->Provider, "Contoso");
  EXPECT_EQ(inf.version->DriverVer.version, (std::array<int64_t, 4>{10, 1, 2, 0}));
  EXPECT_EQ(inf.version->DriverVer.date.isoformat(), "2023-06-21T00:00:00+00:00");
  ASSERT_EQ(inf.manufacturers().size(), 1u);
  EXPECT_EQ(inf.manufacturers()[0].models_section_name, "Models");
  EXPECT_EQ(inf.manufacturers()[0].target_os_version.size(), 2u);
}

TEST(InfFile, DirectivesOfInstallAndServiceSections) {
  support::TempDir dir("inf");
  INFFile inf(write_inf(dir, "x.inf", BASE_INF).string());
  const auto devices = inf.get_devices(target("NTamd64.10.0...17763"));
  ASSERT_EQ(devices.size(), 1u);
  const INFDevice& d = devices[0];
  EXPECT_EQ(d.configuration, "inst.ntamd64");
  // AddReg a_reg and b_reg (two lines each), then the service of the .services section.
  ASSERT_EQ(d.install_directives.size(), 5u);
  auto reg = [&](std::size_t i) {
    return std::dynamic_pointer_cast<INFAddRegDirective>(d.install_directives[i]);
  };
  ASSERT_TRUE(reg(0) && reg(3));
  EXPECT_EQ(reg(0)->subkey, "Ndi");
  EXPECT_EQ(reg(0)->flags, 0);
  EXPECT_EQ(reg(0)->values, (std::vector<std::string>{"\"foo\""}));
  EXPECT_EQ(reg(1)->flags, 65537);
  EXPECT_EQ(reg(2)->flags, 65537);
  EXPECT_EQ(reg(2)->subkey, "");
  EXPECT_EQ(reg(3)->flags, 65537);
  auto service = std::dynamic_pointer_cast<INFServiceInstallDirective>(d.install_directives[4]);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->ServiceName, "foo");
  EXPECT_EQ(service->flags, 2);
  EXPECT_EQ(service->ServiceType, 2);
  EXPECT_EQ(service->StartType, 3);
  EXPECT_EQ(service->DisplayName, "Contoso Adapter \xc3\xa9");
  ASSERT_EQ(service->AddReg.size(), 4u);
  EXPECT_EQ(service->AddReg[0]->section->name, "a_reg");
  EXPECT_EQ(service->AddReg[2]->section->name, "b_reg");
  // The add-registry sections remember the referrer processed last.
  EXPECT_EQ(inf.section("a_reg")->ref_section->name, "foo_service");
  EXPECT_EQ(inf.section("foo_service")->type, INFSectionType::SERVICE_INSTALL);
}

TEST(InfFile, DecorationsCandidatesAndMatching) {
  support::TempDir dir("inf");
  INFFile inf(write_inf(dir, "x.inf", BASE_INF).string());
  inf.parse();
  // [Models] gives inst.nt and inst; [Models.NTamd64] all three; the newest section one.
  EXPECT_EQ(configurations(inf.devices()),
            (std::vector<std::string>{"inst.nt", "inst", "inst.ntamd64", "inst.nt", "inst",
                                      "inst_new.ntamd64"}));
  EXPECT_EQ(configurations(inf.get_devices(target("NTamd64.10.0...17763"))),
            (std::vector<std::string>{"inst.ntamd64"}));
  EXPECT_EQ(configurations(inf.get_devices(target("NTamd64.10.0...19041"))),
            (std::vector<std::string>{"inst_new.ntamd64"}));
  EXPECT_EQ(configurations(inf.get_devices(target("NTamd64"))),
            (std::vector<std::string>{"inst_new.ntamd64"}));
  EXPECT_EQ(configurations(inf.get_devices(target("NTx86"))),
            (std::vector<std::string>{"inst.nt"}));
  const auto query = INFHardwareID::from_string("PCI\\VEN_8086&DEV_1234&SUBSYS_00011028");
  EXPECT_TRUE(inf.is_compatible(target("NTamd64.6.3"), query));
  EXPECT_EQ(configurations(inf.get_devices(target("NTamd64.6.3"), std::nullopt, query)),
            (std::vector<std::string>{"inst.ntamd64"}));
  EXPECT_FALSE(
      inf.is_compatible(target("NTamd64"), INFHardwareID::from_string("pci\\VEN_8086&DEV_1234")));
  EXPECT_FALSE(
      inf.is_compatible(target("NTamd64"), INFHardwareID::from_string("PCI\\VEN_8086&DEV_9999")));
  EXPECT_TRUE(inf.get_devices(target("NTamd64"), std::string("fabrikam")).empty());
  EXPECT_EQ(inf.get_devices(target("NTamd64"), std::string("CONTOSO")).size(), 1u);
}

TEST(InfFile, StringsFoundByContentAndDefaultInstall) {
  support::TempDir dir("inf");
  const std::string head =
      "[Version]\nClass=%C%\nClassGUID={x}\nProvider=%P%\nDriverVer=1/2/2020,1\n"
      "[DefaultInstall.NTamd64]\n";
  INFFile two(write_inf(dir, "a.inf", head + "[Strings.0409]\nC=Net\nP=\"Me\"\n").string());
  two.parse();
  EXPECT_EQ(two.version->Provider, "Me");
  EXPECT_EQ(two.section("strings.0409")->type, INFSectionType::STRINGS);
  EXPECT_TRUE(two.devices().empty());
  EXPECT_FALSE(two.is_compatible(target("NTamd64")));

  INFFile one(write_inf(dir, "b.inf", head + "[Strings.0409]\nC=Net\n").string());
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] { one.parse(); }),
            "INF file '" + one.path() + "' has no strings section");
  EXPECT_FALSE(one.parsed());
}

TEST(InfFile, Failures) {
  support::TempDir dir("inf");
  EXPECT_EQ(support::error_of<vemocommon::FileNotFoundError>(
                [&] { INFFile f((dir / "none.inf").string()); }),
            "INF file not found: '" + (dir / "none.inf").string() + "'");
  auto parse_error = [&](const std::string& text) {
    INFFile f(write_inf(dir, "f.inf", text).string());
    try {
      f.parse();
    } catch (const vemocommon::Error& e) {
      EXPECT_FALSE(f.parsed());
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  const std::string path = (std::filesystem::absolute(dir / "f.inf")).lexically_normal().string();
  EXPECT_EQ(parse_error(""), "Failed to parse inf file '" + path + "'");
  const std::string strings = "[Strings]\nA=1\n";
  EXPECT_EQ(parse_error(strings), "INF file '" + path + "' has no version section");
  const std::string version =
      "[Version]\nClass=a\nClassGUID=b\nProvider=c\nDriverVer=06/21/2023,1\n";
  EXPECT_EQ(parse_error(version + strings),
            "INF file '" + path + "' has no manufacturer section and no defaultinstall section");
  EXPECT_NE(
      parse_error("[Version]\nClass=a\nClassGUID=b\nProvider=c\nDriverVer=06/21/2023\n" + strings),
      "<no error>");
  EXPECT_NE(parse_error(version + strings + "[Manufacturer]\nX = M, NT.6.1\n"), "<no error>");
  EXPECT_NE(parse_error(version + strings + "[Manufacturer]\nX = NT\n"), "<no error>");
  EXPECT_EQ(parse_error(version + strings + "[Manufacturer]\nX = M\n[M]\nd = nowhere, PCI\\X\n"),
            "Install section 'nowhere' not found in INF file '" + path + "'");
  EXPECT_EQ(parse_error(version + strings + "[Manufacturer]\nX = M\n[M]\nd = i\n[i]\nAddReg = r\n"),
            "AddReg section 'r' not found in INF file '" + path +
                "' (sections=['version', 'strings', 'manufacturer', 'm', 'i'])");
  EXPECT_NE(parse_error(version + strings + "[Manufacturer]\nX = M\n[M]\nno equals\n"),
            "<no error>");
}

TEST(InfFile, RepeatedSectionReplacesInPlace) {
  support::TempDir dir("inf");
  INFFile inf(write_inf(dir, "r.inf",
                        "[Version]\nClass=a\nClassGUID=b\nProvider=c\nDriverVer=1/1/2020,1\n"
                        "[Strings]\nA=1\n[DefaultInstall.NTx86]\nold\n[Other]\n"
                        "[defaultinstall.ntx86]\nnew\n")
                  .string());
  inf.parse();
  std::vector<std::string> names;
  for (const auto& s : inf.sections()) names.push_back(s->name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"version", "strings", "defaultinstall.ntx86", "other"}));
  EXPECT_EQ(inf.section("defaultinstall.ntx86")->lines, (std::vector<std::string>{"new"}));
}

}  // namespace

namespace {

TEST(InfProbe, SameDevicesFromEveryEncoding) {
  support::TempDir dir("inf");
  std::string cp1258 = BASE_INF;
  cp1258.replace(cp1258.find("\xc3\xa9"), 2, "\xe9");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"u8.inf", BASE_INF},
      {"u16.inf", "\xff\xfe" + vemocommon::codecs::utf16le_encode(BASE_INF)},
      {"cp.inf", cp1258}};
  const std::string ops =
      "{\"op\":\"get_devices\",\"target\":\"NTamd64.10.0\"}\n"
      "{\"op\":\"is_compatible\",\"target\":\"NTamd64\",\"hardware_id\":\"PCI\\\\VEN_8086&DEV_"
      "1234\"}\n"
      "{\"op\":\"get_devices\",\"target\":\"Windows\"}\n";
  std::string first;
  for (const auto& [name, bytes] : files) {
    write_inf(dir, name, bytes);
    auto r = support::run({support::probe(), "inf", (dir / name).string(), "--inf-name", "a.inf"},
                          dir.path(), ops);
    ASSERT_EQ(r.status, 0) << r.err;
    if (first.empty()) first = r.out;
    EXPECT_EQ(r.out, first) << name;
  }
  EXPECT_NE(first.find("\"configuration\":\"inst_new.ntamd64\""), std::string::npos) << first;
  EXPECT_NE(first.find("\ntrue\n!ValueError: Invalid TargetOSVersion: Windows\n"),
            std::string::npos)
      << first;
}

}  // namespace
