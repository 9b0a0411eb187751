// Hostile archives on every extraction path: members the outside tools would read otherwise
// than the guard, kinds of member that are never extracted, modes that are cleared, links
// already in the destination, damaged zstd frames, and link chains that cost exponential time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "support/allocation_count.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive.hpp"
#include "vemocommon/package/cpio_scanner.hpp"
#include "vemocommon/package/member_guard.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::package;
namespace fs = std::filesystem;
using support::error_of;

const fs::path CPIO_FIXTURES = fs::path(VEMO_SOURCE_DIR) / "tests/fuzz/archive_cpio/crashes";
const fs::path TAR_FIXTURES = fs::path(VEMO_SOURCE_DIR) / "tests/fuzz/archive_tar/crashes";

// Archives written by Python: "<kind>,<name>,<arg>" members joined by ";". Kinds: f file
// (arg: content), x setuid-root file, k sticky directory, d directory, s symlink, h hard link
// (arg: target), p FIFO, b block device, c character device. `form`: "tar", "tar.gz", "newc".
void python_hostile_archive(const fs::path& archive, const std::string& members,
                            const std::string& form) {
  const std::string script = R"PY(
import gzip, io, sys, tarfile
out, spec, form = sys.argv[1], sys.argv[2], sys.argv[3]
KINDS = {'f': 0o100644, 'x': 0o104755, 'k': 0o41777, 'd': 0o40755, 's': 0o120777,
         'h': 0o100644, 'p': 0o10644, 'b': 0o60644, 'c': 0o20644}
members = [m.split(',', 2) for m in spec.split(';')]
if form == 'newc':
    data = b''
    def rec(name, mode, body, ino):
        nb = name.encode() + b'\0'
        h = b'070701' + b''.join(b'%08X' % v for v in
            [ino, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(nb), 0]) + nb
        h += b'\0' * (-len(h) % 4)
        return h + body + b'\0' * (-len(body) % 4)
    for i, (kind, name, arg) in enumerate(members):
        body = arg.encode() if kind in 'fxs' else b''
        data += rec(name, KINDS[kind], body, i + 1)
    data += rec('TRAILER!!!', 0, b'', 0)
else:
    buf = io.BytesIO()
    t = tarfile.open(fileobj=buf, mode='w', format=tarfile.PAX_FORMAT)
    for kind, name, arg in members:
        i = tarfile.TarInfo(name)
        i.mode = KINDS[kind] & 0o7777
        i.type = {'f': tarfile.REGTYPE, 'x': tarfile.REGTYPE, 'k': tarfile.DIRTYPE,
                  'd': tarfile.DIRTYPE, 's': tarfile.SYMTYPE, 'h': tarfile.LNKTYPE,
                  'p': tarfile.FIFOTYPE, 'b': tarfile.BLKTYPE, 'c': tarfile.CHRTYPE}[kind]
        body = None
        if kind in 'fx':
            i.size = len(arg); body = io.BytesIO(arg.encode())
        elif kind in 'sh':
            i.linkname = arg
        t.addfile(i, body)
    t.close()
    data = buf.getvalue()
    if form == 'tar.gz':
        data = gzip.compress(data)
open(out, 'wb').write(data)
)PY";
  support::TempDir dir("pyarchive");
  support::write_file(dir / "mk.py", script);
  ASSERT_EQ(support::run({support::python(), dir / "mk.py", archive, members, form}), 0);
}

// Every path below `root`, "/" after directories, "@" after links, "|" after anything else
// that is no regular file.
std::string extracted_listing(const fs::path& root) {
  std::vector<std::string> names;
  if (!fs::exists(root)) return "<none>";
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string name = it->path().lexically_relative(root).string();
    const auto status = it->symlink_status();
    if (fs::is_symlink(status))
      name += "@";
    else if (fs::is_directory(status))
      name += "/";
    else if (!fs::is_regular_file(status))
      name += "|";
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

unsigned member_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

using Extract = void (*)(const path&, const path&, const ExtractOptions&);

// The three ways an archive is extracted, each with an archive form it takes.
struct ExtractionPath {
  const char* name;
  std::string form;
  Extract extract;
};
const ExtractionPath EXTRACTION_PATHS[] = {{"in process", "tar", &extract_archive_internal},
                                           {"through tar", "tar.gz", &extract_archive_external},
                                           {"through cpio", "newc", &extract_archive_external}};

}  // namespace

// Both inputs made cpio write outside the destination: a file that is a valid tar archive and a
// valid cpio archive at once (the guard read one harmless tar member, the tool the cpio members
// after it), and a link header with one invalid digit (the guard skipped it as junk, the tool
// read it). Each now fails before the tool has seen any of it.
TEST(ArchiveSafetyTest, CpioThatTheToolWouldReadOtherwiseFails) {
  for (const char* fixture : {"tar_cpio_polyglot_escape", "link_header_bad_digit"}) {
    support::TempDir dir("cpio_escape");
    fs::copy_file(CPIO_FIXTURES / fixture, dir / "x.cpio");
    const std::string message =
        error_of<RuntimeError>([&] { extract_archive(dir / "x.cpio", dir / "box" / "dest"); });
    EXPECT_NE(message.find("Bad cpio data at offset"), std::string::npos) << fixture << message;
    EXPECT_EQ(extracted_listing(dir / "box"), "dest/") << fixture;
  }
}

// A cpio header, name and padding in the new ASCII form.
std::string newc_member_header(const std::string& name, unsigned mode, std::size_t size) {
  char fields[128];
  std::snprintf(fields, sizeof fields,
                "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", 1u, mode, 0u, 0u,
                1u, 0u, size, 0u, 0u, 0u, 0u, name.size() + 1, 0u);
  std::string h = fields + name + '\0';
  h.append((4 - h.size() % 4) % 4, '\0');
  return h;
}

std::string scan_cpio_bytes(std::string bytes) {
  CpioScanner scanner;
  std::string out;
  scanner.consume(bytes, out);
  scanner.finish();
  return out;
}

TEST(ArchiveSafetyTest, CpioStreamsAreReadStrictly) {
  const std::string trailer = newc_member_header("TRAILER!!!", 0, 0);
  const std::string file = newc_member_header("a", 0100644, 4) + "data";
  std::string lower = newc_member_header("a", 0100755, 0) + trailer;
  std::transform(lower.begin(), lower.begin() + 110, lower.begin(), ::tolower);
  EXPECT_EQ(scan_cpio_bytes(file + trailer), file + trailer);
  EXPECT_EQ(scan_cpio_bytes(file + trailer + "070701junk"),
            file + trailer);  // nothing after the end
  EXPECT_EQ(scan_cpio_bytes(lower), lower);

  std::string two_nuls = newc_member_header("a", 0100644, 0);
  two_nuls[110] = '\0';
  std::string dirty_pad = newc_member_header("ab", 0100644, 0);
  dirty_pad.back() = 'x';
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"binary form", std::string("\xc7\x71", 2) + std::string(100, '\0'), "no cpio header"},
      {"tar", std::string(257, 'a') + "ustar", "no cpio header"},
      {"cut short", file.substr(0, file.size() - 1), "ends before its trailer"},
      {"no trailer", file, "ends before its trailer"},
      {"name of two strings", two_nuls + trailer, "not closed by its one NUL"},
      {"junk in padding", dirty_pad + trailer, "padding after a name"},
      {"trailer with data", newc_member_header("TRAILER!!!", 0, 4) + "data", "trailer holds data"},
      {"name size 0", "070701" + std::string(104, '0'), "name size"},
      {"link without target", newc_member_header("l", 0120777, 0) + trailer, "link target size"},
  };
  for (const auto& c : cases)
    EXPECT_NE(error_of<ValueError>([&] { scan_cpio_bytes(c.bytes); }).find(c.error),
              std::string::npos)
        << c.name;
  // A character that is no digit, in each field of the header.
  for (std::size_t at = 6; at < 110; at += 8) {
    std::string bad = file + trailer;
    bad[at + 3] = 'g';
    EXPECT_NE(error_of<ValueError>([&] { scan_cpio_bytes(bad); }).find("no digit"),
              std::string::npos)
        << at;
  }
}

// Only regular files, directories and links are extracted, on every path; setuid, setgid and
// sticky are cleared unless the caller keeps modes.
TEST(ArchiveSafetyTest, OnlyFilesDirectoriesAndLinksWithoutSpecialModes) {
  struct Case {
    std::string members, refused;  // refused: the error names this
  } cases[] = {{"p,fifo,", "Refusing to extract member 'fifo': it is a FIFO"},
               {"b,disk,", "Refusing to extract member 'disk': it is a block device"},
               {"c,tty,", "Refusing to extract member 'tty': it is a character device"},
               {"x,suid,#!/bin/sh;k,tmp,;f,tmp/a,x", ""}};
  for (const auto& p : EXTRACTION_PATHS) {
    for (const auto& c : cases) {
      support::TempDir dir("special");
      const fs::path archive = dir / (p.form == "newc" ? "a.cpio" : "a." + p.form);
      python_hostile_archive(archive, c.members, p.form);
      const std::string what = std::string(p.name) + " " + c.members;
      if (!c.refused.empty()) {
        const std::string message =
            error_of<RuntimeError>([&] { p.extract(archive, dir / "dest", {}); });
        EXPECT_NE(message.find(c.refused), std::string::npos) << what << ": " << message;
        EXPECT_EQ(extracted_listing(dir / "dest"), "") << what;
        continue;
      }
      p.extract(archive, dir / "dest", {});
      EXPECT_EQ(extracted_listing(dir / "dest"), "suid tmp/ tmp/a") << what;
      EXPECT_EQ(member_mode(dir / "dest" / "suid"), 0755u) << what;
      EXPECT_EQ(member_mode(dir / "dest" / "tmp"), 0777u) << what;
      p.extract(archive, dir / "kept", {.keep_modes = true});
      EXPECT_EQ(member_mode(dir / "kept" / "suid"), 04755u) << what;
      EXPECT_EQ(member_mode(dir / "kept" / "tmp"), 01777u) << what;
    }
  }
}

// A link that was in the destination before is never written through, whichever path extracts.
TEST(ArchiveSafetyTest, LinksAlreadyInTheDestinationAreNotFollowed) {
  for (const auto& p : EXTRACTION_PATHS) {
    // A hard link to the planted link is that link again under another name.
    for (const std::string members :
         {"f,sub/x,evil", "d,sub/deeper,;f,sub/deeper/x,evil", "h,hl,sub;f,hl/x,evil"}) {
      support::TempDir dir("planted");
      const std::string what = std::string(p.name) + " " + members;
      fs::create_directories(dir / "outside");
      fs::create_directories(dir / "dest" / "data");
      fs::create_directory_symlink(dir / "outside", dir / "dest" / "data" / "sub");
      const fs::path archive = dir / (p.form == "newc" ? "a.cpio" : "a." + p.form);
      python_hostile_archive(archive, members, p.form);
      EXPECT_THROW(p.extract(archive, dir / "dest" / "data", {}), RuntimeError) << what;
      EXPECT_EQ(extracted_listing(dir / "outside"), "") << what;
    }
  }
}

// Links the archive brings along still resolve inside for the outside tools, and a clean
// archive extracts the same on every path.
TEST(ArchiveSafetyTest, CleanArchivesExtractAlikeOnEveryPath) {
  const std::string members = "d,d,;f,d/a.txt,hello;s,d/l,a.txt;d,e,;s,e/up,../d;f,e/b.txt,b";
  for (const auto& p : EXTRACTION_PATHS) {
    support::TempDir dir("clean");
    const fs::path archive = dir / (p.form == "newc" ? "a.cpio" : "a." + p.form);
    python_hostile_archive(archive, members, p.form);
    p.extract(archive, dir / "dest", {});
    EXPECT_EQ(extracted_listing(dir / "dest"), "d/ d/a.txt d/l@ e/ e/b.txt e/up@") << p.name;
    EXPECT_EQ(support::read_file(dir / "dest" / "e" / "up" / "l"), "hello") << p.name;
  }
}

TEST(ArchiveSafetyTest, ZstdArchivesCarryTheirChecksum) {
  support::TempDir dir("zstd_check");
  fs::create_directories(dir / "tree");
  support::write_file(dir / "tree" / "a.txt", std::string(100000, 'a') + "end");
  create_archive_internal(dir / "a.tar.zstd", get_archive_files(dir / "tree"),
                          {.compression = "zstd"});
  const std::string good = support::read_file(dir / "a.tar.zstd");
  ASSERT_GT(good.size(), 8u);
  EXPECT_EQ(static_cast<unsigned char>(good[4]) & 0x04, 0x04) << "no checksum flag";
  // zstd itself checks the frame.
  EXPECT_EQ(support::run({"zstd", "-t", "-q", dir / "a.tar.zstd"}), 0);
  extract_archive_internal(dir / "a.tar.zstd", dir / "ok");
  EXPECT_EQ(support::read_file(dir / "ok" / "a.txt").size(), 100003u);

  std::string flipped = good;
  flipped[flipped.size() - 2] ^= 0x01;  // inside the checksum: the content itself decodes
  support::write_file(dir / "b.tar.zstd", flipped);
  const std::string message =
      error_of<RuntimeError>([&] { extract_archive_internal(dir / "b.tar.zstd", dir / "bad"); });
  EXPECT_NE(message.find("checksum"), std::string::npos) << message;
}

TEST(ArchiveSafetyTest, CreatingInAMissingDirectoryNamesTheReason) {
  support::TempDir dir("missing");
  fs::create_directories(dir / "tree");
  support::write_file(dir / "tree" / "a", "a");
  for (const char* compression : {"", "gz", "zstd"}) {
    const std::string message = error_of<FileNotFoundError>([&] {
      create_archive_internal(dir / "nowhere" / "a.tar", get_archive_files(dir / "tree"),
                              {.compression = compression});
    });
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
    EXPECT_NE(message.find((dir / "nowhere" / "a.tar").string()), std::string::npos) << message;
  }
}

// Each link names the next one twice over (l0 -> l1/../l1 ...): resolved afresh every time, the
// walk doubled per link (24 links took minutes).
TEST(ArchiveSafetyTest, ChainedLinksResolveOnce) {
  // The work of guarding such a chain, counted in what it allocates: twice the links cost a few
  // times the work at most, where a walk that doubled per link costs 2^8 times as much.
  const auto chain_work = [](int links) {
    return support::bytes_allocated_by([links] {
      MemberGuard guard;
      for (int i = links - 1; i >= 0; --i) {
        const std::string next = "l" + std::to_string(i + 1);
        guard.add_symlink(
            {"l" + std::to_string(i), MemberGuard::Kind::Symlink, next + "/../" + next});
      }
      EXPECT_EQ(guard.check({"l0/x", MemberGuard::Kind::Other, {}}), "l0/x");
    });
  };
  const std::size_t short_chain = chain_work(8), long_chain = chain_work(16);
  ASSERT_GT(short_chain, 0u);
  ASSERT_LT(long_chain, 16 * short_chain) << short_chain << " bytes for 8 links";

  support::TempDir dir("chain");
  fs::copy_file(TAR_FIXTURES / "chained_links_exponential", dir / "c.tar");
  // The chain resolves inside, but writing l0/x follows links on disk: refused.
  EXPECT_THROW(extract_archive_internal(dir / "c.tar", dir / "dest"), RuntimeError);
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "dest" / "l0")));

  // The guard alone, with a loop at the end of a long chain: refused without walking it twice.
  MemberGuard guard;
  for (int i = 30; i >= 0; --i)
    guard.add_symlink({"m" + std::to_string(i), MemberGuard::Kind::Symlink,
                       "m" + std::to_string(i + 1) + "/../m" + std::to_string(i + 1)});
  EXPECT_THROW(guard.add_symlink({"m31", MemberGuard::Kind::Symlink, "m0"}), RuntimeError);
}
