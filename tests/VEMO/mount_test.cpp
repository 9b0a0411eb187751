// Mounts through recording fakes of mount, umount and vemo-rclone on PATH: the argument vector,
// the helper files as the tool saw them (copied by the fake before the mount removes them), the
// answers on standard input, the "error(95)" retry, the refusals of texts that would add options
// or lines, and that no helper file outlives the call. The mount table is a file of the test's.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/harddisk.hpp"
#include "VEMO/System/Posix/mount.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/fake_tools.hpp"
#include "support/files.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/client/service_peers.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/utils/clock.hpp"

namespace {

namespace P = VEMO::System::Posix;
namespace fs = std::filesystem;
using vemocommon::Map;
using vemocommon::Value;

// Keeps, per call n, the credentials file, the davfs2 configuration and its CA copy, and (for
// davfs mounts, the only ones given input) standard input.
const char* kMountKeeper =
    "args = sys.argv[1:]\n"
    "def keep(what, path):\n"
    "    open(base + '.' + what + str(n), 'wb').write(open(path, 'rb').read())\n"
    "    open(base + '.' + what + str(n) + '.path', 'w').write(path)\n"
    "if '-o' in args:\n"
    "    for o in args[args.index('-o') + 1].split(','):\n"
    "        key, _, val = o.partition('=')\n"
    "        if key in ('credentials', 'conf'):\n"
    "            keep(key, val)\n"
    "        if key == 'conf':\n"
    "            for line in open(val):\n"
    "                if line.startswith('trust_ca_cert '):\n"
    "                    keep('ca', line.split(' ', 1)[1].strip())\n"
    "if 'davfs' in args:\n"
    "    open(base + '.stdin' + str(n), 'wb').write(sys.stdin.buffer.read())\n";

const char* kRcloneKeeper =
    "args = sys.argv[1:]\n"
    "if args[:1] == ['obscure']:\n"
    "    open(base + '.stdin', 'wb').write(sys.stdin.buffer.read())\n"
    "if args[:1] == ['mount']:\n"
    "    c = args[args.index('--config') + 1]\n"
    "    open(base + '.conf', 'wb').write(open(c, 'rb').read())\n"
    "    open(base + '.conf.path', 'w').write(c)\n";

class Mounts : public testing::Test {
 protected:
  void SetUp() override {
    P::clear_which_cache();
    support::write_file(table_path, "");
  }
  void TearDown() override { P::clear_which_cache(); }

  void fake_mount(const std::vector<std::string>& answers, int status = 0) {
    tools.add("mount", answers, status, kMountKeeper);
  }
  std::string kept(const std::string& name) const { return support::read_file(tools.dir() / name); }
  bool exists(const std::string& path) const { return fs::exists(path); }

  support::TempDir dir{"mounts"};
  // The mount's helper files go below the test's folder.
  support::ScopedTempBase temp_base{dir.path() / "tmp"};
  std::string mp = (dir.path() / "mp").string();
  std::string table_path = (dir.path() / "mounts").string();
  P::ScopedMountTable table{table_path};
  support::FakeTools tools;
  std::shared_ptr<vemocommon::utils::ManualClock> clock =
      std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped{clock};
};

TEST_F(Mounts, CifsSharesGetTheirSourceOptionsAndTwoLineCredentialsFile) {
  struct Case {
    std::string dev;
    Map options;
    std::string call;  // after -t cifs
    std::string credentials;
  } cases[] = {
      {"smb://server/share/dir/sub",
       {},
       "-o credentials=<credentials> //server/share ",
       "username=guest\npassword=\n"},
      {"CIFS://srv/data",
       {{"username", Value("D\\\\u")}, {"password", Value("pw")}},
       "-o domain=D,credentials=<credentials> //srv/data ",
       "username=u\npassword=pw\n"},
      {"smb://srv/s",
       {{"ro", Value("")},
        {"domain", Value("")},
        {"username", Value("J\xc3\xb6rg")},
        {"password", Value("\xe2\x82\xac uro")},
        {"uid", Value(1000)}},
       "-o ro,uid=1000,credentials=<credentials> //srv/s ",
       "username=J\xf6rg\npassword=\xa4 uro\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev);
    support::FakeTools fresh;
    P::clear_which_cache();
    fresh.add("mount", {""}, 0, kMountKeeper);
    P::mount(Value(c.dev), Value(mp), c.options);
    const auto calls = fresh.calls("mount");
    ASSERT_EQ(calls.size(), 1u);
    const std::string cred_path = support::read_file(fresh.dir() / "mount.credentials0.path");
    std::string call = calls[0];
    call.replace(call.find(cred_path), cred_path.size(), "<credentials>");
    EXPECT_EQ(call, "-t cifs " + c.call + mp);
    EXPECT_EQ(support::read_file(fresh.dir() / "mount.credentials0"), c.credentials);
    EXPECT_FALSE(fs::exists(cred_path));
    EXPECT_FALSE(fs::exists(fs::path(cred_path).parent_path()));
    EXPECT_EQ(fs::path(cred_path).parent_path().parent_path(), dir.path() / "tmp");
  }
  EXPECT_TRUE(fs::is_directory(mp));
}

TEST_F(Mounts, CredentialsFileIsOwnerOnly) {
  tools.add("mount", {""}, 0,
            "import os, stat\n"
            "args = sys.argv[1:]\n"
            "c = args[args.index('-o') + 1].split('credentials=')[1].split(',')[0]\n"
            "open(base + '.mode', 'w').write(oct(stat.S_IMODE(os.stat(c).st_mode)))\n");
  P::mount(Value("smb://srv/share"), Value(mp), {{"password", Value("secret-pw")}});
  EXPECT_EQ(kept("mount.mode"), "0o600");
}

TEST_F(Mounts, Error95IsRetriedOnceWithVers2AndOtherFailuresAreWrapped) {
  struct Case {
    std::vector<std::string> answers;
    int status;
    std::size_t calls;
    bool fails;
  } cases[] = {
      {{"mount error(95): Operation not supported\n", ""}, 0, 1, false},  // status 0: no retry
      {{"mount error(95): Operation not supported\n"}, 32, 2, true},
      {{"mount error(13): Permission denied\n"}, 32, 1, true},
  };
  for (const auto& c : cases) {
    support::FakeTools fresh;
    P::clear_which_cache();
    fresh.add("mount", c.answers, c.status, kMountKeeper);
    const std::string err = support::error_of<vemocommon::RuntimeError>([&] {
      P::mount(Value("smb://srv/share"), Value(mp), {{"username", Value("D\\u")}});
    });
    const auto calls = fresh.calls("mount");
    ASSERT_EQ(calls.size(), c.calls) << err;
    if (c.fails) {
      EXPECT_TRUE(err.starts_with("Failed to mount 'smb://srv/share': Command '")) << err;
      EXPECT_NE(err.find(c.answers.back().substr(0, 15)), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "<no error>");
    }
    if (c.calls == 2) {
      EXPECT_EQ(calls[0].find("vers=2.0"), std::string::npos);
      EXPECT_NE(calls[1].find(",vers=2.0 //srv/share"), std::string::npos) << calls[1];
    }
    for (std::size_t n = 0; n < calls.size(); ++n)
      EXPECT_FALSE(fs::exists(
          support::read_file(fresh.dir() / ("mount.credentials" + std::to_string(n) + ".path"))));
  }
}

TEST_F(Mounts, AFailingRetryWithVers2GivenIsNotRetried) {
  fake_mount({"mount error(95): Operation not supported\n"}, 32);
  EXPECT_NE(support::error_of<vemocommon::RuntimeError>([&] {
              P::mount(Value("smb://srv/share"), Value(mp), {{"vers", Value("2.0")}});
            }),
            "<no error>");
  EXPECT_EQ(tools.calls("mount").size(), 1u);
}

TEST_F(Mounts, TextsThatWouldAddOptionsOrLinesAreRefusedBeforeAnyToolRuns) {
  fake_mount({""});
  struct Case {
    std::string dev;
    Map options;
    std::string error;
  } cases[] = {
      {"smb://srv/share",
       {{"password", Value("pw\ny")}},
       "A line break is not allowed in the mount option 'password'"},
      {"webdav://h/p",
       {{"username", Value("u\r")}},
       "A line break is not allowed in the mount option 'username'"},
      {"smb://srv/share",
       {{"domain", Value("D\n")}},
       "A line break is not allowed in the mount option 'domain'"},
      {"smb://srv/share",
       {{"domain", Value("D,uid=0")}},
       "A ',' is not allowed in the mount option 'domain'"},
      {"smb://srv/share",
       {{"username", Value("D,uid=0\\u")}},
       "A ',' is not allowed in the mount option 'domain'"},
      {"/dev/sdz1",
       {{"x-opt", Value("a,suid")}},
       "A ',' is not allowed in the mount option 'x-opt'"},
      {"smb://server", {}, "Bad smb/cifs uri 'smb://server'"},
      {"cifs://server/", {}, "Bad smb/cifs uri 'cifs://server/'"},
      {"webdavs://host", {}, "Bad webdav url 'webdavs://host'"},
      {"https://u:pw@host", {}, "Bad webdav url 'https://host'"},
      {"http://h/p\nx", {}, "Bad webdav url 'http://h/p\nx'"},
      {"ftp://h/p", {}, "Cannot mount unknown fs type 'ftp://h/p'"},
      {"sdz1", {}, "Cannot mount unknown fs type 'sdz1'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                  [&] { P::mount(Value(c.dev), Value(mp), c.options); }),
              c.error)
        << c.dev;
  EXPECT_TRUE(tools.calls("mount").empty());
}

TEST_F(Mounts, DevicesAndFilePathsMountWithoutType) {
  fake_mount({""});
  P::mount(Value("/dev/sdz1"), Value(mp), {{"ro", Value("")}});
  P::mount(Value("FILE:///srv/image.iso"), Value(mp));
  EXPECT_EQ(tools.calls("mount"),
            (std::vector<std::string>{"-o ro /dev/sdz1 " + mp, "/srv/image.iso " + mp}));
}

TEST_F(Mounts, WebdavWithoutRcloneUsesDavfs2AndAnswersNUnlessVerificationIsOff) {
  const std::string ca = (dir.path() / "ca.pem").string();
  support::write_file(ca, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  struct Case {
    std::string dev;
    Map options;
    std::string source;
    std::string input;
    bool with_ca;
  } cases[] = {
      {"webdavs://Host:8443/depot/x",
       {{"username", Value("u")}, {"password", Value("pw")}},
       "https://Host:8443/depot/x",
       "u\npw\nn\n",
       false},
      {"WEBDAV://h/d", {{"verify_server_cert", Value(false)}}, "http://h/d", "\n\ny\n", false},
      {"https://h/d",
       {{"verify_server_cert", Value(true)}, {"ca_cert_file", Value(ca)}},
       "https://h/d",
       "\n\nn\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev);
    support::FakeTools fresh;
    P::clear_which_cache();
    fresh.add("mount", {""}, 0, kMountKeeper);
    P::mount(Value(c.dev), Value(mp), c.options);
    const auto calls = fresh.calls("mount");
    ASSERT_EQ(calls.size(), 1u);
    const std::string conf_path = support::read_file(fresh.dir() / "mount.conf0.path");
    EXPECT_EQ(calls[0], "-t davfs -o conf=" + conf_path + " " + c.source + " " + mp);
    EXPECT_EQ(support::read_file(fresh.dir() / "mount.stdin0"), c.input);
    std::string expected_conf = "n_cookies 1\ncache_size 0\ntable_size 16384\nuse_locks 0\n";
    if (c.with_ca) {
      const std::string copy = support::read_file(fresh.dir() / "mount.ca0.path");
      expected_conf += "trust_ca_cert " + copy + "\n";
      EXPECT_EQ(support::read_file(fresh.dir() / "mount.ca0"), support::read_file(ca));
      EXPECT_FALSE(fs::exists(copy));
    }
    EXPECT_EQ(support::read_file(fresh.dir() / "mount.conf0"), expected_conf);
    EXPECT_FALSE(fs::exists(conf_path));
  }
}

TEST_F(Mounts, AMissingCaFileFailsBeforeMounting) {
  fake_mount({""});
  const std::string missing = (dir.path() / "nope.pem").string();
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([&] {
              P::mount(Value("webdav://h/d"), Value(mp), {{"ca_cert_file", Value(missing)}});
            }),
            "ca_cert_file " + missing + " not found");
  EXPECT_TRUE(tools.calls("mount").empty());
}

TEST_F(Mounts, RcloneMountsWithAnObscuredPasswordAndNoDavfs2) {
  fake_mount({""});
  tools.add("vemo-rclone", {"0bScUrEd-pw\n", ""}, 0, kRcloneKeeper);
  P::mount(Value("webdavs://h:8443/depot"), Value(mp),
           {{"username", Value("u")},
            {"password", Value("rclone-secret")},
            {"ca_cert_file", Value("/etc/ca.pem")}});
  EXPECT_TRUE(tools.calls("mount").empty());
  const auto calls = tools.calls("vemo-rclone");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "obscure -");
  EXPECT_EQ(kept("vemo-rclone.stdin"), "rclone-secret\n");
  const std::string conf_path = kept("vemo-rclone.conf.path");
  EXPECT_EQ(calls[1], "mount --config " + conf_path +
                          " --daemon --vfs-cache-mode writes --use-cookies --ca-cert /etc/ca.pem "
                          "vemo_depot: " +
                          mp);
  EXPECT_EQ(kept("vemo-rclone.conf"),
            "[vemo_depot]\ntype = webdav\nurl = https://h:8443/depot\nvendor = other\nuser = "
            "u\npass = 0bScUrEd-pw\n");
  EXPECT_FALSE(fs::exists(fs::path(conf_path).parent_path()));
  // Both the password and its reversible obscured form are masked in every log line.
  const auto secrets = vemocommon::logging::secret_filter().secrets();
  for (const char* s : {"rclone-secret", "0bScUrEd-pw"})
    EXPECT_NE(std::find(secrets->begin(), secrets->end(), s), secrets->end()) << s;
}

// The obscured form is only known once vemo-rclone has printed it, too late to mask a line that
// shows the tool's output; the lines are taken unmasked here, as a handler the secret filter has
// not wrapped writes them.
TEST_F(Mounts, RcloneLogsNeitherThePasswordNorItsObscuredFormAtDebugLevel) {
  support::IsolatedLogger log("vemo.general", vemocommon::logging::DEBUG);
  fake_mount({""});
  tools.add("vemo-rclone", {"0bScUrEd-pw\n", ""}, 0, kRcloneKeeper);
  P::mount(Value("https://h/depot"), Value(mp),
           {{"username", Value("u")}, {"password", Value("rclone-secret")}});
  ASSERT_EQ(tools.calls("vemo-rclone").size(), 2u);
  ASSERT_FALSE(log.capture->lines.empty());
  for (const auto& line : log.capture->lines)
    for (const char* s : {"rclone-secret", "0bScUrEd-pw"})
      EXPECT_EQ(line.find(s), std::string::npos) << line;
}

TEST_F(Mounts, AMountedMountpointIsUnmountedFirst) {
  support::write_file(table_path, "/dev/old " + mp + " ext4 rw 0 0\n");
  fake_mount({""});
  tools.add("umount", {""});
  P::mount(Value("/dev/new"), Value(mp));
  EXPECT_EQ(tools.calls("umount"), std::vector<std::string>{mp});
  EXPECT_EQ(tools.calls("mount"), std::vector<std::string>{"/dev/new " + mp});
}

TEST_F(Mounts, IsMountedMatchesTheFirstTwoFieldsExactly) {
  support::write_file(table_path,
                      "proc /proc proc rw 0 0\n/dev/sda1 /mnt/a\\040b ext4 rw 0 0\n"
                      "//srv/share /mnt/share cifs rw 0 0\n");
  const struct {
    std::string text;
    bool mounted;
  } cases[] = {{"/proc", true},        {"proc", true},      {"/dev/sda1", true},
               {"/mnt/a\\040b", true}, {"/mnt/a b", false}, {"//srv/share", true},
               {"/mnt/share/", false}, {"ext4", false},     {"/mnt", false}};
  for (const auto& c : cases) EXPECT_EQ(P::is_mounted(Value(c.text)), c.mounted) << c.text;
}

TEST_F(Mounts, UmountTriesUpToMaxAttemptsThreeSecondsApart) {
  support::write_file(table_path, "/dev/x " + mp + " ext4 rw 0 0\n");
  struct Case {
    std::vector<std::string> answers;
    int status;
    int64_t max_attempts;
    std::size_t calls;
    bool fails;
  } cases[] = {
      {{"busy\n"}, 32, 3, 3, true},
      {{""}, 0, 3, 1, false},
      {{"busy\n"}, 32, 1, 1, true},
  };
  for (const auto& c : cases) {
    support::FakeTools fresh;
    P::clear_which_cache();
    fresh.add("umount", c.answers, c.status);
    const auto before = clock->monotonic();
    const std::string err = support::error_of<vemocommon::RuntimeError>(
        [&] { P::umount(Value(mp), Value(c.max_attempts)); });
    EXPECT_EQ(fresh.calls("umount").size(), c.calls);
    EXPECT_EQ(clock->monotonic() - before, std::chrono::seconds(3 * (c.calls - 1)));
    if (c.fails)
      EXPECT_TRUE(err.starts_with("Failed to umount '" + mp + "': Command '")) << err;
    else
      EXPECT_EQ(err, "<no error>");
  }
}

TEST_F(Mounts, UmountOfWhatIsNotMountedRunsNothing) {
  tools.add("umount", {""});
  P::umount(Value(mp));
  EXPECT_TRUE(tools.calls("umount").empty());
}

TEST(DiskSpaceUsage, BlocksBecomeBytesAndAFraction) {
  const struct {
    uint64_t block, total, avail;
    int64_t capacity, available, used;
    double usage;
  } cases[] = {
      {4096, 1000, 250, 4096000, 1024000, 3072000, 0.75},
      {512, 10, 10, 5120, 5120, 0, 0.0},
      {4096, 0, 0, 0, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    const Map m = P::disk_space_usage_map(c.block, c.total, c.avail);
    EXPECT_EQ(m.at("capacity"), Value(c.capacity));
    EXPECT_EQ(m.at("available"), Value(c.available));
    EXPECT_EQ(m.at("used"), Value(c.used));
    EXPECT_EQ(m.at("usage"), Value(c.usage));
  }
}

TEST(DiskSpaceUsage, AgreesWithDf) {
  support::TempDir d{"df"};
  P::ExecuteOptions o;
  o.shell = false;
  const auto lines =
      P::execute(std::vector<std::string>{"df", "-B1", "--output=size,avail", d.path().string()}, o)
          .lines;
  ASSERT_GE(lines.size(), 2u);
  std::istringstream in(lines[1]);
  int64_t size = 0, avail = 0;
  in >> size >> avail;
  const Map m = P::getDiskSpaceUsage(Value(d.path().string()));
  EXPECT_EQ(m.at("capacity"), Value(size));
  // Other writers on the same file system move the free space a little between the two reads.
  EXPECT_NEAR(static_cast<double>(m.at("available").as_int()), static_cast<double>(avail),
              64.0 * 1024 * 1024);
  EXPECT_THROW(P::getDiskSpaceUsage(Value((d.path() / "missing").string())), vemocommon::OSError);
}

TEST_F(Mounts, PartitionsMountTheirDeviceWithTheOptionsGiven) {
  fake_mount({""});
  tools.add("umount", {""});
  P::Harddisk disk(Value("/dev/sdz"), P::Harddisk::Unscanned{});
  Map rec;
  rec["device"] = Value("/dev/sdz2");
  rec["number"] = Value(2);
  disk.partitions.push_back(rec);
  disk.mountPartition(Value("2"), Value(mp), {{"ro", Value("")}});
  EXPECT_EQ(tools.calls("mount"), std::vector<std::string>{"-o ro /dev/sdz2 " + mp});
  support::write_file(table_path, "/dev/sdz2 " + mp + " ext4 rw 0 0\n");
  disk.umountPartition(Value(2));
  EXPECT_EQ(tools.calls("umount"), std::vector<std::string>{"/dev/sdz2"});
  EXPECT_EQ(
      support::error_of<vemocommon::ValueError>([&] { disk.mountPartition(Value(1), Value(mp)); }),
      "Partition 1 does not exist");
}

TEST_F(Mounts, TheProbeReportsAFailedCifsMountAndRefusesALineFeedInThePassword) {
  fake_mount({"mount error(13): Permission denied\n"}, 32);
  const auto failed = support::run(
      {support::probe(), "mount", "smb://srv/share", mp, "--username", "D\\u", "--password", "pw"},
      dir.path());
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.out.starts_with("!RuntimeError: Failed to mount 'smb://srv/share'"))
      << failed.out;
  const auto calls = tools.calls("mount");
  ASSERT_EQ(calls.size(), 1u);
  const std::string cred_path = kept("mount.credentials0.path");
  EXPECT_EQ(calls[0], "-t cifs -o domain=D,credentials=" + cred_path + " //srv/share " + mp);
  EXPECT_EQ(kept("mount.credentials0"), "username=u\npassword=pw\n");
  EXPECT_FALSE(fs::exists(fs::path(cred_path).parent_path()));
  // (The probe, a test tool, keeps its work folders below the temporary folder.)
  EXPECT_TRUE(
      fs::equivalent(fs::path(cred_path).parent_path().parent_path(), fs::temp_directory_path()));

  const auto refused = support::run(
      {support::probe(), "mount", "smb://srv/share", mp, "--password", "pw\nx"}, dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out,
            "!ValueError: A line break is not allowed in the mount option 'password'\n");
  EXPECT_EQ(tools.calls("mount").size(), 1u);
}

// A real WebDAV mount: davfs2 through FUSE against apache2 (vemo-rclone is not installed here,
// so the fallback runs), read through the kernel, then unmounted.
TEST(RealMounts, AWebdavShareMountsThroughDavfs2AndUnmounts) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::geteuid() != 0)
    GTEST_SKIP() << "mounting needs root and /dev/fuse";
  P::clear_which_cache();
  // mount.davfs keeps its state in /run/mount.davfs and libmount its own in /run/mount: both go
  // to a /run of this test's own.
  support::PrivateMounts private_run{"/run"};
  ASSERT_EQ(private_run.error(), "");
  support::TempDir dir{"realdav", support::Reach::everyone};
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "sub");
  support::write_file(root / "sub" / "hello.txt", "hello through fuse\n");
  service_peers::Apache apache(dir.path() / "apache", root);
  const std::string mp = (dir.path() / "mp").string();
  const std::string url = "webdav://127.0.0.1:" + std::to_string(apache.port()) + "/sub";
  // The helper files and davfs2's cache go below the test's folder, not below /var.
  support::ScopedTempBase temp_base{dir.path() / "tmp"};
  // (davfs2 makes a share's folder there after giving up root, as a member of its group.)
  const fs::path cache = dir.path() / "davfs2-cache";
  fs::create_directory(cache);
  const struct group* davfs2 = ::getgrnam("davfs2");
  ASSERT_NE(davfs2, nullptr) << "davfs2 (packages.txt) is not installed";
  ASSERT_EQ(::chown(cache.c_str(), 0, davfs2->gr_gid), 0);
  fs::permissions(cache, fs::perms::group_all, fs::perm_options::add);
  struct CacheDir {
    std::optional<std::string> previous;
    ~CacheDir() { P::set_davfs2_cache_dir(previous); }
  } cache_dir{P::set_davfs2_cache_dir(cache.string())};
  const auto host_cache_entries = [] {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it("/var/cache/davfs2", ec), end; !ec && it != end;
         it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto host_cache = host_cache_entries();
  P::mount(Value(url), Value(mp), {{"username", Value("")}, {"password", Value("")}});
  struct Unmount {
    std::string mp;
    ~Unmount() {
      try {
        P::umount(Value(mp), Value(1));
      } catch (...) {
      }
    }
  } unmount{mp};
  EXPECT_TRUE(P::is_mounted(Value(mp)));
  EXPECT_EQ(support::read_file(fs::path(mp) / "hello.txt"), "hello through fuse\n");
  P::umount(Value(mp));
  EXPECT_FALSE(P::is_mounted(Value(mp)));
  EXPECT_FALSE(fs::is_empty(cache));
  EXPECT_EQ(host_cache_entries(), host_cache);
}

}  // namespace
