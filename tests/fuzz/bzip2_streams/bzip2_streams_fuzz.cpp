// libFuzzer target of the piecewise bzip2 reader (backup archives): arbitrary bytes decoded by
// several threads must give what a plain decoder reading stream after stream gives, the same
// bytes or a failure, and never a crash.
#include <bzlib.h>

#include <cstring>
#include <string>

#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/bzip2_streams.hpp"

using vemo_fuzz::require;

namespace {

struct Bz2FuzzOutcome {
  bool failed = false;
  std::string data;
};

// Streams one after another; after the first, only while the next bytes start another.
Bz2FuzzOutcome bz2_fuzz_reference(const char* in, std::size_t size) {
  Bz2FuzzOutcome out;
  std::size_t pos = 0;
  bool first = true;
  static const unsigned char block[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  static const unsigned char end[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
  while (first ||
         (size - pos >= 10 && std::memcmp(in + pos, "BZh", 3) == 0 && in[pos + 3] >= '1' &&
          in[pos + 3] <= '9' &&
          (std::memcmp(in + pos + 4, block, 6) == 0 || std::memcmp(in + pos + 4, end, 6) == 0))) {
    first = false;
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) std::abort();
    z.next_in = const_cast<char*>(in + pos);
    z.avail_in = static_cast<unsigned>(size - pos);
    int r = BZ_OK;
    char buffer[65536];
    while (r == BZ_OK) {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      r = BZ2_bzDecompress(&z);
      out.data.append(buffer, sizeof buffer - z.avail_out);
      if (r == BZ_OK && z.avail_in == 0 && z.avail_out > 0) r = BZ_UNEXPECTED_EOF;
      // The output bound of a fuzz run: bzip2 expands fifty-fold at most per block.
      if (out.data.size() > (64u << 20)) std::abort();
    }
    pos = size - z.avail_in;
    BZ2_bzDecompressEnd(&z);
    if (r != BZ_STREAM_END) {
      out.failed = true;
      return out;
    }
  }
  return out;
}

Bz2FuzzOutcome bz2_fuzz_ours(const char* in, std::size_t size, unsigned threads) {
  Bz2FuzzOutcome out;
  std::size_t at = 0;
  vemocommon::package::Bzip2StreamReader reader(
      [&](char* buffer, std::size_t n) {
        n = std::min(n, size - at);
        std::memcpy(buffer, in + at, n);
        at += n;
        return n;
      },
      threads);
  try {
    char buffer[65536];
    while (const std::size_t n = reader.read(buffer, sizeof buffer)) out.data.append(buffer, n);
  } catch (const vemocommon::RuntimeError&) {
    out.failed = true;
  }
  return out;
}

}  // namespace

VEMO_FUZZ_TARGET(bzip2_streams) {
  const char* in = reinterpret_cast<const char*>(data);
  const Bz2FuzzOutcome expected = bz2_fuzz_reference(in, size);
  for (unsigned threads : {1u, 3u}) {
    const Bz2FuzzOutcome got = bz2_fuzz_ours(in, size, threads);
    require(got.failed == expected.failed);
    // Before a failure the bytes handed out are a prefix of the reference's.
    if (got.failed)
      require(got.data.size() <= expected.data.size() &&
              expected.data.compare(0, got.data.size(), got.data) == 0);
    else
      require(got.data == expected.data);
  }
  return 0;
}
