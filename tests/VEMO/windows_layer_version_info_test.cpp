// The version resource decoder over built blocks, and getFileVersionInfo over the scripted port.
#include <gtest/gtest.h>

#include <functional>

#include "VEMO/System/Windows/version_info.hpp"
#include "support/version_block.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "windows_layer_fixture.hpp"

namespace {

namespace W = VEMO::System::Windows;
namespace wapi = vemocommon::system;
using vemocommon::Value;
using vemotest::version_block;
using vemotest::version_fixed;
using vemotest::version_root;
using vemotest::version_string;
using vemotest::version_table;
using vemotest::VersionNodeSpec;

std::string normal_block() {
  return version_block(version_root(
      version_fixed(W::FIXED_FILE_INFO_SIGNATURE, 0x00020001, 0x00040003),
      {version_table("040904b0",
                     {version_string("CompanyName", "uib"),
                      version_string("FileVersion", "2.1.3.4"), version_string("Extra", "xy")})},
      {0x040904b0}));
}

struct DecodeCase {
  const char* name;
  std::function<std::string()> block;
  bool fixed;
  std::vector<std::vector<std::pair<std::string, std::string>>> tables;
  std::vector<uint32_t> translations;
};

TEST(WindowsLayerVersionInfo, DecodesTablesOfWellFormedAndQuirkyBlocks) {
  const std::vector<DecodeCase> cases = {
      {"normal",
       normal_block,
       true,
       {{{"CompanyName", "uib"}, {"FileVersion", "2.1.3.4"}, {"Extra", "xy"}}},
       {0x040904b0}},
      {"no fixed info",
       [] {
         return version_block(
             version_root("", {version_table("04070000", {version_string("Comments", "c")})}));
       },
       false,
       {{{"Comments", "c"}}},
       {}},
      {"wrong signature",
       [] {
         return version_block(
             version_root(version_fixed(0xFEEF04BC, 1, 2),
                          {version_table("040904b0", {version_string("ProductName", "p")})}));
       },
       false,
       {{{"ProductName", "p"}}},
       {}},
      // Keys and values of every length modulo four: each node ends off the four-byte grid
      // in turn and the next one starts on it.
      {"odd alignment",
       [] {
         return version_block(version_root(
             "", {version_table("040904b0",
                                {version_string("A", "1"), version_string("AB", "12"),
                                 version_string("ABC", "123"), version_string("ABCD", "")})}));
       },
       false,
       {{{"A", "1"}, {"AB", "12"}, {"ABC", "123"}, {"ABCD", ""}}},
       {}},
      // A resource compiler that counts a text value in bytes: the text still ends at its
      // terminator, inside its node.
      {"text length in bytes",
       [] {
         VersionNodeSpec s = version_string("FileDescription", "Tool");
         s.value_length = 10;
         return version_block(version_root("", {version_table("040904b0", {s})}));
       },
       false,
       {{{"FileDescription", "Tool"}}},
       {}},
      {"two tables",
       [] {
         return version_block(version_root(
             "", {version_table("040904b0", {version_string("ProductName", "first")}),
                  version_table("040704b0", {version_string("ProductName", "zweite")})}));
       },
       false,
       {{{"ProductName", "first"}}, {{"ProductName", "zweite"}}},
       {}},
      // The system's buffer is larger than the resource; zero padding ends a child list.
      {"trailing bytes",
       [] { return normal_block() + std::string(24, '\0') + "junk"; },
       true,
       {{{"CompanyName", "uib"}, {"FileVersion", "2.1.3.4"}, {"Extra", "xy"}}},
       {0x040904b0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const W::VersionResource r = W::parse_version_resource(c.block());
    EXPECT_EQ(r.fixed.has_value(), c.fixed);
    ASSERT_EQ(r.string_tables.size(), c.tables.size());
    for (std::size_t i = 0; i < c.tables.size(); ++i)
      EXPECT_EQ(r.string_tables[i].strings, c.tables[i]);
    EXPECT_EQ(r.translations, c.translations);
  }
  const W::VersionResource r = W::parse_version_resource(normal_block());
  ASSERT_TRUE(r.fixed);
  EXPECT_EQ(r.fixed->file_version_ms, 0x00020001u);
  EXPECT_EQ(r.fixed->file_version_ls, 0x00040003u);
  EXPECT_EQ(r.string_tables[0].key, "040904b0");
}

TEST(WindowsLayerVersionInfo, TextsDecodeSurrogatesAndEscapeLoneOnes) {
  VersionNodeSpec s = version_string("Comments", "");
  // U+1F600 as a pair, then a lone high surrogate, then "a".
  s.value = std::string("\x3d\xd8\x00\xde\x00\xd8\x61\x00\x00\x00", 10);
  const auto r =
      W::parse_version_resource(version_block(version_root("", {version_table("040904b0", {s})})));
  ASSERT_EQ(r.string_tables.size(), 1u);
  EXPECT_EQ(r.string_tables[0].strings.at(0).second, "\xf0\x9f\x98\x80\\ud800a");
}

TEST(WindowsLayerVersionInfo, MalformedBlocksRaiseValueError) {
  const std::string good = normal_block();
  const std::vector<std::pair<const char*, std::function<std::string()>>> cases = {
      {"empty", [] { return std::string(); }},
      {"header only", [] { return std::string("\x06\x00\x00\x00\x00", 5); }},
      {"truncated in a string", [&] { return good.substr(0, good.size() - 40); }},
      {"truncated in the fixed info", [&] { return good.substr(0, 60); }},
      {"root longer than the block",
       [] {
         VersionNodeSpec root = version_root("", {});
         root.length = 0x4000;
         return version_block(root);
       }},
      {"child longer than its parent",
       [] {
         VersionNodeSpec table = version_table("040904b0", {version_string("A", "b")});
         table.children[0].length = 200;
         return version_block(version_root("", {table}));
       }},
      {"length below the header",
       [] {
         VersionNodeSpec table = version_table("040904b0", {version_string("A", "b")});
         table.children[0].length = 3;
         return version_block(version_root("", {table}));
       }},
      {"binary value past its node",
       [] {
         VersionNodeSpec root = version_root(version_fixed(W::FIXED_FILE_INFO_SIGNATURE, 1, 2), {});
         root.value_length = 300;
         return version_block(root);
       }},
      {"key without terminator",
       [] {
         std::string b("\x10\x00\x00\x00\x00\x00", 6);
         b += vemotest::version_utf16("VS_VE", false);
         return b;
       }},
      {"foreign root",
       [] {
         return version_block(VersionNodeSpec{"VS_OTHER", 0, "", {}, {}, {}});
       }},
  };
  for (const auto& [name, block] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(W::parse_version_resource(block()), vemocommon::ValueError);
  }
}

TEST_F(WindowsLayerTest, FileVersionInfoFillsTheTwelveKeysAndAddsOthers) {
  api->version_blocks["c:\\tool.exe"] = normal_block();
  const Value info = W::getFileVersionInfo(Value("c:\\tool.exe"));
  const auto& m = info.as_map();
  ASSERT_EQ(m.size(), 13u);
  EXPECT_EQ(m.at_index(0).first, "CompanyName");
  EXPECT_EQ(m.at("CompanyName"), Value("uib"));
  EXPECT_EQ(m.at("FileVersion"), Value("2.1.3.4"));
  EXPECT_EQ(m.at("ProductName"), Value(""));
  EXPECT_EQ(m.at_index(12).first, "Extra");
  // Later tables overwrite earlier ones.
  api->version_blocks["two.exe"] = version_block(
      version_root("", {version_table("040904b0", {version_string("ProductName", "first")}),
                        version_table("040704b0", {version_string("ProductName", "zweite")})}));
  EXPECT_EQ(W::getFileVersionInfo(Value("two.exe")).as_map().at("ProductName"), Value("zweite"));
}

TEST_F(WindowsLayerTest, FileVersionInfoOfFilesWithoutUsableResources) {
  struct Case {
    const char* name;
    std::optional<uint32_t> error;
    std::string block;
    std::string logged;
  };
  const std::string good = normal_block();
  const std::vector<Case> cases = {
      {"no program image", wapi::ERROR_BAD_EXE_FORMAT, "", "File f.txt is not a valid PE file"},
      {"bad format", wapi::ERROR_BAD_FORMAT, "", "File f.txt is not a valid PE file"},
      {"no resource", wapi::ERROR_RESOURCE_TYPE_NOT_FOUND, "",
       "Could not find file version info in file f.txt"},
      {"no resource data", wapi::ERROR_RESOURCE_DATA_NOT_FOUND, "",
       "Could not find file version info in file f.txt"},
      {"damaged", std::nullopt, good.substr(0, good.size() / 2),
       "Could not read file version info in file f.txt: Malformed version resource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::IsolatedLogger log("vemo.general");
    api->version_blocks["f.txt"] = c.block;
    if (c.error) api->fail_with["GetFileVersionInfo"] = {*c.error};
    const Value info = W::getFileVersionInfo(Value("f.txt"));
    EXPECT_EQ(info, W::empty_file_version_map());
    EXPECT_TRUE(wl_logged(log, c.logged));
  }
  // A missing file is the caller's error.
  try {
    W::getFileVersionInfo(Value("missing.exe"));
    ADD_FAILURE() << "no error";
  } catch (const vemocommon::OSError& e) {
    EXPECT_EQ(e.error_number(), static_cast<int>(wapi::ERROR_FILE_NOT_FOUND));
  }
}

}  // namespace
