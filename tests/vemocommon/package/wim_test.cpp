// WIM information: the parse of the info command's output (recorded lines for what a Linux
// capture cannot make, such as the Windows facts of an image), the capture command per system,
// and real WIM files made by wimlib-imagex whose header is read back byte by byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/wim.hpp"
#include "vemocommon/types/record.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::package;
namespace fs = std::filesystem;
using support::error_of;

const std::string kFileHead =
    "WIM Information:\n"
    "----------------\n"
    "Path:           install.wim\n"
    "GUID:           0x0123456789abcdef0123456789ABCDEF\n"
    "Version:        68864\n"
    "Image Count:    2\n"
    "Compression:    LZX\n"
    "Chunk Size:     32768 bytes\n"
    "Part Number:    1/1\n"
    "Boot Index:     0\n"
    "Size:           4096 bytes\n"
    "Attributes:     Integrity info, Relative path junction\n"
    "\n"
    "Available Images:\n"
    "-----------------\n";

const std::string kWindowsImage =
    "Index:                  1\n"
    "Name:                   Windows 10 Pro\n"
    "Description:            Windows 10 Pro\n"
    "Display Name:           Windows 10 Pro\n"
    "Display Description:    Windows 10 Pro\n"
    "Directory Count:        19800\n"
    "File Count:             94000\n"
    "Total Bytes:            15000000000\n"
    "Hard Link Bytes:        6000000000\n"
    "Creation Time:          Sat Nov 20 08:24:22 2021 UTC\n"
    "Last Modification Time: Mon Dec  6 17:03:01 2021 UTC\n"
    "Architecture:           x86_64\n"
    "Product Name:           Microsoft Windows Operating System\n"
    "Edition ID:             Professional\n"
    "Installation Type:      Client\n"
    "Product Type:           WinNT\n"
    "Product Suite:          Terminal Server\n"
    "Languages:              en-US de-DE\n"
    "Default Language:       en-US\n"
    "System Root:            WINDOWS\n"
    "Major Version:          10\n"
    "Minor Version:          0\n"
    "Build:                  19041\n"
    "Service Pack Build:     1288\n"
    "Service Pack Level:     0\n"
    "Flags:                  Professional\n"
    "WIMBoot compatible:     yes\n";

const std::string kPlainImage =
    "Index:                  2\n"
    "Name:                   data\n"
    "Description:            \n"
    "Directory Count:        0x10\n"
    "File Count:             3\n"
    "Total Bytes:            5\n"
    "Creation Time:          Tue Feb 29 23:59:59 2000 UTC\n"
    "Last Modification Time: Tue Feb 29 23:59:59 2000 UTC\n"
    "WIMBoot compatible:     no\n"
    // File keys after the first image belong to nothing.
    "Boot Index:     9\n";

TEST(WimInfoParse, FileAndImagesWithAndWithoutWindowsFacts) {
  const WIMInfo info = parse_wim_info(kFileHead + kWindowsImage + "\n" + kPlainImage);
  const Value expected_file = Value::map({{"guid", "0123456789abcdef0123456789ABCDEF"},
                                          {"version", 68864},
                                          {"part_number", 1},
                                          {"total_parts", 1},
                                          {"image_count", 2},
                                          {"chunk_size", 32768},
                                          {"boot_index", 0},
                                          {"size", 4096},
                                          {"compression", "LZX"}});
  for (const auto& [key, value] : expected_file.as_map()) EXPECT_EQ(info.get(key), value) << key;
  const auto images = info.images();
  ASSERT_EQ(images.size(), 2u);
  const WIMImageInfo& win = images[0];
  EXPECT_EQ(win.index(), 1);
  EXPECT_EQ(win.get("total_bytes"), Value(int64_t(15000000000)));
  EXPECT_EQ(win.get("hard_link_bytes"), Value(int64_t(6000000000)));
  EXPECT_EQ(win.get("wimboot_compatible"), Value(true));
  EXPECT_EQ(win.get("display_name"), Value("Windows 10 Pro"));
  EXPECT_EQ(win.get("creation_time").as_datetime().isoformat(), "2021-11-20T08:24:22+00:00");
  EXPECT_EQ(win.get("last_modification_time").as_datetime().isoformat(),
            "2021-12-06T17:03:01+00:00");
  const auto facts = win.windows_info();
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(Value(facts->values()),
            Value::map({{"architecture", "x86_64"},
                        {"product_name", "Microsoft Windows Operating System"},
                        {"edition_id", "Professional"},
                        {"installation_type", "Client"},
                        {"product_type", "WinNT"},
                        {"languages", Value::list({"en-US", "de-DE"})},
                        {"default_language", "en-US"},
                        {"system_root", "WINDOWS"},
                        {"major_version", 10},
                        {"minor_version", 0},
                        {"build", 19041},
                        {"service_pack_build", 1288},
                        {"service_pack_level", 0},
                        {"product_suite", "Terminal Server"},
                        {"hal", nullptr}}));

  const WIMImageInfo& plain = images[1];
  EXPECT_EQ(plain.name(), "data");
  EXPECT_EQ(plain.get("description"), Value(""));
  EXPECT_EQ(plain.get("directory_count"), Value(16));
  EXPECT_EQ(plain.get("hard_link_bytes"), Value(0));
  EXPECT_EQ(plain.get("wimboot_compatible"), Value(false));
  EXPECT_TRUE(plain.get("display_name").is_null());
  EXPECT_FALSE(plain.windows_info().has_value());
  EXPECT_EQ(plain.get("creation_time").as_datetime().isoformat(), "2000-02-29T23:59:59+00:00");
}

TEST(WimInfoParse, ValueRules) {
  // One image whose single changed line shows one rule.
  const std::string base =
      "Index: 1\nName: n\nDirectory Count: 1\nFile Count: 1\nTotal Bytes: 1\n"
      "Creation Time: Sat Nov 20 08:24:22 2021 UTC\n"
      "Last Modification Time: Sat Nov 20 08:24:22 2021 UTC\n";
  const std::string file_head =
      "GUID: 0xab\nVersion: 1\nImage Count: 1\nChunk Size: 32768 bytes\nPart Number: 2/3\n"
      "Boot Index: 0\nSize: 1\n";
  const WIMInfo info = parse_wim_info(file_head + base + "WIMBoot compatible: 1\n");
  EXPECT_EQ(info.get("part_number"), Value(2));
  EXPECT_EQ(info.get("total_parts"), Value(3));
  EXPECT_EQ(info.get("guid"), Value("ab"));
  EXPECT_TRUE(info.get("compression").is_null());
  EXPECT_EQ(info.images().at(0).get("wimboot_compatible"), Value(true));
  // Two blanks in a row make an empty language.
  const std::string windows =
      "Architecture: x86\nProduct Name: p\nEdition ID: e\nInstallation Type: t\n"
      "Product Type: pt\nDefault Language: en-US\nSystem Root: W\nMajor Version: 6\n"
      "Minor Version: 1\nBuild: 7601\nService Pack Build: 0x10\nService Pack Level: 1\n";
  const WIMInfo two = parse_wim_info(file_head + base + windows + "Languages: en-US  fr-FR\n");
  const auto facts = two.images().at(0).windows_info();
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->get("languages"), Value::list({"en-US", "", "fr-FR"}));
  EXPECT_EQ(facts->get("service_pack_build"), Value(16));

  struct Bad {
    std::string output, error;
  } bad[] = {
      {file_head + base + "File Count: many\n", "invalid literal for int() with base 10: 'many'"},
      {file_head + base + "Creation Time: Sat Foo 20 08:24:22 2021 UTC\n",
       "time data 'Sat Foo 20 08:24:22 2021 UTC' does not match format"},
      {file_head + base + "Creation Time: Sat Nov 20 08:24:22 2021 CET\n", "does not match format"},
      {file_head + base + "Architecture: x86\n", "languages: field required"},
      {file_head + "Index: 1\nName: n\n", "directory_count: field required"},
      {base, "guid: field required"},
      {"Part Number: 1\n", "not enough values to unpack"},
  };
  for (const auto& b : bad) {
    const std::string error = error_of<ValueError>([&] { parse_wim_info(b.output); });
    EXPECT_NE(error.find(b.error), std::string::npos) << b.output << "\n" << error;
  }
}

TEST(WimCapture, CommandPerSystem) {
  struct Case {
    WimCaptureOptions options;
    std::string system;
    std::vector<std::string> tail;
  } cases[] = {
      {{.image_name = "n", .image_description = "d"}, "linux", {"n", "d", "--unix-data"}},
      {{.image_name = std::nullopt, .image_description = "d"}, "linux", {"", "d", "--unix-data"}},
      {{.image_name = "n", .image_description = std::nullopt}, "darwin", {"n"}},
      {{.boot = true, .dereference = true}, "linux", {"--boot", "--dereference", "--unix-data"}},
      {{.boot = true, .dereference = true}, "darwin", {"--boot", "--dereference"}},
      {{.dereference = true, .unix_data = true}, "windows", {}},
      {{.unix_data = false}, "linux", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected = {"wimlib-imagex", "capture", "src", "out.wim"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(detail::wim_capture_command("src", "out.wim", c.options, c.system), expected)
        << c.system;
  }
}

uint64_t le(const std::string& bytes, std::size_t offset, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

TEST(WimTool, CaptureAppendAndInfoAgreeWithTheHeader) {
  support::TempDir tmp("wim");
  const fs::path src = tmp / "d";
  fs::create_directories(src / "sub");
  support::write_file(src / "a.txt", "hello");
  support::write_file(src / "sub" / "b.bin", "0123456789");
  const fs::path wim = tmp / "x.wim";
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  wim_capture(src, wim, {.image_name = "n1", .image_description = "desc one"});
  const auto appended =
      support::run({"wimlib-imagex", "append", src.string(), wim.string(), "n2"}, tmp.path());
  ASSERT_EQ(appended.status, 0) << appended.out << appended.err;
  const auto after = std::chrono::system_clock::now() + std::chrono::seconds(2);

  const WIMInfo info = wim_info(wim);
  const std::string header = support::read_file(wim).substr(0, 128);
  ASSERT_EQ(header.substr(0, 8), std::string("MSWIM\0\0\0", 8));
  std::string guid;
  for (std::size_t i = 24; i < 40; ++i) {
    static const char* digits = "0123456789abcdef";
    guid += digits[static_cast<unsigned char>(header[i]) >> 4];
    guid += digits[static_cast<unsigned char>(header[i]) & 15];
  }
  EXPECT_EQ(info.guid(), guid);
  EXPECT_EQ(info.get("version"), Value(le(header, 12, 4)));
  EXPECT_EQ(info.get("chunk_size"), Value(le(header, 20, 4)));
  EXPECT_EQ(info.get("part_number"), Value(le(header, 40, 2)));
  EXPECT_EQ(info.get("total_parts"), Value(le(header, 42, 2)));
  EXPECT_EQ(info.get("image_count"), Value(2));
  EXPECT_EQ(info.get("boot_index"), Value(le(header, 120, 4)));
  // The tool's "Size" is its own count (not the file's length): read from its own words.
  const std::string said = support::run({"wimlib-imagex", "info", wim.string()}, tmp.path()).out;
  const auto at = said.find("\nSize:");
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_EQ(info.get("size"), Value(std::stoll(said.substr(said.find_first_not_of(" ", at + 6)))));
  const auto images = info.images();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].name(), "n1");
  EXPECT_EQ(images[0].get("description"), Value("desc one"));
  EXPECT_EQ(images[1].name(), "n2");
  EXPECT_EQ(images[1].get("description"), Value(""));
  for (const auto& image : images) {
    EXPECT_EQ(image.get("file_count"), Value(2));
    EXPECT_EQ(image.get("directory_count"), Value(2));  // the root and sub
    EXPECT_EQ(image.get("total_bytes"), Value(15));
    EXPECT_FALSE(image.windows_info().has_value());
    const auto t = std::chrono::system_clock::time_point(
        std::chrono::seconds(image.get("creation_time").as_datetime().epoch_seconds()));
    EXPECT_TRUE(t >= std::chrono::floor<std::chrono::seconds>(before) && t <= after);
  }

  support::write_file(tmp / "not.wim", "no wim here");
  const std::string error = error_of<RuntimeError>([&] { wim_info(tmp / "not.wim"); });
  EXPECT_EQ(error.rfind("Failed to execute wimlib-imagex: ", 0), 0u) << error;
  EXPECT_NE(error.find("not.wim"), std::string::npos) << error;  // the tool's own words
  EXPECT_EQ(error_of<RuntimeError>([&] {
              wim_capture(tmp / "missing", tmp / "y.wim", {.image_name = "n"});
            }).rfind("Failed to execute wimlib-imagex: ", 0),
            0u);
}

TEST(WimTool, ProbeInfo) {
  support::TempDir tmp("wim_probe");
  fs::create_directories(tmp / "d");
  support::write_file(tmp / "d" / "f", "x");
  const auto cap = support::run({support::probe(), "wim", "capture", (tmp / "d").string(),
                                 (tmp / "p.wim").string(), "--description", "only"},
                                tmp.path());
  ASSERT_EQ(cap.status, 0) << cap.out << cap.err;
  const auto out =
      support::run({support::probe(), "wim", "info", (tmp / "p.wim").string()}, tmp.path());
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_NE(out.out.find(R"("description":"only")"), std::string::npos) << out.out;
}

}  // namespace
