// The file class tree: locks between objects and processes, the encoding chain, line splitting,
// comment cutting and INI reading and writing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "VEMO/Util/File/file.hpp"
#include "VEMO/Util/File/ini_file.hpp"
#include "support/capture.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace VEMO::Util::File;
using vemocommon::Value;

// A lock held through a descriptor of its own, as another process's would be.
struct HeldLock {
  HeldLock(const std::filesystem::path& p, int how)
      : fd(::open(p.c_str(), O_RDWR | O_CREAT, 0644)) {
    EXPECT_EQ(::flock(fd, how | LOCK_NB), 0);
  }
  ~HeldLock() { ::close(fd); }
  int fd;
};

std::shared_ptr<vemocommon::utils::ManualClock> manual_clock() {
  return std::make_shared<vemocommon::utils::ManualClock>();
}

TEST(LockableFile, ExclusiveHolderMakesReaderFailAfterTimeOut) {
  support::TempDir dir;
  const auto path = dir / "t.ini";
  support::write_file(path, "[a]\nk = v\n");
  auto clock = manual_clock();
  vemocommon::utils::ScopedClock scoped(clock);
  HeldLock held(path, LOCK_EX);
  const auto before = clock->monotonic();
  TextFile file(path.string());
  EXPECT_EQ(support::error_of<vemocommon::OSError>([&] { file.readlines(); }),
            "Failed to lock file '" + path.string() + "' after 2000 millis");
  // Twenty tries, a tenth of a second apart.
  const auto waited = clock->monotonic() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(1800));
  EXPECT_LE(waited, std::chrono::milliseconds(2100));
  EXPECT_EQ(file.stream(), nullptr);
}

TEST(LockableFile, ZeroTimeOutFailsWithoutTrying) {
  support::TempDir dir;
  const auto path = dir / "f";
  support::write_file(path, "x");
  auto clock = manual_clock();
  vemocommon::utils::ScopedClock scoped(clock);
  const auto before = clock->monotonic();
  for (int64_t timeout : {0, -5}) {
    LockableFile file(path.string(), timeout);
    EXPECT_EQ(
        support::error_of<vemocommon::OSError>([&] { file.open("r"); }),
        "Failed to lock file '" + path.string() + "' after " + std::to_string(timeout) + " millis");
  }
  EXPECT_EQ(clock->monotonic(), before);
}

// flock belongs to the open file: two objects of one process exclude each other as two
// processes would, and readers share.
TEST(LockableFile, ObjectsOfOneProcessShareReadsAndExcludeWriters) {
  support::TempDir dir;
  const auto path = dir / "f";
  support::write_file(path, "x");
  auto clock = manual_clock();
  vemocommon::utils::ScopedClock scoped(clock);
  LockableFile reader1(path.string()), reader2(path.string()), writer(path.string(), 300);
  reader1.open("r");
  reader2.open("rb");
  EXPECT_THROW(writer.open("a"), vemocommon::OSError);
  reader1.close();
  EXPECT_THROW(writer.open("r+"), vemocommon::OSError);
  reader2.close();
  EXPECT_NO_THROW(writer.open("r+"));
  LockableFile late_reader(path.string(), 200);
  EXPECT_THROW(late_reader.open("r"), vemocommon::OSError);
  writer.close();
  EXPECT_NO_THROW(late_reader.open("r"));
}

// A writer that has to wait must not empty the file the reader is reading, nor when it gives up;
// once it holds the lock, the old text stays whole until the new one takes its place at close.
TEST(LockableFile, WriteModeReplacesTheFileOnlyAtClose) {
  support::TempDir dir;
  const auto path = dir / "f";
  support::write_file(path, "keep me");
  auto clock = manual_clock();
  vemocommon::utils::ScopedClock scoped(clock);
  {
    HeldLock held(path, LOCK_SH);
    LockableFile writer(path.string(), 500);
    EXPECT_THROW(writer.open("w"), vemocommon::OSError);
    EXPECT_EQ(support::read_file(path), "keep me");
  }
  LockableFile writer(path.string());
  auto& stream = writer.open("w");
  EXPECT_EQ(support::read_file(path), "keep me");
  stream.write("new");
  EXPECT_EQ(support::read_file(path), "keep me");
  writer.close();
  EXPECT_EQ(support::read_file(path), "new");
  // Abandoned, a rewrite leaves the file as it was, and a file it made is gone again.
  writer.open("w").write("half");
  writer.abandon();
  EXPECT_EQ(support::read_file(path), "new");
  LockableFile fresh((dir / "fresh").string());
  fresh.open("w").write("half");
  fresh.abandon();
  EXPECT_FALSE(std::filesystem::exists(dir / "fresh"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// Against a real second process holding the lock (Debian's Python, as any other program would).
TEST(LockableFile, OtherProcessHoldingTheLock) {
  support::TempDir dir;
  const auto path = dir / "t.ini";
  support::write_file(path, "[a]\n");
  support::write_file(dir / "hold", "");
  support::Child holder({support::python(), "-c",
                         "import fcntl,sys,os,time\n"
                         "f=open(sys.argv[1],'a'); fcntl.flock(f,fcntl.LOCK_EX)\n"
                         "print('locked',flush=True)\n"
                         "while os.path.exists(sys.argv[2]): time.sleep(0.01)\n",
                         path.string(), (dir / "hold").string()},
                        support::Streams{.out = dir / "out"});
  ASSERT_TRUE(support::eventually([&] { return support::read_file(dir / "out") == "locked\n"; }));
  IniFile locked(path.string(), 300);
  EXPECT_EQ(support::error_of<vemocommon::OSError>([&] { locked.parse(); }),
            "Failed to lock file '" + path.string() + "' after 300 millis");
  std::filesystem::remove(dir / "hold");
  EXPECT_EQ(holder.wait(), 0);
  IniFile freed(path.string());
  EXPECT_EQ(freed.parse().sections(), std::vector<std::string>{"a"});
}

TEST(TextFile, DecodingChain) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"utf-8", "gr\xC3\xBC\xC3\x9F\nx", {"gr\xC3\xBC\xC3\x9F\n", "x"}},
      {"latin-1 umlauts", "gr\xFC\xDF\n", {"gr\xC3\xBC\xC3\x9F\n"}},
      {"utf-16 le with mark",
       std::string("\xFF\xFE"
                   "a\0\n\0b\0",
                   8),
       {"a\n", "b"}},
      {"utf-16 be with mark", std::string("\xFE\xFF\0a\0\n\0\xFC", 8), {"a\n", "\xC3\xBC"}},
      {"utf-16 without mark is latin-1",
       std::string("a\0b\0\xE9\0", 6),
       {std::string("a\0b\0\xC3\xA9\0", 7)}},
      {"cut utf-8 tail dropped", "ok\n\xE2\x82", {"ok\n"}},
      {"utf-8 mark kept", "\xEF\xBB\xBF[a]\n", {"\xEF\xBB\xBF[a]\n"}},
      {"broken utf-8 in the middle is latin-1", "\xE2\x82x", {"\xC3\xA2\xC2\x82x"}},
      {"utf-16 cut in a pair",
       std::string("\xFF\xFE"
                   "a\0\x3D\xD8",
                   6),
       {"a"}},
  };
  support::TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / "f";
    support::write_file(path, c.bytes);
    TextFile file(path.string());
    EXPECT_EQ(file.readlines(), c.lines) << c.what;
  }
}

// A regular file is read straight into room sized by its length: a read of a given size, the
// rest after a part was taken, and a read at the end must each give exactly their share.
TEST(LockableFile, ReadsOfARegularFileGiveEachTheirShare) {
  support::TempDir dir;
  const auto path = dir / "f";
  std::string content;
  for (int i = 0; content.size() < 200000; ++i) content += std::to_string(i) + ',';
  support::write_file(path, content);
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;  // -1: the rest
  } cases[] = {
      {"whole", {-1, -1}},
      {"a few bytes, then the rest", {5, -1, -1}},
      {"more than a buffer, then the rest", {70000, -1}},
      {"sizes past the end", {150000, 150000, 10}},
      {"nothing asked", {0, -1}},
  };
  for (const auto& c : cases) {
    LockableFile file(path.string());
    auto& stream = file.open("rb", std::nullopt);
    std::string got;
    for (const int64_t size : c.sizes) {
      const std::string part = stream.read(size);
      if (size >= 0) {
        // As much as asked for while the file has it, never more.
        const auto left = content.size() - got.size();
        EXPECT_EQ(part.size(), std::min(left, static_cast<std::size_t>(size))) << c.what;
      }
      got += part;
    }
    file.close();
    EXPECT_EQ(got, content) << c.what;
  }
}

TEST(TextFile, SplitsAtEveryUnicodeLineBoundaryKeepingEnds) {
  const std::string text =
      "a\r\nb\rc\x0B"
      "d\x0C"
      "e\x1C"
      "f\x1D"
      "g\x1E"
      "h\xC2\x85"
      "i\xE2\x80\xA8"
      "j\xE2\x80\xA9"
      "k";
  const std::vector<std::string> expected = {"a\r\n",         "b\r",           "c\x0B", "d\x0C",
                                             "e\x1C",         "f\x1D",         "g\x1E", "h\xC2\x85",
                                             "i\xE2\x80\xA8", "j\xE2\x80\xA9", "k"};
  EXPECT_EQ(splitTextLines(text), expected);
  // Python's splitlines as the peer.
  support::TempDir dir;
  support::write_file(dir / "in", text);
  const auto peer = support::run(
      {support::python(), "-c",
       "import sys,json;print(json.dumps(open(sys.argv[1],encoding='utf-8',newline='').read()"
       ".splitlines(True),ensure_ascii=False,separators=(',',':')))",
       (dir / "in").string()},
      dir.path());
  ASSERT_EQ(peer.status, 0) << peer.err;
  vemocommon::List ours;
  for (const auto& line : splitTextLines(text)) ours.emplace_back(line);
  EXPECT_EQ(vemocommon::utils::json_encode(Value(ours)) + "\n", peer.out);
}

TEST(TextFile, WritingNeedsAnOpenStreamAndAddsLineFeeds) {
  support::TempDir dir;
  const auto path = dir / "out";
  TextFile file(path.string());
  EXPECT_EQ(support::error_of<vemocommon::OSError>([&] { file.writelines({"a"}); }),
            "File not opened");
  EXPECT_EQ(support::error_of<vemocommon::OSError>([&] { file.write("a"); }), "File not opened");
  file.open("w");
  file.writelines({"eins", "zw\xC3\xB6lf", ""});
  file.close();
  EXPECT_EQ(support::read_file(path), "eins\nzw\xC3\xB6lf\n\n");
  EXPECT_EQ(file.getLines(), (std::vector<std::string>{"eins\n", "zw\xC3\xB6lf\n", "\n"}));
  // While open, reading gives nothing rather than a second lock on the file.
  file.open("r");
  EXPECT_TRUE(file.readlines().empty());
  file.close();
  EXPECT_EQ(file.readlines().size(), 3u);
}

TEST(File, CreateChmodDeleteAndUnknownOwners) {
  support::TempDir dir;
  const auto path = dir / "made";
  File file(path.string());
  EXPECT_FALSE(file.exists());
  file.create(Value(), Value(), Value("0640"));
  ASSERT_TRUE(file.exists());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  file.chmod(Value(0600));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THROW(file.chmod(Value("9x")), vemocommon::ValueError);
  EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                [&] { file.chown(Value("no-such-user-here"), Value()); }),
            "Unknown user 'no-such-user-here'");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                [&] { file.chown(Value(), Value("no-such-group-here")); }),
            "Unknown group 'no-such-group-here'");
  EXPECT_NO_THROW(file.chown(Value(static_cast<int64_t>(getuid())), Value(-1)));
  file.delete_();
  EXPECT_FALSE(file.exists());
  EXPECT_NO_THROW(file.delete_());
}

TEST(ConfigFile, CommentCutting) {
  struct Case {
    std::string line;
    std::vector<std::string> out;
  } cases[] = {
      {"a = 'x;y' ; z", {"a = 'x;y' "}},
      {"a = x\\;y", {"a = x\\;y"}},
      {"a = \"x ; y", {"a = \"x ; y"}},
      {"  ; comment", {}},
      {"# comment", {}},
      {"   ", {}},
      {"k = v # note ; more", {"k = v "}},
      {"\tindented ;x", {"indented "}},
      {";", {}},
      {"a;b;c", {"a"}},
      {"x = \"q;\" ;c", {"x = \"q;\" "}},
  };
  for (const auto& c : cases) {
    ConfigFile file("/nonexistent");
    EXPECT_EQ(file.parse({c.line}), c.out) << c.line;
    EXPECT_TRUE(file.isParsed());
  }
  ConfigFile keep_tab("/nonexistent", 2000, {";", "#"}, false);
  EXPECT_EQ(keep_tab.parse({"\tvalue ;x"}), std::vector<std::string>{"\tvalue "});
}

TEST(ConfigFile, CarriageReturnsStayInLinesButNotInMeaningfulOnes) {
  support::TempDir dir;
  support::write_file(dir / "c", "a = 1\r\nb = 2\r\n");
  ConfigFile file((dir / "c").string());
  EXPECT_EQ(file.parse(), (std::vector<std::string>{"a = 1", "b = 2"}));
  EXPECT_EQ(file.getLines(), (std::vector<std::string>{"a = 1\r\n", "b = 2\r\n"}));
  ConfigFile missing((dir / "none").string());
  EXPECT_THROW(missing.parse(), vemocommon::FileNotFoundError);
  EXPECT_FALSE(missing.isParsed());
}

TEST(IniFile, ReadsKeysFoldedAndSectionsAsTheFlagSays) {
  const std::vector<std::string> lines = {"[Main]", "Key=Value", "[DEFAULT]", "d = x"};
  IniFile folded("/nonexistent");
  const IniData& a = folded.parse(lines);
  EXPECT_EQ(a.sections(), (std::vector<std::string>{"main", "default"}));
  EXPECT_EQ(a.get("main", "key"), "Value");
  EXPECT_TRUE(a.defaults().empty());
  IniFile exact("/nonexistent", 2000, false);
  const IniData& b = exact.parse(lines);
  EXPECT_EQ(b.sections(), std::vector<std::string>{"Main"});
  EXPECT_EQ(b.get("Main", "key"), "Value");
  EXPECT_EQ(b.get("Main", "d"), "x");  // from the defaults section
  EXPECT_EQ(b.options("Main"), (std::vector<std::string>{"key", "d"}));
}

TEST(IniFile, BadTextFailsWithTheFileName) {
  struct Case {
    std::vector<std::string> lines;
    const char* cause;
  } cases[] = {
      {{"k = v", "[a]"}, "File contains no section headers."},
      {{"[a]", "k = 1", "K = 2"}, "option 'k' in section 'a' already exists"},
      {{"[a]", "[a]"}, "section 'a' already exists"},
      {{"[a]", "no separator"}, "Source contains parsing errors"},
      {{"[a]", "= value"}, "Source contains parsing errors"},
      {{"\xEF\xBB\xBF[a]", "k = v"}, "File contains no section headers."},
  };
  for (const auto& c : cases) {
    IniFile file("/x/bad.ini");
    const auto error = support::error_of<vemocommon::RuntimeError>([&] { file.parse(c.lines); });
    EXPECT_EQ(error.rfind("Failed to parse ini file '/x/bad.ini': ", 0), 0u) << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    EXPECT_FALSE(file.isParsed());
  }
}

// The content of a parse as text, or the error it failed with.
std::string ini_dump(IniFile& file) {
  try {
    const IniData& data = file.parse();
    std::string out;
    for (const auto& [key, value] : data.defaults()) out += "DEFAULT " + key + "=" + value + "\n";
    for (const auto& section : data.sections()) {
      out += "[" + section + "]\n";
      for (const auto& key : data.options(section))
        out += key + "=" + data.get(section, key) + "\n";
    }
    return out;
  } catch (const vemocommon::RuntimeError& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(IniFile, ReadingWithoutKeepingLinesGivesTheSameContent) {
  std::string many = "[big]\n";
  for (int i = 0; i < 20; ++i) many += "K" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  const std::string files[] = {
      "[Main]\r\nKey = Value ; note\r\n\r\n[DEFAULT]\r\nd : x\r\n",
      "[a]\nk = 1\x1fl = 2\r\r\nm = 3\x1f\r",  // a unit separator breaks no line
      "[a]\rk=1\x0b"
      "l=2\x0cm=3\x1cn=4\x1d\x1e",                             // every ASCII line end
      "[a]\nk = 1\xc2\x85l = 2\xe2\x80\xa8m = 3\xe2\x80\xa9",  // and the Unicode ones
      "[S\xc3\x84]\n\xc3\x84Key\xc2\xa0= \xc2\xa0v\xc3\xa4l\xc2\xa0\n#c\n;c\nq = 'a;b' # c\n",
      "[lat]\nk = caf\xe9\n",                                 // Latin-1
      std::string("\xff\xfe[\0u\0]\0\n\0k\0=\0v\0\n\0", 18),  // UTF-16 with its mark
      "[a]\nk = 1\n[b]\nk = 2\n[a]\n",                        // a section twice
      "k = v\n[a]\n",                                         // no header first
      "[a]\n\n  \n; only comments\nnothing here\n",           // no separator, its line counted
      many,
      many + "k3 = again\n",  // a key twice in a long section
      "",
  };
  for (const auto& bytes : files) {
    for (const bool ignoreCase : {true, false}) {
      support::TempDir dir;
      const auto path = dir / "f.ini";
      support::write_file(path, bytes);
      IniFile kept(path.string(), 2000, ignoreCase);
      IniFile viewed(path.string(), 2000, ignoreCase);
      viewed.setKeepLines(false);
      const std::string expected = ini_dump(kept);
      EXPECT_EQ(ini_dump(viewed), expected) << bytes;
      // The lines are cut from the text only when asked for, and then they are the same.
      EXPECT_EQ(viewed.getLines(), kept.getLines()) << bytes;
      EXPECT_EQ(kept.getLines().empty(), bytes.empty());
    }
  }
}

TEST(IniData, FindAgreesWithHasSectionHasOptionAndGet) {
  IniFile file("/nonexistent", 2000, false);
  const IniData& data = file.parse(
      {"[DEFAULT]", "d = from defaults", "[S]", "k = own", "\xc3\x84x = umlaut", "pct = 5%"});
  const std::pair<const char*, const char*> cases[] = {
      {"S", "k"},    {"S", "K"}, {"S", "d"},       {"S", "\xc3\xa4X"}, {"S", "pct"},
      {"S", "nope"}, {"s", "k"}, {"DEFAULT", "d"}, {"none", "k"},
  };
  for (const auto& [section, key] : cases) {
    const bool held = data.hasSection(section) && data.hasOption(section, key);
    const std::string* found = data.find(section, key);
    ASSERT_EQ(found != nullptr, held) << section << " " << key;
    if (found) {
      EXPECT_EQ(*found, data.get(section, key)) << section << " " << key;
    }
  }
  EXPECT_EQ(*data.find("S", "K"), "own");
}

TEST(IniData, LongSectionsFindReplaceAndRemoveTheirKeys) {
  IniFile file("/nonexistent");
  std::vector<std::string> lines = {"[s]"};
  for (int i = 0; i < 40; ++i) lines.push_back("k" + std::to_string(i) + " = " + std::to_string(i));
  IniData data = file.parse(lines);
  EXPECT_EQ(data.get("s", "K39"), "39");
  data.set("s", "k7", "seven");
  data.set("s", "new", "n");
  EXPECT_TRUE(data.removeOption("s", "k0"));
  EXPECT_FALSE(data.removeOption("s", "k0"));
  EXPECT_EQ(data.get("s", "k7"), "seven");
  EXPECT_EQ(data.get("s", "k39"), "39");
  EXPECT_EQ(data.get("s", "new"), "n");
  EXPECT_FALSE(data.hasOption("s", "k0"));
  const auto keys = data.options("s");
  ASSERT_EQ(keys.size(), 40u);
  EXPECT_EQ(keys.front(), "k1");
  EXPECT_EQ(keys.back(), "new");
  // Down to a short section again, every key is still found.
  for (int i = 1; i < 35; ++i) EXPECT_TRUE(data.removeOption("s", "k" + std::to_string(i)));
  EXPECT_EQ(data.options("s"),
            (std::vector<std::string>{"k35", "k36", "k37", "k38", "k39", "new"}));
  EXPECT_EQ(data.get("s", "k38"), "38");
  const auto twice = support::error_of<vemocommon::RuntimeError>([&] {
    lines.push_back("K21 = again");
    file.parse(lines);
  });
  EXPECT_NE(twice.find("option 'k21' in section 's' already exists"), std::string::npos) << twice;
}

TEST(IniData, InterpolationWhenNotRaw) {
  IniFile file("/nonexistent", 2000, false, false);
  const IniData& data =
      file.parse({"[DEFAULT]", "base = /srv", "[s]", "dir = %(base)s/x", "deep = %(dir)s/y",
                  "pct = 100%%", "bad = 5%", "missing = %(nope)s", "loop = %(loop)s"});
  EXPECT_EQ(data.get("s", "dir"), "/srv/x");
  EXPECT_EQ(data.get("s", "deep"), "/srv/x/y");
  EXPECT_EQ(data.get("s", "pct"), "100%");
  EXPECT_THROW(data.get("s", "bad"), vemocommon::ValueError);
  EXPECT_NE(support::error_of<vemocommon::ValueError>([&] {
              data.get("s", "missing");
            }).find("contains an interpolation key 'nope' which is not a valid option name"),
            std::string::npos);
  EXPECT_NE(support::error_of<vemocommon::ValueError>([&] {
              data.get("s", "loop");
            }).find("Recursion limit exceeded"),
            std::string::npos);
  IniData copy = data;
  EXPECT_THROW(copy.set("s", "k", "50% off"), vemocommon::ValueError);
  EXPECT_NO_THROW(copy.set("s", "k", "50%% off %(base)s"));
  IniFile raw("/nonexistent");
  EXPECT_EQ(raw.parse({"[s]", "dir = %(base)s"}).get("s", "dir"), "%(base)s");
  EXPECT_THROW(data.get("nosection", "k"), vemocommon::LookupError);
  EXPECT_THROW(data.get("s", "nokey"), vemocommon::LookupError);
}

TEST(IniFile, GenerateOrdersSectionsAndKeys) {
  support::TempDir dir;
  const auto path = dir / "g.ini";
  IniData data;
  for (const char* s : {"b", "a", "c"}) data.addSection(s);
  data.set("a", "z", "1");
  data.set("a", "m", "2");
  IniFile file(path.string());
  file.setSectionSequence({"c", "missing", "c"});
  file.generate(data);
  EXPECT_EQ(support::read_file(path), "[c]\n\n[a]\nm = 2\nz = 1\n\n[b]\n\n");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { file.generate(nullptr); }),
            "Got no data to write");
}

// The content a file read, written back through the same object (as an edit does), twice: the
// content it holds stays whole across each write, and so do the interpolated values.
TEST(IniFile, GenerateFromItsOwnContent) {
  support::TempDir dir;
  support::write_file(dir / "in.ini", "[b]\nk = %(x)s!\nx = 1\n[a]\nK2 = v\n");
  IniFile file((dir / "in.ini").string(), 2000, true, false);
  file.parse();
  const IniData* held = file.getIniData();
  for (int round = 0; round < 2; ++round) {
    file.setFilename(Value((dir / ("out" + std::to_string(round) + ".ini")).string()));
    file.generate(file.getIniData());
    EXPECT_EQ(file.getIniData(), held);
    EXPECT_EQ(support::read_file(dir / ("out" + std::to_string(round) + ".ini")),
              "[a]\nk2 = v\n\n[b]\nk = 1!\nx = 1\n\n");
  }
  EXPECT_EQ(held->get("b", "k"), "1!");
}

TEST(IniFile, GenerateKeepsTheOrderOfTheExistingFile) {
  support::TempDir dir;
  const auto path = dir / "k.ini";
  support::write_file(path, "; head\n[s2]\nz = 0\na = 0\n[s1]\nq: 1\n");
  IniData data;
  data.addSection("s1");
  data.addSection("s2");
  for (const char* k : {"z", "a", "m"}) data.set("s2", k, "v");
  data.set("s1", "q", "1");
  IniFile file(path.string());
  file.setKeepOrdering(true);
  file.setSectionSequence({"s1"});  // not used when the file gives the order
  file.generate(data);
  EXPECT_EQ(support::read_file(path), "[s2]\nz = v\na = v\nm = v\n\n[s1]\nq = 1\n\n");
}

TEST(IniFile, CommentsTravelToTheNextKey) {
  support::TempDir dir;
  const auto path = dir / "c.ini";
  IniFile file(path.string());
  auto [data, comments] =
      file.parseWithComments({"# top", "[sec]", "k = v ; note", "j = w", "", "l = x"});
  EXPECT_EQ(data.get("sec", "k"), "v");
  EXPECT_EQ(comments["sec"]["[]"], std::vector<std::string>{"# top"});
  EXPECT_EQ(comments["sec"]["j"], std::vector<std::string>{"; note"});
  EXPECT_EQ(comments["sec"]["l"], std::vector<std::string>{""});
  file.generate(data, comments);
  EXPECT_EQ(support::read_file(path), "# top\n[sec]\n; note\nj = w\nk = v\n\nl = x\n");
}

// The rewrite keeps what Python's configparser (interpolation off, ";" inline comments) reads.
TEST(IniFile, RewriteReadsTheSameInConfigparser) {
  support::TempDir dir;
  const auto in = dir / "in.ini";
  support::write_file(in,
                      "[General]\nPath = %(home)s/x ; where\nhome=/h\n\n[Other]\nList: a, b\n"
                      "q = 'semi;colon' ; c\n[DEFAULT]\nshared = 1\n");
  const char* peer =
      "import configparser,sys,json\n"
      "out=[]\n"
      "for p in sys.argv[1:]:\n"
      "  c=configparser.ConfigParser(interpolation=None,inline_comment_prefixes=(';',))\n"
      "  c.read(p,encoding='utf-8')\n"
      "  out.append([c.sections(),{s:dict(c.items(s)) for s in c.sections()}])\n"
      "print(json.dumps(out[0]==out[1]), json.dumps(out[0]))\n";
  for (bool ignore_case : {true, false}) {
    const auto out = dir / (ignore_case ? "folded.ini" : "exact.ini");
    IniFile reader(in.string(), 2000, ignore_case);
    const IniData data = reader.parse();
    IniFile writer(out.string(), 2000, ignore_case);
    writer.generate(data);
    if (ignore_case) {
      // Folding reads "[DEFAULT]" as an ordinary section, so compare against a folded input.
      IniFile again(out.string());
      EXPECT_EQ(again.parse().sections(),
                (std::vector<std::string>{"default", "general", "other"}));
      continue;
    }
    const auto result =
        support::run({support::python(), "-c", peer, in.string(), out.string()}, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("true ", 0), 0u) << result.out;
  }
}

}  // namespace

namespace {

// A directory where the file should be, and a large file read whole.
TEST(IniFile, DirectoryInPlaceAndLargeFile) {
  support::TempDir dir;
  IniFile directory(dir.path().string());
  EXPECT_THROW(directory.parse(), vemocommon::OSError);
  EXPECT_FALSE(directory.isParsed());
  std::string text;
  for (int s = 0; s < 200; ++s) {
    text += "[s" + std::to_string(s) + "]\n";
    for (int k = 0; k < 100; ++k) text += "k" + std::to_string(k) + " = v ; c\n";
  }
  support::write_file(dir / "big.ini", text);
  IniFile big((dir / "big.ini").string());
  const IniData& data = big.parse();
  ASSERT_EQ(data.sections().size(), 200u);
  EXPECT_EQ(data.options("s199").size(), 100u);
  EXPECT_EQ(data.get("s199", "k99"), "v");
}

}  // namespace
