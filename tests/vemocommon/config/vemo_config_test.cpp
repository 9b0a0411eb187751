#include "vemocommon/config/vemo_config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "vemocommon/config/toml_editor.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::config;
namespace fs = std::filesystem;

struct ConfigDir : ::testing::Test {
  support::TempDir scratch{"vemo-conf"};
  fs::path dir = scratch.path();
  ConfigSources sources;
  utils::ScopedEnv host_id{"VEMO_HOST_ID", std::nullopt}, hostname{"VEMO_HOSTNAME", std::nullopt};
  ConfigDir() {
    sources.config_file = (dir / "vemo.conf").string();
    sources.global_conf = (dir / "global.conf").string();
    sources.dispatch_conf = (dir / "dispatch.conf").string();
    sources.jsonrpc_conf = (dir / "jsonrpc.conf").string();
    sources.mysql_conf = (dir / "mysql.conf").string();
    sources.vemoconfd_conf = (dir / "vemoconfd.conf").string();
    sources.fqdn = [] { return std::string("server.example.org"); };
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
  }
  std::string read(const std::string& name = "vemo.conf") {
    std::ifstream in(dir / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  struct stat stat_of(const std::string& name = "vemo.conf") {
    struct stat st {};
    ::stat((dir / name).c_str(), &st);
    return st;
  }
  // The file as Python's tomllib reads it, as JSON.
  Value tomllib() {
    auto r = system::run({VEMO_PYTHON, "-c",
                          "import sys, json, tomllib\n"
                          "print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))",
                          sources.config_file});
    EXPECT_EQ(r.returncode, 0) << r.err;
    return utils::json_decode(r.out);
  }
};

TEST(LegacyConversion, LineRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"admingroup = MyAdmins", "admingroup = \"MyAdmins\""},
      {"use_pigz = False", "use_pigz = false"},
      {"use_pigz =TRUE ", "use_pigz =true"},
      {"readonly = a, b", "readonly = \"a, b\""},
      {"url = 'https://x'", "url = \"'https://x'\""},
      {"port = 4447", "port = \"4447\""},
      {"id = \"done\"", "id = \"done\""},
      {"path = \"C:\\temp\"", "path = \"C:\\\\temp\""},
      {"path = C:\\temp\\\\x", "path = \"C:\\\\temp\\\\x\""},
      {"[host]", "[host]"},
      {"", ""},
      {"x\\y", "x\\y"},      // no "=": unchanged, backslash not doubled
      {"k = ", "k =\" \""},  // (.+) takes the blank back from (\s*)
      {"==a", "==a"},        // no key before an "=": no match
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_legacy_config_text(c.in), c.out) << c.in;
  }
  EXPECT_EQ(convert_legacy_config_text("[a]\nk = v\n"), "[a]\nk = \"v\"\n");
  // What the writer produces passes unchanged.
  const std::string toml = "[host]\nid = \"a.b.c\"\n\n[packages]\nuse_pigz = true\n";
  EXPECT_EQ(convert_legacy_config_text(toml), toml);
}

// The line rules written with Python's own regular expressions, over lines that try the corners:
// characters of several bytes next to backslashes, "=" at odd places, blanks only.
TEST(LegacyConversion, AgreesWithTheRulesInPythonsRegularExpressions) {
  const std::vector<std::string> lines = {
      "a = x\\\xc3\xa9\\b",  // a = x\é\b
      "k = \xc3\xa9\\\xc3\xbc",
      "\xc3\xa9=\xc3\xbc\\\xc3\xb6",
      "=a=b",
      " =x",
      "x = y = z",
      "key =\t\tTrue ",
      "k=\"q\\\"",
      "k = \"\\a\\\\b\"",
      "\\\\=\\a",
      "k =   ",
      "k=",
      "a\\b\\c = d",
      "k = \"x\\ny\"  # c",
      "[host]",
      "# a = b",
      "k = FaLsE",
      "k = 'single'",
      "k = 1.5e3",
      "k =\xc2\xa0value",      // a no-break space is white space to \s
      "k = \xe2\x80\x83",      // only an em space after the "="
      "k = true\xe3\x80\x80",  // and to strip()
      "k\xc2\xa0=\xc2\xa0\xc2\xa0",
  };
  List in;
  for (const auto& l : lines) in.emplace_back(l);
  system::RunOptions o;
  o.input = utils::json_encode(Value(std::move(in)));
  auto r = system::run({VEMO_PYTHON, "-c",
                        "import json, re, sys\n"
                        "def conv(line):\n"
                        "    doubled = re.sub(r'([^\\\\])\\\\([^\\\\])', r'\\1\\\\\\\\\\2', line)\n"
                        "    m = re.search(r'([^=]+)=(\\s*)(.+)', doubled)\n"
                        "    if not m:\n"
                        "        return line\n"
                        "    k, b, v = m.groups()\n"
                        "    t = v.strip()\n"
                        "    if t.lower() in ('true', 'false'):\n"
                        "        return k + '=' + b + t.lower()\n"
                        "    if not t.startswith('\"'):\n"
                        "        return k + '=' + b + '\"' + v + '\"'\n"
                        "    return doubled\n"
                        "print(json.dumps([conv(l) for l in json.load(sys.stdin)]))\n"},
                       o);
  ASSERT_EQ(r.returncode, 0) << r.err;
  const Value expected = utils::json_decode(r.out);
  ASSERT_EQ(expected.as_list().size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(convert_legacy_config_text(lines[i]), expected.as_list()[i].as_text()) << lines[i];
}

TEST(TomlEditor, KeepsLayoutAppendsAtTheEndOfTheTable) {
  TomlLineEditor ed("# top\n[host]  # the host\nid = \"\"   # empty\n\n[groups]\nx = \"y\"\n");
  ed.set_text("host", "id", "a.b.c");
  ed.set_text("host", "key", "k\"q");
  ed.ensure_table("service");
  ed.set_text("service", "url", "https://h:1");
  EXPECT_EQ(ed.text(),
            "# top\n[host]  # the host\nid = \"a.b.c\"   # empty\nkey = \"k\\\"q\"\n\n[groups]\n"
            "x = \"y\"\n\n[service]\nurl = \"https://h:1\"\n");
  EXPECT_THROW(TomlLineEditor("[host\n"), ValueError);
}

TEST_F(ConfigDir, NoFileNoUpgradeGivesDefaultsAndCreatesNothing) {
  VemoConfig cfg(false, sources);
  EXPECT_EQ(cfg.get("groups", "admingroup"), Value("vemoadmin"));
  EXPECT_EQ(cfg.get("packages", "use_pigz"), Value(true));
  EXPECT_EQ(cfg.get("depot_user"),
            Value::map({{"username", "wardmin"}, {"home", "/var/lib/vemo"}}));
  EXPECT_FALSE(fs::exists(sources.config_file));
  // A file that appears later is seen by the next access.
  write("vemo.conf", "[groups]\nadmingroup = \"Admins\"\n");
  EXPECT_EQ(cfg.get("groups", "admingroup"), Value("admins"));
}

TEST_F(ConfigDir, NoFileWithUpgradeCreatesTheGroupModeFile) {
  VemoConfig cfg(true, sources);
  EXPECT_EQ(cfg.get("host", "server-role"), Value("configserver"));
  EXPECT_EQ(read(),
            "[host]\nserver-role = \"configserver\"\nid = \"server.example.org\"\nkey = \"\"\n\n"
            "[service]\nurl = \"https://localhost:4447\"\n");
  EXPECT_EQ(stat_of().st_mode & 07777, 0660u);  // never world readable, whatever the umask
  Value parsed = tomllib();
  EXPECT_EQ(parsed.as_map().at("host").as_map().at("id"), Value("server.example.org"));
  EXPECT_EQ(parsed.as_map().at("service").as_map().at("url"), Value("https://localhost:4447"));
  // No temporary files are left beside it.
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir)) entries += e.path().filename() == "vemo.conf" ? 0 : 1;
  EXPECT_EQ(entries, 0);
}

TEST_F(ConfigDir, OlderFileUpgradesOnceAndKeepsItsLayout) {
  write("vemo.conf",
        "[groups]\nadmingroup = MyAdmins\n# keep me\n\n[packages]\nuse_pigz = False\n");
  ::chmod(sources.config_file.c_str(), 0640);
  VemoConfig cfg(true, sources);
  EXPECT_EQ(cfg.get("groups", "admingroup"), Value("myadmins"));
  EXPECT_EQ(cfg.get("packages", "use_pigz"), Value(false));
  const std::string upgraded = read();
  EXPECT_EQ(upgraded,
            "[groups]\nadmingroup = \"MyAdmins\"\n# keep me\n\n[packages]\nuse_pigz = false\n\n"
            "[host]\nserver-role = \"configserver\"\nid = \"server.example.org\"\nkey = \"\"\n\n"
            "[service]\nurl = \"https://localhost:4447\"\n");
  EXPECT_EQ(stat_of().st_mode & 07777, 0640u);  // the file's own mode is kept
  Value parsed = tomllib();
  EXPECT_EQ(parsed.as_map().at("groups").as_map().at("admingroup"), Value("MyAdmins"));
  EXPECT_EQ(parsed.as_map().at("packages").as_map().at("use_pigz"), Value(false));
  // A second upgrade (another process) finds nothing to do and leaves the file alone.
  auto before = stat_of();
  VemoConfig again(true, sources);
  again.read_config_file();
  auto after = stat_of();
  EXPECT_EQ(read(), upgraded);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(ConfigDir, DepotServerTakesIdKeyAndUrlFromJsonrpcConf) {
  write("dispatch.conf", "# rules\nbackend_.* : jsonrpc, dhcpd\n.* : jsonrpc\n");
  write("jsonrpc.conf",
        "module = 'JSONRPC'\nconfig = {\"username\": \"Depot.Example.org\", \"password\": "
        "\"0123abcd\", \"address\": \"Config.Example.ORG:4448/rpc\"}\n");
  VemoConfig cfg(true, sources);
  EXPECT_EQ(cfg.get("host", "server-role"), Value("depotserver"));
  EXPECT_EQ(cfg.get("host", "id"), Value("Depot.Example.org"));  // exactly as stored
  EXPECT_EQ(cfg.get("host", "key"), Value("0123abcd"));
  EXPECT_EQ(cfg.get("service", "url"), Value("https://config.example.org:4448"));
  write("jsonrpc.conf", "config = {\"address\": \"config.example.org/rpc\"}\n");
  EXPECT_EQ(get_service_url("depotserver", sources), "https://config.example.org:4447");
  write("jsonrpc.conf", "config = {\"address\": \"\"}\n");
  EXPECT_EQ(get_service_url("depotserver", sources), "");
  EXPECT_EQ(get_host_id("depotserver", sources), "server.example.org");  // no username: FQDN
  write("jsonrpc.conf", "config = {\"address\": broken}\n");
  EXPECT_THROW(get_service_url("depotserver", sources), ValueError);
}

// Once the file holds the host key it is no longer readable by everyone: its mode narrows to
// the owner (group too where the group is the administrators'), and never widens.
TEST_F(ConfigDir, FileThatGetsTheHostKeyLosesItsWorldAccess) {
  write("dispatch.conf", ".* : jsonrpc\n");
  write("jsonrpc.conf", "config = {\"username\": \"d.example.org\", \"password\": \"0123abcd\"}\n");
  write("vemo.conf", "[packages]\nuse_pigz = False\n");
  ::chmod(sources.config_file.c_str(), 0644);
  ::chown(sources.config_file.c_str(), ::geteuid(), 0);  // group root, not the administrators
  VemoConfig cfg(true, sources);
  EXPECT_EQ(cfg.get("host", "key"), Value("0123abcd"));
  EXPECT_EQ(stat_of().st_mode & 07777, 0600u);

  // Already narrower than that: kept.
  ::chmod(sources.config_file.c_str(), 0400);
  cfg.set("host", "key", "fedcba98", true);
  EXPECT_EQ(stat_of().st_mode & 07777, 0400u);
  // Without a key the file keeps whatever mode it has.
  ::chmod(sources.config_file.c_str(), 0644);
  cfg.set("host", "key", "", true);
  EXPECT_EQ(stat_of().st_mode & 07777, 0644u);
}

// A writer killed between writing its temporary copy and renaming it leaves the copy (with the
// host key in it) behind; the next write removes it, but never a copy that is being written.
TEST_F(ConfigDir, StaleTemporaryCopiesAreRemovedByTheNextWrite) {
  write("vemo.conf", "[host]\nkey = \"0123abcd\"\n");
  write(".vemo.conf.Ab12Cd", "[host]\nkey = \"0123abcd\"\n");
  write(".vemo.conf.Xy34Zw", "in progress");
  write(".vemo.conf.toolong", "not ours");
  write(".other.conf.Ab12Cd", "not ours");
  const int busy = ::open((dir / ".vemo.conf.Xy34Zw").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);  // as a living writer holds it
  VemoConfig cfg(false, sources);
  cfg.set("service", "url", "https://c.example.org:4447", true);
  ::close(busy);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"vemo.conf", ".vemo.conf.Xy34Zw", ".vemo.conf.toolong",
                                         ".other.conf.Ab12Cd"}));
}

TEST_F(ConfigDir, HostIdSourcesInOrder) {
  write("global.conf",
        "[global]\nhostname = Conf.Example.Org  # x\nhostname = other.example.org\n");
  EXPECT_EQ(get_host_id("configserver", sources), "conf.example.org");
  write("global.conf", "hostname = bad_name\nhostname = other.example.org\n");
  utils::set_env("VEMO_HOSTNAME", "Env.Example.Org");
  EXPECT_EQ(get_host_id("configserver", sources), "env.example.org");  // first line decides
  utils::set_env("VEMO_HOST_ID", "short");
  EXPECT_EQ(get_host_id("configserver", sources), "server.example.org");
  sources.fqdn = []() -> std::string { throw RuntimeError("Failed to get FQDN"); };
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(get_host_id("configserver", sources), std::string(host) + ".vemo.internal");
}

TEST_F(ConfigDir, HostKeyFromTheDatabaseWithCredentialsOnStdin) {
  EXPECT_EQ(get_host_key("configserver", sources), "");  // no mysql.conf: no query
  write("mysql.conf",
        "module = 'MySQL'\nconfig = {\"address\": \"mysql://DB.example:3306/x\", \"database\": "
        "\"vemo\", \"username\": \"vemo\", \"password\": \"pw!\"}\n");
  std::vector<std::string> argv;
  system::RunOptions seen;
  int code = 0;
  system::ScopedCommandRunner scoped(
      [&](const std::vector<std::string>& a, const system::RunOptions& o) {
        argv = a;
        seen = o;
        return system::CompletedProcess{a, code, "  hostkey123\n", ""};
      });
  EXPECT_EQ(get_host_key("configserver", sources), "hostkey123");
  EXPECT_EQ(argv, (std::vector<std::string>{
                      "mysql", "--defaults-file=/dev/stdin", "--skip-column-names", "-h",
                      "db.example", "-D", "vemo", "-e",
                      "SELECT vemoHostKey FROM HOST WHERE type='VemoConfigserver';"}));
  EXPECT_EQ(seen.input, "[client]\nuser=vemo\npassword=pw!\n");
  EXPECT_EQ(seen.timeout, 5.0);
  code = 1;
  EXPECT_EQ(get_host_key("configserver", sources), "");
  write("mysql.conf", "config = {\"address\": \"db\", \"database\": \"vemo\"}\n");
  EXPECT_EQ(get_host_key("configserver", sources), "");  // a key missing from the map
}

TEST_F(ConfigDir, ReadOnlyGroupListWithSpaceFailsUntilMended) {
  write("vemo.conf", "[groups]\nreadonly = a, b\n");
  VemoConfig cfg(true, sources);
  try {
    cfg.get("groups", "readonly");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Group names do not allow spaces. Please remove spaces from group names in the "
                 "config file.");
  }
  write("vemo.conf", "[groups]\nreadonly = \"a,b\"\n");
  EXPECT_EQ(cfg.get("groups", "readonly"), Value("a,b"));
}

TEST_F(ConfigDir, MalformedFilesFailWithTheReadersErrorAndAreTriedAgain) {
  write("vemo.conf", "; a comment of the older form\n[packages]\nuse_pigz = true\n");
  VemoConfig cfg(true, sources);
  EXPECT_THROW(cfg.get("packages", "use_pigz"), ValueError);
  VemoConfig reader(false, sources);
  write("vemo.conf", "[packages\nuse_pigz = true\n");
  EXPECT_THROW(reader.get("packages"), ValueError);
  write("vemo.conf", "[packages]\nuse_pigz = false\n");
  EXPECT_EQ(reader.get("packages", "use_pigz"), Value(false));
  write("vemo.conf", "[packages]\nuse_pigz = \"\xff\"\n");
  EXPECT_THROW(reader.get("packages"), ValueError);
}

// A reader that must not upgrade hands a file that is no TOML to its older-form reader; a TOML
// file never reaches it, and what it refuses fails with the TOML reader's error.
TEST_F(ConfigDir, OlderFormReaderServesFilesThatAreNoToml) {
  std::vector<std::string> handed;
  sources.older_form = [&](const std::string& text) {
    handed.push_back(text);
    if (text.find("refused") != std::string::npos) throw ValueError("refused");
    return Map{{"groups", Value::map({{"readonly", "RO1,ro2"}, {"unknown", "x"}})},
               {"nosuch", Value::map({{"a", "b"}})}};
  };
  struct Case {
    std::string text;
    std::string readonly;  // empty with an error
    std::string error;     // the start of the error's text
    size_t handed;
  } cases[] = {
      {"[groups]\nreadonly = \"toml\"\n", "toml", "", 0},
      {"[groups]\nreadonly = a, b\n", "ro1,ro2", "", 1},
      {"[groups]\nreadonly = refused\n", "", "Error while parsing value", 1},
  };
  for (const auto& c : cases) {
    handed.clear();
    write("vemo.conf", c.text);
    VemoConfig reader(false, sources);
    std::string error;
    try {
      EXPECT_EQ(reader.get("groups", "readonly"), Value(c.readonly)) << c.text;
      // The categories and keys of the defaults only, the groups lower-cased as always.
      EXPECT_EQ(reader.get("groups", "admingroup"), Value("vemoadmin"));
      EXPECT_THROW(reader.get("nosuch"), ValueError);
    } catch (const ValueError& e) {
      error = e.what();
    }
    EXPECT_TRUE(error.starts_with(c.error)) << c.text << ": " << error;
    EXPECT_EQ(handed.size(), c.handed) << c.text;
    if (c.handed) {
      EXPECT_EQ(handed[0], c.text);
    }
    EXPECT_EQ(read(), c.text);  // never written
  }
}

TEST_F(ConfigDir, GetSetKindsAndErrors) {
  VemoConfig cfg(false, sources);
  try {
    cfg.get("nothing");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid category 'nothing'");
  }
  try {
    cfg.set("host", "name", Value("x"));
    FAIL();
  } catch (const InvalidConfigError& e) {
    EXPECT_STREQ(e.what(), "Invalid config 'name' for category 'host'");
    EXPECT_EQ(e.config, "name");
    EXPECT_EQ(e.category, "host");
  }
  try {
    cfg.set("packages", "use_pigz", Value("yes"));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Wrong type 'str' for config 'use_pigz' (bool) in category 'packages'");
  }
  EXPECT_THROW(cfg.set("host", "id", Value(5)), ValueError);
  cfg.set("host", "id", Value());
  EXPECT_EQ(cfg.get("host", "id"), Value(""));
  cfg.set("host", "key", Value("secret"));
  EXPECT_FALSE(fs::exists(sources.config_file));  // not persistent
  cfg.set("host", "key", Value("secret"), true);
  EXPECT_EQ(stat_of().st_mode & 07777, 0600u);  // a new file holding the host key
  EXPECT_EQ(tomllib().as_map().at("host").as_map().at("key"), Value("secret"));
}

TEST_F(ConfigDir, WriteUsesTheFixedOrderDropsUnknownKeysAndKeepsOwnerAndMode) {
  write("vemo.conf",
        "# comment\n[ldap_auth]\nuse_member_of_rdn = true\nunknown = 1\n"
        "[extra]\na = 1\n[packages]\nuse_pigz = 5\n");
  ::chmod(sources.config_file.c_str(), 0604);
  ::chown(sources.config_file.c_str(), 1234, 5678);
  VemoConfig cfg(false, sources);
  EXPECT_EQ(cfg.get("packages", "use_pigz"), Value(5));  // the file's kind is kept
  cfg.write_config_file();
  EXPECT_EQ(read(),
            "[host]\nid = \"\"\nkey = \"\"\nserver-role = \"\"\n\n[service]\nurl = \"\"\n\n"
            "[groups]\nfileadmingroup = \"vemofileadmins\"\nadmingroup = \"vemoadmin\"\n"
            "readonly = \"\"\n\n[depot_user]\nusername = \"wardmin\"\nhome = \"/var/lib/vemo\"\n\n"
            "[packages]\nuse_pigz = 5\n\n[ldap_auth]\nldap_url = \"\"\nbind_user = \"\"\n"
            "group_filter = \"\"\nuse_member_of_rdn = true\n");
  auto st = stat_of();
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

TEST_F(ConfigDir, ChangesOfAnotherWriterAreSeenByModificationTime) {
  write("vemo.conf", "[host]\nid = \"a.example.org\"\n");
  VemoConfig cfg(false, sources);
  EXPECT_EQ(cfg.get("host", "id"), Value("a.example.org"));
  // Another process replaces the file (Python, as a peer writer).
  auto r = system::run({VEMO_PYTHON, "-c",
                        "import os, sys\n"
                        "p = sys.argv[1]\n"
                        "open(p + '.new', 'w').write('[host]\\nid = \"b.example.org\"\\n')\n"
                        "os.replace(p + '.new', p)\n",
                        sources.config_file});
  ASSERT_EQ(r.returncode, 0) << r.err;
  EXPECT_EQ(cfg.get("host", "id"), Value("b.example.org"));
  // Its own write causes no re-read: a value set in memory after the write stays.
  cfg.set("host", "key", Value("k1"), true);
  cfg.set("host", "key", Value("k2"));
  EXPECT_EQ(cfg.get("host", "key"), Value("k2"));
}

TEST_F(ConfigDir, ReadersSeeWholeSnapshotsWhileAnotherThreadReloads) {
  write("vemo.conf", "[host]\nid = \"a.example.org\"\nkey = \"a\"\n");
  VemoConfig cfg(false, sources);
  cfg.get("host");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto snap = cfg.snapshot();
      const auto& host = snap->at("host").as_map();
      // id and key always change together in the files written below
      if (host.at("id").as_text().substr(0, 1) != host.at("key").as_text()) ++bad;
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 60; ++i) {
    std::string v = i % 2 ? "b" : "a";
    write("vemo.conf", "[host]\nid = \"" + v + ".example.org\"\nkey = \"" + v + "\"\n");
    cfg.read_config_file();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(ConfigDir, VemoconfdUser) {
  write("vemoconfd.conf", "# x\nlog-level = 5\n run-as-user = vemod \nrun-as-user = other\n");
  VemoConfig cfg(false, sources);
  EXPECT_EQ(cfg.get_vemoconfd_user(), "vemod");
  write("vemoconfd.conf", "run-as-user = changed\n");
  EXPECT_EQ(cfg.get_vemoconfd_user(), "vemod");  // computed once
  ConfigSources none = sources;
  none.vemoconfd_conf = (dir / "missing").string();
  EXPECT_EQ(VemoConfig(false, none).get_vemoconfd_user(), "vemoconfd");
}

TEST(VemoConfigSingleton, FirstConstructionFixesTheUpgradeFlag) {
  auto a = VemoConfig::instance(true);
  auto b = VemoConfig::instance(false);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(b->upgrade_config());
  b->set_upgrade_config(false);
  EXPECT_FALSE(a->upgrade_config());
  EXPECT_EQ(a->config_file(), "/etc/vemo/vemo.conf");
}

}  // namespace

namespace {

TEST(VemoConfigPeers, UpgradeOfTheRealPathInAPrivateMountNamespace) {
  auto r = vemocommon::system::run({"/bin/sh", VEMO_SOURCE_DIR "/tests/peers/config_upgrade_ns.sh",
                                    VEMO_BINARY_DIR "/bin/vemo-probe"});
  EXPECT_EQ(r.returncode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
