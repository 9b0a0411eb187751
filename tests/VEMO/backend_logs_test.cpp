// The per-type log files (below a private log root) and the password store of the data
// backends, over the memory store; openssl decrypts what the store wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>

#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/Util/util.hpp"
#include "VEMO/exceptions.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/first_write.hpp"
#include "support/memory_backend.hpp"
#include "support/side_by_side.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/types/regex.hpp"

namespace {

using namespace VEMO::Backend;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::Node;
namespace fs = std::filesystem;

constexpr const char* kDepotKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kClientKey = "fedcba9876543210fedcba9876543210";

struct Fixture {
  explicit Fixture(Map extra = {}) : dir("logs"), store(args(std::move(extra))) {
    fs::create_directories(dir.path() / "log");
    vemocommon::objects::VemoDepotserver depot("depot.example.org");
    depot.setVemoHostKey(Value(kDepotKey));
    store.seed(depot);
    vemocommon::objects::VemoClient client("c1.example.org");
    client.setVemoHostKey(Value(kClientKey));
    store.seed(client);
  }
  BackendArgs args(Map extra) {
    BackendArgs a = support::MemoryBackend::memoryArgs();
    a.log_root = (dir.path() / "log").string();
    a.options.set("vemoPasswdFile", Value((dir.path() / "passwd").string()));
    for (const auto& [k, v] : extra) a.options.set(k.str(), v);
    return a;
  }
  fs::path log(const std::string& rel) const { return dir.path() / "log" / rel; }
  void write(const std::string& data, bool append = false,
             const std::string& id = "c1.example.org") {
    store.call("log_write",
               {Node(Value("instlog")), Node(Value(data)), Node(Value(id)), Node(Value(append))});
  }
  support::TempDir dir;
  support::MemoryBackend store;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(BackendLogs, ModesRotationAndCleanUp) {
  Fixture f(Map{{"keepRotatedLogs", Value(2)}});
  f.write("first\n");
  EXPECT_EQ(mode_of(f.log("instlog")), 02770u);
  EXPECT_EQ(mode_of(f.log("instlog/c1.example.org.log")), 0640u);
  support::write_file(f.log("instlog/c1.example.org.log.old"), "stray");
  support::write_file(f.log("instlog/c1.example.org.log.7"), "stray");
  support::write_file(f.log("instlog/c1.example.org.logx"), "another log's name");
  f.write("second\n");
  f.write("third\n");
  EXPECT_EQ(support::read_file(f.log("instlog/c1.example.org.log")), "third\n");
  EXPECT_EQ(support::read_file(f.log("instlog/c1.example.org.log.1")), "second\n");
  EXPECT_EQ(support::read_file(f.log("instlog/c1.example.org.log.2")), "first\n");
  EXPECT_EQ(mode_of(f.log("instlog/c1.example.org.log.1")), 0644u);
  EXPECT_FALSE(fs::exists(f.log("instlog/c1.example.org.log.old")));
  EXPECT_FALSE(fs::exists(f.log("instlog/c1.example.org.log.7")));
  EXPECT_TRUE(fs::exists(f.log("instlog/c1.example.org.logx")));
}

TEST(BackendLogs, KeepNothingAppendAndSizeLimit) {
  Fixture f(Map{{"maxLogSize", Value(10)}});
  // Rotation problems are errors; the admin group may be missing on a test machine (a warning).
  support::IsolatedLogger captured("vemo.general", vemocommon::logging::ERROR);
  support::write_file(f.log("instlog/c1.example.org.log.1"), "left over");
  f.write("abc\n");
  EXPECT_TRUE(captured.capture->lines.empty());
  EXPECT_FALSE(fs::exists(f.log("instlog/c1.example.org.log.1")));
  f.write("def\n", true);  // 8 bytes: below the limit
  EXPECT_EQ(support::read_file(f.log("instlog/c1.example.org.log")), "abc\ndef\n");
  f.write("ghi\n", true);  // 12 bytes: past it, a new file with the new data only
  EXPECT_EQ(support::read_file(f.log("instlog/c1.example.org.log")), "ghi\n");
}

TEST(BackendLogs, OneCallKeepsTheHardLimit) {
  std::string data(10000001, 'x');
  data[4] = '\n';
  EXPECT_EQ(cutLogData(data), std::string(10000001 - 5, 'x'));
  EXPECT_EQ(cutLogData("ab\ncd"), "ab\ncd");
  std::string lf_first(10000001, 'y');
  lf_first[1] = '\n';  // the first kept byte: nothing more is cut
  EXPECT_EQ(cutLogData(lf_first).size(), 10000000u);
  Fixture f;
  f.write(data);
  EXPECT_EQ(fs::file_size(f.log("instlog/c1.example.org.log")), 10000001u - 5);
}

TEST(BackendLogs, ReadingAndRefusals) {
  Fixture f;
  auto read = [&](const std::string& type, const Value& id, int64_t max = 0) {
    return plain_value(f.store.call("log_read", {Node(Value(type)), Node(id), Node(Value(max))}));
  };
  EXPECT_EQ(read("instlog", Value("c1.example.org")), Value(""));
  f.write("line one\nline two\nline three\n");
  EXPECT_EQ(read("instlog", Value("C1.example.org ")), Value("line one\nline two\nline three\n"));
  EXPECT_EQ(read("instlog", Value("c1.example.org"), 14), Value("line three\n"));
  fs::create_directories(f.log("vemoconfd"));
  support::write_file(f.log("vemoconfd/vemoconfd.log"), "daemon\n");
  EXPECT_EQ(read("vemoconfd", Value()), Value("daemon\n"));

  struct Case {
    std::function<void()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[&] { read("instlog", Value()); },
       "Backend bad value error: Log type 'instlog' requires objectId"},
      {[&] { read("syslog", Value("x")); }, "Backend bad value error: Unknown log type 'syslog'"},
      {[&] {
         f.store.call("log_write", {Node(Value("syslog")), Node(Value("d"))});
       },
       "Backend bad value error: Unknown log type 'syslog'"},
      {[&] {
         f.store.call("log_write", {Node(Value("winpe")), Node(Value("d"))});
       },
       "Backend bad value error: Writing winpe log requires an objectId"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::error_of<vemocommon::VemoError>(c.call), c.error);
  // An id that would lead out of the type directory is no object id.
  EXPECT_THROW(f.write("x", false, "../../etc/evil"), vemocommon::ValueError);
  EXPECT_THROW(read("instlog", Value("../passwd")), vemocommon::ValueError);
  EXPECT_FALSE(fs::exists(f.dir.path() / "etc"));
}

// Python's bytes.decode("utf-8", "replace") over the same file is the reference: one U+FFFD
// per maximal bad subpart, an unfinished sequence at the end included.
TEST(BackendLogs, ReadsUtf8WithOneReplacementPerBadSequenceAsPythonDoes) {
  Fixture f;
  fs::create_directories(f.log("instlog"));
  const std::vector<std::string> cases = {
      "ok \xff end",
      "cut at the end \xe2\x82",
      "\x82\xac cut at the start",
      "surrogate \xed\xa0\x80 overlong \xc0\xaf beyond \xf4\x90\x80\x80",
      "three of four \xf0\x9f\x98 then x",
      "a lone lead \xe2 then \xe2\x82\xac and \xf0\x9f\x98\x80",
      "latin-1 \xe4\xf6\xfc and utf-8 \xc3\xa4",
  };
  for (const auto& bytes : cases) {
    const fs::path file = f.log("instlog/c1.example.org.log");
    support::write_file(file, bytes);
    const auto python =
        support::run({"/usr/bin/python3", "-c",
                      "import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read()"
                      ".decode('utf-8', 'replace').encode())",
                      file.string()},
                     f.dir.path());
    ASSERT_EQ(python.status, 0) << python.err;
    EXPECT_EQ(plain_value(f.store.call("log_read",
                                       {Node(Value("instlog")), Node(Value("c1.example.org"))})),
              Value(python.out))
        << bytes;
  }
  // A log cut mid-character by the size limit of one call: one U+FFFD, then the text as written.
  std::string euros;
  for (int i = 0; i < 3400000; ++i) euros += "\xe2\x82\xac";
  f.write(euros);
  const Value read = plain_value(
      f.store.call("log_read", {Node(Value("instlog")), Node(Value("c1.example.org"))}));
  ASSERT_TRUE(read.is_text());
  EXPECT_EQ(read.as_text().size(), 10000002u);  // the one byte left of the cut character: three
  EXPECT_EQ(read.as_text().substr(0, 6), "\xef\xbf\xbd\xe2\x82\xac");
  EXPECT_EQ(read.as_text().substr(3), euros.substr(euros.size() - 9999999));
}

// Links and modes: a link planted in the log folder (writable by the admin group) carries no
// mode change and no write to a file outside; the password file is its owner's alone.
TEST(BackendFileModes, LinksInTheLogFolderAndThePasswordFile) {
  struct Case {
    std::string link;  // the name in the log folder that points outside
    bool append;
  };
  const std::vector<Case> cases = {
      {"c1.example.org.log", false},
      {"c1.example.org.log", true},
      {"c1.example.org.log.1", false},
  };
  for (const auto& c : cases) {
    Fixture f(Map{{"keepRotatedLogs", Value(2)}, {"maxLogSize", Value(4)}});
    const fs::path outside = f.dir.path() / "outside";
    support::write_file(outside, "secret");
    fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
    f.write("first\n");
    fs::remove(f.log("instlog/" + c.link));
    fs::create_symlink(outside, f.log("instlog/" + c.link));
    try {
      f.write("next\n", c.append);
    } catch (const vemocommon::OSError&) {
      // Refusing to write through the link is as good as writing beside it.
    }
    EXPECT_EQ(mode_of(outside), 0600u) << c.link << " append " << c.append;
    EXPECT_EQ(support::read_file(outside), "secret") << c.link;
  }

  Fixture f;
  const mode_t old_umask = ::umask(022);
  f.store.call("user_setCredentials", {Node(Value("wardmin")), Node(Value("pw"))});
  ::umask(old_umask);
  EXPECT_EQ(mode_of(f.dir.path() / "passwd"), 0600u);
  // An existing file keeps the mode its administrator gave it.
  fs::permissions(f.dir.path() / "passwd",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  f.store.call("user_setCredentials", {Node(Value("wardmin")), Node(Value("pw2"))});
  EXPECT_EQ(mode_of(f.dir.path() / "passwd"), 0640u);
}

TEST(BackendPasswords, StoreReadAndDecryptByOpenssl) {
  Fixture f;
  support::IsolatedLogger captured("vemo.general", vemocommon::logging::SECRET);
  support::write_file(f.dir.path() / "passwd", "# users\nalice:00\n  ; old entries\nwardmin:11\n");
  const std::string secret = "sEcr3t-pass";
  f.store.call("user_setCredentials", {Node(Value("WARDMIN")), Node(Value(secret))});
  const auto lines = support::read_lines(f.dir.path() / "passwd");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "# users");
  EXPECT_EQ(lines[1], "alice:00");
  EXPECT_EQ(lines[2], "  ; old entries");
  const std::string entry = lines[3];
  ASSERT_TRUE(vemocommon::types::Regex("^wardmin:[0-9a-f]+$").search(entry)) << entry;

  // An independent reader: openssl's Blowfish-CBC with the depot's key.
  std::string cipher;
  for (std::size_t i = 8; i + 1 < entry.size(); i += 2)
    cipher.push_back(static_cast<char>(std::stoi(entry.substr(i, 2), nullptr, 16)));
  support::write_file(f.dir.path() / "cipher.bin", cipher);
  const auto dec = support::run({"/usr/bin/openssl", "enc", "-d", "-bf-cbc", "-provider", "legacy",
                                 "-provider", "default", "-K", kDepotKey, "-iv", "5741564537303935",
                                 "-nopad", "-in", (f.dir.path() / "cipher.bin").string()},
                                f.dir.path());
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.out.substr(0, dec.out.find('\0')), secret);

  const Value plain = plain_value(f.store.call("user_getCredentials"));
  EXPECT_EQ(plain.as_map().at("password"), Value(secret));
  const Value sealed = plain_value(
      f.store.call("user_getCredentials", {Node(Value("wardmin")), Node(Value("c1.example.org"))}));
  EXPECT_NE(sealed.as_map().at("password"), Value(secret));
  EXPECT_EQ(VEMO::Util::blowfishDecrypt(kClientKey,
                                        std::string(sealed.as_map().at("password").as_text())),
            secret);
  for (const auto& line : captured.capture->lines)
    EXPECT_EQ(line.find(secret), std::string::npos) << line;

  struct Case {
    std::function<void()> call;
    std::string error;
  };
  const std::string file = (f.dir.path() / "passwd").string();
  f.store.seed(vemocommon::objects::VemoClient("nokey.example.org"));
  const std::vector<Case> cases = {
      {[&] { f.store.call("user_getCredentials", {Node(Value("bob"))}); },
       "Backend missing data error: Username 'bob' not found in '" + file + "'"},
      {[&] {
         f.store.call("user_getCredentials",
                      {Node(Value("wardmin")), Node(Value("x.example.org"))});
       },
       "Backend missing data error: Host 'x.example.org' not found in backend"},
      {[&] {
         f.store.call("user_getCredentials",
                      {Node(Value("wardmin")), Node(Value("nokey.example.org"))});
       },
       "Cannot encrypt the credentials for host 'nokey.example.org': it has no host key (set "
       "its vemoHostKey)"},
      {[&] {
         f.store.call("user_setCredentials", {Node(Value("bob")), Node(Value("a\"b"))});
       },
       "Character '\"' not allowed in password"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::error_of<vemocommon::Error>(c.call), c.error);
  // The type callers catch stays that of the cipher.
  EXPECT_THROW(f.store.call("user_getCredentials",
                            {Node(Value("wardmin")), Node(Value("nokey.example.org"))}),
               VEMO::BlowfishError);
}

// A store whose password file is missing names the file and the option that moves it.
// Setting a password makes a missing file, but not the folder it belongs in.
TEST(BackendPasswords, MissingPasswordFile) {
  Fixture f;
  const std::string file = (f.dir.path() / "passwd").string();
  const std::string unmade = (f.dir.path() / "etc" / "passwd").string();
  ASSERT_FALSE(fs::exists(file));
  Fixture in_folder({{"vemoPasswdFile", Value(unmade)}});
  struct Case {
    std::function<void()> call;
    std::string file;
  };
  for (const Case& c : {Case{[&] { f.store.call("user_getCredentials"); }, file},
                        Case{[&] {
                               in_folder.store.call(
                                   "user_setCredentials",
                                   {Node(Value("wardmin")), Node(Value("depot-secret"))});
                             },
                             unmade}}) {
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const vemocommon::FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "Password file '" + c.file +
                                           "' not found: create it or set the option "
                                           "vemoPasswdFile of the backend");
      EXPECT_EQ(e.error_number(), ENOENT);
    }
  }
}

TEST(BackendPasswords, DepotWithoutRecordOrKey) {
  support::TempDir dir("pw");
  BackendArgs a = support::MemoryBackend::memoryArgs();
  a.options.set("vemoPasswdFile", Value((dir.path() / "passwd").string()));
  support::MemoryBackend store(a);
  support::write_file(dir.path() / "passwd", "wardmin:11\n");
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] { store.call("user_getCredentials"); }),
            "Backend missing data error: Depot 'depot.example.org'' not found in backend");
  store.seed(vemocommon::objects::VemoDepotserver("depot.example.org"));
  EXPECT_EQ(support::error_of<vemocommon::Error>([&] { store.call("user_getCredentials"); }),
            "Backend missing data error: Host key for depot 'depot.example.org' not found");
  EXPECT_EQ(support::error_of<VEMO::BlowfishError>([&] {
              store.call("user_setCredentials", {Node(Value("wardmin")), Node(Value("pw"))});
            }),
            "Cannot encrypt the password for depot 'depot.example.org': it has no host key (set "
            "its vemoHostKey)");
  EXPECT_EQ(support::read_file(dir.path() / "passwd"), "wardmin:11\n");
}

// The user names of the password file's entries, each as often as it stands there.
std::multiset<std::string> password_users(const fs::path& file) {
  std::multiset<std::string> users;
  for (const auto& line : support::read_lines(file))
    if (const auto colon = line.find(':'); colon != std::string::npos)
      users.insert(line.substr(0, colon));
  return users;
}

// Processes changing passwords side by side, each for users of its own: every change that was
// acknowledged stands in the file, once. A change refused because the file's lock
// was not had within its time-out (a loaded machine) is not lost: it is shown and tried again.
TEST(BackendPasswords, ChangesSideBySideLoseNone) {
  constexpr int kWriters = 4;
  constexpr int kUsers = 150;
  Fixture f;
  const fs::path passwd = f.dir.path() / "passwd";
  support::write_file(passwd, "# users\n");
  const auto outcome = support::changes_side_by_side(
      kWriters,
      [](int w) {
        std::vector<std::string> users;
        for (int i = 0; i < kUsers; ++i)
          users.push_back("u" + std::to_string(w) + "-" + std::to_string(i));
        return users;
      },
      [&](const std::string& user) {
        f.store.call("user_setCredentials", {Node(Value(user)), Node(Value("pw"))});
      });
  std::cout << outcome.report();
  EXPECT_TRUE(outcome.failures.empty()) << outcome.report();
  for (const auto& refusal : outcome.refusals)
    EXPECT_NE(refusal.find(": Failed to lock file '" + passwd.string() + "' after 2000 millis"),
              std::string::npos)
        << refusal;
  // A lock that is never let go would refuse every change.
  for (int w = 0; w < kWriters; ++w) EXPECT_GT(outcome.acknowledged_by[w], 0) << w;
  const auto stored = password_users(passwd);
  const auto lost = outcome.lost(stored);
  EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged changes lost, e.g. " << lost.front();
  // Each stands once, and only what was asked for.
  for (const auto& user : stored) {
    EXPECT_EQ(stored.count(user), 1u) << user;
    EXPECT_TRUE(outcome.asked.contains(user)) << user;
  }
  EXPECT_EQ(support::read_lines(passwd).front(), "# users");
}

// The password file's name as a link to a missing file: into a folder that exists, the file is
// made where the link leads and the link stays; into a missing folder, the change ends with the
// not-found error within the lock time-out and makes nothing.
TEST(BackendPasswords, PasswordFileBehindADanglingLink) {
  struct Case {
    const char* name;
    fs::path target;  // below the fixture's folder
    bool found;       // whether the folder of the target exists
  };
  const std::vector<Case> cases = {
      {"folder exists", fs::path("elsewhere") / "passwd", true},
      {"folder missing", fs::path("missing") / "passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.found) fs::create_directories(f.dir.path() / c.target.parent_path());
    fs::create_symlink(f.dir.path() / c.target, f.dir.path() / "passwd");
    // 0: as expected; 1: the call went through; 2: another error; 3: past the lock time-out.
    const int ended = support::bounded_child([&] {
      const auto start = std::chrono::steady_clock::now();
      std::string error;
      try {
        f.store.call("user_setCredentials", {Node(Value("wardmin")), Node(Value("pw"))});
      } catch (const vemocommon::OSError& e) {
        error = e.what();
      }
      if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(2000)) return 3;
      if (c.found) return error.empty() ? 0 : 2;
      if (error.empty()) return 1;
      return error.find("' not found: create it or set the option vemoPasswdFile") !=
                     std::string::npos
                 ? 0
                 : 2;
    });
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(fs::is_symlink(f.dir.path() / "passwd"));
    if (c.found) {
      EXPECT_EQ(password_users(f.dir.path() / c.target), (std::multiset<std::string>{"wardmin"}));
      EXPECT_EQ(mode_of(f.dir.path() / c.target), 0600u);
      EXPECT_EQ(plain_value(f.store.call("user_getCredentials")).as_map().at("password"),
                Value("pw"));
    } else {
      EXPECT_FALSE(fs::exists(f.dir.path() / c.target.parent_path()));
    }
  }
}

}  // namespace
