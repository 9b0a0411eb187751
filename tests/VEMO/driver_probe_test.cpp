// The probe's win-drivers and wim-facts commands from the shell's side: what a reviewer runs,
// with iconv and wimlib-imagex as the outside peers.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/strings.hpp"

namespace {

namespace fs = std::filesystem;
using vemocommon::Value;

// Arguments are texts or paths (tests pass absolute paths: the probe runs elsewhere).
support::Result drv_probe(const std::vector<fs::path>& args, const fs::path& dir) {
  std::vector<std::string> argv{support::probe()};
  for (const auto& a : args) argv.push_back(a.string());
  return support::run(argv, dir);
}

void drv_put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  support::write_file(p, text);
}

std::vector<std::string> drv_sorted(const fs::path& dir) {
  auto names = support::directory_entries(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DriverProbe, TxtsetupRewriteKeepsRecordsInCp1250) {
  support::TempDir t;
  drv_put(t / "t.oem",
          "[Disks]\r\nd1 = \"Disk \xe8\", \\tag, \\abc\r\n[SCSI]\r\nAbc = \"Ctl \xe8\"\r\n"
          "[Files.SCSI.Abc]\r\ndriver = d1, abc.sys, abc\r\ninf = d1, abc.inf\r\n"
          "dll = d1, abc.dll\r\n[HardwareIds.scsi.Abc]\r\nid = \"PCI\\VEN_1000&DEV_0001\", "
          "\"abc\"\r\n");
  const auto r = drv_probe(
      {"win-drivers", "txtsetup", t / "t.oem", "--rewrite", (t / "o.oem").string()}, t.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto text =
      support::run({"iconv", "-f", "CP1250", "-t", "UTF-8", (t / "o.oem").string()}, t.path());
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* line : {"d1 = \"Disk \xc4\x8d\", \\tag, \\abc\r\n", "Abc = \"Ctl \xc4\x8d\"\r\n",
                           "driver = d1, abc.sys, abc\r\n", "inf = d1, abc.inf\r\n",
                           "dll = d1, abc.dll\r\n", "id = \"PCI\\VEN_1000&DEV_0001\", \"abc\"\r\n"})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
}

std::string drv_inf(const std::string& vendor, const std::string& device) {
  return "[Version]\r\nClass=Net\r\n[Manufacturer]\r\nM=Models\r\n[Models]\r\n"
         "Dev = Install, PCI\\VEN_" +
         vendor + "&DEV_" + device + "\r\n";
}

TEST(DriverProbe, IntegrateTwiceThenAnotherAndRefuseEscapes) {
  support::TempDir t;
  drv_put(t / "drv/pciids/8086/1E03/n.inf", drv_inf("8086", "1E03"));
  drv_put(t / "drv/pciids/10EC/8168/r.inf", drv_inf("10EC", "8168"));
  drv_put(t / "drv/extra/e.inf", drv_inf("AAAA", "0001"));
  drv_put(t / "a1.json",
          R"([{"hardwareClass":"PCI_DEVICE","vendorId":"8086","deviceId":"1E03","name":"n"}])");
  drv_put(t / "a2.json",
          R"([{"hardwareClass":"PCI_DEVICE","vendorId":"10EC","deviceId":"8168","name":"r"}])");
  fs::create_directories(t / "dst/07");
  for (int run = 0; run < 2; ++run) {
    const auto r = drv_probe(
        {"win-drivers", "integrate", t / "drv", t / "dst", "--audit", t / "a1.json"}, t.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(drv_sorted(t / "dst"), (std::vector<std::string>{"07", "8"}));
  }
  auto r = drv_probe({"win-drivers", "integrate", t / "drv", t / "dst", "--audit", t / "a2.json",
                      "--additional", "../../etc", "--additional", "extra"},
                     t.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(drv_sorted(t / "dst"), (std::vector<std::string>{"07", "10", "8", "9"}));
  const Value out = vemocommon::utils::json_decode(r.out);
  ASSERT_EQ(out.as_list().size(), 2u);
  EXPECT_EQ(out.as_list()[0].as_map().at("driverNumber"), Value(9));
  EXPECT_EQ(out.as_list()[1].as_map().at("driverNumber"), Value(10));
  EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
}

TEST(DriverProbe, WimImagesAndWrite) {
  support::TempDir t;
  drv_put(t / "img/a.txt", "a");
  for (const auto& args : std::vector<std::vector<fs::path>>{
           {"wimlib-imagex", "capture", t / "img", t / "x.wim", "Img1"},
           {"wimlib-imagex", "append", t / "img", t / "x.wim", "Img2"}}) {
    const auto r = support::run({args.begin(), args.end()}, t.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  auto r = drv_probe({"wim-facts", "images", t / "x.wim"}, t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = vemocommon::utils::split(vemocommon::utils::trim(r.out), '\n');
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(vemocommon::utils::json_decode(lines[0]).as_map().at("name").text(), "Img1");
  EXPECT_EQ(vemocommon::utils::json_decode(lines[1]).as_map().at("name").text(), "Img2");

  drv_put(t / "backend.json",
          R"({"productProperties":[{"type":"UnicodeProductProperty","productId":"win10",)"
          R"("productVersion":"1.0","packageVersion":"1","propertyId":"imagename",)"
          R"("possibleValues":["old"],"defaultValues":["old"],"editable":false,)"
          R"("multiValue":false}]})");
  r = drv_probe(
      {"wim-facts", "write", t / "x.wim", "win10", "--backend-fixture", t / "backend.json"},
      t.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Value stored = vemocommon::utils::json_decode(support::read_file(t / "backend.json"));
  const auto& property = stored.as_map().at("productProperties").as_list()[0].as_map();
  EXPECT_EQ(property.at("possibleValues").display(), "['Img1', 'Img2']");
  EXPECT_EQ(property.at("defaultValues").display(), "['Img1']");
}

}  // namespace
