// The checking relay between a decompressor and tar, watched from the tar side: a recorder in
// tar's place keeps every byte it was handed. Whether the stream passes through this process
// (the relay feeds the decompressor) or stays in the decompressor's pipe until it is judged, in
// pieces that cut every header or in large ones, with or without the kernel's tee and splice:
// the recorder gets the same judged bytes (a cleared mode included), never a byte of a member
// that fails, and a cut stream fails alike.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive_relay.hpp"
#include "vemocommon/package/pipeline.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::package;
namespace fs = std::filesystem;

// A PAX tar stream written by Python's tarfile from "<kind>,<name>,<arg>" members joined by
// ";" (f file of <arg> bytes, x setuid file of <arg> bytes, d directory, s symlink to <arg>,
// h hard link to <arg>),
// then <junk> bytes of "J" after the archive's end. Python also writes what tar must receive:
// the stream up to the end of the archive with the setuid bits of every x member cleared (mode
// and checksum rewritten as GNU tar reads them), and per member the offset of its first header
// block (a PAX header, when it has one) and of its data.
struct Stream {
  std::string bytes, expected;
  std::vector<int64_t> header_at, data_at;
};

Stream python_stream(const fs::path& dir, const std::string& members, int junk) {
  const std::string script = R"PY(
import io, sys, tarfile
out, spec, junk = sys.argv[1], sys.argv[2], int(sys.argv[3])
buf = io.BytesIO()
t = tarfile.open(fileobj=buf, mode='w', format=tarfile.PAX_FORMAT)
for n, m in enumerate(spec.split(';')):
    kind, name, arg = m.split(',', 2)
    i = tarfile.TarInfo(name)
    i.mode = {'f': 0o644, 'x': 0o4755, 'd': 0o755, 's': 0o777, 'h': 0o644}[kind]
    body = None
    if kind in 'fx':
        i.size = int(arg)
        body = io.BytesIO(bytes((n * 7 + k * 13) % 251 for k in range(i.size)))
    elif kind == 'd':
        i.type = tarfile.DIRTYPE
    elif kind == 'h':
        i.type = tarfile.LNKTYPE
        i.linkname = arg
    else:
        i.type = tarfile.SYMTYPE
        i.linkname = arg
    t.addfile(i, body)
t.close()
data = buf.getvalue()
expected = bytearray(data)
t = tarfile.open(fileobj=io.BytesIO(data))
places = []
for m in t.getmembers():
    places.append('%d %d' % (m.offset, m.offset_data))
    if m.mode & 0o7000:
        h = m.offset_data - 512
        expected[h + 100:h + 108] = b'%07o\0' % (m.mode & 0o777)
        expected[h + 148:h + 156] = b' ' * 8
        expected[h + 148:h + 156] = b'%06o\0 ' % sum(expected[h:h + 512])
open(out, 'wb').write(data + b'J' * junk)
open(out + '.expected', 'wb').write(bytes(expected))
open(out + '.places', 'w').write('\n'.join(places))
)PY";
  support::write_file(dir / "mk.py", script);
  const fs::path out = dir / "stream.tar";
  EXPECT_EQ(support::run({support::python(), dir / "mk.py", out, members, std::to_string(junk)}),
            0);
  Stream s{support::read_file(out), support::read_file(out.string() + ".expected"), {}, {}};
  std::istringstream places(support::read_file(out.string() + ".places"));
  for (int64_t h, d; places >> h >> d;) {
    s.header_at.push_back(h);
    s.data_at.push_back(d);
  }
  return s;
}

// How the stream reaches the relay: fed by the relay to the decompressor (the bytes pass
// through this process), or read by the decompressor itself, the relay then given pieces of
// at most `piece` bytes, with or without tee and splice.
struct Way {
  const char* name;
  bool fed;
  detail::RelayMoves moves;
};
const Way WAYS[] = {
    {"fed", true, {}},
    {"in the pipe", false, {}},
    {"in the pipe, small pieces", false, {.piece = 333}},
    {"without splice", false, {.tee_and_splice = false}},
    {"without splice, small pieces", false, {.piece = 333, .tee_and_splice = false}}};

struct Relayed {
  std::string received, error;
};

// The stream through the relay with `cat` as the decompressor (the stream is no compressed
// one) and a recorder in tar's place; the destination is `dir`/dest.
Relayed relay(const fs::path& dir, const Way& way) {
  utils::UniqueFd in(::open((dir / "stream.tar").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_GE(in.get(), 0);
  detail::set_relay_moves(way.moves);
  Relayed r;
  {
    Pipeline decompressor(PipelineOptions{
        .commands = {{"cat"}}, .cwd = std::nullopt, .first_stdin_fd = way.fed ? -1 : in.get()});
    Pipeline recorder(
        PipelineOptions{.commands = {{"sh", "-c", "cat > received"}}, .cwd = dir.string()});
    try {
      relay_checked_members(in.get(), &decompressor, recorder, dir / "dest", false, "stream.tar");
    } catch (const RuntimeError& e) {
      r.error = e.what();
    }
    decompressor.wait(60);
    recorder.wait(60);
  }
  detail::set_relay_moves({});
  r.received = support::read_file(dir / "received");
  return r;
}

// A directory and `count` files of assorted sizes in it, then `tail`.
std::string members_of(int count, const std::string& tail, const std::string& dir = "dir") {
  std::string spec = "d," + dir + ",";
  for (int i = 0; i < count; ++i)
    spec += ";f," + dir + "/f" + std::to_string(i) + "," + std::to_string(i * 613 % 4100);
  return spec + tail;
}

const std::string LONG_NAME = "dir/" + std::string(180, 'n') + "/end";

}  // namespace

// Every header of a long stream cut by a piece's end, names and link targets long enough for
// PAX headers, a large member over several pieces, the setuid bits of a member deep in the
// stream cleared (its header changed on the way), junk after the end: on every way the
// recorder gets exactly the judged stream, up to the archive's end.
TEST(ArchiveRelayTest, EveryWayHandsOnTheJudgedStreamAlone) {
  support::TempDir dir("relay_clean");
  fs::create_directories(dir / "dest");
  const Stream s = python_stream(
      dir.path(),
      members_of(150, ";d," + LONG_NAME + ",;f," + LONG_NAME + "/long,900;s,dir/l," +
                          std::string(150, 'f') + "/../f1;x,dir/suid,3000;f,dir/big,700000;" +
                          "x,dir/" + std::string(120, 's') + ",10") +
          ";" + members_of(60, "", "second"),
      20000);
  ASSERT_NE(s.expected, s.bytes.substr(0, s.expected.size()));  // the bits are to be cleared
  const int64_t last_data_end = s.data_at.back() + 512;
  for (const auto& way : WAYS) {
    const Relayed r = relay(dir.path(), way);
    EXPECT_EQ(r.error, "") << way.name;
    EXPECT_GE(int64_t(r.received.size()), last_data_end) << way.name;
    EXPECT_TRUE(s.expected.starts_with(r.received)) << way.name;
  }
}

// A member that fails after others passed: nothing of its headers (nor after them) reaches tar,
// whichever way and wherever the pieces end; what went before did; the error is the same.
TEST(ArchiveRelayTest, NothingOfAFailingMemberGoesOn) {
  struct Case {
    std::string failing, error;
  } cases[] = {
      {"f,../" + std::string(150, 'e') + ",100", "Refusing to extract member '../" +
                                                     std::string(150, 'e') +
                                                     "': it would land outside of the destination"},
      {"f,planted/x,100", "' is a link that was in the destination already"},
      {"s,dir/out,../../" + std::string(120, 'o'), "leads outside of the destination"},
      // A hard link to a link is the link again: one that was in the destination leads out,
      // one of the archive's means another place under another name.
      {"h,a,planted",
       "Refusing to extract member 'a': its link target 'planted' is a symbolic link"},
      {"s,dir/l,f1;h,b,dir/l", "member 'b': its link target 'dir/l' is a symbolic link"},
      {"s,dir/l,f1;s,dl,dir;h,c,dl/l", "member 'c': its link target 'dl/l' is a symbolic link"},
  };
  for (const auto& c : cases) {
    support::TempDir dir("relay_refused");
    fs::create_directories(dir / "dest");
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink("../outside", dir / "dest" / "planted");
    const Stream s = python_stream(dir.path(), members_of(120, ";" + c.failing + ";f,after,10"), 0);
    const std::size_t failing = s.header_at.size() - 2;
    for (const auto& way : WAYS) {
      const std::string what = c.failing.substr(0, 20) + ", " + way.name;
      const Relayed r = relay(dir.path(), way);
      EXPECT_NE(r.error.find(c.error), std::string::npos) << what << ": " << r.error;
      EXPECT_TRUE(s.bytes.starts_with(r.received)) << what;
      EXPECT_LE(int64_t(r.received.size()), s.header_at[failing]) << what;
      EXPECT_GE(int64_t(r.received.size()), s.data_at[failing - 1]) << what;
    }
  }
}

// A stream cut inside a member, or holding a header the reader cannot take, fails on every way
// with the error of the relay that feeds the decompressor, and no byte after the last
// judged one goes on.
TEST(ArchiveRelayTest, CutAndBrokenStreamsFailAlike) {
  support::TempDir dir("relay_cut");
  fs::create_directories(dir / "dest");
  const Stream s = python_stream(dir.path(), members_of(80, ";f,dir/big,300000"), 0);
  const std::string cut = s.bytes.substr(0, s.data_at.back() + 100000);
  std::string broken = s.bytes;
  broken[s.data_at[40] - 512 + 148] = 'x';  // a checksum of the 41st member no reader takes
  for (const auto& [name, bytes, upto] :
       {std::tuple{"cut", cut, s.data_at.back() + 100000}, {"broken", broken, s.header_at[40]}}) {
    support::write_file(dir / "stream.tar", bytes);
    const Relayed fed = relay(dir.path(), WAYS[0]);
    ASSERT_NE(fed.error, "") << name;
    for (const auto& way : WAYS) {
      const Relayed r = relay(dir.path(), way);
      EXPECT_EQ(r.error, fed.error) << name << ", " << way.name;
      EXPECT_TRUE(bytes.starts_with(r.received)) << name << ", " << way.name;
      EXPECT_LE(int64_t(r.received.size()), upto) << name << ", " << way.name;
    }
  }
}
