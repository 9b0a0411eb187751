// Driver-store names and registry text of INF files; the version record is checked against
// Python's uuid and datetime as an independent computation.
#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemosystem/inf_file.hpp"

namespace {

using namespace vemosystem;

const std::string DRIVER_INF =
    "[Version]\r\n"
    "Class = Net\r\n"
    "ClassGUID = {4d36e972-e325-11ce-bfc1-08002be10318}\r\n"
    "Provider = %Vendor%\r\n"
    "DriverVer = 06/21/2023,10.1.2\r\n"
    "[Manufacturer]\r\n"
    "%Vendor% = Models, NTamd64\r\n"
    "[Models.NTamd64]\r\n"
    "%Desc% = inst_a, USB\\VID_1234&PID_5678, USB\\Class_09\r\n"
    "%Desc% = inst_b, USB\\VID_1234&PID_9999\r\n"
    "[inst_a.NTamd64]\r\n"
    "AddReg = dev_reg\r\n"
    "[inst_a.NTamd64.Services]\r\n"
    "AddService = foo, 2, foo_service\r\n"
    "[inst_b.NTamd64]\r\n"
    "[foo_service]\r\n"
    "DisplayName = %SvcDesc%\r\n"
    "ServiceType = 1\r\n"
    "StartType = 3\r\n"
    "ErrorControl = 1\r\n"
    "ServiceBinary = %12%\\foo.sys\r\n"
    "LoadOrderGroup = NDIS\r\n"
    "AddReg = svc_reg\r\n"
    "[dev_reg]\r\n"
    "HKR,,Foo,0x00010001,7\r\n"
    "HKR,Parameters,Bar,,\"x\"\r\n"
    "HKR,,UpperFilters,0x00010000,\"f1\"\r\n"
    "HKR,,Path,0x00020000,\"a\"\r\n"
    "HKR,,Raw,1,01,02\r\n"
    "HKR,Sub,,0x00000010\r\n"
    "HKLM,Software\\X,V,0x00010001,1\r\n"
    "[svc_reg]\r\n"
    "HKR,,Tag,0x00010001,1\r\n"
    "[Strings]\r\n"
    "Vendor = \"A \"q\" B\\C\"\r\n"
    "Desc = \"Adapter\"\r\n"
    "SvcDesc = \"Foo Service\"\r\n";

std::filesystem::path write_registry_inf(const support::TempDir& dir, const std::string& name,
                                const std::string& bytes) {
  support::write_file(dir / name, bytes);
  return dir / name;
}

INFTargetOSVersion x64() { return INFTargetOSVersion::from_string("NTamd64"); }

// The lines of the key block [key] in a registry text, or {"<missing>"}.
std::vector<std::string> key_lines(const std::string& text, const std::string& key) {
  const auto at = text.find("[" + key + "]\r\n");
  if (at == std::string::npos) return {"<missing>"};
  std::vector<std::string> out;
  std::size_t i = at + key.size() + 4;
  while (true) {
    const auto end = text.find("\r\n", i);
    if (end == i || end == std::string::npos) return out;
    out.push_back(text.substr(i, end - i));
    i = end + 2;
  }
}

TEST(InfHash, StoreHashAndPackageName) {
  EXPECT_EQ(calc_hash("abc"), 0xa24f020000000000ull);
  EXPECT_EQ(calc_hash(""), 0u);
  support::TempDir dir("inf");
  INFFile x(write_registry_inf(dir, "x.inf", "abc").string());
  EXPECT_EQ(x.get_driver_database_dir_name(Architecture::X64), "x.inf_amd64_a24f020000000000");
  // 1 * 39 + 217 = 0x100: the swapped hash has two leading zero bytes.
  INFFile y(write_registry_inf(dir, "Y.INF", std::string("\x01\xd9", 2)).string());
  EXPECT_EQ(y.get_driver_database_dir_name(Architecture::X86), "y.inf_x86_1000000000000");
  INFFile z(write_registry_inf(dir, "z.inf", "").string());
  EXPECT_EQ(z.get_driver_database_dir_name(Architecture::ARM64), "z.inf_arm64_00000000");
}

TEST(InfRegistry, DriverDatabaseText) {
  support::TempDir dir("inf");
  INFFile inf(write_registry_inf(dir, "drv.inf", DRIVER_INF).string());
  const std::string text = inf.get_driver_database_reg(x64(), std::nullopt, "oem3.inf");
  // CR LF only, every key block ends with a blank line, keys in code-point order.
  EXPECT_EQ(text.find("\n"), text.find("\r\n") + 1);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < text.size();) {
    const auto end = text.find("\r\n", i);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(i, end - i);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    if (!line.empty() && line[0] == '[') {
      keys.push_back(line.substr(1, line.size() - 2));
      if (i > 0) {
        EXPECT_EQ(text.substr(i - 4, 4), "\r\n\r\n");
      }
    }
    i = end + 2;
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");

  const std::string db = "HKEY_LOCAL_MACHINE\\SYSTEM\\DriverDatabase";
  const std::string name = inf.get_driver_database_dir_name(Architecture::X64);
  const std::string package = db + "\\DriverPackages\\" + name;
  EXPECT_EQ(key_lines(text, db + "\\DeviceIds\\USB\\VID_1234&PID_5678"),
            (std::vector<std::string>{"\"oem3.inf\"=hex:01,ff,00,00"}));
  EXPECT_EQ(key_lines(text, db + "\\DeviceIds\\USB"),
            (std::vector<std::string>{"\"oem3.inf\"=hex:02,ff,00,00"}));
  const auto inf_files = key_lines(text, db + "\\DriverInfFiles\\oem3.inf");
  ASSERT_EQ(inf_files.size(), 3u);
  EXPECT_EQ(inf_files[1], "\"Active\"=\"" + name + "\"");
  const auto package_lines = key_lines(text, package);
  ASSERT_EQ(package_lines.size(), 9u);
  // Quotes and backslashes of the provider are escaped.
  EXPECT_EQ(package_lines[1], "\"Provider\"=\"A \\\"q\\\" B\\\\C\"");
  EXPECT_EQ(package_lines[2], "\"InfName\"=\"drv.inf\"");
  EXPECT_EQ(package_lines[8], "@=\"oem3.inf\"");
  EXPECT_LT(text.find("[" + package + "]"), text.find("[" + package + "\\Configurations]"));
  EXPECT_LT(text.find("[" + package + "\\Configurations]"),
            text.find("[" + package + "\\Descriptors]"));

  const std::string config = package + "\\Configurations\\inst_a.ntamd64";
  EXPECT_EQ(key_lines(text, config),
            (std::vector<std::string>{"\"Service\"=\"foo\"", "\"ConfigScope\"=dword:00000007",
                                      "\"ConfigFlags\"=dword:00000000"}));
  EXPECT_EQ(key_lines(text, config + "\\Device"),
            (std::vector<std::string>{"\"Foo\"=dword:00000007",
                                      "\"UpperFilters\"=hex(7):66,00,31,00,00,00,00,00",
                                      "\"Path\"=hex(2):61,00,00,00", "\"Raw\"=hex:01,02"}));
  EXPECT_EQ(key_lines(text, config + "\\Device\\Parameters"),
            (std::vector<std::string>{"\"Bar\"=\"x\""}));
  EXPECT_TRUE(key_lines(text, config + "\\Device\\Sub").empty());
  EXPECT_TRUE(key_lines(text, "HKEY_LOCAL_MACHINE\\Software\\X").size() == 1);
  EXPECT_EQ(key_lines(text, config + "\\Services\\foo"),
            (std::vector<std::string>{"\"Tag\"=dword:00000001"}));
  EXPECT_EQ(key_lines(text, package + "\\Configurations\\inst_b.ntamd64\\Device"),
            std::vector<std::string>{});
  EXPECT_EQ(key_lines(text, package + "\\Descriptors\\USB"),
            (std::vector<std::string>{"\"Configuration\"=\"inst_a.ntamd64\"",
                                      "\"Manufacturer\"=\"A \\\"q\\\" B\\\\C\"",
                                      "\"Description\"=\"Adapter\""}));
  EXPECT_EQ(key_lines(text, package + "\\Descriptors\\USB\\VID_1234&PID_9999")[0],
            "\"Configuration\"=\"inst_b.ntamd64\"");
}

TEST(InfRegistry, VersionRecordMatchesAnIndependentComputation) {
  support::TempDir dir("inf");
  INFFile inf(write_registry_inf(dir, "drv.inf", DRIVER_INF).string());
  const std::string text = inf.get_driver_database_reg(x64());
  const std::string package = "HKEY_LOCAL_MACHINE\\SYSTEM\\DriverDatabase\\DriverPackages\\" +
                              inf.get_driver_database_dir_name(Architecture::X64);
  auto r = support::run({support::python(), "-c",
                         "import datetime, struct, uuid\n"
                         "g = uuid.UUID('4D36E972-E325-11CE-BFC1-08002BE10318').bytes_le\n"
                         "utc = datetime.timezone.utc\n"
                         "d = datetime.datetime(2023, 6, 21, tzinfo=utc) - datetime.datetime(1601, "
                         "1, 1, tzinfo=utc)\n"
                         "ft = (d.days * 86400 + d.seconds) * 10**7\n"
                         "blob = bytes([0, 0xff, 9, 0, 0, 0, 0, 0]) + g + struct.pack('<Q', ft) + "
                         "struct.pack('<HHHH', 0, 2, 1, 10) + bytes(8)\n"
                         "print('\"Version\"=hex:' + blob.hex(','))\n"},
                        dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(key_lines(text, package)[0] + "\n", r.out);
}

TEST(InfRegistry, ServicesText) {
  support::TempDir dir("inf");
  INFFile inf(write_registry_inf(dir, "drv.inf", DRIVER_INF).string());
  const std::string text = inf.get_services_reg(x64());
  EXPECT_EQ(key_lines(text, "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\foo"),
            (std::vector<std::string>{
                "\"ImagePath\"=hex(2):73,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,5c,00,64,00,"
                "72,00,69,00,76,00,65,00,72,00,73,00,5c,00,66,00,6f,00,6f,00,2e,00,73,00,79,00,73,"
                "00,00,00",
                "\"DisplayName\"=\"@oem0.inf,%SvcDesc%;Foo Service\"", "\"Type\"=dword:00000001",
                "\"Start\"=dword:00000003", "\"ErrorControl\"=dword:00000001",
                "\"Owners\"=hex(7):6f,00,65,00,6d,00,30,00,2e,00,69,00,6e,00,66,00,00,00,00,00",
                "\"Group\"=\"NDIS\"", "\"Tag\"=dword:00000001"}));
}

TEST(InfRegistry, Failures) {
  support::TempDir dir("inf");
  INFFile inf(write_registry_inf(dir, "drv.inf", DRIVER_INF).string());
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>(
                [&] { inf.get_services_reg(INFTargetOSVersion::from_string("NTx86")); }),
            "No devices found for INFTargetOSVersion(NTx86) and None");
  EXPECT_EQ(support::error_of<vemocommon::NotImplementedError>(
                [&] { inf.get_device_hardware_reg(x64()); }),
            "Not implemented");
  EXPECT_EQ(support::error_of<vemocommon::NotImplementedError>(
                [&] { inf.get_device_software_reg(x64()); }),
            "Not implemented");
  auto with_line = [&](const std::string& line) {
    std::string text = DRIVER_INF;
    text.replace(text.find("HKR,,Tag,0x00010001,1"), 21, line);
    INFFile f(write_registry_inf(dir, "bad.inf", text).string());
    try {
      f.get_services_reg(x64());
    } catch (const vemocommon::NotImplementedError& e) {
      return "NotImplementedError: " + std::string(e.what());
    } catch (const vemocommon::ValueError& e) {
      return "ValueError: " + std::string(e.what());
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(with_line("HKXX,,A"),
            "NotImplementedError: Root not implemented: INFAddRegDirective(reg_root='HKXX', "
            "subkey='', value_entry_name='A', flags=None, values=[])");
  EXPECT_EQ(
      with_line("HKR,,A,0x00020001,1").rfind("NotImplementedError: Type NONE not implemented", 0),
      0u);
  EXPECT_EQ(with_line("HKR,,A,0x00030000,1").rfind("NotImplementedError: Flag not implemented", 0),
            0u);
  EXPECT_EQ(with_line("HKR,,D,0x00010001,010").rfind("ValueError: Invalid DWORD value", 0), 0u);
  EXPECT_EQ(with_line("HKR,,D,0x00010001").rfind("ValueError: No value given", 0), 0u);
}

}  // namespace
