// Archives: kinds, tool vectors, listing, in-process and outside creation and extraction,
// checked against GNU tar, bsdtar, cpio, zstd and Python's tarfile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive.hpp"
#include "vemocommon/package/pipeline.hpp"
#include "vemocommon/package/tar_directory_names.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::package;
namespace fs = std::filesystem;

using support::error_of;

struct ArchiveRecorder : ArchiveProgressListener {
  std::vector<ArchiveProgress> seen;
  std::vector<std::pair<int64_t, double>> events;
  void progress_changed(ArchiveProgress& p) override {
    events.emplace_back(p.completed(), p.percent_completed());
  }
};

// A small tree with a file of each size class, a mode to keep, an empty directory and a link.
void make_tree(const fs::path& root) {
  fs::create_directories(root / "sub" / "deep");
  fs::create_directories(root / "empty");
  support::write_file(root / "a.txt", "hello\n");
  support::write_file(root / "sub" / "big.bin", std::string(300000, 'x') + "end");
  support::write_file(root / "sub" / "deep" / "ünï.txt", "unicode name\n");
  ::chmod((root / "sub" / "big.bin").c_str(), 0751);
  fs::create_symlink("../a.txt", root / "sub" / "link");
}

// An outside tool's exit status and what it wrote (standard error included), "<status>:<text>";
// with `sorted` the lines in byte order.
std::string run_out(const std::vector<std::string>& argv, bool sorted = false) {
  support::TempDir dir("archive_out");
  const int rc = support::run(argv, {.out = dir / "out", .err_to_out = true});
  std::string text = support::read_file(dir / "out");
  if (sorted) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    text.clear();
    for (const auto& line : lines) text += line + "\n";
  }
  return std::to_string(rc) + ":" + text;
}

// A newc cpio archive of the names listed (one per line), read relative to `dir`.
int cpio_of(const fs::path& dir, const std::string& names, const fs::path& archive) {
  support::TempDir scratch("cpio_names");
  support::write_file(scratch / "names", names);
  return support::run({"cpio", "-o", "-H", "newc", "--quiet"},
                      {.in = scratch / "names", .out = archive, .cwd = dir});
}

// Every name below `dir` as find(1) lists them ("." first).
std::string names_below(const fs::path& dir) {
  support::TempDir scratch("find_names");
  support::run({"find", "."}, {.out = scratch / "names", .cwd = dir});
  return support::read_file(scratch / "names");
}

TEST(ArchiveTest, FileTypeFromFirstBytes) {
  support::TempDir dir("filetype");
  struct Case {
    std::string bytes, kind;
  } cases[] = {{std::string("\x28\xB5\x2F\xFD", 4) + "rest", "zstd"},
               {std::string("\x00\xB5\x2F\xFD", 4), "zstd"},
               {std::string("\x1F\x8B\x08", 3), "gz"},
               {"BZh91AY", "bzip2"},
               {"070701000", "cpio"},
               {"070707000", "cpio"},
               {std::string(257, '\0') + "ustar", "tar"}};
  for (const auto& c : cases) {
    support::write_file(dir / "f", c.bytes);
    EXPECT_EQ(get_file_type(dir / "f"), c.kind) << c.kind;
  }
  for (const std::string& junk : {std::string(100, '0'), std::string(), std::string(300, 'u')}) {
    support::write_file(dir / "f", junk);
    EXPECT_EQ(error_of<TypeError>([&] { get_file_type(dir / "f"); }),
              "get_file_type only accepts gz, bzip2, zstd, cpio and tar files.");
  }
}

TEST(ArchiveTest, FileTypeOfRealToolOutput) {
  support::TempDir dir("filetype_tools");
  make_tree(dir / "t");
  const fs::path d = dir.path();
  ASSERT_EQ(support::run({"gzip", "-kc", "t/a.txt"}, {.out = d / "f.gz", .cwd = d}), 0);
  ASSERT_EQ(support::run({"bzip2", "-kc", "t/a.txt"}, {.out = d / "f.bz2", .cwd = d}), 0);
  ASSERT_EQ(support::run({"zstd", "-qc", "t/a.txt"}, {.out = d / "f.zst", .cwd = d}), 0);
  ASSERT_EQ(cpio_of(d / "t", names_below(d / "t"), d / "f.cpio"), 0);
  ASSERT_EQ(support::run({"tar", "--format=pax", "-cf", "f.pax", "t"}, {.cwd = d}), 0);
  ASSERT_EQ(support::run({"tar", "--format=gnu", "-cf", "f.gnu", "t"}, {.cwd = d}), 0);
  const std::pair<const char*, const char*> expected[] = {{"f.gz", "gz"},    {"f.bz2", "bzip2"},
                                                          {"f.zst", "zstd"}, {"f.cpio", "cpio"},
                                                          {"f.pax", "tar"},  {"f.gnu", "tar"}};
  for (const auto& [file, kind] : expected) EXPECT_EQ(get_file_type(dir / file), kind) << file;
}

TEST(ArchiveTest, ExtractCommandChoosesTheTool) {
  support::TempDir dir("extract_cmd");
  make_tree(dir / "t");
  ASSERT_EQ(support::run({"tar", "-cf", dir / "demo_1.0-3.vemo", "-C", dir / "t", "."}), 0);
  ASSERT_EQ(support::run({"gzip", "-c", dir / "demo_1.0-3.vemo"}, {.out = dir / "other.vemo"}), 0);
  EXPECT_EQ(extract_command("/x/x.cpio.gz"), CPIO_EXTRACT_COMMAND);
  EXPECT_EQ(extract_command("/x/VEMO.site.tar.zstd"), TAR_EXTRACT_COMMAND);
  EXPECT_EQ(extract_command(dir / "demo_1.0-3.vemo"), TAR_EXTRACT_COMMAND);  // by content
  auto with_pattern = TAR_EXTRACT_COMMAND;
  with_pattern.push_back("*.txt");
  EXPECT_EQ(extract_command("/x/a.tar", "*.txt"), with_pattern);
  EXPECT_EQ(error_of<TypeError>([&] { extract_command(dir / "other.vemo"); }),
            "Archive to extract must be 'tar' or 'cpio', found: gz");
  EXPECT_EQ(detail::suffixes("/x/VEMO.site.tar.zstd"),
            (std::vector<std::string>{".site", ".tar", ".zstd"}));
  EXPECT_TRUE(detail::suffixes("/x/.hidden").empty());
  EXPECT_TRUE(detail::suffixes("/x/name.").empty());
}

TEST(ArchiveTest, DecompressAndCompressCommands) {
  const std::vector<std::string> tail = {"--stdout", "--quiet", "--decompress"};
  auto with_tail = [&](const std::string& tool) {
    std::vector<std::string> v{tool};
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const std::string gz_tool = use_pigz() ? "pigz" : "gunzip";
  EXPECT_EQ(decompress_command("a.tar.gz"), with_tail(gz_tool));
  EXPECT_EQ(decompress_command("a.tar.gzip"), with_tail(gz_tool));
  EXPECT_EQ(decompress_command("a.tar.bz2"), with_tail("bunzip2"));
  EXPECT_EQ(decompress_command("a.tar.bzip2"), with_tail("bunzip2"));
  EXPECT_EQ(decompress_command("a.tar.zstd"), with_tail("zstd"));
  EXPECT_EQ(error_of<RuntimeError>([] { decompress_command("a.tar.xz"); }),
            "Unknown compression of file 'a.tar.xz'");

  const std::string gz = use_pigz() ? "pigz" : "gzip";
  EXPECT_EQ(compress_command("/a.tar.gz", "gzip").args,
            (std::vector<std::string>{gz, "--rsyncable", "--quiet", "-"}));
  EXPECT_EQ(compress_command("/a.tar.gz", "gz").args, compress_command("/a.tar.gz", "gzip").args);
  EXPECT_EQ(compress_command("/a.tar.bz2", "bz2").args,
            (std::vector<std::string>{"bzip2", "--quiet", "-"}));
  EXPECT_TRUE(compress_command("/a.tar.bz2", "bzip2").archive_is_stdout);
  EXPECT_EQ(error_of<RuntimeError>([] { compress_command("/a.tar", "xz"); }),
            "Unknown compression 'xz'");
}

TEST(ArchiveTest, ZstdVersionDecidesRsyncable) {
  struct Case {
    std::string version_text;
    bool rsyncable;
  } cases[] = {{"*** Zstandard CLI (64-bit) v1.3.7, by Yann Collet ***", false},
               {"*** Zstandard CLI (64-bit) v1.3.8, by Yann Collet ***", true},
               {"*** zstd command line interface 64-bits v1.5.4, by Yann Collet ***", true},
               {"zstd version 9.9.9 without the marker", false}};
  for (const auto& c : cases) {
    system::ScopedCommandRunner runner(
        [&](const std::vector<std::string>& args, const system::RunOptions&) {
          EXPECT_EQ(args, (std::vector<std::string>{"zstd", "--version"}));
          return system::CompletedProcess{args, 0, c.version_text, ""};
        });
    const auto command = compress_command("/tmp/a.tar.zstd", "zstd");
    std::vector<std::string> expected{"zstd", "-"};
    if (c.rsyncable) expected.push_back("--rsyncable");
    expected.insert(expected.end(), {"-o", "/tmp/a.tar.zstd"});
    EXPECT_EQ(command.args, expected) << c.version_text;
    EXPECT_FALSE(command.archive_is_stdout);
  }
  EXPECT_EQ(detail::zstd_version("no version here"), "0");
  EXPECT_EQ(detail::zstd_version("x v1.5.4, by"), "1.5.4");
  EXPECT_EQ(detail::zstd_version("a vx then v2 v1.2"), "2");
  EXPECT_EQ(detail::zstd_version("v1.0 at the start v"), "0");
}

TEST(ArchiveTest, MissingZstdToolsAreRuntimeErrors) {
  system::ScopedCommandRunner missing([](const std::vector<std::string>& args,
                                         const system::RunOptions&) -> system::CompletedProcess {
    if (args[0] == "zstdcat") throw FileNotFoundError("No such file: zstdcat");
    return {args, 1, "", "broken"};
  });
  EXPECT_EQ(error_of<RuntimeError>([] { decompress_command("a.tar.zstd"); }),
            "Zstdcat not available.");
  EXPECT_EQ(error_of<RuntimeError>([] { compress_command("a.tar.zstd", "zstd"); }),
            "Zstd not available.");
}

TEST(ArchiveTest, PigzVersionRules) {
  struct Case {
    std::string text;
    bool usable;
  } cases[] = {{"pigz 2.6\n", true}, {"pigz 2.2.3", true},    {"pigz 2.2.2", false},
               {"pigz 2.2", false},  {"pigz 10.0", true},     {"pigz two", false},
               {"", false},          {"pigz 2.6 pigz", true}, {"pigz 2..6", false},
               {"pigz 2.6.", false}, {"pigz .2.6", false},    {"pigz 99999999999.0", true}};
  for (const auto& c : cases) EXPECT_EQ(detail::pigz_version_usable(c.text), c.usable) << c.text;
}

TEST(ArchiveTest, CheckpointLines) {
  EXPECT_EQ(detail::checkpoint_bytes("tar: |300|\n"), 300 * 20 * 512);
  EXPECT_EQ(detail::checkpoint_bytes("tar: |100|\ntar: |200|\n"), 200 * 20 * 512);
  EXPECT_EQ(detail::checkpoint_bytes("tar: |100|\nsome warning\n"), std::nullopt);
  EXPECT_EQ(detail::checkpoint_bytes(""), std::nullopt);
  EXPECT_EQ(detail::checkpoint_bytes("|x| || |12| |7|"), 12 * 20 * 512);
  EXPECT_EQ(detail::checkpoint_bytes("tar: |99999999999999999999|"), std::nullopt);
}

TEST(ArchiveTest, PatternsMatchFromTheRight) {
  struct Case {
    const char* path;
    const char* pattern;
    bool match;
  } cases[] = {{"/.git", "/.git", true},
               {"/sub/.git", "/.git", false},
               {".git", "/.git", false},
               {"/sub/a.txt~", "*~", true},
               {"/Thumbs.db", "[Tt]humbs.db", true},
               {"/x/THUMBS.DB", "[Tt]humbs.db", false},
               {"/a/b/c", "b/c", true},
               {"/c", "b/c", false},
               {"/.DS_Store", ".[Dd][Ss]_[Ss]tore", true}};
  for (const auto& c : cases)
    EXPECT_EQ(detail::path_matches(c.path, c.pattern), c.match) << c.path << " " << c.pattern;
}

std::vector<std::string> archive_paths(const std::vector<ArchiveFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.archive_path + ":" + std::to_string(f.size));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ArchiveTest, ArchiveFilesWithDefaultExclusions) {
  support::TempDir dir("walk");
  const fs::path b = dir / "base";
  for (const char* d : {".git/objects", ".svn", "sub/.git", "empty", "real"})
    fs::create_directories(b / d);
  for (const char* f : {".git/objects/x", ".svn/y", "sub/.git/HEAD", "a.txt~", "Thumbs.db",
                        "thumbs.db", ".DS_Store", "THUMBS.DB", "keep.txt", "real/r.txt"})
    support::write_file(b / f, "12345");
  fs::create_symlink("real", b / "dirlink");
  fs::create_symlink("keep.txt", b / "filelink");
  EXPECT_EQ(archive_paths(get_archive_files(b)),
            (std::vector<std::string>{"/THUMBS.DB:5", "/dirlink:0", "/empty:0", "/filelink:0",
                                      "/keep.txt:5", "/real/r.txt:5", "/sub/.git/HEAD:5"}));
  ArchiveFilesOptions follow;
  follow.follow_symlinks = true;
  EXPECT_EQ(archive_paths(get_archive_files(b, follow)),
            (std::vector<std::string>{"/THUMBS.DB:5", "/dirlink/r.txt:5", "/empty:0", "/filelink:5",
                                      "/keep.txt:5", "/real/r.txt:5", "/sub/.git/HEAD:5"}));
  ArchiveFilesOptions none;
  none.exclude_dirs = std::vector<std::string>{};
  none.exclude_files = std::vector<std::string>{};
  EXPECT_EQ(get_archive_files(b, none).size(), 13u);
  fs::create_directories(dir / "void");
  const auto only = get_archive_files(dir / "void");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].archive_path, "/");
  EXPECT_EQ(only[0].path, fs::absolute(dir / "void"));
}

// GNU tar's verbose listing with numbers, and a diff of what GNU tar extracts.
void check_with_gnu_tar(const fs::path& archive, const std::string& tar_flag, const fs::path& tree,
                        const fs::path& work) {
  const std::string listing = run_out({"tar", tar_flag, "--numeric-owner", "-tvf", archive});
  ASSERT_EQ(listing.substr(0, 2), "0:") << listing;
  int members = 0;
  std::istringstream lines(listing.substr(2));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    ++members;
    EXPECT_NE(line.find(" 65534/65534 "), std::string::npos) << line;
    EXPECT_EQ(line.find(" /"), std::string::npos) << line;
  }
  EXPECT_GT(members, 4);
  fs::create_directories(work);
  ASSERT_EQ(support::run({"tar", tar_flag, "-xf", archive, "-C", work}), 0);
  EXPECT_EQ(support::run({"diff", "-r", "--no-dereference", tree, work}), 0);
  struct stat st {};
  ASSERT_EQ(::stat((work / "sub" / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST(ArchiveTest, InternalZstdArchiveReadByOutsideTools) {
  support::TempDir dir("create_zstd");
  make_tree(dir / "tree");
  const fs::path archive = dir / "x.tar.zstd";
  create_archive(archive, get_archive_files(dir / "tree"), {.compression = "zstd"});
  EXPECT_EQ(support::run({"zstd", "-q", "-t", archive}), 0);
  check_with_gnu_tar(archive, "--zstd", dir / "tree", dir / "gnu");
  // The first header is POSIX ustar ("ustar\0" and version "00").
  ASSERT_EQ(support::run({"zstd", "-dc", archive}, {.out = dir / "plain.tar"}), 0);
  const std::string plain = support::read_file(dir / "plain.tar");
  EXPECT_EQ(plain.substr(257, 8), std::string("ustar\0"
                                              "00",
                                              8));
  const std::string ours = run_out({"tar", "--zstd", "-tf", archive}, true);
  const std::string bsd = run_out({"bsdtar", "-tf", archive}, true);
  EXPECT_EQ(ours, bsd);
}

TEST(ArchiveTest, InternalCompressionNames) {
  support::TempDir dir("create_names");
  make_tree(dir / "tree");
  const auto files = get_archive_files(dir / "tree");
  struct Case {
    std::optional<std::string> compression;
    std::string kind;
  } cases[] = {{"gz", "gz"},     {"gzip", "gz"},        {"bz2", "bzip2"}, {"bzip2", "bzip2"},
               {"zstd", "zstd"}, {std::nullopt, "tar"}, {"", "tar"}};
  for (const auto& c : cases) {
    const fs::path archive = dir / "a.out";
    create_archive_internal(archive, files, {.compression = c.compression});
    EXPECT_EQ(get_file_type(archive), c.kind) << c.compression.value_or("null");
    EXPECT_EQ(support::run({"bsdtar", "-tf", archive}, {.out = "/dev/null"}), 0);
  }
  fs::remove(dir / "a.out");
  EXPECT_EQ(error_of<RuntimeError>(
                [&] { create_archive_internal(dir / "a.out", files, {.compression = "xz"}); }),
            "Unknown compression 'xz'");
  EXPECT_FALSE(fs::exists(dir / "a.out"));
  EXPECT_EQ(error_of<ValueError>([&] { create_archive_internal(dir / "a.out", {}); }),
            "No files to archive");
}

TEST(ArchiveTest, ExternalCreationThroughToolPipelines) {
  support::TempDir dir("create_external");
  make_tree(dir / "tree");
  const auto files = get_archive_files(dir / "tree");
  struct Case {
    std::string name, compression, tar_flag;
  } cases[] = {{"x.tar.gz", "gz", "-z"},
               {"x.tar.bz2", "bz2", "-j"},
               {"x.tar.zstd", "zstd", "--zstd"},
               {"x.tar", "", ""}};
  for (const auto& c : cases) {
    const fs::path archive = dir / c.name;
    create_archive_external(archive, files, {.compression = c.compression});
    check_with_gnu_tar(archive, c.tar_flag, dir / "tree", dir / ("x_" + c.compression));
  }
}

TEST(ArchiveTest, ExternalCreationRefusesBadInputBeforeTar) {
  support::TempDir dir("create_bad");
  make_tree(dir / "tree");
  support::write_file(dir / "tree" / "line\nfeed", "x");
  const fs::path archive = dir / "x.tar.gz";
  EXPECT_EQ(error_of<ValueError>(
                [&] { create_archive_external(archive, get_archive_files(dir / "tree")); }),
            "Invalid filename 'line\nfeed'");
  EXPECT_FALSE(fs::exists(archive));
  fs::create_directories(dir / "other");
  support::write_file(dir / "other" / "o", "o");
  std::vector<ArchiveFile> mixed{ArchiveFile(dir / "tree" / "a.txt", 1, "/a.txt"),
                                 ArchiveFile(dir / "other" / "o", 1, "o")};
  EXPECT_EQ(error_of<ValueError>([&] { create_archive_external(archive, mixed); }),
            "Files must be in the same base directory, found: " + (dir / "tree").string() +
                " and " + (dir / "other").string());
  EXPECT_EQ(error_of<ValueError>([&] { create_archive_external(archive, {}); }),
            "No files to archive");
}

TEST(ArchiveTest, ExternalCreationKeepsNamesThatLookLikeOptions) {
  support::TempDir dir("create_dash");
  fs::create_directories(dir / "tree");
  support::write_file(dir / "tree" / "--no-recursion", "x");
  support::write_file(dir / "tree" / "-C", "y");
  const fs::path archive = dir / "x.tar";
  create_archive_external(archive, get_archive_files(dir / "tree"));
  EXPECT_EQ(run_out({"tar", "-tf", archive}, true), "0:--no-recursion\n-C\n");
}

TEST(ArchiveTest, ProgressEndsAtHundredPercent) {
  support::TempDir dir("progress");
  fs::create_directories(dir / "four");
  for (int i = 0; i < 4; ++i)
    support::write_file(dir / "four" / ("f" + std::to_string(i)), std::string(500 * 1024, 'a' + i));
  const auto files = get_archive_files(dir / "four");
  for (bool external : {false, true}) {
    for (const char* compression : {"zstd", "gz"}) {
      auto r = std::make_shared<ArchiveRecorder>();
      CreateOptions options{compression, false, r};
      const fs::path archive = dir / (std::string("p.tar.") + compression);
      if (external)
        create_archive_external(archive, files, options);
      else
        create_archive_internal(archive, files, options);
      ASSERT_FALSE(r->events.empty());
      EXPECT_EQ(r->events.back().second, 100.0) << external << compression;
      EXPECT_EQ(r->events.back().first, 4 * 500 * 1024);
      auto x = std::make_shared<ArchiveRecorder>();
      extract_archive(archive, dir / "out", {.progress_listener = x});
      ASSERT_FALSE(x->events.empty());
      EXPECT_EQ(x->events.back().second, 100.0);
      EXPECT_EQ(x->events.back().first, static_cast<int64_t>(fs::file_size(archive)));
    }
  }
}

TEST(ArchiveTest, ExternalCreationReportsTarCheckpoints) {
  support::TempDir dir("checkpoints");
  fs::create_directories(dir / "tree");
  // Incompressible-free content of 5 MB: tar passes several checkpoints of 100 records.
  support::write_file(dir / "tree" / "big", std::string(5 * 1024 * 1024, 'z'));
  auto r = std::make_shared<ArchiveRecorder>();
  create_archive_external(dir / "c.tar", get_archive_files(dir / "tree"),
                          {.compression = std::nullopt, .progress_listener = r});
  ASSERT_GE(r->events.size(), 2u);
  EXPECT_EQ(r->events.front().first % (20 * 512), 0);
  EXPECT_GE(r->events.front().first, 100 * 20 * 512);
  EXPECT_EQ(r->events.back().second, 100.0);
}

// Archives made by Python's tarfile, with members that try to leave the destination.
void python_tar(const fs::path& archive, const std::string& members) {
  const std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT)\n"
      "for spec in sys.argv[2].split(';'):\n"
      "    kind, name, target = spec.split(',')\n"
      "    i = tarfile.TarInfo(name)\n"
      "    if kind == 'f':\n"
      "        i.size = 5; t.addfile(i, io.BytesIO(b'evil\\n'))\n"
      "    else:\n"
      "        i.type = tarfile.SYMTYPE if kind == 's' else tarfile.LNKTYPE\n"
      "        i.linkname = target; t.addfile(i)\n"
      "t.close()\n";
  support::TempDir dir("pytar");
  support::write_file(dir / "mk.py", script);
  ASSERT_EQ(support::run({support::python(), dir / "mk.py", archive, members}), 0);
}

TEST(ArchiveTest, InternalExtractionKeepsMembersInside) {
  support::TempDir dir("hostile");
  struct Case {
    std::string members;
    bool refused;
    std::string lands;  // a path that must exist inside when accepted
  } cases[] = {{"f,../x,", true, ""},
               {"f,/etc/x,", false, "etc/x"},
               {"f,a/../../x,", true, ""},
               {"s,l," + (dir / "outside").string() + ";f,l/f,", true, ""},
               {"s,l,../outside", true, ""},
               {"s,l2,.;s,l1,l2/..;f,l1/f,", true, ""},
               {"f,d/x,;s,rel,d/x;f,d/y,", false, "rel"},
               {"f,d/x,;h,hard,../outside/x", true, ""},
               {"f,d/x,;h,hard,d/x", false, "hard"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    fs::create_directories(dir / "outside");
    const fs::path archive = dir / ("h" + std::to_string(i) + ".tar");
    python_tar(archive, c.members);
    const fs::path dest = dir / ("d" + std::to_string(i)) / "dest";
    bool refused = false;
    try {
      extract_archive_internal(archive, dest);
    } catch (const RuntimeError&) {
      refused = true;
    }
    EXPECT_EQ(refused, c.refused) << c.members;
    EXPECT_TRUE(fs::is_empty(dir / "outside")) << c.members;
    EXPECT_FALSE(fs::exists(dest.parent_path() / "x")) << c.members;
    EXPECT_FALSE(fs::exists(dir / "x")) << c.members;
    if (!c.lands.empty()) {
      EXPECT_TRUE(fs::exists(dest / c.lands)) << c.members;
    }
  }
}

TEST(ArchiveTest, ExternalExtractionRefusesHostileCpioAndTar) {
  support::TempDir dir("hostile_cpio");
  fs::create_directories(dir / "stage");
  fs::create_directories(dir / "target");
  support::write_file(dir / "target" / "f", "data");
  fs::create_symlink(dir / "target", dir / "stage" / "l");
  ASSERT_EQ(cpio_of(dir / "stage", "l\nl/f\n", dir / "evil.cpio"), 0);
  fs::remove(dir / "target" / "f");
  const std::string message =
      error_of<RuntimeError>([&] { extract_archive(dir / "evil.cpio", dir / "dest"); });
  EXPECT_NE(message.find("Refusing to extract member 'l'"), std::string::npos) << message;
  EXPECT_TRUE(fs::is_empty(dir / "target"));
  EXPECT_TRUE(fs::is_empty(dir / "dest"));

  python_tar(dir / "dots.tar", "f,../x,");
  EXPECT_THROW(extract_archive_external(dir / "dots.tar", dir / "dest2"), RuntimeError);
  EXPECT_FALSE(fs::exists(dir / "x"));
  python_tar(dir / "abs.tar", "f,/etc/x,");
  extract_archive_external(dir / "abs.tar", dir / "dest3");
  EXPECT_EQ(support::read_file(dir / "dest3" / "etc" / "x"), "evil\n");
}

TEST(ArchiveTest, ExternalExtractionCountsEveryTool) {
  support::TempDir dir("broken_crc");
  make_tree(dir / "tree");
  const fs::path good = dir / "good.tar.gz";
  ASSERT_EQ(support::run({"tar", "-czf", good, "-C", dir / "tree", "."}), 0);
  std::string bytes = support::read_file(good);
  bytes[bytes.size() - 8] ^= 0x55;  // the CRC32 of the trailer
  support::write_file(dir / "bad.tar.gz", bytes);
  const std::string message =
      error_of<RuntimeError>([&] { extract_archive_external(dir / "bad.tar.gz", dir / "dest"); });
  const std::string gz = use_pigz() ? "pigz" : "gunzip";
  EXPECT_EQ(message.rfind("Command " + gz +
                              " --stdout --quiet --decompress | tar --wildcards "
                              "--no-same-owner --extract --file - failed: ",
                          0),
            0u)
      << message;
  extract_archive_external(good, dir / "ok");
  EXPECT_EQ(support::run({"diff", "-r", dir / "tree", dir / "ok"}), 0);
}

// A stream of several megabytes and hundreds of members goes through the relay in pieces that
// end anywhere in a member: whether the decompressor reads the archive itself (no progress to
// count) or is fed by the relay (progress counted), every byte arrives once and in order, and
// the special bits of a member deep in the stream are still cleared before tar sees its header.
TEST(ArchiveTest, ExternalExtractionOfALongStream) {
  support::TempDir dir("long_stream");
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "d");
  uint32_t state = 12345;
  const auto noise = [&](std::size_t n) {
    std::string out(n, '\0');
    for (auto& c : out) {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 24);
    }
    return out;
  };
  for (int i = 0; i < 400; ++i)
    support::write_file(tree / "d" / ("f" + std::to_string(i)), noise((i * 7919) % 20000));
  support::write_file(tree / "big1", noise(1500000));
  support::write_file(tree / "big2", noise(2500000));
  support::write_file(tree / "z_setuid", "#!/bin/sh\n");
  ::chmod((tree / "z_setuid").c_str(), 04755);
  ::chmod((tree / "d" / "f7").c_str(), 0751);
  const fs::path archive = dir / "long.tar.gz";
  ASSERT_EQ(support::run({"tar", "-czf", archive, "-C", tree, "."}), 0);
  for (const bool counted : {false, true}) {
    const fs::path dest = dir / (counted ? "counted" : "plain");
    auto recorder = std::make_shared<ArchiveRecorder>();
    ExtractOptions options;
    if (counted) options.progress_listener = recorder;
    extract_archive_external(archive, dest, options);
    EXPECT_EQ(support::run({"diff", "-r", tree, dest}), 0) << counted;
    EXPECT_EQ(fs::status(dest / "z_setuid").permissions(), fs::perms(0755)) << counted;
    EXPECT_EQ(fs::status(dest / "d" / "f7").permissions(), fs::perms(0751)) << counted;
    if (counted) {
      ASSERT_FALSE(recorder->events.empty());
      EXPECT_EQ(recorder->events.back().first, static_cast<int64_t>(fs::file_size(archive)));
    } else {
      EXPECT_TRUE(recorder->events.empty());
    }
  }
}

TEST(ArchiveTest, CutAndCorruptStreamsFail) {
  support::TempDir dir("cut");
  make_tree(dir / "tree");
  create_archive_internal(dir / "a.tar.zstd", get_archive_files(dir / "tree"),
                          {.compression = "zstd"});
  create_archive_internal(dir / "a.tar.gz", get_archive_files(dir / "tree"), {.compression = "gz"});
  for (const char* name : {"a.tar.zstd", "a.tar.gz"}) {
    const std::string bytes = support::read_file(dir / name);
    const fs::path cut = dir / (std::string("cut_") + name);
    support::write_file(cut, bytes.substr(0, bytes.size() / 2));
    EXPECT_THROW(extract_archive_internal(cut, dir / "d1"), vemocommon::Error) << name;
    EXPECT_THROW(extract_archive_external(cut, dir / "d2"), vemocommon::Error) << name;
  }
  support::write_file(dir / "junk.tar", std::string(100, 'j'));
  EXPECT_THROW(extract_archive(dir / "junk.tar", dir / "d3"), TypeError);
  EXPECT_THROW(extract_archive_external(dir / "junk.tar", dir / "d3"), vemocommon::Error);
}

TEST(ArchiveTest, InternalExtractionPatternsAndCpio) {
  support::TempDir dir("patterns");
  make_tree(dir / "tree");
  create_archive_internal(dir / "a.tar", get_archive_files(dir / "tree"));
  extract_archive_internal(dir / "a.tar", dir / "only", {.file_pattern = "sub/*.bin"});
  EXPECT_TRUE(fs::exists(dir / "only" / "sub" / "big.bin"));
  EXPECT_FALSE(fs::exists(dir / "only" / "a.txt"));
  extract_archive_internal(dir / "a.tar", dir / "star", {.file_pattern = "*.txt"});
  EXPECT_TRUE(fs::exists(dir / "star" / "sub" / "deep" / "ünï.txt"));  // "*" crosses "/"
  EXPECT_EQ(error_of<FileNotFoundError>([&] {
              extract_archive_internal(dir / "a.tar", dir / "none", {.file_pattern = "*.nope"});
            }),
            "Did not find file pattern *.nope in tar file");
  ASSERT_EQ(cpio_of(dir / "tree", names_below(dir / "tree"), dir / "a.cpio"), 0);
  EXPECT_EQ(error_of<RuntimeError>([&] { extract_archive_internal(dir / "a.cpio", dir / "c"); }),
            "Extracting cpio archives is not available on this platform.");
  extract_archive(dir / "a.cpio", dir / "cpio_out");  // outside tools on Linux
  EXPECT_EQ(support::read_file(dir / "cpio_out" / "a.txt"), "hello\n");
}

// Directories of every header form: plain, empty, a path split into the ustar prefix, a name
// only a pax path holds (too long, non-ASCII); files of no bytes and of whole blocks.
fs::path make_directory_tree(const fs::path& root) {
  const std::string split = "split/" + std::string(60, 'a') + "/" + std::string(60, 'b');
  const std::string longer = "long/" + std::string(120, 'c');
  const std::string boundary = "ü" + std::string(86, 'x');  // its pax record: 101 bytes, then 99
  for (const std::string d :
       {"d", "empty", split.c_str(), longer.c_str(), "Verzeichnis-äöü", boundary.c_str()})
    fs::create_directories(root / d);
  support::write_file(root / "d" / "blocks.bin", std::string(1024, 'k'));
  support::write_file(root / "d" / "zero.bin", "");
  support::write_file(root / split / "f.txt", "split\n");
  support::write_file(root / longer / "f.txt", "long\n");
  support::write_file(root / "Verzeichnis-äöü" / "x.txt", "umlaut\n");
  return root;
}

std::string hex(std::string_view data) {
  std::string out;
  for (unsigned char c : data) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

// "name dir" or "name file <hex content>" for `root` stored as "t", sorted.
std::string expected_members(const fs::path& root) {
  std::vector<std::string> lines = {"t dir"};
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = "t/" + fs::relative(e.path(), root).string();
    lines.push_back(e.is_directory() ? name + " dir"
                                     : name + " file " + hex(support::read_file(e.path())));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct BareNamesCase {
  std::string compression;
  unsigned bzip2_threads;
  std::string tar_flag;  // GNU tar's option for the compression
};

class BareDirectoryNames : public ::testing::TestWithParam<BareNamesCase> {};

TEST_P(BareDirectoryNames, EveryReaderSeesDirectoriesWithoutTrailingSlash) {
  const auto& c = GetParam();
  support::TempDir dir("bare_dirs");
  const fs::path root = make_directory_tree(dir / "tree");
  const fs::path archive = dir / "a.tar";
  {
    ProgressTarFile tar(archive, c.compression, nullptr,
                        {.bzip2_threads = c.bzip2_threads, .bare_directory_names = true});
    tar.add(root, "t");
    tar.close();
  }
  const std::string expected = expected_members(root);
  std::string names;
  for (std::size_t at = 0; at < expected.size(); at = expected.find('\n', at) + 1)
    names += expected.substr(at, expected.find(' ', at) - at) + "\n";

  std::vector<std::string> gnu = {"tar", "-tf", archive.string()};
  if (!c.tar_flag.empty()) gnu.insert(gnu.begin() + 1, c.tar_flag);
  EXPECT_EQ(run_out(gnu, true), "0:" + names);
  EXPECT_EQ(run_out({"bsdtar", "-tf", archive.string()}, true), "0:" + names);

  if (c.compression != "zstd") {  // Python's tarfile reads no zstd
    const auto py =
        support::run({"/usr/bin/python3", "-c",
                      "import sys, tarfile\n"
                      "t = tarfile.open(sys.argv[1])\n"
                      "lines = []\n"
                      "for m in t.getmembers():\n"
                      "    assert m.isdir() or m.isfile(), m.name\n"
                      "    content = '' if m.isdir() else ' ' + t.extractfile(m).read().hex()\n"
                      "    lines.append(m.name + (' dir' if m.isdir() else ' file') + content)\n"
                      "print(''.join(l + '\\n' for l in sorted(lines)), end='')\n",
                      archive.string()},
                     dir.path());
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, expected);
  }

  TarMemberReader reader(archive);
  std::vector<std::string> lines;
  TarMemberInfo m;
  while (reader.next(m)) {
    std::string content;
    char buffer[4096];
    for (std::size_t n; (n = reader.read(buffer, sizeof buffer)) > 0;) content.append(buffer, n);
    ASSERT_TRUE(m.type == TarMemberInfo::Type::Directory || m.type == TarMemberInfo::Type::File)
        << m.name;
    lines.push_back(m.name +
                    (m.type == TarMemberInfo::Type::Directory ? " dir" : " file " + hex(content)));
  }
  std::sort(lines.begin(), lines.end());
  std::string ours;
  for (const auto& l : lines) ours += l + "\n";
  EXPECT_EQ(ours, expected);
}

INSTANTIATE_TEST_SUITE_P(Compressions, BareDirectoryNames,
                         ::testing::Values(BareNamesCase{"", 0, ""}, BareNamesCase{"gz", 0, "-z"},
                                           BareNamesCase{"bz2", 0, "-j"},
                                           BareNamesCase{"bz2", 2, "-j"},
                                           BareNamesCase{"zstd", 0, "--zstd"}),
                         [](const auto& info) {
                           return (info.param.compression.empty() ? std::string("plain")
                                                                  : info.param.compression) +
                                  std::to_string(info.param.bzip2_threads);
                         });

// Passes everything through the filter in pieces of `chunk` bytes.
std::string filtered(std::string_view tar, std::size_t chunk) {
  std::string out;
  TarDirectoryNameFilter filter([&](const char* data, std::size_t n) { out.append(data, n); });
  for (std::size_t at = 0; at < tar.size(); at += chunk)
    filter.write(tar.data() + at, std::min(chunk, tar.size() - at));
  filter.finish();
  return out;
}

void set_header_checksum(std::string& tar, std::size_t header) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(tar[header + i]);
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  std::memcpy(&tar[header + 148], field, 7);
}

TEST(BareDirectoryNames, FilterOutputDoesNotDependOnHowTheStreamIsCut) {
  support::TempDir dir("bare_chunks");
  const fs::path root = make_directory_tree(dir / "tree");
  for (bool bare : {false, true}) {
    ProgressTarFile tar(dir / (bare ? "bare.tar" : "slash.tar"), std::nullopt, nullptr,
                        {.bare_directory_names = bare});
    tar.add(root, "t");
    tar.close();
  }
  const std::string slash = support::read_file(dir / "slash.tar");
  const std::string bare = support::read_file(dir / "bare.tar");
  // Without the option the names keep libarchive's slash (product packages stay as they were).
  EXPECT_NE(run_out({"tar", "-tf", (dir / "slash.tar").string()}).find("t/d/\n"),
            std::string::npos);
  ASSERT_NE(slash, bare);
  // The long name is held by a pax path record, whose length prefix changes with it.
  const std::string path = "path=t/long/" + std::string(120, 'c');
  EXPECT_NE(slash.find("138 " + path + "/\n"), std::string::npos);
  EXPECT_NE(bare.find("137 " + path + "\n"), std::string::npos);
  const std::string boundary = "path=t/ü" + std::string(86, 'x');
  EXPECT_NE(slash.find("101 " + boundary + "/\n"), std::string::npos);
  EXPECT_NE(bare.find("99 " + boundary + "\n"), std::string::npos);
  for (std::size_t chunk : {1, 511, 513, 65536})
    EXPECT_TRUE(filtered(slash, chunk) == bare) << chunk;
  // What is already bare passes unchanged.
  EXPECT_TRUE(filtered(bare, 4096) == bare);

  // A stream that is not our writer's fails loudly: a damaged header, one cut short, a pax
  // header beyond the limit.
  std::string damaged = slash;
  damaged[3] ^= 1;
  EXPECT_EQ(error_of<RuntimeError>([&] { filtered(damaged, 512); }),
            "Tar stream: header checksum does not match");
  EXPECT_EQ(error_of<RuntimeError>([&] { filtered(slash.substr(0, 700), 512); }),
            "Tar stream: the stream ends inside a member");
  std::string huge = slash.substr(0, 512) + std::string(2 << 20, '\0');
  huge[156] = 'x';
  std::snprintf(&huge[124], 12, "%011o", 2u << 20);
  set_header_checksum(huge, 0);
  EXPECT_EQ(error_of<RuntimeError>([&] { filtered(huge, 65536); }),
            "Tar stream: extended header of 2097152 bytes exceeds the limit of 1048576");
}

TEST(PipelineTest, ChattyToolDoesNotStallTheFeed) {
  // The tool writes 4 MB of error output before it reads anything.
  PipelineOptions options;
  options.commands = {{support::python(), "-c",
                       "import sys\n"
                       "for _ in range(4096): sys.stderr.write('e' * 1024)\n"
                       "sys.stderr.flush()\n"
                       "sys.stdout.write(str(len(sys.stdin.buffer.read())))\n"}};
  Pipeline pipeline(options);
  const std::string chunk(524288, 'd');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pipeline.write(chunk));
  pipeline.wait(60);
  EXPECT_EQ(pipeline.out(), std::to_string(8 * 524288));
  EXPECT_EQ(pipeline.err().size(), 4096u * 1024u);
  EXPECT_EQ(pipeline.returncodes(), std::vector<int>{0});
}

TEST(PipelineTest, TwoToolsAndTheirExitCodes) {
  PipelineOptions options;
  options.commands = {{"cat"}, {"sh", "-c", "wc -c; exit 3"}};
  Pipeline pipeline(options);
  EXPECT_EQ(pipeline.text(), "cat | sh -c wc -c; exit 3");
  ASSERT_TRUE(pipeline.write("12345"));
  pipeline.wait(60);
  EXPECT_EQ(pipeline.out(), "5\n");
  EXPECT_EQ(pipeline.returncodes(), (std::vector<int>{0, 3}));
}

TEST(PipelineTest, ToolThatStopsReadingEndsTheFeed) {
  PipelineOptions options;
  options.commands = {{"true"}};
  Pipeline pipeline(options);
  const std::string chunk(524288, 'd');
  bool accepted = true;
  for (int i = 0; i < 64 && accepted; ++i) accepted = pipeline.write(chunk);
  EXPECT_FALSE(accepted);
  pipeline.wait(60);
  EXPECT_EQ(pipeline.returncodes(), std::vector<int>{0});
}

TEST(PipelineTest, FirstToolReadsAGivenDescriptor) {
  support::TempDir dir("pipeline_in");
  support::write_file(dir / "in", std::string(3000000, 'x'));
  vemocommon::utils::UniqueFd in(::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(in.get(), 0);
  PipelineOptions options;
  options.commands = {{"cat"}, {"wc", "-c"}};
  options.first_stdin_fd = in.get();
  Pipeline pipeline(options);
  EXPECT_FALSE(pipeline.input_open());
  EXPECT_FALSE(pipeline.write("more"));
  pipeline.wait(60);
  EXPECT_EQ(pipeline.out(), "3000000\n");
  EXPECT_EQ(pipeline.returncodes(), (std::vector<int>{0, 0}));
}

TEST(PipelineTest, TimeOutKillsTheTools) {
  PipelineOptions options;
  options.commands = {{"sleep", "30"}};
  Pipeline pipeline(options);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(pipeline.wait(0.3), TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
