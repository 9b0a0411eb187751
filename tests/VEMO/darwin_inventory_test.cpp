// The readers of the macOS listings behind the hardware inventory, on recorded excerpts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VEMO/System/Darwin/inventory.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

namespace D = VEMO::System::Darwin;
using vemocommon::Map;
using vemocommon::Value;

std::string tree_json(const Map& tree) { return vemocommon::utils::json_encode(Value(tree)); }

std::vector<std::string> listing_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    const auto end = lf == std::string::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

TEST(DarwinTrees, SetAndGetAlongPaths) {
  Map tree;
  D::set_tree_value(tree, {"a", "b"}, "c", Value("x"));
  D::set_tree_value(tree, {"a", "b"}, "d", Value(int64_t{2}));
  D::set_tree_value(tree, {}, "top", Value());
  D::set_tree_value(tree, {"a", "b"}, "c", Value("y"));  // replaces in place
  EXPECT_EQ(tree_json(tree), R"j({"a":{"b":{"c":"y","d":2}},"top":null})j");
  EXPECT_EQ(D::HIERARCHY_SEPARATOR, "//");
  const std::vector<std::pair<std::string, Value>> cases = {
      {"a//b//c", Value("y")}, {"a//b//d", Value(int64_t{2})}, {"a//x", Value()}, {"top", Value()},
      {"top//below", Value()}, {"a//b//c//deeper", Value()},   {"", Value()},     {"a/b", Value()}};
  for (const auto& [path, value] : cases) EXPECT_EQ(D::get_tree_value(tree, path), value) << path;
  EXPECT_TRUE(D::get_tree_value(tree, "a//b").is_map());
  // a leaf cannot also be a section
  EXPECT_THROW(D::set_tree_value(tree, {"a", "b", "c"}, "e", Value("z")), vemocommon::ValueError);
}

TEST(DarwinListings, ProfilerOutline) {
  const std::string text =
      "Hardware:\n"
      "\n"
      "    Hardware Overview:\n"
      "\n"
      "      Model Name: MacBook Pro\n"
      "      Memory: 16 GB\n"
      "      Serial Number (system): C02XYZ,\n"
      "      Boot ROM Version: 1715.60.5.0.0 (iBridge: 19.16.10647.0.0,0)\n"
      "no colon on this line\n"
      "Memory:\n"
      "    Memory Slots:\n"
      "      ECC: Disabled\n"
      "    Memory Slots:\n"
      "      Upgradeable Memory: No\n"
      "      ECC: Enabled\n"
      "\tTabbed:\n"
      "\t\tKey:   spaced value  \n"
      "Odd:\n"
      "      Deep: 1\n"
      "  Shallow: 2\n";
  const Map tree = D::parse_profiler_output(listing_lines(text));
  EXPECT_EQ(
      tree_json(tree),
      R"j({"Hardware":{"Hardware Overview":{"Model Name":"MacBook Pro","Memory":17179869184,)j"
      R"j("Serial Number (system)":"C02XYZ","Boot ROM Version":"1715.60.5.0.0 (iBridge: )j"
      R"j(19.16.10647.0.0,0)"}},"Memory":{"Memory Slots":{"ECC":"Enabled","Upgradeable Memory":)j"
      R"j("No"},"Tabbed":{"Key":"spaced value"}},"Odd":{"Deep":1,"Shallow":2}})j");
}

TEST(DarwinListings, ProfilerSectionsWithoutEntriesAndEmptyInput) {
  EXPECT_EQ(tree_json(D::parse_profiler_output({})), "{}");
  // a section header with nothing below it stores nothing
  EXPECT_EQ(tree_json(D::parse_profiler_output({"S:\n", "  D:\n"})), "{}");
  EXPECT_EQ(tree_json(D::parse_profiler_output({"S:\n", "  D:\n", "    K: V\n"})),
            R"j({"S":{"D":{"K":"V"}}})j");
}

TEST(DarwinListings, SysctlNames) {
  const std::string text =
      "hw.memsize: 17179869184\n"
      "hw.model: MacBookPro15,1\n"
      "machdep.cpu.brand_string: Intel(R) Core(TM) i7-8850H CPU @ 2.60GHz\n"
      "kern.version: Darwin Kernel Version 19.6.0: Thu Jun 18 20:49:00 PDT 2020\n"
      "a.c.d:   y  \n"
      "plain:x\n";
  const Map tree = D::parse_sysctl_output(listing_lines(text));
  EXPECT_EQ(
      tree_json(tree),
      R"j({"hw":{"memsize":"17179869184","model":"MacBookPro15,1"},"machdep":{"cpu":)j"
      R"j({"brand_string":"Intel(R) Core(TM) i7-8850H CPU @ 2.60GHz"}},"kern":{"version":)j"
      R"j("Darwin Kernel Version 19.6.0: Thu Jun 18 20:49:00 PDT 2020"},"a":{"c":{"d":"y"}},)j"
      R"j("plain":"x"})j");
  try {
    D::parse_sysctl_output({"hw.ncpu: 8\n", "no colon\n"});
    ADD_FAILURE() << "line without ':' accepted";
  } catch (const vemocommon::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "sysctl line without ':': 'no colon'");
  }
  EXPECT_THROW(D::parse_sysctl_output({"a.b: 1\n", "a.b.c: 2\n"}), vemocommon::ValueError);
}

TEST(DarwinListings, IoregNodesKeepTheirKeysAsPrinted) {
  // Indents count in the trimmed line, so the root's first level ("  +-o" under "+-o Root")
  // stands beside the root, and only the "| " columns nest deeper. Lines ending in "{" or "}"
  // (a property holding a dictionary too) are skipped.
  const std::string text =
      "+-o Root  <class IORegistryEntry, id 0x100000100, retain 31>\n"
      "  {\n"
      "    \"IOKitBuildVersion\" = \"Darwin Kernel Version 19.6.0\"\n"
      "    \"IORegistryPlanes\" = {\"IOService\"=\"IOService\"}\n"
      "  }\n"
      "  \n"
      "  +-o MacBookPro15,1  <class IOPlatformExpertDevice, id 0x10000020f, registered>\n"
      "  | {\n"
      "  |   \"serial-number\" = <00000000>\n"
      "  |   \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"
      "  |   \"memory\" = 8 GB\n"
      "  |   no equals sign here\n"
      "  | }\n"
      "  | \n"
      "  | +-o AppleACPICPU@0  <class AppleACPICPU, id 0x100000110, registered>\n"
      "  | | {\n"
      "  | |   \"cpu-type\" = <0106>\n"
      "  | | }\n"
      "  | | +-o X86PlatformPlugin  <class X86PlatformPlugin>\n"
      "  | |     {\n"
      "  | |       \"deep\" = 1\n"
      "  | |     }\n"
      "  | +-o AppleACPICPU@2  <class AppleACPICPU, id 0x100000112>\n"
      "  |     \"cpu-type\" = <0206>\n"
      "  +-o NoClass\n"
      "      \"k\" = v\n";
  const Map tree = D::parse_ioreg_output(listing_lines(text));
  EXPECT_EQ(tree_json(tree),
            R"j({"Root":{"\"IOKitBuildVersion\"":"\"Darwin Kernel Version 19.6.0\""},)j"
            R"j("MacBookPro15,1":{"|   \"serial-number\"":"<00000000>",)j"
            R"j("|   \"IOPlatformSerialNumber\"":"\"C02XYZ\"","|   \"memory\"":8589934592,)j"
            R"j("AppleACPICPU@0":{"| |   \"cpu-type\"":"<0106>","X86PlatformPlugin":)j"
            R"j({"| |       \"deep\"":1}},"AppleACPICPU@2":{"|     \"cpu-type\"":"<0206>"}},)j"
            R"j("NoClass":{"\"k\"":"v"}})j");
  EXPECT_EQ(D::get_tree_value(
                tree, "MacBookPro15,1//AppleACPICPU@0//X86PlatformPlugin//| |       \"deep\""),
            Value(int64_t{1}));
}

}  // namespace
