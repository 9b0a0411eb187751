// Product packages packed from a source tree, read back by bsdtar (an independent reader): the
// inner archives, their names and order per format and compression, custom variants, what is
// never packed, and the failures with the pack directory gone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "VEMO/Util/File/archive.hpp"
#include "VEMO/Util/Product/product_package_source.hpp"
#include "VEMO/Util/util.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/random.hpp"

namespace {

namespace fs = std::filesystem;
using VEMO::Util::File::getFileType;
using VEMO::Util::Product::ProductPackageSource;

const std::string PPS_CONTROL =
    "[Package]\nversion = \"3\"\n[Product]\ntype = \"localboot\"\nid = \"demo\"\n"
    "name = \"Demo\"\nversion = \"1.0\"\npriority = 0\n";

// The member names bsdtar lists, in archive order (a directory without the "/" tar gives it).
std::vector<std::string> pps_members(const fs::path& archive) {
  const auto r = support::run({"bsdtar", "-tf", archive.string()}, archive.parent_path());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::string line;
  for (char c : r.out) {
    if (c != '\n') {
      line += c;
    } else if (!line.empty()) {
      if (line.size() > 1 && line.back() == '/') line.pop_back();
      out.push_back(line);
      line.clear();
    }
  }
  return out;
}

// The members of an inner archive, read out of the package by bsdtar and listed again.
std::vector<std::string> pps_inner_members(const fs::path& package, const std::string& inner,
                                           const fs::path& scratch) {
  fs::create_directories(scratch);
  const auto r =
      support::run({"bsdtar", "-xf", package.string(), "-C", scratch.string(), inner}, scratch);
  EXPECT_EQ(r.status, 0) << r.err;
  auto names = pps_members(scratch / inner);
  std::sort(names.begin(), names.end());
  return names;
}

struct PpsTree {
  support::TempDir root{"pps"};
  fs::path src = root / "src";
  fs::path tmp = root / "tmp";
  PpsTree() {
    fs::create_directories(src / "VEMO");
    fs::create_directories(src / "CLIENT_DATA" / "sub");
    fs::create_directories(tmp);
    support::write_file(src / "VEMO" / "control.toml", PPS_CONTROL);
    support::write_file(src / "CLIENT_DATA" / "setup.sh", "echo hi\n");
    support::write_file(src / "CLIENT_DATA" / "sub" / "data.bin", support::seeded_bytes(5000, 2));
  }
  // The pack directories left in the temporary directory.
  std::vector<std::string> pack_dirs() const { return support::directory_entries(tmp); }
};

TEST(ProductPackageSource, DefaultsMakeAnUncompressedCpioOfGzippedCpioArchives) {
  PpsTree t;
  ProductPackageSource source(t.src.string(), t.tmp.string());
  EXPECT_EQ(source.getPackageFile(), (t.src / "demo_1.0-3.vemo").string());
  const std::string made = source.pack();
  EXPECT_EQ(made, source.getPackageFile());
  EXPECT_EQ(getFileType(made), ".cpio");
  EXPECT_EQ(pps_members(made), (std::vector<std::string>{"CLIENT_DATA.cpio.gz", "VEMO.cpio.gz"}));
  EXPECT_EQ(pps_inner_members(made, "CLIENT_DATA.cpio.gz", t.root / "x"),
            (std::vector<std::string>{"setup.sh", "sub", "sub/data.bin"}));
  EXPECT_EQ(pps_inner_members(made, "VEMO.cpio.gz", t.root / "y"),
            (std::vector<std::string>{"control.toml"}));
  // The inner archives stay until cleanup; the pack directory is private.
  ASSERT_EQ(t.pack_dirs().size(), 1u);
  EXPECT_TRUE(t.pack_dirs()[0].starts_with(".vemo.pack."));
  struct stat st {};
  ASSERT_EQ(::stat((t.tmp / t.pack_dirs()[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  source.cleanup();
  EXPECT_TRUE(t.pack_dirs().empty());
}

TEST(ProductPackageSource, InnerNamesFollowFormatAndCompression) {
  struct Case {
    const char* format;
    const char* compression;  // "" for none
    const char* client;
    const char* outer_type;
    const char* inner_type;
  };
  const Case cases[] = {
      {"tar", "", "CLIENT_DATA.tar", ".tar", ".tar"},
      {"tar", "zstd", "CLIENT_DATA.tar", ".tar", ".zst"},
      {"tar", "bzip2", "CLIENT_DATA.tar.bz2", ".tar", ".bzip2"},
      {"cpio", "gzip", "CLIENT_DATA.cpio.gz", ".cpio", ".gz"},
      {"cpio", "zstd", "CLIENT_DATA.cpio", ".cpio", ".zst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + "/" + c.compression);
    PpsTree t;
    ProductPackageSource source(t.src.string(), t.tmp.string(), std::nullopt, false, std::nullopt,
                                c.format, std::string(c.compression));
    const std::string made = source.pack();
    EXPECT_EQ(getFileType(made), c.outer_type);
    const auto members = pps_members(made);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0], c.client);
    const fs::path scratch = t.root / "x";
    EXPECT_EQ(pps_inner_members(made, c.client, scratch),
              (std::vector<std::string>{"setup.sh", "sub", "sub/data.bin"}));
    EXPECT_EQ(getFileType((scratch / c.client).string()), c.inner_type);
  }
}

TEST(ProductPackageSource, ServerDataKeepsOnlyWhatLiesBelowItsTopLevelDirectories) {
  PpsTree t;
  fs::create_directories(t.src / "SERVER_DATA" / "etc");
  support::write_file(t.src / "SERVER_DATA" / "top.txt", "dropped");
  support::write_file(t.src / "SERVER_DATA" / "etc" / "x.conf", "kept");
  ProductPackageSource source(t.src.string(), t.tmp.string());
  const std::string made = source.pack();
  EXPECT_EQ(pps_members(made), (std::vector<std::string>{"CLIENT_DATA.cpio.gz",
                                                         "SERVER_DATA.cpio.gz", "VEMO.cpio.gz"}));
  EXPECT_EQ(pps_inner_members(made, "SERVER_DATA.cpio.gz", t.root / "x"),
            (std::vector<std::string>{"etc/x.conf"}));

  // Only top-level files: the directory counts as empty and is left out.
  fs::remove_all(t.src / "SERVER_DATA" / "etc");
  fs::remove(made);
  EXPECT_EQ(pps_members(source.pack()),
            (std::vector<std::string>{"CLIENT_DATA.cpio.gz", "VEMO.cpio.gz"}));
}

TEST(ProductPackageSource, CustomDirectoriesAddOrReplaceAndNameThePackage) {
  PpsTree t;
  fs::create_directories(t.src / "VEMO.abc");
  support::write_file(t.src / "VEMO.abc" / "control.toml",
                      PPS_CONTROL.substr(0, PPS_CONTROL.find("version = \"1.0\"")) +
                          "version = \"2.0\"\npriority = 0\n");
  {
    ProductPackageSource source(t.src.string(), t.tmp.string(), "abc");
    // The custom control file is the one read.
    EXPECT_EQ(source.getPackageFile(), (t.src / "demo_2.0-3~abc.vemo").string());
    EXPECT_EQ(
        pps_members(source.pack()),
        (std::vector<std::string>{"CLIENT_DATA.cpio.gz", "VEMO.cpio.gz", "VEMO.abc.cpio.gz"}));
    source.cleanup();
  }
  {
    ProductPackageSource source(t.src.string(), t.tmp.string(), "abc", true);
    fs::remove(source.getPackageFile());
    EXPECT_EQ(pps_members(source.pack()),
              (std::vector<std::string>{"CLIENT_DATA.cpio.gz", "VEMO.abc.cpio.gz"}));
    source.cleanup();
  }
  {
    ProductPackageSource source(t.src.string(), t.tmp.string(), "xyz");
    EXPECT_EQ(source.getPackageFile(), (t.src / "demo_1.0-3~xyz.vemo").string());
    const std::string error = support::error_of<vemocommon::RuntimeError>([&] { source.pack(); });
    EXPECT_EQ(error, "Failed to create package '" + source.getPackageFile() +
                         "': No custom dirs found for 'xyz'");
    EXPECT_TRUE(t.pack_dirs().empty());
  }
}

TEST(ProductPackageSource, EditorLeftoversAndVersionControlAreNeverPacked) {
  PpsTree t;
  for (const char* name : {"notes~", "Thumbs.db", "thumbs.db", ".DS_Store", ".ds_store"})
    support::write_file(t.src / "CLIENT_DATA" / name, "x");
  fs::create_directories(t.src / "CLIENT_DATA" / ".git" / "objects");
  support::write_file(t.src / "CLIENT_DATA" / ".git" / "objects" / "o", "x");
  support::write_file(t.src / "CLIENT_DATA" / "notes", "kept");
  ProductPackageSource source(t.src.string(), t.tmp.string());
  EXPECT_EQ(pps_inner_members(source.pack(), "CLIENT_DATA.cpio.gz", t.root / "x"),
            (std::vector<std::string>{"notes", "setup.sh", "sub", "sub/data.bin"}));
}

TEST(ProductPackageSource, LinksAreStoredAsLinksUnlessDereferenced) {
  PpsTree t;
  fs::create_symlink("setup.sh", t.src / "CLIENT_DATA" / "link");
  for (const bool dereference : {false, true}) {
    SCOPED_TRACE(dereference);
    ProductPackageSource source(t.src.string(), t.tmp.string(), std::nullopt, false, std::nullopt,
                                "tar", std::string(), dereference);
    fs::remove(source.getPackageFile());
    const std::string made = source.pack();
    const fs::path scratch = t.root / (dereference ? "d" : "l");
    fs::create_directories(scratch);
    ASSERT_EQ(
        support::run({"bsdtar", "-xf", made, "-C", scratch.string(), "CLIENT_DATA.tar"}, scratch)
            .status,
        0);
    fs::create_directories(scratch / "out");
    ASSERT_EQ(support::run({"bsdtar", "-xf", (scratch / "CLIENT_DATA.tar").string(), "-C",
                            (scratch / "out").string()},
                           scratch)
                  .status,
              0);
    EXPECT_EQ(fs::is_symlink(scratch / "out" / "link"), !dereference);
    EXPECT_EQ(support::read_file(scratch / "out" / "link"), "echo hi\n");
    source.cleanup();
  }
}

TEST(ProductPackageSource, PackingAgainStartsFromAFreshPrivateDirectory) {
  PpsTree t;
  ProductPackageSource source(t.src.string(), t.tmp.string());
  const std::string first = support::read_file(source.pack());
  const std::string dir = source.tmpPackDir;
  support::write_file(fs::path(dir) / "stray", "x");
  // The second pack replaces the package (probed first: it is a cpio archive) and does not
  // carry the first pack directory's content over.
  EXPECT_EQ(pps_members(source.pack()),
            (std::vector<std::string>{"CLIENT_DATA.cpio.gz", "VEMO.cpio.gz"}));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(t.pack_dirs().size(), 1u);
  source.cleanup();
}

TEST(ProductPackageSource, APlantedPackDirectoryIsNeverUsed) {
  PpsTree t;
  ProductPackageSource source(t.src.string(), t.tmp.string());
  // The name the next draw gives, taken first by someone else, with a link inside.
  vemocommon::utils::set_random_seed(1234);
  const std::string planned = VEMO::Util::randomString(5);
  const fs::path planted = t.tmp / (".vemo.pack." + planned);
  fs::create_directories(planted);
  fs::create_symlink(t.root / "victim", planted / "CLIENT_DATA.cpio.gz");
  vemocommon::utils::set_random_seed(1234);
  source.pack();
  vemocommon::utils::set_random_seed(std::nullopt);
  EXPECT_NE(source.tmpPackDir, planted.string());
  EXPECT_FALSE(fs::exists(t.root / "victim"));
  EXPECT_TRUE(fs::is_symlink(planted / "CLIENT_DATA.cpio.gz"));
  source.cleanup();
  EXPECT_TRUE(fs::exists(planted));
}

TEST(ProductPackageSource, RefusalsNameWhatIsWrong) {
  PpsTree t;
  using vemocommon::OSError;
  using vemocommon::ValueError;
  EXPECT_EQ(support::error_of<ValueError>([&] {
              ProductPackageSource(t.src.string(), t.tmp.string(), std::nullopt, false,
                                   std::nullopt, "zip");
            }),
            "Format 'zip' not supported");
  EXPECT_EQ(support::error_of<ValueError>([&] {
              ProductPackageSource(t.src.string(), t.tmp.string(), std::nullopt, false,
                                   std::nullopt, "cpio", "xz");
            }),
            "Compression 'xz' not supported");
  EXPECT_EQ(support::error_of<OSError>(
                [&] { ProductPackageSource((t.root / "nope").string(), t.tmp.string()); }),
            "Package source directory '" + (t.root / "nope").string() + "' not found");
  fs::remove_all(t.src / "VEMO");
  EXPECT_EQ(
      support::error_of<OSError>([&] { ProductPackageSource(t.src.string(), t.tmp.string()); }),
      "Control file '" + (t.src / "VEMO" / "control").string() + "' not found");
}

TEST(ProductPackageSource, AnotherKindOfFileAtThePackagePathFailsThePack) {
  PpsTree t;
  ProductPackageSource source(t.src.string(), t.tmp.string());
  support::write_file(source.getPackageFile(), "");
  const std::string error = support::error_of<vemocommon::RuntimeError>([&] { source.pack(); });
  EXPECT_EQ(error, "Failed to create package '" + source.getPackageFile() +
                       "': getFileType only accepts .gz, .bzip2, .zst, .cpio and .tar files.");
  EXPECT_TRUE(t.pack_dirs().empty());
}

}  // namespace
