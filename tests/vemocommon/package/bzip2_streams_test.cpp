// bzip2 as independent streams: what several threads write is read by the outside tools, and
// what the piecewise reader gives equals what bunzip2 gives for any input, ours or not.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive_reader.hpp"
#include "vemocommon/package/archive_writer.hpp"
#include "vemocommon/package/bzip2_streams.hpp"

namespace {

using namespace vemocommon::package;
namespace fs = std::filesystem;

// `finished`: called while the writer still lives, after its last stream.
std::string bz_write(const std::string& data, unsigned threads,
                     const std::function<void()>& finished = nullptr) {
  std::string out;
  Bzip2StreamWriter writer([&](const char* d, std::size_t n) { out.append(d, n); }, threads);
  // Uneven writes, so chunks are cut across them.
  for (std::size_t at = 0; at < data.size(); at += 70001)
    writer.write(data.data() + at, std::min<std::size_t>(70001, data.size() - at));
  writer.finish();
  if (finished) finished();
  return out;
}

// `finished`: called while the reader still lives, after its end.
std::string bz_read(const std::string& compressed, unsigned threads,
                    const std::function<void()>& finished = nullptr) {
  std::size_t at = 0;
  Bzip2StreamReader reader(
      [&](char* buffer, std::size_t size) {
        const std::size_t n = std::min(size, compressed.size() - at);
        std::memcpy(buffer, compressed.data() + at, n);
        at += n;
        return n;
      },
      threads);
  std::string out;
  char buffer[65536];
  while (const std::size_t n = reader.read(buffer, sizeof buffer)) out.append(buffer, n);
  if (finished) finished();
  return out;
}

// bunzip2's view: exit status and output.
support::Result bunzip2(const fs::path& dir, const std::string& compressed) {
  support::write_file(dir / "in.bz2", compressed);
  return support::run({"bzip2", "-dc", (dir / "in.bz2").string()}, dir);
}

struct Bzip2Case {
  std::size_t size;
  unsigned threads;
};

class Bzip2StreamsRoundTrip : public ::testing::TestWithParam<Bzip2Case> {};

TEST_P(Bzip2StreamsRoundTrip, BunzipAndThePiecewiseReaderGiveTheInput) {
  support::TempDir dir("bz2streams");
  const std::string data = support::seeded_bytes(GetParam().size, 7);
  const std::string packed = bz_write(data, GetParam().threads);
  const auto outside = bunzip2(dir.path(), packed);
  EXPECT_EQ(outside.status, 0) << outside.err;
  EXPECT_TRUE(outside.out == data);
  EXPECT_TRUE(bz_read(packed, 3) == data);
  EXPECT_TRUE(bz_read(packed, 1) == data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Bzip2StreamsRoundTrip,
                         ::testing::Values(Bzip2Case{0, 3}, Bzip2Case{1, 1},
                                           Bzip2Case{899000, 3},  // exactly one chunk
                                           Bzip2Case{5u << 20, 3}, Bzip2Case{5u << 20, 1}));

// Files not written by us: one long stream, streams of other writers joined, bytes after the
// last stream. The reader must agree with bunzip2 on each.
// The tables of finished streams serve the next one while a writer or reader lives, and are
// given back with the last of them: an agent holds none between its archives.
TEST(Bzip2StreamsMemory, TablesAreKeptWhileAWriterOrReaderLivesOnly) {
  const std::string data = support::seeded_bytes(3u << 20, 7);
  const auto kept = [] { EXPECT_GT(bzip2_tables_kept(), 0u); };
  const std::string packed = bz_write(data, 2, kept);
  EXPECT_EQ(bzip2_tables_kept(), 0u);
  EXPECT_EQ(bz_read(packed, 2, kept), data);
  EXPECT_EQ(bzip2_tables_kept(), 0u);
}

TEST(Bzip2StreamsReader, AgreesWithBunzip2OnOtherLayouts) {
  support::TempDir dir("bz2other");
  const std::string a = support::seeded_bytes(3u << 20, 1), b = support::seeded_bytes(2u << 20, 2);
  support::write_file(dir / "a", a);
  support::write_file(dir / "b", b);
  ASSERT_EQ(support::run({"bzip2", "-9k", (dir / "a").string(), (dir / "b").string()}), 0);
  const std::string one = support::read_file(dir / "a.bz2");
  const std::string joined = one + support::read_file(dir / "b.bz2");
  EXPECT_TRUE(bz_read(one, 3) == a);
  EXPECT_TRUE(bz_read(joined, 3) == a + b);
  // bunzip2 warns about the trailing bytes and keeps what came before; so do we.
  const std::string trailing = bz_write(a, 3) + "not a stream";
  EXPECT_TRUE(bz_read(trailing, 3) == a);
  EXPECT_TRUE(bunzip2(dir.path(), trailing).out == a);
}

TEST(Bzip2StreamsReader, DamagedOrTruncatedInputFails) {
  const std::string data = support::seeded_bytes(5u << 20, 3);
  const std::string packed = bz_write(data, 3);
  std::string flipped = packed;
  flipped[packed.size() / 2] ^= 0x10;  // inside a later piece, not the first
  for (const auto& [label, bad] : std::vector<std::pair<std::string, std::string>>{
           {"truncated", packed.substr(0, packed.size() * 2 / 3)}, {"flipped", flipped}}) {
    for (unsigned threads : {1u, 3u}) {
      const std::string error =
          support::error_of<vemocommon::RuntimeError>([&] { bz_read(bad, threads); });
      EXPECT_TRUE(error.find("bzip2") != std::string::npos) << label << ": " << error;
    }
  }
}

// A tar of several streams through every outside reader the backups meet, and through ours.
TEST(Bzip2StreamsTar, OutsideReadersTakeAMultiStreamArchive) {
  support::TempDir dir("bz2tar");
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub");
  const std::string big = support::seeded_bytes(3u << 20, 4);
  support::write_file(tree / "sub" / "big.bin", big);
  support::write_file(tree / "small.txt", "small\n");
  const fs::path archive = dir / "a.tar.bz2";
  {
    ProgressTarFile tar(archive, "bz2", nullptr, TarFileOptions{.bzip2_threads = 3});
    tar.add(tree, "tree");
    tar.close();
  }
  const std::string a = archive.string();
  EXPECT_EQ(support::run({"bzip2", "-t", a}), 0);
  const auto gnu = support::run(
      {"tar", "-xjf", a, "-C", dir.path().string(), "-O", "tree/sub/big.bin"}, dir.path());
  EXPECT_EQ(gnu.status, 0) << gnu.err;
  EXPECT_TRUE(gnu.out == big);
  const auto bsd = support::run({"bsdtar", "-xOf", a, "tree/sub/big.bin"}, dir.path());
  EXPECT_EQ(bsd.status, 0) << bsd.err;
  EXPECT_TRUE(bsd.out == big);
  // Python: more than one stream (a decompressor stops at the first end), and tarfile reads it.
  const auto py =
      support::run({"/usr/bin/python3", "-c",
                    "import bz2, hashlib, sys, tarfile\n"
                    "raw = open(sys.argv[1], 'rb').read()\n"
                    "d = bz2.BZ2Decompressor(); d.decompress(raw)\n"
                    "print(len(d.unused_data) > 0)\n"
                    "t = tarfile.open(sys.argv[1], 'r:bz2')\n"
                    "print(hashlib.sha1(t.extractfile('tree/sub/big.bin').read()).hexdigest())\n",
                    a},
                   dir.path());
  support::write_file(dir / "big.bin", big);
  const auto sha = support::run({"sha1sum", (dir / "big.bin").string()}, dir.path());
  EXPECT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out, "True\n" + sha.out.substr(0, 40) + "\n");

  // Ours, keeping the decoded tar as it goes: with the rest drained, the copy is bunzip2's.
  std::string copy;
  TarMemberReader reader(
      archive, {.bzip2_threads = 3,
                .decoded_sink = [&](const char* d, std::size_t n) { copy.append(d, n); }});
  TarMemberInfo m;
  std::string got;
  while (reader.next(m)) {
    if (m.name != "tree/sub/big.bin") continue;
    char buffer[100000];
    while (const std::size_t n = reader.read(buffer, sizeof buffer)) got.append(buffer, n);
  }
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(reader.drain_decoded());
  // libarchive's own decoder, which the package paths use, reads on across the streams too.
  TarMemberReader plain_reader(archive);
  std::string via_libarchive;
  while (plain_reader.next(m)) {
    if (m.name != "tree/sub/big.bin") continue;
    char buffer[100000];
    while (const std::size_t n = plain_reader.read(buffer, sizeof buffer))
      via_libarchive.append(buffer, n);
  }
  EXPECT_TRUE(via_libarchive == big);
  const auto plain = support::run({"bzip2", "-dc", a}, dir.path());
  EXPECT_TRUE(copy == plain.out);
}

}  // namespace

namespace {

// One stream of `in`, made by bzip2 itself (a single-thread writer of a chunk makes one stream).
std::string bz_one_stream(const std::string& in) {
  std::string out;
  Bzip2StreamWriter inner([&](const char* d, std::size_t n) { out.append(d, n); }, 1);
  inner.write(in.data(), in.size());
  inner.finish();
  return out;
}

// A chunk of the writer is 899000 bytes; each chunk here starts with its own index.
std::string numbered_chunks(unsigned count) {
  std::string data = support::seeded_bytes(899000u * count, 9);
  for (unsigned i = 0; i < count; ++i) data[899000u * i] = static_cast<char>(i);
  return data;
}

}  // namespace

// The checking writer decodes every stream it makes: a compressor that gets one stream wrong
// fails the write, whatever is wrong with it.
TEST(Bzip2StreamsWriter, CheckedStreamsCatchAWrongBlock) {
  const std::string data = numbered_chunks(3);
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> faults =
      {
          {"damaged",
           [](const std::string& in) {
             std::string s = bz_one_stream(in);
             s[s.size() / 2] ^= 0x04;
             return s;
           }},
          {"other content",
           [](const std::string& in) {
             std::string other = in;
             other[other.size() / 3] ^= 0x01;
             return bz_one_stream(other);
           }},
          {"cut short",
           [](const std::string& in) {
             const std::string s = bz_one_stream(in);
             return s.substr(0, s.size() - 20);
           }},
          {"a stream too many",
           [](const std::string& in) { return bz_one_stream(in) + bz_one_stream("x"); }},
      };
  for (const auto& [label, fault] : faults) {
    for (unsigned threads : {1u, 3u}) {
      Bzip2StreamWriter::Options options{.check_streams = true};
      options.compress = [&fault](const std::string& in, int) {
        // Only the second chunk goes wrong.
        return in[0] == 1 ? fault(in) : bz_one_stream(in);
      };
      std::string out;
      const std::string error = support::error_of<vemocommon::RuntimeError>([&] {
        Bzip2StreamWriter writer([&](const char* d, std::size_t n) { out.append(d, n); }, threads,
                                 options);
        writer.write(data.data(), data.size());
        writer.finish();
      });
      EXPECT_TRUE(error.find("does not decode to its input") != std::string::npos)
          << label << ", " << threads << " threads: " << error;
    }
  }
  // The same compressor unchecked writes the wrong stream: the check is what caught it.
  Bzip2StreamWriter::Options unchecked;
  unchecked.compress = [](const std::string& in, int) {
    std::string other = in;
    if (in[0] == 1) other[other.size() / 3] ^= 0x01;
    return bz_one_stream(other);
  };
  std::string out;
  Bzip2StreamWriter writer([&](const char* d, std::size_t n) { out.append(d, n); }, 3, unchecked);
  writer.write(data.data(), data.size());
  writer.finish();
  EXPECT_FALSE(bz_read(out, 1) == data);
}

// Streams that finish out of order still come out in input order: the first chunk is held
// until the three after it are compressed.
TEST(Bzip2StreamsWriter, OutputKeepsInputOrderWhenLaterChunksFinishFirst) {
  const std::string data = numbered_chunks(4);
  std::mutex lock;
  std::condition_variable done_changed;
  int done = 0;
  Bzip2StreamWriter::Options options{.check_streams = true};
  options.compress = [&](const std::string& in, int) {
    if (in[0] == 0) {
      std::unique_lock guard(lock);
      done_changed.wait(guard, [&] { return done == 3; });
    }
    std::string s = bz_one_stream(in);
    std::lock_guard guard(lock);
    ++done;
    done_changed.notify_all();
    return s;
  };
  std::string out;
  {
    Bzip2StreamWriter writer([&](const char* d, std::size_t n) { out.append(d, n); }, 4, options);
    writer.write(data.data(), data.size());
    writer.finish();
  }
  EXPECT_EQ(done, 4);
  EXPECT_TRUE(bz_read(out, 1) == data);
  EXPECT_TRUE(bz_read(out, 3) == data);
}
