// Side files beside packages: the content list, the MD5 file and the zsync control file,
// checked against md5sum and the zsync client.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/package/side_files.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::package;
namespace fs = std::filesystem;

// The tool's own output files go to `scratch`, not beside the file.
std::string md5_by_tool(const fs::path& file, const fs::path& scratch) {
  return support::run({"md5sum", file.string()}, scratch).out.substr(0, 32);
}

TEST(PackageSideFiles, ContentListLinesQuotingAndRepeat) {
  support::TempDir tmp("content_list");
  const fs::path dir = tmp / "demo";
  fs::create_directories(dir / "sub");
  support::write_file(dir / "sub" / "a b.txt", "abc");
  support::write_file(dir / "it's.txt", "q");
  fs::create_symlink("sub", dir / "link");        // a link to a directory: listed, not walked
  fs::create_symlink("missing", dir / "broken");  // its line cannot be made: left out
  support::IsolatedLogger log("vemocommon.package");
  const fs::path list = create_package_content_file(dir);
  EXPECT_EQ(list, dir / "demo.files");
  const std::string text = support::read_file(list);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "d 'link' 0 ", "d 'sub' 0 ",
                       "f 'it\\'s.txt' 1 " + md5_by_tool(dir / "it's.txt", tmp.path()),
                       "f 'sub/a b.txt' 3 900150983cd24fb0d6963f7d28e17f72"}));
  EXPECT_NE(text.back(), '\n');
  // The directory line comes before the files below it.
  EXPECT_LT(text.find("d 'sub' 0 "), text.find("f 'sub/a b.txt'"));
  EXPECT_EQ(log.capture->count(logging::ERROR), 1u);

  create_package_content_file(dir);
  EXPECT_EQ(support::read_file(list), text);  // the first list is not listed by the second

  fs::create_directories(tmp / "empty");
  EXPECT_EQ(support::read_file(create_package_content_file(tmp / "empty")), "");
  EXPECT_EQ(support::error_of<RuntimeError>([&] { create_package_content_file(tmp / "nowhere"); })
                .rfind("Failed to create package content file of directory '" +
                           (tmp / "nowhere").string() + "': ",
                       0),
            0u);
}

TEST(PackageSideFiles, Md5InBlocksWithProgress) {
  support::TempDir tmp("md5");
  const std::string data(2 * 524288 + 1, 'z');
  support::write_file(tmp / "p.vemo", data);
  std::vector<std::pair<int64_t, int64_t>> calls;
  const fs::path md5_file = create_package_md5_file(
      tmp / "p.vemo", std::nullopt,
      [&](int64_t done, int64_t total) { calls.emplace_back(done, total); });
  EXPECT_EQ(md5_file, tmp / "p.vemo.md5");
  EXPECT_EQ(support::read_file(md5_file), md5_by_tool(tmp / "p.vemo", tmp.path()));
  const int64_t size = 2 * 524288 + 1;
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{
                       {0, size}, {524288, size}, {2 * 524288, size}, {size, size}}));

  support::write_file(tmp / "empty.vemo", "");
  EXPECT_EQ(support::read_file(create_package_md5_file(tmp / "empty.vemo", tmp / "e.md5")),
            "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_THROW(md5sum(tmp / "missing"), FileNotFoundError);
}

TEST(PackageSideFiles, ZsyncFileServesTheZsyncClient) {
  support::TempDir tmp("zsync_side");
  std::string data;
  for (int i = 0; i < 5000; ++i) data += std::to_string(i * 7919) + ",";
  support::write_file(tmp / "demo_1.0-3.vemo", data);
  const fs::path control = create_package_zsync_file(tmp / "demo_1.0-3.vemo");
  EXPECT_EQ(control, tmp / "demo_1.0-3.vemo.zsync");
  const auto r = support::run({"zsync", "-q", "-i", (tmp / "demo_1.0-3.vemo").string(), "-o",
                               (tmp / "copy").string(), control.string()},
                              tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(support::read_file(tmp / "copy"), data);
}

// A depot's side files are written where a package lies; a link planted at a side file's name
// must be replaced, not written through to what it points at.
TEST(PackageSideFiles, SideFilesReplaceALinkAtTheirName) {
  support::TempDir tmp("side_links");
  support::write_file(tmp / "p.vemo", "package bytes");
  for (const char* suffix : {".md5", ".zsync"}) {
    SCOPED_TRACE(suffix);
    const fs::path victim = tmp / (std::string("victim") + suffix);
    support::write_file(victim, "untouched");
    fs::create_symlink(victim, tmp / (std::string("p.vemo") + suffix));
    if (std::string(suffix) == ".md5")
      create_package_md5_file(tmp / "p.vemo");
    else
      create_package_zsync_file(tmp / "p.vemo");
    EXPECT_EQ(support::read_file(victim), "untouched");
    EXPECT_FALSE(fs::is_symlink(tmp / (std::string("p.vemo") + suffix)));
  }
  EXPECT_EQ(support::read_file(tmp / "p.vemo.md5"), md5_by_tool(tmp / "p.vemo", tmp.path()));
}

}  // namespace
