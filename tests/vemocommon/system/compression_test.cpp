#include "vemocommon/system/compression.hpp"

#include <gtest/gtest.h>
#include <lz4frame.h>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/random.hpp"

namespace {

using namespace vemocommon;
using system::compress_data;
using system::decompress_data;

const char* PROBE = VEMO_BINARY_DIR "/bin/vemo-probe";

// Text with repeats (so blocks really refer back) and random parts, over several 64 KiB blocks.
std::string sample(size_t n) {
  std::string out;
  std::string rnd = utils::random_bytes(4096);
  while (out.size() < n) {
    out += "line " + std::to_string(out.size()) + " of the sample text\n";
    out.append(rnd, out.size() % 4000, 50);
  }
  out.resize(n);
  return out;
}

system::CompletedProcess py(const std::string& code, const std::string& input) {
  system::RunOptions o;
  o.input = input;
  return system::run({VEMO_PYTHON, "-c", code}, o);
}

// Python's zlib and gzip decode our zlib stream `zz` and gzip stream `gg`; returns what they
// read, one after the other.
system::CompletedProcess python_reads(const std::string& zz, const std::string& gg) {
  std::string len(4, '\0');
  for (int i = 0; i < 4; ++i) len[i] = static_cast<char>((zz.size() >> (24 - 8 * i)) & 0xff);
  return py(
      "import sys, gzip, zlib\n"
      "d = sys.stdin.buffer.read()\n"
      "n = int.from_bytes(d[:4], 'big')\n"
      "sys.stdout.buffer.write(zlib.decompress(d[4:4+n]) + gzip.decompress(d[4+n:]))\n",
      len + zz + gg);
}

TEST(Compression, RoundTripAllFormatsIncludingEmpty) {
  for (const char* name : {"lz4", "deflate", "gz", "gzip"}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{70000}, size_t{300000}}) {
      std::string data = sample(n);
      EXPECT_EQ(decompress_data(compress_data(data, name), name), data) << name << " " << n;
    }
  }
  std::string data = sample(200000);
  for (int level : {0, 1, 9, 12})
    for (bool linked : {true, false})
      EXPECT_EQ(decompress_data(compress_data(data, "lz4", level, linked), "lz4"), data);
}

// The frame LZ4's one-call function writes with the preferences we ask for.
std::string one_call_frame(std::string_view data, int level, bool linked) {
  LZ4F_preferences_t prefs{};
  prefs.compressionLevel = level;
  prefs.frameInfo.blockMode = linked ? LZ4F_blockLinked : LZ4F_blockIndependent;
  prefs.frameInfo.contentSize = data.size();
  std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
  out.resize(LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs));
  return out;
}

TEST(Compression, Lz4FramesAreThoseOfTheOneCallFunctionAndReuseTheCallersString) {
  // Sizes around the 64 KiB block, where the block-by-block writer must split, flush and link
  // exactly as the one-call function does.
  const std::string big = sample(300000);
  std::string kept(1 << 20, 'z');  // larger and filled: must be replaced, not merged
  std::string back = "stale";
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537},
                   size_t{131072}, size_t{131073}, size_t{300000}}) {
    const std::string data = big.substr(0, n);
    for (int level : {0, 1, 3, 9})
      for (bool linked : {true, false}) {
        const std::string frame = compress_data(data, "lz4", level, linked);
        EXPECT_TRUE(frame == one_call_frame(data, level, linked)) << n << " " << level << linked;
        system::compress_data_to(kept, data, "lz4", level, linked);
        EXPECT_TRUE(kept == frame) << n << " " << level << linked;
        system::decompress_data_to(back, kept, "lz4");
        EXPECT_TRUE(back == data) << n << " " << level << linked;
      }
  }
}

TEST(Compression, Lz4FramesDecodeIntoFreshAndKeptStringsAroundTheSteps) {
  // Sizes around the steps in which the output was once made ready (256 KiB), and kept strings
  // larger and smaller than the result.
  const std::string big = sample(1300000);
  for (size_t n : {size_t{0}, size_t{131071}, size_t{131072}, size_t{262143}, size_t{262144},
                   size_t{262145}, size_t{393217}, size_t{1300000}}) {
    const std::string data = big.substr(0, n);
    for (bool linked : {true, false}) {
      LZ4F_preferences_t prefs{};
      prefs.frameInfo.blockMode = linked ? LZ4F_blockLinked : LZ4F_blockIndependent;
      prefs.frameInfo.contentSize = data.size();
      std::string frame(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
      frame.resize(
          LZ4F_compressFrame(frame.data(), frame.size(), data.data(), data.size(), &prefs));
      const std::string fresh = decompress_data(frame, "lz4");
      EXPECT_TRUE(fresh == data) << n << linked;
      // The header tells the size: the fresh output is made that large and never grown past
      // it (growing near the end copied everything into a block of twice the size).
      if (n > 0) {
        EXPECT_LT(fresh.capacity(), n + n / 4) << n << linked;
      }
      for (size_t kept_size : {size_t{0}, size_t{5}, n / 2, n + 300000}) {
        std::string kept(kept_size, 'k');
        system::decompress_data_to(kept, frame, "lz4");
        EXPECT_TRUE(kept == data) << n << linked << " " << kept_size;
      }
    }
  }
}

TEST(Compression, SmallLz4FramesGetRoomNearTheirSizeAndCompressibleOnesStillGrow) {
  // Messages of the bus are a few hundred bytes: each once cost a 128 KiB string filled with
  // zeros. Frames with and without their size stored; runs of zeros grow far past the input.
  const std::string text = sample(150);
  const std::string zeros(200000, '\0');
  for (const std::string* data : {&text, &zeros})
    for (bool stored : {true, false}) {
      LZ4F_preferences_t prefs{};
      if (stored) prefs.frameInfo.contentSize = data->size();
      std::string frame(LZ4F_compressFrameBound(data->size(), &prefs), '\0');
      frame.resize(
          LZ4F_compressFrame(frame.data(), frame.size(), data->data(), data->size(), &prefs));
      const std::string back = decompress_data(frame, "lz4");
      EXPECT_TRUE(back == *data) << data->size() << " " << stored;
      if (data == &text) {
        EXPECT_LT(back.capacity(), 4096u) << stored;
      }
    }
}

// A frame with the block size and content size of a given kind.
std::string lz4_frame_of(std::string_view data, LZ4F_blockSizeID_t block, bool stored) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = block;
  if (stored) prefs.frameInfo.contentSize = data.size();
  std::string frame(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
  frame.resize(LZ4F_compressFrame(frame.data(), frame.size(), data.data(), data.size(), &prefs));
  return frame;
}

TEST(Compression, Lz4FramesOfEveryBlockSizeWithAndWithoutTheirSize) {
  // The output is sized once from the header, with a block of room past a large content (so
  // that the last block is decoded in place), or grown as content arrives when the header does
  // not tell; zeros expand far beyond any guess from the input's size.
  const std::string text = sample(2500000);
  const std::string zeros(3000000, '\0');
  struct Lz4Case {
    const std::string* data;
    std::size_t size;
    LZ4F_blockSizeID_t block;
    std::size_t block_bytes;
  };
  const Lz4Case cases[] = {
      {&text, 2500000, LZ4F_default, 64 << 10},   {&text, 1048575, LZ4F_max64KB, 64 << 10},
      {&text, 1048576, LZ4F_max256KB, 256 << 10}, {&text, 2500000, LZ4F_max1MB, 1 << 20},
      {&text, 2500000, LZ4F_max4MB, 4 << 20},     {&text, 300000, LZ4F_max4MB, 4 << 20},
      {&zeros, 3000000, LZ4F_max64KB, 64 << 10},  {&zeros, 3000000, LZ4F_max4MB, 4 << 20},
  };
  for (const auto& c : cases) {
    const std::string_view data = std::string_view(*c.data).substr(0, c.size);
    for (bool stored : {true, false}) {
      const std::string frame = lz4_frame_of(data, c.block, stored);
      const std::string back = decompress_data(frame, "lz4");
      EXPECT_TRUE(back == data) << c.size << " " << c.block << " " << stored;
      if (stored) {
        EXPECT_LE(back.capacity(), c.size + c.block_bytes) << c.size << " " << c.block;
      }
      std::string kept(c.size / 3, 'k');
      system::decompress_data_to(kept, frame, "lz4");
      EXPECT_TRUE(kept == data) << c.size << " " << c.block << " " << stored;
    }
  }
}

TEST(Compression, AFailedLz4DecodeHandsOnNothing) {
  // The output is not filled before the decoder writes it: a frame that breaks off must not
  // leave what the string's memory held (or a part of the content) behind as a result.
  const std::string data = sample(700000);
  for (bool stored : {true, false}) {
    const std::string frame = lz4_frame_of(data, LZ4F_max64KB, stored);
    // Down to a header cut short, and nothing at all.
    for (std::size_t cut :
         {frame.size() - 5, frame.size() / 2, std::size_t{40}, std::size_t{3}, std::size_t{0}}) {
      std::string kept(900000, 'k');
      EXPECT_THROW(system::decompress_data_to(kept, frame.substr(0, cut), "lz4"), RuntimeError)
          << stored << " " << cut;
      EXPECT_TRUE(kept.empty()) << stored << " " << cut << ": " << kept.size() << " bytes left";
    }
  }
}

TEST(Compression, AFailedInflateHandsOnNothing) {
  const std::string data = sample(70000);
  for (const char* kind : {"deflate", "gzip"}) {
    const std::string packed = compress_data(data, kind);
    for (std::size_t cut : {packed.size() / 2, std::size_t{5}}) {
      std::string kept(900000, 'k');
      EXPECT_THROW(system::decompress_data_to(kept, packed.substr(0, cut), kind), RuntimeError)
          << kind << " " << cut;
      EXPECT_TRUE(kept.empty()) << kind << " " << cut << ": " << kept.size() << " bytes left";
    }
  }
}

TEST(Compression, UnknownNamesFail) {
  for (auto f : {+[] { compress_data("x", "bz2"); }, +[] { decompress_data("x", "bz2"); }}) {
    try {
      f();
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Unhandled compression 'bz2'");
    }
  }
}

TEST(Compression, GarbageAndTruncatedDataFail) {
  std::string frame = compress_data(sample(100000), "lz4");
  EXPECT_THROW(decompress_data("garbage!", "lz4"), RuntimeError);
  EXPECT_THROW(decompress_data(frame.substr(0, frame.size() / 2), "lz4"), RuntimeError);
  std::string z = compress_data(sample(100000), "deflate");
  EXPECT_THROW(decompress_data("garbage!", "deflate"), RuntimeError);
  EXPECT_THROW(decompress_data(z.substr(0, z.size() - 10), "deflate"), RuntimeError);
  std::string g = compress_data(sample(100000), "gzip");
  EXPECT_THROW(decompress_data(g.substr(0, g.size() - 3), "gzip"), RuntimeError);
  EXPECT_THROW(decompress_data("\x1f\x8b garbage", "gzip"), RuntimeError);
}

TEST(CompressionPeers, ProbeLz4FramesDecodeWithPythonAndTheLz4Tool) {
  const std::string data = sample(400000);
  for (bool linked : {true, false}) {
    system::PopenOptions o;
    std::vector<std::string> args{PROBE, "compress", "lz4"};
    if (!linked) args.push_back("--independent");
    system::RunOptions ro;
    ro.input = data;
    auto frame = system::run(args, ro);
    ASSERT_EQ(frame.returncode, 0) << frame.err;
    auto r =
        py("import sys, lz4.frame\n"
           "d = sys.stdin.buffer.read()\n"
           "info = lz4.frame.get_frame_info(d)\n"
           "sys.stdout.buffer.write(str(info['block_linked']).encode() + b'\\n')\n"
           "sys.stdout.buffer.write(lz4.frame.decompress(d))\n",
           frame.out);
    ASSERT_EQ(r.returncode, 0) << r.err;
    EXPECT_EQ(r.out, std::string(linked ? "True\n" : "False\n") + data);
    system::RunOptions lo;
    lo.input = frame.out;
    auto tool = system::run({"lz4", "-dc"}, lo);
    EXPECT_EQ(tool.returncode, 0);
    EXPECT_TRUE(tool.out == data) << "lz4 tool output differs";
  }
}

TEST(CompressionPeers, PythonFramesWithChecksumsDecode) {
  const std::string data = sample(300000);
  for (const char* opts :
       {"content_checksum=True, block_checksum=True", "block_linked=False, store_size=False",
        "compression_level=16, block_size=lz4.frame.BLOCKSIZE_MAX4MB"}) {
    auto frame =
        py(std::string("import sys, lz4.frame\n"
                       "sys.stdout.buffer.write(lz4.frame.compress(sys.stdin.buffer.read(), ") +
               opts + "))\n",
           data);
    ASSERT_EQ(frame.returncode, 0) << frame.err;
    EXPECT_TRUE(decompress_data(frame.out, "lz4") == data) << opts;
  }
  // A flipped byte under a content checksum is detected, not passed on.
  auto frame =
      py("import sys, lz4.frame\n"
         "sys.stdout.buffer.write(lz4.frame.compress(sys.stdin.buffer.read(), "
         "content_checksum=True, block_checksum=True))\n",
         data);
  std::string bad = frame.out;
  bad[bad.size() / 2] ^= 0x40;
  EXPECT_THROW(decompress_data(bad, "lz4"), RuntimeError);
}

TEST(CompressionPeers, ZlibAndMultiMemberGzipFromPython) {
  const std::string data = sample(100000);
  auto z =
      py("import sys, zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))", data);
  EXPECT_TRUE(decompress_data(z.out, "deflate") == data);
  auto g =
      py("import sys, gzip\n"
         "d = sys.stdin.buffer.read()\n"
         "sys.stdout.buffer.write(gzip.compress(d[:1000]) + gzip.compress(d[1000:]))\n",
         data);
  EXPECT_TRUE(decompress_data(g.out, "gzip") == data);
  // and the other way: Python reads ours
  auto back = python_reads(compress_data(data, "deflate"), compress_data(data, "gz"));
  ASSERT_EQ(back.returncode, 0) << back.err;
  EXPECT_TRUE(back.out == data + data);
}

// zlib is fed and drained in slices (its counters are 32 bits); with tiny slices every boundary
// case of that loop is walked, and Python's zlib and gzip still read what comes out.
TEST(CompressionPeers, SlicedZlibStreamsStayWhole) {
  const size_t previous = system::detail::set_zlib_slice(7);
  const std::string data = sample(50000);
  std::string zz, gg, z_back, g_back;
  std::string python_z, python_g;
  try {
    zz = compress_data(data, "deflate");
    gg = compress_data(data, "gzip");
    python_z =
        py("import sys, zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))",
           data)
            .out;
    python_g = py("import sys, gzip\n"
                  "d = sys.stdin.buffer.read()\n"
                  "sys.stdout.buffer.write(gzip.compress(d[:777]) + gzip.compress(d[777:]) + "
                  "bytes(5))\n",
                  data)
                   .out;
    z_back = decompress_data(python_z, "deflate");
    g_back = decompress_data(python_g, "gzip");
    EXPECT_THROW(decompress_data(python_z.substr(0, python_z.size() - 3), "deflate"), RuntimeError);
    EXPECT_THROW(decompress_data(python_g.substr(0, 5000), "gzip"), RuntimeError);
  } catch (...) {
    system::detail::set_zlib_slice(previous);
    throw;
  }
  system::detail::set_zlib_slice(previous);
  EXPECT_TRUE(z_back == data);
  EXPECT_TRUE(g_back == data);
  auto back = python_reads(zz, gg);
  ASSERT_EQ(back.returncode, 0) << back.err;
  EXPECT_TRUE(back.out == data + data);
}

}  // namespace
