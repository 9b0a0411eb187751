// The macOS hardware inventory: the class mapping over parsed listings (devices found by their
// section, sysctl subtrees as one device, alternatives, chains, filters, entries not folded) and
// the audit over recorded listings served by fake programs.
#include <gtest/gtest.h>

#include <algorithm>

#include "VEMO/System/Darwin/hardware.hpp"
#include "VEMO/System/Darwin/inventory.hpp"
#include "support/capture.hpp"
#include "support/fake_tools.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using VEMO::System::hardwareAuditConfig;
using VEMO::System::Darwin::HardwareTrees;
using VEMO::System::Darwin::mapHardwareTrees;
using vemocommon::Map;
using vemocommon::Value;

VEMO::System::HardwareAuditConfig dh_config(const std::string& json) {
  return hardwareAuditConfig(vemocommon::utils::json_decode(json));
}

// The one class's entries as JSON, without the fields every entry carries.
std::string dh_entries(const Map& result, const std::string& cls) {
  vemocommon::List out;
  for (const auto& entry : result.at(cls).as_list()) {
    Map e = entry.as_map();
    EXPECT_EQ(e.at("state"), Value("1"));
    EXPECT_EQ(e.at("type"), Value("AuditHardwareOnHost"));
    e.erase("state");
    e.erase("type");
    out.emplace_back(std::move(e));
  }
  return vemocommon::utils::json_encode(Value(std::move(out)));
}

TEST(DarwinHardwareMapping, ProfilerSectionsHoldTheDevices) {
  HardwareTrees trees;
  trees.profiler = VEMO::System::Darwin::parse_profiler_output(
      {"S:\n", "  D:\n", "    K: V,\n", "    Size: 16 GB\n", "  E:\n", "    K: V,\n",
       "    Size: 16 GB\n", "  leaf: x\n"});
  const auto config = dh_config(
      R"J([{"Class":{"Vemo":"MEM","OSX":"[profiler]S"},"Values":[
            {"Vemo":"k","OSX":"K"},{"Vemo":"size","OSX":"Size"},{"Vemo":"deep","OSX":"D//K"},
            {"Vemo":"alt","OSX":"Missing || K.upper()"}]},
          {"Class":{"Vemo":"NONE","OSX":"[launchctl]S"},"Values":[{"Vemo":"k","OSX":"K"}]}])J");
  const Map result = mapHardwareTrees(config, trees);
  // Two equal devices both stay; the device is the map of D, so D//K finds nothing.
  EXPECT_EQ(dh_entries(result, "MEM"), R"J([{"k":"V","size":17179869184,"deep":null,"alt":"V"},)J"
                                       R"J({"k":"V","size":17179869184,"deep":null,"alt":"V"}])J");
  EXPECT_EQ(result.at("NONE"), Value(vemocommon::List{}));
  EXPECT_TRUE(result.contains("SCANPROPERTIES"));
}

TEST(DarwinHardwareMapping, ASysctlSubtreeIsOneDevice) {
  HardwareTrees trees;
  trees.sysctl = VEMO::System::Darwin::parse_sysctl_output({"a.b: x\n", "a.c.d: y\n", "z.q: 1\n"});
  const auto config = dh_config(
      R"J([{"Class":{"Vemo":"CPU","OSX":"[sysctl]a"},"Values":[
            {"Vemo":"b","OSX":"b"},{"Vemo":"d","OSX":"c//d"},{"Vemo":"bad","OSX":"b.nosuch()"}]}])J");
  const Map result = mapHardwareTrees(config, trees);
  // A failing value chain stores an empty text.
  EXPECT_EQ(dh_entries(result, "CPU"), R"J([{"b":"x","d":"y","bad":""}])J");
}

TEST(DarwinHardwareMapping, FiltersKeepOnlyMatchingDevicesAndAFailingFilterRaises) {
  HardwareTrees trees;
  trees.profiler = VEMO::System::Darwin::parse_profiler_output(
      {"Disks:\n", "  disk0:\n", "    Kind: ssd\n", "  disk1:\n", "    Kind: hdd\n", "  disk2:\n",
       "    Other: x\n"});
  const auto config = dh_config(
      R"J([{"Class":{"Vemo":"DISK","OSX":"[profiler]Disks:Kind.startswith('ss')"},"Values":[
            {"Vemo":"kind","OSX":"Kind"}]}])J");
  // A device without the filter's attribute is kept, as one whose attribute passes.
  EXPECT_EQ(dh_entries(mapHardwareTrees(config, trees), "DISK"),
            R"J([{"kind":"ssd"},{"kind":null}])J");
  const auto broken = dh_config(
      R"J([{"Class":{"Vemo":"DISK","OSX":"[profiler]Disks:Kind.nosuch()"},"Values":[]}])J");
  EXPECT_THROW(mapHardwareTrees(broken, trees), std::exception);
}

TEST(DarwinHardwareAudit, RecordedListingsBecomeAuditObjects) {
  support::FakeTools tools;
  tools.add("system_profiler", {"Hardware:\n\n    Hardware Overview:\n\n      Model Name: MacBook "
                                "Pro\n      Serial Number (system): C02X\n"});
  tools.add("sysctl", {"hw.memsize: 17179869184\nmachdep.cpu.brand_string: Apple M1\n"});
  tools.add("ioreg", {""}, 1);  // fails: an empty tree, the audit goes on
  const Value config = vemocommon::utils::json_decode(
      R"J([{"Class":{"Vemo":"COMPUTER_SYSTEM","OSX":"[profiler]Hardware"},"Values":[
            {"Vemo":"name","Type":"varchar(100)","OSX":"Model Name"},
            {"Vemo":"serialNumber","Type":"varchar(50)","OSX":"Serial Number (system)"}]},
          {"Class":{"Vemo":"CPU","OSX":"[sysctl]machdep"},"Values":[
            {"Vemo":"name","Type":"varchar(100)","OSX":"cpu//brand_string"}]}])J");
  const auto objects = VEMO::System::Darwin::auditHardware(config, Value("mac.example.org"));
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].get("hardwareClass"), Value("COMPUTER_SYSTEM"));
  EXPECT_EQ(objects[0].get("name"), Value("MacBook Pro"));
  EXPECT_EQ(objects[0].get("serialNumber"), Value("C02X"));
  EXPECT_EQ(objects[1].get("name"), Value("Apple M1"));
  EXPECT_EQ(objects[1].get("hostId"), Value("mac.example.org"));
  // Every data type was asked for, in one call.
  const std::string asked = support::read_file(tools.dir() / "system_profiler.record");
  EXPECT_TRUE(asked.starts_with("SPParallelATADataType SPAudioDataType ")) << asked;
  EXPECT_NE(asked.find(" SPUSBDataType SPSoftwareDataType\n"), std::string::npos) << asked;
}

TEST(DarwinHardwareAudit, EachParsedTreeIsLoggedUnderItsHeading) {
  support::FakeTools tools;
  tools.add("system_profiler", {"Hardware:\n  Overview:\n    Model Name: Mac\n"});
  tools.add("sysctl", {"hw.ncpu: 8\n"});
  tools.add("ioreg", {"+-o Root  <class X>\n  \"k\" = 1\n"});
  support::IsolatedLogger log("vemo.general", vemocommon::logging::DEBUG);
  VEMO::System::Darwin::hardwareInventory(
      dh_config(R"J([{"Class":{"Vemo":"C","OSX":"[sysctl]hw"},"Values":[]}])J"));
  std::vector<std::string> messages;
  for (const auto& r : log.capture->records) messages.push_back(r.get_message());
  const std::vector<std::pair<std::string, std::string>> wanted{
      {"Parsed system_profiler info:", R"J({"Hardware":{"Overview":{"Model Name":"Mac"}}})J"},
      {"Parsed sysctl info:", R"J({"hw":{"ncpu":"8"}})J"},
      {"Parsed ioreg info:", R"J({"Root":{"\"k\"":1}})J"}};
  for (const auto& [heading, tree] : wanted) {
    const auto at = std::find(messages.begin(), messages.end(), heading);
    ASSERT_NE(at, messages.end()) << heading;
    ASSERT_NE(at + 1, messages.end()) << heading;
    EXPECT_EQ(*(at + 1), tree) << heading;
  }
}

}  // namespace
