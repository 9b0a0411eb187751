// Archives through the system's tools: the type probe and the factory, every format and
// compression written by us and read by bsdtar (and the other way round), pattern extraction
// and its progress, and hostile archives made by Python whose members must not land outside
// the target, nor names beginning with "-" act as options.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/Util/File/archive.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/fake_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

namespace fs = std::filesystem;
using VEMO::Util::File::Archive;
using VEMO::Util::File::BaseArchive;
using VEMO::Util::File::CpioArchive;
using VEMO::Util::File::getFileType;
using VEMO::Util::File::TarArchive;
using VEMO::Util::Message::ProgressSubject;

// Runs a peer tool in `cwd`; its streams go through files of a directory of their own.
void arct_run(const std::vector<std::string>& argv, const fs::path& cwd,
              const std::string& input = "") {
  support::TempDir io("arct");
  support::write_file(io / "in", input);
  support::Streams streams;
  streams.in = io / "in";
  streams.out = io / "out";
  streams.err = io / "err";
  streams.cwd = cwd;
  const int status = support::run(argv, streams);
  ASSERT_EQ(status, 0) << argv.front() << ": " << support::read_file(io / "err")
                       << support::read_file(io / "out");
}

// Every path below `root` (relative) with what it holds: file bytes, "->target" for links,
// "/" for directories.
std::map<std::string, std::string> arct_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      out[rel] = "->" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "/";
    else
      out[rel] = support::read_file(it->path());
  }
  return out;
}

// A small tree with a subdirectory, a link, an empty file and a name with a blank, a backslash
// and a letter beyond ASCII.
std::vector<std::string> arct_fixture(const fs::path& base) {
  fs::create_directories(base / "sub" / "deep");
  support::write_file(base / "a.txt", "alpha\n");
  support::write_file(base / "sub" / "b.bin", support::seeded_bytes(70000, 3));
  support::write_file(base / "sub" / "deep" / "with blank \xc3\xa4\\b", "c");
  support::write_file(base / "empty", "");
  fs::create_symlink("a.txt", base / "link");
  return {"a.txt", "sub", "sub/b.bin", "sub/deep", "sub/deep/with blank \xc3\xa4\\b",
          "empty", "link"};
}

TEST(ArchiveType, ProbesMagicOfRealTools) {
  support::TempDir dir;
  support::write_file(dir / "f", support::seeded_bytes(4000, 1));
  arct_run({"gzip", "-k", "f"}, dir.path());
  arct_run({"bzip2", "-k", "f"}, dir.path());
  arct_run({"zstd", "-q", "f", "-o", "f.zst"}, dir.path());
  arct_run({"tar", "-cf", "f.tar", "f"}, dir.path());
  arct_run({"cpio", "-o", "-H", "crc", "-F", "f.cpio"}, dir.path(), "f\n");
  arct_run({"cpio", "-o", "-H", "newc", "-F", "f.newc"}, dir.path(), "f\n");
  // zstd's magic is tested at bytes 1-3 only.
  std::string zst = support::read_file(dir / "f.zst");
  zst[0] = 'X';
  support::write_file(dir / "odd.zst", zst);
  struct Case {
    std::string file, type;
  } cases[] = {{"f.gz", ".gz"},   {"f.bz2", ".bzip2"}, {"f.zst", ".zst"},  {"odd.zst", ".zst"},
               {"f.tar", ".tar"}, {"f.cpio", ".cpio"}, {"f.newc", ".cpio"}};
  for (const auto& c : cases) EXPECT_EQ(getFileType((dir / c.file).string()), c.type) << c.file;
  for (const std::string junk : {"f", "short"}) {
    if (junk == "short") support::write_file(dir / junk, "07");
    EXPECT_EQ(support::error_of<vemocommon::NotImplementedError>(
                  [&] { getFileType((dir / junk).string()); }),
              "getFileType only accepts .gz, .bzip2, .zst, .cpio and .tar files.");
  }
}

TEST(ArchiveFactory, ChoosesByFormatContentAndName) {
  support::TempDir dir;
  support::write_file(dir / "x", "x");
  arct_run({"tar", "-czf", "a.tar.gz", "x"}, dir.path());
  fs::copy_file(dir / "a.tar.gz", dir / "a.bin");
  arct_run({"cpio", "-o", "-H", "crc", "-F", "c.cpio"}, dir.path(), "x\n");
  arct_run({"zstd", "-q", "c.cpio", "-o", "c.cpio.zst"}, dir.path());
  struct Case {
    std::string file;
    std::optional<std::string> format, compression;
    std::string cls, comp;  // cls empty: the error text in comp
  } cases[] = {
      {"a.tar.gz", {}, {}, "TarArchive", "gzip"},
      {"c.cpio", {}, {}, "CpioArchive", "-"},
      {"c.cpio.zst", {}, {}, "CpioArchive", "zstd"},
      {"a.tar.gz", "CPIO", {}, "CpioArchive", "gzip"},
      // A compression given wins over the content.
      {"a.tar.gz", {}, "BZIP2", "TarArchive", "bzip2"},
      {"new.tar", "tar", {}, "TarArchive", "-"},
      {"a.bin", {}, {}, "", "Failed to guess archive type of '" + (dir / "a.bin").string() + "'"},
      {"new.tar",
       {},
       {},
       "",
       "Failed to guess archive type of '" + (dir / "new.tar").string() + "'"},
      {"a.tar.gz", "zip", {}, "", "Unsupported format 'zip'"},
      {"a.tar.gz", "tar", "lzma", "", "Compression 'lzma' not supported"},
  };
  for (const auto& c : cases) {
    const std::string file = (dir / c.file).string();
    if (c.cls.empty()) {
      std::string error = "<no error>";
      try {
        Archive(file, c.format, c.compression);
      } catch (const std::exception& e) {
        error = e.what();
      }
      EXPECT_EQ(error, c.comp) << c.file;
      continue;
    }
    auto archive = Archive(file, c.format, c.compression);
    EXPECT_EQ(archive->getClass(), c.cls) << c.file;
    EXPECT_EQ(archive->getCompression().value_or("-"), c.comp) << c.file;
    EXPECT_EQ(archive->getFilename(), file);
  }
}

struct Kind {
  std::string format, compression, bsdtar_format, bsdtar_filter;
};
const Kind ARCT_KINDS[] = {
    {"tar", "", "ustar", ""},        {"tar", "gzip", "ustar", "-z"},
    {"tar", "bzip2", "ustar", "-j"}, {"tar", "zstd", "ustar", "--zstd"},
    {"cpio", "", "newc", ""},        {"cpio", "gzip", "newc", "-z"},
    {"cpio", "bzip2", "newc", "-j"}, {"cpio", "zstd", "newc", "--zstd"},
};

std::unique_ptr<BaseArchive> arct_make(const Kind& k, const fs::path& file, ProgressSubject* p) {
  const std::optional<std::string> comp =
      k.compression.empty() ? std::nullopt : std::optional(k.compression);
  return Archive(file.string(), k.format, comp, p);
}

TEST(ArchiveRoundTrip, OursReadByBsdtarAndBsdtarsReadByUs) {
  for (const auto& k : ARCT_KINDS) {
    SCOPED_TRACE(k.format + "/" + k.compression);
    support::TempDir dir;
    const fs::path base = dir / "base";
    const auto names = arct_fixture(base);
    const auto expected = arct_tree(base);

    // Ours, read by bsdtar; the kind is what the probe says.
    ProgressSubject progress(vemocommon::Value("p"));
    const fs::path ours = dir / ("ours." + k.format);
    auto writer = arct_make(k, ours, &progress);
    std::vector<std::string> listed = names;
    listed.insert(listed.begin() + 1, "");            // an empty path is skipped
    listed.back() = (base / listed.back()).string();  // absolute below the base: named relative
    writer->create(listed, base.string());
    EXPECT_EQ(progress.getEnd(), int64_t(listed.size()));
    EXPECT_EQ(progress.getState(), int64_t(listed.size()));
    const std::string type = getFileType(ours.string());
    const std::map<std::string, std::string> type_of = {
        {"", "." + k.format}, {"gzip", ".gz"}, {"bzip2", ".bzip2"}, {"zstd", ".zst"}};
    EXPECT_EQ(type, type_of.at(k.compression));
    fs::create_directory(dir / "peer");
    arct_run({"bsdtar", "-xf", ours.string(), "-C", (dir / "peer").string()}, dir.path());
    EXPECT_EQ(arct_tree(dir / "peer"), expected);
    auto names_read = Archive(ours.string(), k.format)->content();
    std::multiset<std::string> got(names_read.begin(), names_read.end());
    std::multiset<std::string> want(names.begin(), names.end());
    if (k.format == "tar") {  // GNU tar lists directories with their slash
      want.erase("sub"), want.erase("sub/deep");
      want.insert("sub/"), want.insert("sub/deep/");
    }
    EXPECT_EQ(got, want);

    // bsdtar's, read by us, with progress counted from the tool's listing.
    const fs::path theirs = dir / ("theirs." + k.format);
    std::vector<std::string> argv{"bsdtar", "-c", "--format", k.bsdtar_format};
    if (!k.bsdtar_filter.empty()) argv.push_back(k.bsdtar_filter);
    for (const auto& a : {std::string("-f"), theirs.string(), std::string("-C"), base.string()})
      argv.push_back(a);
    for (const auto& n : {"a.txt", "sub", "empty", "link"}) argv.push_back(n);
    arct_run(argv, dir.path());
    ProgressSubject extracting(vemocommon::Value("x"));
    auto reader = Archive(theirs.string(), std::nullopt, std::nullopt, &extracting);
    EXPECT_EQ(reader->getCompression().value_or(""), k.compression);
    const fs::path out = dir / "out";
    reader->extract(out.string());
    EXPECT_EQ(arct_tree(out), expected);
    EXPECT_EQ(extracting.getEnd(), int64_t(expected.size()));
    EXPECT_EQ(extracting.getState(), int64_t(expected.size()));
  }
}

// Python's tarfile and a hand-made cpio writer build what our own tools would never write.
const char* ARCT_HOSTILE_PY = R"(
import sys, tarfile, io, os
kind, out = sys.argv[1], sys.argv[2]
def cpio_member(name, mode, data):
    name_b = name.encode() + b"\0"
    head = b"070701" + b"".join(b"%08X" % v for v in (
        1, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_b), 0))
    pad = lambda n: b"\0" * ((4 - n % 4) % 4)
    return head + name_b + pad(110 + len(name_b)) + data + pad(len(data))
if kind.startswith("cpio"):
    name = kind.split(":", 1)[1]
    body = cpio_member("inside.txt", 0o100644, b"ok") + cpio_member(name, 0o100644, b"bad")
    body += cpio_member("TRAILER!!!", 0, b"")
    open(out, "wb").write(body)
else:
    with tarfile.open(out, "w", format=tarfile.USTAR_FORMAT) as t:
        def add(name, data=b"", link=None):
            i = tarfile.TarInfo(name)
            if link is not None:
                i.type, i.linkname = tarfile.SYMTYPE, link
                t.addfile(i)
            else:
                i.size = len(data)
                t.addfile(i, io.BytesIO(data))
        add("inside.txt", b"ok")
        if kind == "tar-dotdot":
            add("../../escaped", b"bad")
        elif kind == "tar-link":
            add("out", link="../..")
            add("out/escaped", b"bad")
        elif kind == "tar-abslink":
            add("abs", link=sys.argv[3])
            add("abs/escaped", b"bad")
)";

TEST(ArchiveHostile, MembersNeverLandOutsideTheTarget) {
  struct Case {
    std::string kind, format;
  } cases[] = {{"cpio:../../escaped", "cpio"},
               {"cpio:/abs-vemo-test/escaped", "cpio"},
               {"cpio:a/../../../escaped", "cpio"},
               {"tar-dotdot", "tar"},
               {"tar-link", "tar"},
               {"tar-abslink", "tar"}};
  for (const auto& c : cases) {
    for (const std::string compression : {"", "gzip"}) {
      SCOPED_TRACE(c.kind + " " + compression);
      support::TempDir dir;
      const fs::path outside = dir / "outside";
      fs::create_directories(outside);
      fs::create_directories(dir / "a" / "b");
      fs::path archive = dir / "hostile";
      arct_run(
          {support::python(), "-c", ARCT_HOSTILE_PY, c.kind, archive.string(), outside.string()},
          dir.path());
      if (!compression.empty()) {
        arct_run({"gzip", archive.string()}, dir.path());
        archive += ".gz";
      }
      const auto before = arct_tree(dir.path());
      const fs::path target = dir / "a" / "b" / "target";
      std::string error;
      try {
        Archive(archive.string(), c.format)->extract(target.string());
      } catch (const vemocommon::RuntimeError& e) {
        error = e.what();
      }
      auto after = arct_tree(dir.path());
      for (auto it = after.begin(); it != after.end();)
        it = it->first.starts_with("a/b/target") ? after.erase(it) : std::next(it);
      EXPECT_EQ(after, before) << error;
      EXPECT_FALSE(fs::exists("/abs-vemo-test"));
      // Either the member was refused or it was kept inside the target.
      if (error.empty()) {
        EXPECT_EQ(support::read_file(target / "inside.txt"), "ok");
      } else {
        EXPECT_TRUE(error.starts_with("Failed to extract archive '" + archive.string() + "': "))
            << error;
      }
    }
  }
}

TEST(ArchiveCreate, NamesBeginningWithDashAreMembers) {
  for (const std::string format : {"tar", "cpio"}) {
    support::TempDir dir;
    const fs::path base = dir / "base";
    fs::create_directories(base);
    const std::string evil = "--checkpoint-action=exec=touch pwned";
    support::write_file(base / evil, "payload");
    support::write_file(base / "-v", "v");
    const fs::path file = dir / ("x." + format);
    Archive(file.string(), format, "gzip")->create({evil, "-v"}, base.string());
    EXPECT_FALSE(fs::exists(base / "pwned")) << format;
    EXPECT_FALSE(fs::exists(dir / "pwned")) << format;
    const auto names = Archive(file.string(), format)->content();
    EXPECT_EQ(names, (std::vector<std::string>{evil, "-v"})) << format;
    // A pattern beginning with "-" selects members and is no option either.
    const fs::path out = dir / "out";
    Archive(file.string(), format)->extract(out.string(), {"-v"});
    EXPECT_EQ(arct_tree(out), (std::map<std::string, std::string>{{"-v", "v"}})) << format;
  }
}

TEST(ArchiveExtract, PatternsTakeNamesAnywhereAndCountOnce) {
  support::TempDir dir;
  const fs::path base = dir / "base";
  fs::create_directories(base / "x");
  fs::create_directories(base / "z");
  for (const auto& n : {"x/VEMO.tar.gz", "x/other", "other", "z/other", "aa", "ab", "st*r"})
    support::write_file(base / n, n);
  const std::vector<std::string> names = {
      "x", "x/VEMO.tar.gz", "x/other", "other", "z", "z/other", "aa", "ab", "st*r"};
  struct Case {
    std::vector<std::string> patterns;
    std::set<std::string> files;  // files extracted
    int64_t end;
  } cases[] = {
      {{"VEMO*"}, {"x/VEMO.tar.gz"}, 1},
      // "z/other" is taken: excluding the untaken "other" must not leave it out.
      {{"z/"}, {"z/other"}, 2},
      {{"a*", "b*"}, {"aa", "ab", "x/VEMO.tar.gz"}, 3},
      // A literal "*" in an excluded name is no wildcard for tar.
      {{"st"}, {"st*r"}, 1},
  };
  const fs::path file = dir / "p.tar";
  Archive(file.string(), "tar")->create(names, base.string());
  Archive((dir / "p.cpio").string(), "cpio")->create(names, base.string());
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patterns.front());
    const fs::path out = dir / ("out" + std::to_string(round++));
    ProgressSubject progress(vemocommon::Value("p"));
    Archive(file.string(), "tar", {}, &progress)->extract(out.string(), c.patterns);
    std::set<std::string> files;
    for (const auto& [rel, content] : arct_tree(out))
      if (content != "/") files.insert(rel);
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(progress.getEnd(), c.end);
    EXPECT_EQ(progress.getState(), c.end);
  }
  // cpio takes the patterns as its own shell patterns; the count is ours.
  ProgressSubject progress(vemocommon::Value("c"));
  Archive((dir / "p.cpio").string(), "cpio", {}, &progress)
      ->extract((dir / "cpio-out").string(), {"x/*"});
  EXPECT_EQ(progress.getEnd(), 2);
  EXPECT_EQ(arct_tree(dir / "cpio-out" / "x").size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "cpio-out" / "aa"));
}

// Archives as the tools write them, with an empty directory and one holding a file: tar lists
// directories with a trailing slash (also behind "./"), cpio without. Whatever the form, only
// what the patterns take lands in the target, with the directories of what they take.
TEST(ArchiveExtract, PatternsLeaveUntakenDirectoriesOut) {
  support::TempDir dir;
  const fs::path src = dir / "src";
  fs::create_directories(src / "e");
  fs::create_directories(src / "d");
  support::write_file(src / "f", "f");
  support::write_file(src / "d" / "g", "g");
  arct_run({"tar", "-cf", (dir / "plain.tar").string(), "e", "f", "d"}, src);
  arct_run({"tar", "-cf", (dir / "dot.tar").string(), "./e", "./f", "./d"}, src);
  arct_run({"cpio", "-o", "-H", "newc", "-F", (dir / "a.cpio").string()}, src, "e\nf\nd\nd/g\n");
  struct Case {
    std::string pattern;
    std::map<std::string, std::string> tree;
  } cases[] = {
      {"*f", {{"f", "f"}}},
      {"*g", {{"d", "/"}, {"d/g", "g"}}},
  };
  int round = 0;
  for (const char* archive : {"plain.tar", "dot.tar", "a.cpio"})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(archive) + " " + c.pattern);
      const fs::path out = dir / ("out" + std::to_string(round++));
      Archive((dir / archive).string())->extract(out.string(), {c.pattern});
      EXPECT_EQ(arct_tree(out), c.tree);
    }
}

TEST(ArchiveErrors, WrappedWithTheToolsOwnWords) {
  support::TempDir dir;
  const fs::path base = dir / "base";
  arct_fixture(base);
  const std::string tar = (dir / "t.tar.gz").string();
  Archive(tar, "tar", "gzip")->create({"a.txt", "sub", "sub/b.bin"}, base.string());
  // A stream cut in the middle fails, naming the failing tool; nothing hangs.
  const std::string whole = support::read_file(tar);
  const std::string cut = (dir / "cut.tar.gz").string();
  support::write_file(cut, whole.substr(0, whole.size() / 2));
  const std::string cpio_missing = (dir / "m.cpio").string();
  const std::string bad_pattern_target = (dir / "bp").string();
  struct Case {
    std::function<void()> call;
    std::string prefix, contains;
  } cases[] = {
      {[&] { Archive(cut, "tar")->extract((dir / "cut").string()); },
       "Failed to extract archive '" + cut + "': ", ""},
      {[&] {
         Archive(tar, "tar")->create({"a.txt", "x"}, base.string());
       },
       "Failed to create archive '" + tar + "': ", "File 'x' not found"},
      {[&] { Archive(tar, "tar")->create({"a.txt"}, (dir / "nope").string()); },
       "Failed to create archive '" + tar + "': ",
       "Base dir '" + (dir / "nope").string() + "' not found"},
      {[&] { Archive(cpio_missing, "cpio")->content(); },
       "Failed to get archive content '" + cpio_missing + "': ",
       "Archive file not found: '" + cpio_missing + "'"},
      {[&] { Archive(tar, "tar", "gzip")->extract(bad_pattern_target, {"["}); },
       "Failed to extract archive '" + tar + "': ", "Bad pattern '['"},
  };
  for (const auto& c : cases) {
    std::string error = "<no error>";
    try {
      c.call();
    } catch (const vemocommon::RuntimeError& e) {
      error = e.what();
    }
    EXPECT_TRUE(error.starts_with(c.prefix)) << error;
    EXPECT_NE(error.find(c.contains), std::string::npos) << error;
  }
  // The bad pattern was judged before the tool ran.
  EXPECT_TRUE(fs::is_empty(bad_pattern_target));
}

TEST(ArchiveTools, PigzSwitchedOffByTheMainConfiguration) {
  support::TempDir dir;
  const fs::path off = dir / "off.conf", on = dir / "on.conf";
  support::write_file(off, "[packages]\nuse_pigz = False\n");
  support::write_file(on, "[packages]\nuse_pigz = True\n");
  EXPECT_FALSE(VEMO::Util::File::detail::decide_pigz_available(off.string()));
  // pigz 2.6 is installed here; a missing file switches nothing off.
  EXPECT_TRUE(VEMO::Util::File::detail::decide_pigz_available(on.string()));
  EXPECT_TRUE(VEMO::Util::File::detail::decide_pigz_available((dir / "none.conf").string()));
  EXPECT_TRUE(VEMO::Util::File::is_zstd_available());
}

TEST(ArchiveTools, PigzFromVersionTwoTwoThreeAndZstdWhenItRuns) {
  struct Case {
    std::string answer;
    int status;
    bool usable;
  } cases[] = {{"pigz 2.2.3\n", 0, true}, {"pigz 2.8\n", 0, true},  {"pigz 2.2.2\n", 0, false},
               {"pigz 1.9\n", 0, false},  {"pigz 2.6\n", 1, false}, {"nonsense\n", 0, false}};
  support::TempDir dir;
  for (const auto& c : cases) {
    support::FakeTools tools;
    tools.add("pigz", {c.answer}, c.status);
    tools.add("zstd", {"*** zstd v1.5.4\n"}, c.status);
    VEMO::System::Posix::clear_which_cache();
    EXPECT_EQ(VEMO::Util::File::detail::decide_pigz_available((dir / "none.conf").string()),
              c.usable)
        << c.answer << c.status;
    EXPECT_EQ(VEMO::Util::File::detail::decide_zstd_available(), c.status == 0);
    EXPECT_EQ(tools.calls("pigz"), std::vector<std::string>{"--version"});
  }
  VEMO::System::Posix::clear_which_cache();
}

}  // namespace
