// Staging drivers into an offline Windows tree: reged imports into a SYSTEM hive made by our seed
// writer, hivexget and python3-hivex read the result, a fake reged shows the exit-code rules.
#include <gtest/gtest.h>

#include "storage_fakes.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemosystem/inf_file.hpp"
#include "vemosystem/regf_writer.hpp"
#include "vemosystem/windows_driver.hpp"

namespace {

using namespace vemosystem;
namespace fs = std::filesystem;

std::string driver_inf(const std::string& cls, const std::string& service,
                       const std::string& extra = "") {
  return "[Version]\r\nClass = " + cls +
         "\r\nClassGUID = {4d36e972-e325-11ce-bfc1-08002be10318}\r\nProvider = %Vendor%\r\n"
         "DriverVer = 06/21/2023,10.1.2\r\n[Manufacturer]\r\n%Vendor% = Models, NTamd64\r\n"
         "[Models.NTamd64]\r\n%Desc% = inst, PCI\\VEN_8086&DEV_1234\r\n[inst.NTamd64]\r\n" +
         extra + "[inst.NTamd64.Services]\r\nAddService = " + service +
         ", 2, svc\r\n[svc]\r\nServiceType = 1\r\nStartType = 3\r\nErrorControl = 1\r\n"
         "ServiceBinary = %12%\\" +
         service +
         ".sys\r\n[Strings]\r\nVendor = \"A \"q\" B\\C\"\r\n"
         "Desc = \"Adapter\"\r\n";
}

struct Windows {
  support::TempDir dir{"windows"};
  support::TempDir tmp{"regtmp"};
  vemocommon::utils::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  Windows() {
    fs::create_directories(dir / "System32" / "drivers");
    fs::create_directories(dir / "System32" / "config");
    support::write_file(dir / "System32" / "config" / "SYSTEM", make_seed_hive("ROOT", "SYSTEM"));
  }
  std::string base() const { return dir.path().string(); }
  std::string hive() const { return (dir / "System32" / "config" / "SYSTEM").string(); }
  // A driver directory with its INF and a kernel driver.
  std::string driver(const std::string& name, const std::string& inf_text, const std::string& sys) {
    const auto d = dir / ".." / (fs::path(base()).filename().string() + "-src") / name;
    fs::create_directories(d / "sub");
    support::write_file(d / (name + ".inf"), inf_text);
    support::write_file(d / sys, "driver bytes");
    support::write_file(d / "sub" / "nested.sys", "not copied to drivers");
    sources.push_back(d.parent_path());
    return (d / (name + ".inf")).string();
  }
  ~Windows() {
    for (const auto& s : sources) fs::remove_all(s);
  }
  std::vector<fs::path> sources;
};

std::string hivexget(const std::string& hive, const std::string& key, const std::string& value) {
  support::TempDir out("hivexget");
  auto r = support::run({"/usr/bin/hivexget", hive, key, value}, out.path());
  return r.status == 0 ? r.out : "<" + r.err + ">";
}

TEST(DriverStore, StagesFilesAndRegistryIntoTheOfflineHive) {
  Windows w;
  const std::string net = w.driver("x", driver_inf("Net", "foo"), "foo.sys");
  const std::string display = w.driver("y", driver_inf("Display", "bar"), "BAR.SYS");
  add_drivers_to_driver_store({net, display}, w.base(), Architecture::X64,
                              std::vector<std::string>{"Net"});
  INFFile inf(net);
  const std::string package = inf.get_driver_database_dir_name(Architecture::X64);
  const std::string key = "\\DriverDatabase\\DriverPackages\\" + package;
  EXPECT_EQ(hivexget(w.hive(), key, "InfName"), "x.inf\n");
  EXPECT_EQ(hivexget(w.hive(), key, "Provider"), "A \"q\" B\\C\n");
  EXPECT_EQ(hivexget(w.hive(), "\\ControlSet001\\Services\\foo", "Start"), "3\n");
  EXPECT_EQ(hivexget(w.hive(), "\\DriverDatabase\\DriverInfFiles\\x.inf", "Active"),
            package + "\n");
  EXPECT_TRUE(fs::exists(w.dir / "System32" / "drivers" / "foo.sys"));
  EXPECT_FALSE(fs::exists(w.dir / "System32" / "drivers" / "nested.sys"));
  EXPECT_TRUE(fs::exists(w.dir / "System32" / "DriverStore" / "FileRepository" / package / "sub" /
                         "nested.sys"));
  // The Display driver was filtered out entirely.
  EXPECT_FALSE(fs::exists(w.dir / "System32" / "drivers" / "BAR.SYS"));
  EXPECT_TRUE(hivexget(w.hive(), "\\ControlSet001\\Services\\bar", "Start").starts_with("<"));
  EXPECT_TRUE(fs::is_empty(w.tmp.path()));

  // A second staging of the same package finds its store directory.
  EXPECT_THROW(add_drivers_to_driver_store({net}, w.base(), Architecture::X64),
               vemocommon::OSError);
}

TEST(DriverStore, RegistryErrorsOfOneInfAreLoggedAndSkipped) {
  Windows w;
  support::IsolatedLogger log("vemosystem.windows_driver");
  const std::string bad =
      w.driver("bad", driver_inf("Net", "badsvc", "AddReg = r\r\n[r]\r\nHKXX,,A\r\n"), "bad.sys");
  const std::string good = w.driver("good", driver_inf("Net", "goodsvc"), "good.sys");
  add_drivers_to_driver_store({bad, good}, w.base(), Architecture::X64);
  EXPECT_TRUE(fs::exists(w.dir / "System32" / "drivers" / "bad.sys"));
  EXPECT_TRUE(hivexget(w.hive(), "\\ControlSet001\\Services\\badsvc", "Start").starts_with("<"));
  EXPECT_EQ(hivexget(w.hive(), "\\ControlSet001\\Services\\goodsvc", "Start"), "3\n");
  bool logged = false;
  for (const auto& r : log.capture->records)
    logged = logged || (r.get_message().rfind("Root not implemented", 0) == 0 && r.exc_info);
  EXPECT_TRUE(logged);
}

TEST(DriverStore, RegedExitCodesAndNothingToImport) {
  // The fakes first, so that their directory is not in the private TMPDIR of the tree.
  storage_test::FakeTools tools;
  tools.add("reged", {"reged says no\n"}, 1);
  Windows w;
  const std::string net = w.driver("x", driver_inf("Net", "foo"), "foo.sys");
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>(
                [&] { add_drivers_to_driver_store({net}, w.base(), Architecture::X64); }),
            "Failed to add registry entries: reged says no\n");
  EXPECT_TRUE(fs::is_empty(w.tmp.path()));
  const auto calls = tools.calls("reged");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(
      calls[0].rfind(
          "-C -I " + w.hive() + " HKEY_LOCAL_MACHINE\\SYSTEM " + w.tmp.path().string() + "/", 0),
      0u);

  Windows other;
  storage_test::FakeTools none;
  none.add("reged", {""}, 2);
  add_drivers_to_driver_store({other.driver("z", driver_inf("Net", "z"), "z.sys")}, other.base(),
                              Architecture::X64, std::vector<std::string>{"Display"});
  EXPECT_TRUE(none.calls("reged").empty());

  Windows missing;
  fs::remove(missing.dir / "System32" / "drivers");
  EXPECT_THROW(add_drivers_to_driver_store({missing.driver("m", driver_inf("Net", "m"), "m.sys")},
                                           missing.base(), Architecture::X64),
               vemocommon::OSError);
}

}  // namespace
