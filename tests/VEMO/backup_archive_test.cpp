// Server backup archives, checked from outside (GNU tar, bsdtar, sha1sum, gzip, bzip2, Python's
// tarfile) and against hostile archives made by a fixture script: nothing lands outside the
// restore base and a refused restore leaves the old tree byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "VEMO/Util/File/Vemo/backup_archive.hpp"
#include "VEMO/backup_server_tree.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive_reader.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/strings.hpp"

namespace {

namespace fs = std::filesystem;
using VEMO::Util::File::Vemo::BackupArchiveArgs;
using VEMO::Util::File::Vemo::VemoBackupArchive;

// path -> kind, mode and content (or link target) of everything below `root`.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // By the name alone: fs::relative resolves links, and a link would stand under its target's
    // name, in its place or not by the order the file system lists them.
    const auto rel = it->path().lexically_relative(root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode))
      what += "link:" + fs::read_symlink(it->path()).string();
    else if (S_ISREG(st.st_mode))
      what += "file:" + support::read_file(it->path());
    else
      what += "dir";
    out[rel] = what;
  }
  return out;
}

// The server tree with a non-ASCII file name and a link in its configuration.
struct ServerFixture : BackupServerTree {
  ServerFixture() : BackupServerTree("backup") {
    support::write_file(etc / "grüße.conf", "non-ASCII name\n");
    fs::create_symlink("pckeys", etc / "keylink");
  }

  BackupArchiveArgs args(const fs::path& name, const std::string& mode) const {
    BackupArchiveArgs a;
    a.name = name.string();
    a.mode = mode;
    a.tempdir = tmp.string();
    a.confDir = etc.string();
    return a;
  }

  fs::path create(const std::string& compression, const fs::path& name) {
    VemoBackupArchive archive(args(name, compression.empty() ? "w" : "w:" + compression));
    archive.backupFileBackend(true);
    archive.backupConfiguration();
    archive.close();
    return name;
  }

  // The program runs in `cwd`; its output comes back as text.
  support::Result run(const std::vector<std::string>& argv, const fs::path& cwd) const {
    support::Streams streams;
    streams.out = dir / "run.out";
    streams.err = dir / "run.err";
    streams.cwd = cwd;
    const int status = support::run(argv, streams);
    support::Result r{status, support::read_file(dir / "run.out"),
                      support::read_file(dir / "run.err")};
    fs::remove(dir / "run.out");
    fs::remove(dir / "run.err");
    return r;
  }
};

struct CompressionCase {
  std::string compression;
  std::string suffix;
  std::vector<std::string> test_tool;  // the compressor's own integrity test
  std::string tar_flag;                // GNU tar's option for the compression
};

// Directories of every header form in the file backend's tree (an empty one, one whose name
// only a pax path holds, a non-ASCII one) and files of no bytes and of whole blocks; what each
// member below the backend's member name must hold ("dir" or the file's content).
std::map<std::string, std::string> add_directory_forms(const fs::path& base) {
  const std::string longer = "long/" + std::string(120, 'c');
  for (const std::string d : {"empty", longer.c_str(), "Verzeichnis-äöü"})
    fs::create_directories(base / d);
  support::write_file(base / "long" / "blocks.bin", std::string(1024, 'k'));
  support::write_file(base / longer / "zero.bin", "");
  support::write_file(base / "Verzeichnis-äöü" / "x.txt", "umlaut\n");
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(base))
    out[fs::relative(e.path(), base).string()] =
        e.is_directory() ? "dir" : support::read_file(e.path());
  return out;
}

class BackupArchiveOutside : public ::testing::TestWithParam<CompressionCase> {};

TEST_P(BackupArchiveOutside, PeersReadWhatWasWritten) {
  ServerFixture f;
  const auto& c = GetParam();
  const auto forms = add_directory_forms(f.data);
  const fs::path archive = f.create(c.compression, f.dir / ("A.tar" + c.suffix));

  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (!c.test_tool.empty()) {
    auto tool = c.test_tool;
    tool.push_back(archive.string());
    EXPECT_EQ(f.run(tool, f.dir).status, 0);
  }

  // GNU tar lists the control members last and restores a tree that sha1sum accepts.
  std::vector<std::string> gnu = {"tar", "-tf", archive.string()};
  if (!c.tar_flag.empty()) gnu.insert(gnu.begin() + 1, c.tar_flag);
  const auto listing = f.run(gnu, f.dir);
  ASSERT_EQ(listing.status, 0) << listing.err;
  const auto names = vemocommon::utils::split(listing.out, '\n');
  ASSERT_GE(names.size(), 3u);
  // Directory members are stored without a trailing "/".
  for (const auto& name : names) EXPECT_FALSE(name.ends_with('/')) << name;
  EXPECT_NE(listing.out.find("CONTENT/CONF\n"), std::string::npos) << listing.out;
  EXPECT_EQ(names[names.size() - 3], "CONTROL/checksums");
  EXPECT_EQ(names[names.size() - 2], "CONTROL/sysinfo");
  fs::create_directories(f.dir / "x");
  ASSERT_EQ(f.run({"tar", "-xf", archive.string()}, f.dir / "x").status, 0);
  const auto check = f.run({"sha1sum", "-c", "CONTROL/checksums"}, f.dir / "x");
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("CONTENT/CONF/grüße.conf: OK"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("CONTENT/BACKENDS/FILE/file/clients/c1.example.org.ini: OK"),
            std::string::npos);
  // Only the dispatched backend in an automatic backup; the key file lies outside its tree.
  EXPECT_EQ(check.out.find("CONTENT/BACKENDS/FILE/spare"), std::string::npos);
  EXPECT_NE(check.out.find("CONTENT/BACKENDS/FILE_HOSTKEYS/file/pckeys: OK"), std::string::npos);
  ASSERT_TRUE(fs::is_symlink(f.dir / "x" / "CONTENT" / "CONF" / "keylink")) << listing.out;
  EXPECT_EQ(fs::read_symlink(f.dir / "x" / "CONTENT" / "CONF" / "keylink"), "pckeys");
  EXPECT_EQ(support::read_file(f.dir / "x" / "CONTROL" / "sysinfo").substr(0, 40),
            "hostname: srv1\nfqdn: srv1.example.org\ndo");

  const auto bsd = f.run({"bsdtar", "-tvf", archive.string()}, f.dir);
  EXPECT_EQ(bsd.status, 0) << bsd.err;
  EXPECT_NE(bsd.out.find("CONTROL/sysinfo"), std::string::npos);
  const auto bsd_names = f.run({"bsdtar", "-tf", archive.string()}, f.dir);
  EXPECT_EQ(bsd_names.out, listing.out);

  // Our own reader: every member of the backend's tree as it is on disk, and the archive verifies.
  const std::string prefix = "CONTENT/BACKENDS/FILE/file/";
  std::map<std::string, std::string> read;
  vemocommon::package::TarMemberReader reader(archive);
  vemocommon::package::TarMemberInfo m;
  while (reader.next(m)) {
    std::string content;
    char buffer[4096];
    for (std::size_t n; (n = reader.read(buffer, sizeof buffer)) > 0;) content.append(buffer, n);
    if (!m.name.starts_with(prefix)) continue;
    read[m.name.substr(prefix.size())] =
        m.type == vemocommon::package::TarMemberInfo::Type::Directory ? "dir" : content;
  }
  EXPECT_EQ(read, forms);
  EXPECT_TRUE(VemoBackupArchive(f.args(archive, "r")).verify());

  // Python's tarfile: pax, the control members 0644 root-owned with empty names at time 0,
  // content members with the owners and modes of the file system, every directory before its
  // entries.
  const std::string script =
      "import sys, tarfile\n"
      "t = tarfile.open(sys.argv[1])\n"
      "base = 'CONTENT/BACKENDS/FILE/file/'\n"
      "seen = set()\n"
      "dirs = []\n"
      "for m in t.getmembers():\n"
      "    n = m.name.rstrip('/')\n"
      "    parent = n.rsplit('/', 1)[0]\n"
      "    if n.startswith('CONTENT/') and n.count('/') > 1 and n.split('/')[1] == 'CONF':\n"
      "        assert parent in seen, n\n"
      "    seen.add(n)\n"
      "    if n.startswith('CONTROL/'):\n"
      "        print(n, oct(m.mode), m.uid, m.gid, repr(m.uname), repr(m.gname), m.mtime)\n"
      "    elif n == 'CONTENT/CONF/pckeys':\n"
      "        print(n, oct(m.mode), m.uname, m.mtime > 0)\n"
      "    elif n.startswith(base) and m.isdir():\n"
      "        dirs.append(n[len(base):] + ' dir')\n"
      "    elif n.startswith(base):\n"
      "        disk = open(sys.argv[2] + '/' + n[len(base):], 'rb').read()\n"
      "        assert t.extractfile(m).read() == disk, n\n"
      "print('\\n'.join(sorted(dirs)))\n";
  support::write_file(f.dir / "look.py", script);
  const auto look = f.run(
      {support::python(), (f.dir / "look.py").string(), archive.string(), f.data.string()}, f.dir);
  ASSERT_EQ(look.status, 0) << look.err;
  const std::string long_dir = "long/" + std::string(120, 'c');
  EXPECT_EQ(look.out,
            "CONTENT/CONF/pckeys 0o644 root True\n"
            "CONTROL/checksums 0o644 0 0 '' '' 0\n"
            "CONTROL/sysinfo 0o644 0 0 '' '' 0\n"
            "Verzeichnis-äöü dir\nclients dir\nempty dir\nlong dir\n" +
                long_dir + " dir\n");
}

INSTANTIATE_TEST_SUITE_P(Compressions, BackupArchiveOutside,
                         ::testing::Values(CompressionCase{"bz2", ".bz2", {"bzip2", "-t"}, "-j"},
                                           CompressionCase{"gz", ".gz", {"gzip", "-t"}, "-z"},
                                           CompressionCase{"", "", {}, ""}),
                         [](const auto& info) {
                           return info.param.compression.empty() ? std::string("plain")
                                                                 : info.param.compression;
                         });

TEST(BackupArchive, OpeningRules) {
  ServerFixture f;
  const fs::path archive = f.create("bz2", f.dir / "A.tar.bz2");
  try {
    VemoBackupArchive again(f.args(archive, "w:bz2"));
    FAIL() << "an existing archive opened for writing";
  } catch (const vemocommon::VemoBackupFileError& e) {
    EXPECT_EQ(e.message(), "Backup files are immutable.");
  }
  try {
    VemoBackupArchive missing(f.args(f.dir / "missing.tar", "r"));
    FAIL() << "a missing archive opened for reading";
  } catch (const vemocommon::VemoBackupFileNotFound& e) {
    EXPECT_EQ(e.message(), "Cannot read from nonexisting file.");
  }
  EXPECT_THROW(VemoBackupArchive(f.args(f.dir / "B.tar", "w:xz")), vemocommon::ValueError);
  EXPECT_THROW(VemoBackupArchive(f.args(f.dir / "B.tar", "a")), vemocommon::ValueError);

  // A generated name in the temporary directory; the file appears only once closed.
  BackupArchiveArgs generated;
  generated.mode = "w:gz";
  generated.tempdir = f.tmp.string();
  generated.confDir = f.etc.string();
  std::string name;
  {
    VemoBackupArchive a(generated);
    name = a.name();
    EXPECT_EQ(a.mode(), "w");
    EXPECT_EQ(fs::path(name).parent_path(), f.tmp);
    EXPECT_TRUE(fs::path(name).filename().string().starts_with("srv1_4.3.10.8_"));
    EXPECT_TRUE(name.ends_with(".tar.gz"));
    EXPECT_FALSE(fs::exists(name));
    EXPECT_THROW(a.verify(), vemocommon::VemoBackupFileError);
    a.close();
    EXPECT_TRUE(fs::exists(name));
  }
  // Abandoned before closing: nothing is left, not even the temporary file.
  {
    VemoBackupArchive a(f.args(f.tmp / "abandoned.tar", "w"));
    a.backupConfiguration();
  }
  EXPECT_EQ(support::directory_entries(f.tmp), std::vector<std::string>{fs::path(name).filename()});

  VemoBackupArchive read(f.args(archive, "r"));
  EXPECT_TRUE(read.verify());
  EXPECT_TRUE(read.hasConfiguration());
  EXPECT_TRUE(read.hasFileBackend());
  EXPECT_TRUE(read.hasFileBackend("file"));
  EXPECT_FALSE(read.hasFileBackend("spare"));
  EXPECT_FALSE(read.hasDHCPBackend());
  EXPECT_FALSE(read.hasMySQLBackend());
  EXPECT_EQ(read.sysinfo().find("hostname")->text(), "srv1");
  EXPECT_EQ(read.sysinfo().find("vemoVersion")->text(), "4.3.10.8");
}

TEST(BackupArchive, BackendListFollowsTheDispatchRules) {
  ServerFixture f;
  VemoBackupArchive archive(f.args(f.dir / "A.tar", "w"));
  std::map<std::string, bool> dispatch;
  for (const auto& b : archive.backends()) dispatch[b.name] = b.dispatch;
  EXPECT_EQ(dispatch, (std::map<std::string, bool>{{"file", true}, {"spare", false}}));

  // Without the rules every backend is listed, none dispatched; an automatic backup then stores
  // no backend data.
  fs::remove(f.etc / "backendManager" / "dispatch.conf");
  VemoBackupArchive norules(f.args(f.dir / "B.tar", "w"));
  for (const auto& b : norules.backends()) EXPECT_FALSE(b.dispatch) << b.name;
  norules.backupFileBackend(true);
  norules.close();
  VemoBackupArchive read(f.args(f.dir / "B.tar", "r"));
  EXPECT_FALSE(read.hasFileBackend());

  support::write_file(f.etc / "backends" / "FILE.x.conf", "module = 'File'\n");
  try {
    VemoBackupArchive twice(f.args(f.dir / "C.tar", "w"));
    FAIL() << "two backends named file";
  } catch (const vemocommon::VemoBackupFileError& e) {
    EXPECT_EQ(e.message(), "Multiple backends with the same name are not supported.");
  }
  EXPECT_FALSE(fs::exists(f.dir / "C.tar"));
}

TEST(BackupArchive, AnArchiveInsideTheStoredTreeIsNotStored) {
  ServerFixture f;
  const fs::path inside = f.data / "backup.tar";
  f.create("", inside);
  const auto listing = f.run({"tar", "-tf", inside.string()}, f.dir);
  ASSERT_EQ(listing.status, 0);
  EXPECT_EQ(listing.out.find("backup.tar"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("clients/c1.example.org.ini"), std::string::npos);
}

TEST(BackupArchive, RestoreBringsBackTheConfigurationAndKeepsExtraBackendFiles) {
  ServerFixture f;
  const fs::path archive = f.create("bz2", f.dir / "A.tar.bz2");
  const auto etc_before = snapshot(f.etc);
  const auto data_before = snapshot(f.data);

  support::write_file(f.etc / "pckeys", "changed\n");
  support::write_file(f.etc / "added.conf", "not in the archive\n");
  fs::remove(f.etc / "keylink");
  support::write_file(f.data / "clients" / "c1.example.org.ini", "changed\n");
  support::write_file(f.data / "clients" / "c2.example.org.ini", "new\n");

  VemoBackupArchive read(f.args(archive, "r"));
  read.restoreConfiguration();
  read.restoreFileBackend(true);
  EXPECT_EQ(snapshot(f.etc), etc_before);
  auto expected_data = data_before;
  expected_data["clients/c2.example.org.ini"] =
      snapshot(f.data)["clients/c2.example.org.ini"];  // files not in the archive stay
  EXPECT_EQ(snapshot(f.data), expected_data);
  // No staging or temporary file left beside the configuration or in the trees.
  for (const auto& [path, what] : snapshot(f.dir))
    EXPECT_EQ(path.find("restore"), std::string::npos) << path;
}

// Descriptors of this process open on something in `dir` (an unnamed file shows there too).
std::vector<std::string> open_below(const fs::path& dir) {
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with(dir.string() + "/")) fds.push_back(entry.path().string());
  }
  return fds;
}

// The tar decoded while opening is kept for the restores: in a file only we can open, without a
// name, gone with the archive object; the restores read it and not the archive again. Where it
// cannot be made, the restores read the archive.
TEST(BackupArchive, KeptDecodedCopyIsPrivateAndServesTheRestores) {
  ServerFixture f;
  const fs::path archive = f.create("bz2", f.dir / "A.tar.bz2");
  const auto data_before = snapshot(f.data);
  {
    auto args = f.args(archive, "r");
    args.keepDecompressed = true;
    VemoBackupArchive read(args);
    const auto fds = open_below(f.tmp);
    ASSERT_EQ(fds.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(fds.front().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_TRUE(fs::is_empty(f.tmp));
    fs::rename(archive, f.dir / "moved-away.tar.bz2");
    support::write_file(f.data / "clients" / "c1.example.org.ini", "changed\n");
    read.restoreFileBackend(true);
    EXPECT_EQ(snapshot(f.data), data_before);
    EXPECT_TRUE(read.verify());
  }
  EXPECT_TRUE(open_below(f.tmp).empty());
  EXPECT_TRUE(fs::is_empty(f.tmp));

  fs::rename(f.dir / "moved-away.tar.bz2", archive);
  auto args = f.args(archive, "r");
  args.keepDecompressed = true;
  args.tempdir = (f.dir / "no-such-dir").string();
  VemoBackupArchive read(args);
  support::write_file(f.data / "clients" / "c1.example.org.ini", "changed again\n");
  read.restoreFileBackend(true);
  EXPECT_EQ(snapshot(f.data), data_before);
}

// A link already in the backend's tree that leads out is never followed by a restore.
TEST(BackupArchive, ALinkOnDiskLeadingOutIsNotFollowed) {
  ServerFixture f;
  const fs::path archive = f.create("", f.dir / "A.tar");
  const fs::path outside = f.dir / "outside";
  fs::create_directories(outside);
  fs::remove_all(f.data / "clients");
  fs::create_symlink(outside, f.data / "clients");
  support::IsolatedLogger log("vemo.general", vemocommon::logging::WARNING);
  VemoBackupArchive read(f.args(archive, "r"));
  read.restoreFileBackend(true);
  EXPECT_TRUE(snapshot(outside).empty());
  EXPECT_TRUE(fs::is_symlink(f.data / "clients"));
  EXPECT_GE(log.capture->count(vemocommon::logging::WARNING), 1u);
}

// A configuration member whose content does not match its checksum, after good ones: the
// restore fails naming it and the live configuration stays as it was.
TEST(BackupArchive, FailedConfigurationRestoreLeavesTheOldConfiguration) {
  ServerFixture f;
  const fs::path archive = f.dir / "flipped.tar";
  const auto made =
      f.run({support::python(), support::source("tests/VEMO/data/backup/hostile_archive.py"),
             "flipped", archive.string(), (f.dir / "outside").string()},
            f.dir);
  ASSERT_EQ(made.status, 0) << made.err;
  support::write_file(f.etc / "live.conf", "live\n");
  const auto before = snapshot(f.etc);
  VemoBackupArchive read(f.args(archive, "r"));
  try {
    read.restoreConfiguration();
    FAIL() << "restored a corrupted member";
  } catch (const vemocommon::VemoBackupFileError& e) {
    EXPECT_EQ(e.message(), "Error restoring file CONTENT/CONF/later.conf: checksum missmatch.");
  }
  EXPECT_EQ(snapshot(f.etc), before);
  for (const auto& name : support::directory_entries(f.dir))
    EXPECT_EQ(name.find("restore"), std::string::npos) << name;
}

struct HostileCase {
  std::string name;
  // Empty: the archive opens and verifies, and the restores skip what would land outside.
  std::string error;
  bool at_open = false;
};

class HostileArchive : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileArchive, NothingLandsOutside) {
  ServerFixture f;
  const auto& c = GetParam();
  const fs::path outside = f.dir / "outside";
  fs::create_directories(outside);
  const fs::path archive = f.dir / "hostile.tar";
  const auto made =
      f.run({support::python(), support::source("tests/VEMO/data/backup/hostile_archive.py"),
             c.name, archive.string(), outside.string()},
            f.dir);
  ASSERT_EQ(made.status, 0) << made.err;
  const auto etc_before = snapshot(f.etc);
  const auto data_before = snapshot(f.data);
  support::IsolatedLogger log("vemo.general", vemocommon::logging::WARNING);

  std::string error;
  bool opened = false;
  try {
    VemoBackupArchive read(f.args(archive, "r"));
    opened = true;
    read.verify();
    read.restoreConfiguration();
    read.restoreFileBackend();
  } catch (const vemocommon::VemoBackupFileError& e) {
    error = e.what();
  }
  EXPECT_TRUE(snapshot(outside).empty());
  if (c.error.empty()) {
    EXPECT_EQ(error, "");
    // The sound members came through; the hostile ones were named in warnings.
    EXPECT_EQ(support::read_file(f.etc / "good.conf"), "good\n");
    EXPECT_EQ(support::read_file(f.data / "host.ini"), "host\n");
    EXPECT_GE(log.capture->count(vemocommon::logging::WARNING), 1u);
  } else {
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(opened, !c.at_open);
    EXPECT_EQ(snapshot(f.etc), etc_before);
    EXPECT_EQ(snapshot(f.data), data_before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileArchive,
    ::testing::Values(HostileCase{"dotdot", ""}, HostileCase{"absolute", ""},
                      HostileCase{"link_out", ""},
                      HostileCase{"flipped",
                                  "Backup Archive is not valid: File CONTENT/CONF/later.conf is "
                                  "corrupted"},
                      HostileCase{"no_checksums", "CONTROL/checksums is missing", true},
                      HostileCase{"no_sysinfo", "CONTROL/sysinfo is missing", true},
                      HostileCase{"truncated_bz2", "Backup Archive is not valid", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
