// Name confinement, chunked reading and writing, and netascii.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "tftpsrv/file_io.hpp"
#include "tftpsrv/netascii.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using namespace tftpsrv;
namespace fs = std::filesystem;

namespace {

// Runs the body with the working directory changed to `dir`.
struct InDir {
  fs::path previous = fs::current_path();
  explicit InDir(const fs::path& dir) { fs::current_path(dir); }
  ~InDir() { fs::current_path(previous); }
};

class MemoryFile : public ByteFile {
 public:
  explicit MemoryFile(std::string content = {}) : content_(std::move(content)) {}
  std::string read(std::size_t size) override {
    std::string out = content_.substr(pos_, size);
    pos_ += out.size();
    return out;
  }
  std::size_t write(std::string_view data) override {
    content_ += data;
    return data.size();
  }
  void close() override { closed_ = true; }
  bool closed() const override { return closed_; }
  std::string content_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

struct NameCase {
  const char* requested;
  const char* served;  // empty: refused
  bool windows = false;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.requested << (c.windows ? " (windows)" : "");
}

class Sanitize : public ::testing::TestWithParam<NameCase> {};

TEST_P(Sanitize, ConfinesToTheRoot) {
  const auto& c = GetParam();
  const fs::path root = "/srv/tftp";
  if (std::string(c.served).empty()) {
    EXPECT_THROW(sanitize_fname(c.requested, root, NameRules{c.windows}),
                 vemocommon::FileNotFoundError)
        << c.requested;
  } else {
    EXPECT_EQ(sanitize_fname(c.requested, root, NameRules{c.windows}), fs::path(c.served))
        << c.requested;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sanitize,
    ::testing::Values(
        NameCase{"../../etc/passwd", "/srv/tftp/etc/passwd"},
        NameCase{"/etc/passwd", "/srv/tftp/etc/passwd"}, NameCase{".profile", "/srv/tftp/profile"},
        NameCase{"a/./b//c", "/srv/tftp/a/b/c"}, NameCase{"a/../b", "/srv/tftp/b"},
        NameCase{"a/../../x", ""}, NameCase{"a/../../tftp/x", "/srv/tftp/x"},
        NameCase{"a/../../tftpx/y", ""}, NameCase{"..", ""}, NameCase{"", ""},
        NameCase{"a\\..\\..\\x", "/srv/tftp/a\\..\\..\\x"}, NameCase{"a\\..\\..\\x", "", true},
        NameCase{"boot\\CON", "", true}, NameCase{"com1.txt", "", true}, NameCase{"lpt9", "", true},
        NameCase{"COM10", "/srv/tftp/COM10", true}, NameCase{"console", "/srv/tftp/console", true},
        NameCase{"CON", "/srv/tftp/CON"}));

TEST(Sanitize, UsesTheWorkingDirectoryOfEachCall) {
  support::TempDir a("tftp_a"), b("tftp_b");
  {
    InDir in(a.path());
    EXPECT_EQ(sanitize_fname("x"), fs::canonical(a.path()) / "x");
  }
  InDir in(b.path());
  EXPECT_EQ(sanitize_fname("x"), fs::canonical(b.path()) / "x");
}

TEST(FileReader, ChunksEndShortOrEmpty) {
  support::TempDir dir("tftp_read");
  InDir in(dir.path());
  support::write_file(dir / "even", std::string(1024, 'e'));
  FileReader even("even", 512);
  EXPECT_EQ(even.file_size(), 1024);
  EXPECT_EQ(even.read_chunk().size(), 512u);
  EXPECT_EQ(even.read_chunk().size(), 512u);
  EXPECT_FALSE(even.finished());
  EXPECT_EQ(even.read_chunk(), "");
  EXPECT_TRUE(even.finished());
  EXPECT_EQ(even.read_chunk(), "");

  support::write_file(dir / "lf", "a\nb");
  FileReader lf("lf", 512, "netascii");
  EXPECT_EQ(lf.read_chunk(), "a\r\nb");
  EXPECT_TRUE(lf.finished());
  EXPECT_EQ(lf.file_size(), 3);

  support::write_file(dir / "lfs", std::string(512, '\n'));
  FileReader lfs("lfs", 512, "netascii");
  std::string pairs;
  for (int i = 0; i < 256; ++i) pairs += "\r\n";
  EXPECT_EQ(lfs.read_chunk(), pairs);
  EXPECT_EQ(lfs.read_chunk(), pairs);
  EXPECT_FALSE(lfs.finished());
  EXPECT_EQ(lfs.read_chunk(), "");
  EXPECT_TRUE(lfs.finished());
  EXPECT_EQ(lfs.file_size(), 512);

  // "NETASCII" is no netascii: the mode is compared exactly
  FileReader upper("lf", 512, "NETASCII");
  EXPECT_EQ(upper.read_chunk(), "a\nb");

  EXPECT_THROW(FileReader("missing", 512), vemocommon::FileNotFoundError);
  fs::create_directory(dir / "sub");
  try {
    FileReader("sub", 512);
    FAIL();
  } catch (const vemocommon::OSError& e) {
    EXPECT_EQ(e.error_number(), EISDIR);
  }
}

// A chunk read into a packet under construction lands after the bytes already there, whole,
// also where a chunk spans two of the reader's own read-ahead blocks.
TEST(FileReader, ChunksAppendAfterThePacketHead) {
  support::TempDir dir("tftp_read_into");
  InDir in(dir.path());
  std::string content;
  for (int i = 0; i < 70000; ++i)
    content.push_back(i % 7 == 0 ? '\n' : static_cast<char>('a' + i % 26));
  struct Case {
    std::size_t size;
    std::size_t chunk;
    const char* mode;
  };
  for (const Case c :
       {Case{0, 512, "octet"}, Case{100, 512, "octet"}, Case{1024, 512, "octet"},
        Case{70000, 1428, "octet"}, Case{70000, 65464, "octet"}, Case{3000, 512, "netascii"}}) {
    const std::string name = "f" + std::to_string(c.size) + c.mode;
    support::write_file(dir / name, content.substr(0, c.size));
    FileReader whole(name, c.chunk, c.mode);
    FileReader into(name, c.chunk, c.mode);
    std::string packet;
    for (int n = 0; !whole.finished(); ++n) {
      SCOPED_TRACE(name + " chunk " + std::to_string(n));
      const std::string expected = whole.read_chunk();
      packet = "HEAD";
      EXPECT_EQ(into.read_chunk_into(packet), expected.size());
      EXPECT_EQ(packet, "HEAD" + expected);
      EXPECT_EQ(into.finished(), whole.finished());
      ASSERT_LT(n, 1000);
    }
    packet = "HEAD";
    EXPECT_EQ(into.read_chunk_into(packet), 0u);
    EXPECT_EQ(packet, "HEAD");
  }
}

TEST(FileWriter, NameAppearsOnlyWithTheLastChunk) {
  support::TempDir dir("tftp_write");
  InDir in(dir.path());
  {
    FileWriter w("new", 4);
    EXPECT_EQ(w.write_chunk("abcd"), 4u);
    EXPECT_TRUE(support::directory_entries(dir.path()).empty());
    EXPECT_EQ(w.write_chunk("ef"), 2u);
    EXPECT_TRUE(w.completed());
  }
  EXPECT_EQ(support::read_file(dir / "new"), "abcdef");
  {
    FileWriter w("early", 4);
    w.write_chunk("abcd");
  }
  EXPECT_EQ(support::directory_entries(dir.path()), std::vector<std::string>{"new"});

  EXPECT_THROW(FileWriter("new", 4), vemocommon::FileExistsError);
  EXPECT_EQ(support::read_file(dir / "new"), "abcdef");
  EXPECT_THROW(FileWriter("nodir/x", 4), vemocommon::FileNotFoundError);
  {
    FileWriter w("raced", 4);
    w.write_chunk("1234");
    support::write_file(dir / "raced", "theirs");
    EXPECT_THROW(w.write_chunk(""), vemocommon::FileExistsError);
  }
  EXPECT_EQ(support::read_file(dir / "raced"), "theirs");
  EXPECT_EQ(support::directory_entries(dir.path()).size(), 2u);
  {
    FileWriter w("text", 4, "netascii");
    EXPECT_EQ(w.write_chunk("a\r\nb"), std::nullopt);
    w.write_chunk(std::string("\r\0c", 3));
  }
  EXPECT_EQ(support::read_file(dir / "text"), std::string("a\nb\rc"));
}

namespace {

// A served directory beside a directory it must never reach, with links that lead out and in,
// a FIFO and a plain file.
struct Confinement {
  support::TempDir top{"tftp_confine"};
  fs::path root = top / "served";
  fs::path outside = top / "outside";
  Confinement() {
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    support::write_file(outside / "secret", "secret");
    support::write_file(root / "inside.txt", "inside");
    fs::create_symlink(outside / "secret", root / "link_out");
    fs::create_symlink("../outside/secret", root / "relative_out");
    fs::create_symlink(outside, root / "dir_out");
    fs::create_symlink("inside.txt", root / "link_in");
    fs::create_symlink("sub", root / "dir_in");
    if (::mkfifo((root / "fifo").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
  }
};

struct ReadCase {
  const char* name;
  const char* content;  // empty: refused
  int error = 0;        // the errno of the refusal
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ConfinedRead : public ::testing::TestWithParam<ReadCase> {};

// Whatever the name looks like, only files below the served directory are read.
TEST_P(ConfinedRead, OnlyRegularFilesBelowTheRoot) {
  const auto& c = GetParam();
  Confinement f;
  support::TempDir elsewhere("tftp_cwd");
  InDir in(elsewhere.path());  // an explicit root does not depend on the working directory
  if (c.error == 0) {
    FileReader r(c.name, 64, "octet", f.root);
    EXPECT_EQ(r.read_chunk(), c.content);
    return;
  }
  try {
    FileReader r(c.name, 64, "octet", f.root);
    ADD_FAILURE() << c.name << " was served: " << r.read_chunk();
  } catch (const vemocommon::OSError& e) {
    EXPECT_EQ(e.error_number(), c.error) << c.name << ": " << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfinedRead,
    ::testing::Values(ReadCase{"inside.txt", "inside"}, ReadCase{"../inside.txt", "inside"},
                      ReadCase{"/inside.txt", "inside"}, ReadCase{"link_in", "inside"},
                      ReadCase{"dir_in/../inside.txt", "inside"}, ReadCase{"link_out", "", ENOENT},
                      ReadCase{"relative_out", "", ENOENT}, ReadCase{"dir_out/secret", "", ENOENT},
                      ReadCase{"sub/../../outside/secret", "", ENOENT},
                      ReadCase{"fifo", "", EACCES}, ReadCase{"sub", "", EISDIR}));

TEST(ConfinedWrite, NoLinkOnTheWayAndOneWriterPerName) {
  Confinement f;
  EXPECT_THROW(FileWriter("dir_out/new", 4, "octet", f.root), vemocommon::FileNotFoundError);
  // a link that stays inside is refused as well: an upload lands where it was named
  EXPECT_THROW(FileWriter("dir_in/new", 4, "octet", f.root), vemocommon::FileNotFoundError);
  EXPECT_THROW(FileWriter("link_out", 4, "octet", f.root), vemocommon::FileExistsError);
  EXPECT_THROW(FileWriter("fifo", 4, "octet", f.root), vemocommon::FileExistsError);
  EXPECT_EQ(support::directory_entries(f.outside), std::vector<std::string>{"secret"});
  EXPECT_EQ(support::read_file(f.outside / "secret"), "secret");
  {
    FileWriter first("sub/up", 4, "octet", f.root);
    first.write_chunk("abcd");
    // refused at its request, not when its last chunk would take the name
    EXPECT_THROW(FileWriter("sub/up", 4, "octet", f.root), vemocommon::FileExistsError);
    EXPECT_THROW(FileWriter("sub/./up", 4, "octet", f.root), vemocommon::FileExistsError);
  }
  {
    // the first ended early: the name is free again
    FileWriter again("sub/up", 4, "octet", f.root);
    again.write_chunk("xy");
  }
  EXPECT_EQ(support::read_file(f.root / "sub" / "up"), "xy");
}

TEST(ServedRoot, TheFileSystemRootIsNeverServed) {
  Confinement f;
  EXPECT_THROW(served_root("/"), vemocommon::ValueError);
  EXPECT_THROW(served_root("/tmp/.."), vemocommon::ValueError);
  EXPECT_EQ(served_root(f.root), f.root);
  EXPECT_THROW(served_root(f.root / "inside.txt"), vemocommon::OSError);
  {
    InDir in("/");
    EXPECT_THROW(served_root(), vemocommon::ValueError);
    // a working directory that became "/" after the start is refused at each request
    EXPECT_THROW(FileReader("etc/hostname", 64), vemocommon::PermissionError);
    EXPECT_THROW(FileWriter("tmp/x", 64), vemocommon::PermissionError);
  }
  InDir in(f.root);
  EXPECT_EQ(served_root(), fs::current_path());
  EXPECT_THROW(FileReader("link_out", 64), vemocommon::FileNotFoundError);
  EXPECT_EQ(FileReader("link_in", 64).read_chunk(), "inside");
}

}  // namespace

TEST(Netascii, PairsSplitBetweenChunks) {
  auto mem = std::make_unique<MemoryFile>();
  auto* raw = mem.get();
  Netascii n(std::move(mem));
  n.write("one\r");
  n.write("\ntwo\r");
  n.write(std::string("\0three", 6));
  EXPECT_EQ(raw->content_, "one\ntwo\rthree");
  EXPECT_EQ(n.to_netascii("a\r\nb"), std::string("a\r\0\r\nb", 6));
  EXPECT_EQ(n.from_netascii(std::string("x\r\0\r\ny\r", 7)), "x\r\ny\r");
}

TEST(Netascii, WindowsLineEnds) {
  Netascii n(std::make_unique<MemoryFile>(), true);
  EXPECT_EQ(n.to_netascii("a\r\nb\rc\n"), std::string("a\r\nb\r\0c\n", 8));
  EXPECT_EQ(n.from_netascii(std::string("a\r\nb\r\0", 6)), "a\r\nb\r");
}

TEST(Netascii, ReadKeepsTheOverflowForTheNextChunk) {
  Netascii n(std::make_unique<MemoryFile>("\n\n\nab"));
  EXPECT_EQ(n.read(4), "\r\n\r\n");
  EXPECT_EQ(n.read(4), "\r\nab");
  EXPECT_EQ(n.read(4), "");
}
