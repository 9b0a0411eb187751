// The server's small files: host keys, access control and dispatch rules, content lists, the
// older main configuration, package file names, zsync side files, the legacy constants and the
// per-user connection file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/Util/File/Vemo/vemorc.hpp"
#include "VEMO/Util/File/Vemo/zsync_file.hpp"
#include "VEMO/config.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/package/side_files.hpp"

namespace {

using namespace VEMO::Util::File::Vemo;
using vemocommon::Value;

std::vector<std::string> messages(const support::IsolatedLogger& log) {
  std::vector<std::string> out;
  for (const auto& r : log.capture->records) out.push_back(r.get_message());
  return out;
}

const std::string KEY_A(32, 'f');
const std::string KEY_B(32, '0');

TEST(ParseFilename, Cases) {
  struct Case {
    const char* name;
    std::optional<FileInfo> info;
  } cases[] = {
      {"/x/my_prod_1.0-2.vemo", FileInfo{"my_prod", "1.0-2"}},
      {"prod.vemo", std::nullopt},
      {"a_b", FileInfo{"a", "b"}},
      {"_1.0.vemo", std::nullopt},
      {"p_.vemo", std::nullopt},
      {"p_1~custom.vemo", FileInfo{"p", "1~custom"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFilename(c.name), c.info) << c.name;
}

TEST(HostKeyFile, ReadsGoodLinesAndLogsBadOnes) {
  support::IsolatedLogger log("vemo.general");
  HostKeyFile file("/srv/pckeys");
  const auto& keys = file.parse({
      "# comment",
      "pc1.test.local:" + std::string(32, 'A'),
      "pc2.test.local : " + KEY_A,
      "pc3.test.local:" + std::string(31, 'a'),
      "pc1.test.local:" + KEY_B + " ; trailing",
      "just text",
  });
  // Blanks around the colon are part of the format (hand-written and older files hold them).
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], std::make_pair(std::string("pc1.test.local"), KEY_B));
  EXPECT_EQ(keys[1], std::make_pair(std::string("pc2.test.local"), KEY_A));
  const auto lines = messages(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Found bad formatted line 'pc3.test.local:" + std::string(31, 'a') +
                          "' in pckey file '/srv/pckeys'");
  EXPECT_EQ(lines[1], "Found duplicate host 'pc1.test.local' in pckey file '/srv/pckeys'");
  EXPECT_EQ(lines[2], "Found bad formatted line 'just text' in pckey file '/srv/pckeys'");
}

TEST(HostKeyFile, KeysInCapitalsReadBackInLowerCase) {
  HostKeyFile file("/srv/pckeys");
  const auto& keys = file.parse({
      "pc1.test.local:0123456789ABCDEF0123456789abcdef",
      "PC2.Test.Local :  FEDCBA9876543210FEDCBA9876543210 ",
  });
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], std::make_pair(std::string("pc1.test.local"),
                                    std::string("0123456789abcdef0123456789abcdef")));
  EXPECT_EQ(keys[1], std::make_pair(std::string("pc2.test.local"),
                                    std::string("fedcba9876543210fedcba9876543210")));
  EXPECT_EQ(file.getVemoHostKey(Value("pc2.test.local")), "fedcba9876543210fedcba9876543210");
}

TEST(HostKeyFile, GenerateSortsByKeyAndCreatesPrivateFile) {
  support::TempDir dir;
  const auto path = dir / "keys";
  const mode_t old = ::umask(022);
  HostKeyFile file(path.string());
  EXPECT_THROW(file.getVemoHostKey(Value("a.test.local")), vemocommon::FileNotFoundError);
  // A new key file starts with its first key.
  file.setVemoHostKey(Value("a.test.local"), Value(std::string(32, 'F')));
  file.setVemoHostKey(Value("B.Test.Local"), Value(KEY_B));
  file.generate();
  ::umask(old);
  EXPECT_EQ(support::read_file(path), "b.test.local:" + KEY_B + "\na.test.local:" + KEY_A + "\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file keeps its mode.
  ::chmod(path.c_str(), 0640);
  HostKeyFile again(path.string());
  EXPECT_EQ(again.getVemoHostKey(Value("a.test.local")), KEY_A);
  again.deleteVemoHostKey(Value("a.test.local"));
  EXPECT_EQ(again.getVemoHostKey(Value("a.test.local")), std::nullopt);
  again.generate();
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(support::read_file(path), "b.test.local:" + KEY_B + "\n");
  // The last key deleted leaves an empty file, not the lines read before.
  HostKeyFile last(path.string());
  last.deleteVemoHostKey(Value("b.test.local"));
  last.generate();
  EXPECT_EQ(support::read_file(path), "");
}

TEST(BackendACLFile, EntriesAndParameters) {
  BackendACLFile file("/etc/acl.conf");
  const auto rules =
      file.parse({"host_get.* : sys_group({admingroup}, extra); self(attributes(!key, id)) ; all",
                  "config_.*: vemo_depotserver(a,); sys_user(x(1,2), {admingroup})  # note"},
                 "admins", "fileadmins");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].first, "host_get.*");
  ASSERT_EQ(rules[0].second.size(), 3u);
  EXPECT_EQ(rules[0].second[0], (AclEntry{"sys_group", {}, {}, {"admins", "extra"}}));
  EXPECT_EQ(rules[0].second[1], (AclEntry{"self", {"id"}, {"key"}, {}}));
  EXPECT_EQ(rules[0].second[2], (AclEntry{"all", {}, {}, {}}));
  EXPECT_EQ(rules[1].second[0], (AclEntry{"vemo_depotserver", {}, {}, {"a,"}}));
  // Only sys_group names stand for the groups; values given with an id are dropped.
  EXPECT_EQ(rules[1].second[1], (AclEntry{"sys_user", {}, {}, {"x", "{admingroup}"}}));
}

TEST(BackendACLFile, Failures) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"m: all(x)", "Unhandled acl type param 'x' for acl type 'all'"},
      {"m: sys_user", "Bad formatted acl type 'sys_user': no params given"},
      {"m: self(attributes(a", "Bad formatted acl entry 'self(attributes(a': trailing ')' missing"},
      {"m: self(attributes(a)", "Bad formatted acl type params 'attributes(a'"},
      {"m: all;", "Unhandled acl type: ''"},
      {"m: nobody", "Unhandled acl type: 'nobody'"},
      {"no colon here", "Found bad formatted line 'no colon here' in acl file '/a'"},
      {": all", "Found bad formatted line ': all' in acl file '/a'"},
      {"m:   ", "Found bad formatted line 'm:' in acl file '/a'"},
      {"m: self((a))", "Bad formatted acl type params '(a)'"},
      {"m: self(attributes((a)))", "Bad formatted acl type params 'attributes((a))'"},
  };
  for (const auto& c : cases) {
    BackendACLFile file("/a");
    EXPECT_EQ(
        support::error_of<vemocommon::ValueError>([&] { file.parse({c.line}, "adm", "fadm"); }),
        c.error)
        << c.line;
    EXPECT_FALSE(file.isParsed());
  }
}

TEST(BackendDispatchConfigFile, FillsBackendRulesAndSkipsBadLines) {
  support::IsolatedLogger log("vemo.general");
  BackendDispatchConfigFile file("/d.conf");
  const auto rules = file.parse(
      {"backend_.* : file", ".*: mysql, file", "bad line", "host_.*: ,file,,", "; comment"});
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0], (DispatchRule{"backend_.*", {"mysql", "file"}}));
  EXPECT_EQ(rules[1], (DispatchRule{".*", {"mysql", "file"}}));
  EXPECT_EQ(rules[2], (DispatchRule{"host_.*", {"file"}}));
  EXPECT_EQ(messages(log),
            (std::vector<std::string>{
                "Found bad formatted line 'bad line' in dispatch config file '/d.conf'",
                "Adding missing backend 'mysql' in dispatch entry 'backend_.*'"}));
  EXPECT_EQ(file.getUsedBackends({"a: x, y", "b: y,z"}), (std::set<std::string>{"x", "y", "z"}));
}

TEST(PackageContentFile, ParsesQuotedPathsSizesDigestsAndLinks) {
  PackageContentFile file("/x.files");
  const auto entries = file.parse(
      {"f 'a\\'b' 12 abc", "d 'dir' 0", "d 'dir2' 0 ", "l 'x' 0 'it\\'s'", "f 'sp ace' 3 d41d"});
  EXPECT_EQ(entries.at("a'b"), (ContentEntry{"f", 12, "abc", ""}));
  EXPECT_EQ(entries.at("dir"), (ContentEntry{"d", 0, "", ""}));
  EXPECT_EQ(entries.at("dir2"), (ContentEntry{"d", 0, "", ""}));
  EXPECT_EQ(entries.at("x"), (ContentEntry{"l", 0, "", "it's"}));
  EXPECT_EQ(entries.at("sp ace"), (ContentEntry{"f", 3, "d41d", ""}));
  for (const char* bad : {"f", "f 'a' x1 abc", ""}) {
    PackageContentFile broken("/x.files");
    EXPECT_THROW(broken.parse({bad}), vemocommon::ValueError) << bad;
  }
}

// The list written here and the one the package side files write read the same.
TEST(PackageContentFile, GenerateAndReadEachOthersOutput) {
  support::TempDir dir;
  const auto data = dir / "CLIENT_DATA";
  std::filesystem::create_directories(data / "dir");
  support::write_file(data / "dir" / "f", "abc");
  support::write_file(data / "it's", "");
  std::filesystem::create_directory_symlink(data / "dir", data / "linkdir");
  support::IsolatedLogger log("vemo.general");
  PackageContentFile file((dir / "mine.files").string());
  file.setProductClientDataDir(data.string());
  file.setClientDataFiles({"dir", "dir/f", "it's", "vanished", "linkdir"});
  file.generate();
  EXPECT_EQ(support::read_file(dir / "mine.files"),
            "d 'dir' 0 \nf 'dir/f' 3 900150983cd24fb0d6963f7d28e17f72\n"
            "f 'it\\'s' 0 d41d8cd98f00b204e9800998ecf8427e\nd 'linkdir' 0 \n");
  ASSERT_EQ(log.capture->count(vemocommon::logging::ERROR), 1u);
  // The package side file of the same directory, read by this class.
  const auto theirs = vemocommon::package::create_package_content_file(data);
  PackageContentFile reader(theirs.string());
  const auto entries = reader.parse();
  EXPECT_EQ(entries.at("dir/f"), (ContentEntry{"f", 3, "900150983cd24fb0d6963f7d28e17f72", ""}));
  EXPECT_EQ(entries.at("it's").type, "f");
  EXPECT_EQ(entries.at("dir").type, "d");
}

TEST(VemoConfFile, SectionsGroupsAndDefaults) {
  VemoConfFile file("/none");
  file.parse({"; comment", "[Groups]", "readonly = A, b", "AdminGroup = Admins",
              "fileadmingroup =", "[packages]", "use_pigz = no", "[ldap_auth]",
              "ldap_url = ldap://x", "other = 1", "a = b=c"});
  EXPECT_EQ(file.getVemoGroups("readonly"), Value::list({Value("a"), Value("b")}));
  EXPECT_EQ(file.getVemoAdminGroup(), "admins");
  EXPECT_EQ(file.getVemoFileAdminGroup(), "wardmin");
  EXPECT_TRUE(file.getVemoGroups("nothing").is_null());
  EXPECT_FALSE(file.isPigzEnabled());
  EXPECT_EQ(file.get_ldap_auth_config(), Value::map({{"ldap_url", Value("ldap://x")}}));
  VemoConfFile plain("/none");
  plain.parse({"[groups]"});
  EXPECT_TRUE(plain.isPigzEnabled());
  EXPECT_TRUE(plain.get_ldap_auth_config().is_null());
  EXPECT_EQ(plain.getVemoAdminGroup(), "vemoadmin");
  struct Case {
    std::vector<std::string> lines;
    const char* error;
  } cases[] = {
      {{"[host]"}, "Parse error in line 1: unknown section 'host'"},
      {{"", "key = value"}, "Parse error in line 2: not in a section"},
  };
  for (const auto& c : cases) {
    VemoConfFile bad("/none");
    EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { bad.parse(c.lines); }), c.error);
  }
  VemoConfFile missing("/nonexistent/vemo.conf");
  EXPECT_THROW(missing.getVemoAdminGroup(), vemocommon::FileNotFoundError);
}

TEST(LegacyConstants, EachGroupFallsBackOnItsOwn) {
  support::TempDir dir;
  const auto never = [](const std::string&) { return false; };
  const auto always = [](const std::string& name) { return name == "wardmin"; };
  const auto user = [] { return std::string("svc"); };
  auto c = VEMO::Config::computeConstants((dir / "none").string(), always, user);
  EXPECT_EQ(c.VEMO_ADMIN_GROUP, "vemoadmin");
  EXPECT_EQ(c.FILE_ADMIN_GROUP, "wardmin");
  EXPECT_EQ(c.VEMOCONFD_USER, "svc");
  EXPECT_EQ(c.DEFAULT_DEPOT_USER, "wardmin");
  EXPECT_EQ(c.DEFAULT_DEPOT_USER_HOME, "/var/lib/vemo");
  EXPECT_EQ(c.VEMO_GLOBAL_CONF, "/etc/vemo/global.conf");
  c = VEMO::Config::computeConstants((dir / "none").string(), never,
                                     []() -> std::string { throw std::runtime_error("x"); });
  EXPECT_EQ(c.FILE_ADMIN_GROUP, "vemofileadmins");
  EXPECT_EQ(c.VEMOCONFD_USER, "vemoconfd");
  support::write_file(dir / "vemo.conf", "[groups]\nadmingroup = Ops\nfileadmingroup = Files\n");
  c = VEMO::Config::computeConstants((dir / "vemo.conf").string(), never, user);
  EXPECT_EQ(c.VEMO_ADMIN_GROUP, "ops");
  EXPECT_EQ(c.FILE_ADMIN_GROUP, "files");
  // A file in the TOML form that names no group: the file's defaults, not the older hosts' group.
  support::write_file(dir / "toml.conf", "[host]\nid = \"x\"\n");
  c = VEMO::Config::computeConstants((dir / "toml.conf").string(), always, user);
  EXPECT_EQ(c.VEMO_ADMIN_GROUP, "vemoadmin");
  EXPECT_EQ(c.FILE_ADMIN_GROUP, "vemofileadmins");
}

TEST(ZsyncFile, RewriteDropsModificationTimeAndKeepsData) {
  support::TempDir dir;
  const auto path = dir / "x.zsync";
  const std::string data("\x00\x01\n\nbinary\xff", 11);
  support::write_file(path,
                      "zsync: 0.6.2\nMTime: Tue, 01 Jan 2030 00:00:00 +0000\nmtime: x\n"
                      "Blocksize: 2048\n\n" +
                          data);
  ZsyncFile file(path.string());
  file.parse();
  ASSERT_EQ(file.getHeaders().size(), 4u);
  EXPECT_EQ(file.getData(), data);
  file.generate();
  EXPECT_EQ(support::read_file(path), "zsync: 0.6.2\nBlocksize: 2048\n\n" + data);
  for (const std::string bad : {"no colon\n\n", "name: \xff\xfe\n\n"}) {
    support::write_file(dir / "bad", bad);
    ZsyncFile broken((dir / "bad").string());
    EXPECT_THROW(broken.parse(), vemocommon::ValueError);
    EXPECT_FALSE(broken.isParsed());
  }
  support::write_file(dir / "headeronly", "a: 1\nb: 2");
  ZsyncFile header_only((dir / "headeronly").string());
  header_only.parse();
  EXPECT_EQ(header_only.getHeaders().size(), 2u);
  EXPECT_EQ(header_only.getData(), "");
}

// The control file made through the zsync core, rewritten, still patches with the zsync client.
TEST(ZsyncFile, GeneratedFromDataFileWorksWithZsync) {
  support::TempDir dir;
  support::write_file(dir / "f", support::seeded_bytes(300000, 7));
  ZsyncFile file((dir / "y.zsync").string());
  file.generate((dir / "f").string());
  const std::string text = support::read_file(dir / "y.zsync");
  EXPECT_EQ(text.find("MTime"), std::string::npos);
  EXPECT_NE(text.find("Blocksize: "), std::string::npos);
  const auto result = support::run({"/usr/bin/zsync", "-q", "-i", (dir / "f").string(), "-o",
                                    (dir / "out").string(), (dir / "y.zsync").string()},
                                   dir.path());
  ASSERT_EQ(result.status, 0) << result.err << result.out;
  EXPECT_EQ(support::read_file(dir / "out"), support::read_file(dir / "f"));
}

// A control file that zsyncmake wrote, rewritten by an object that never read it, keeps every
// header but "MTime" and the whole checksum block, and still serves the zsync client.
TEST(ZsyncFile, RewriteOfAnUnreadFileKeepsItsContent) {
  support::TempDir dir;
  std::string data;
  for (int i = 0; i < 20000; ++i) data += std::to_string(i * 7919) + "\n";
  support::write_file(dir / "demo.vemo", data);
  const auto made = support::run(
      {"zsyncmake", "-o", (dir / "demo.vemo.zsync").string(), (dir / "demo.vemo").string()},
      dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string original = support::read_file(dir / "demo.vemo.zsync");
  const auto mtime = original.find("\nMTime: ");
  ASSERT_NE(mtime, std::string::npos) << original.substr(0, 300);
  std::string expected = original;
  expected.erase(mtime + 1, original.find('\n', mtime + 1) - mtime);

  ZsyncFile((dir / "demo.vemo.zsync").string()).generate();
  EXPECT_EQ(support::read_file(dir / "demo.vemo.zsync"), expected);
  const auto r = support::run({"zsync", "-q", "-i", (dir / "demo.vemo").string(), "-o",
                               (dir / "copy").string(), (dir / "demo.vemo.zsync").string()},
                              dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(support::read_file(dir / "copy"), data);
}

TEST(Vemorc, KeysPasswordFileAndWarnings) {
  support::TempDir dir;
  support::write_file(dir / "pw", "  s3cr3t-from-file \n");
  support::write_file(dir / "rc",
                      "# comment\naddress = https://server:4447\nusername =\npassword = first-one\n"
                      "password file = " +
                          (dir / "pw").string() + "\nnoequals\ncolour = red\n");
  support::IsolatedLogger log("vemo.general");
  const auto settings = VEMO::Util::File::Vemo::Vemorc::readVemorc((dir / "rc").string());
  EXPECT_EQ(Value(settings), Value::map({{"address", Value("https://server:4447")},
                                         {"password", Value("s3cr3t-from-file")}}));
  const auto lines = messages(log);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "There is no value for username in vemorc file " + (dir / "rc").string() +
                          ", skipping."),
            lines.end());
  const auto secrets = vemocommon::logging::secret_filter().secrets();
  EXPECT_NE(std::find(secrets->begin(), secrets->end(), "s3cr3t-from-file"), secrets->end());
  EXPECT_NE(std::find(secrets->begin(), secrets->end(), "first-one"), secrets->end());

  EXPECT_TRUE(VEMO::Util::File::Vemo::Vemorc::readVemorc((dir / "none").string()).empty());
  support::write_file(dir / "bad", "address = server:4447\n");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                [&] { VEMO::Util::File::Vemo::Vemorc::readVemorc((dir / "bad").string()); }),
            "Bad url: 'server:4447'");
  support::write_file(dir / "nopw", "password file = " + (dir / "absent").string() + "\n");
  EXPECT_THROW(VEMO::Util::File::Vemo::Vemorc::readVemorc((dir / "nopw").string()),
               vemocommon::OSError);
  EXPECT_EQ(VEMO::Util::File::Vemo::Vemorc::getVemorcPath().substr(
                VEMO::Util::File::Vemo::Vemorc::getVemorcPath().size() - 18),
            "/.vemo-data/vemorc");
}

}  // namespace
