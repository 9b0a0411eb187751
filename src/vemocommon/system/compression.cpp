#include "vemocommon/system/compression.hpp"

#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/types/value_arena.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/uninitialized_string.hpp"

namespace vemocommon::system {

namespace {

[[noreturn]] void unhandled(std::string_view name) {
  throw ValueError("Unhandled compression " + Value(std::string(name)).display());
}

enum class Format { Lz4, Deflate, Gzip };

Format format_of(std::string_view name) {
  if (name == "lz4") return Format::Lz4;
  if (name == "deflate") return Format::Deflate;
  if (name == "gz" || name == "gzip") return Format::Gzip;
  unhandled(name);
}

double saving(size_t uncompressed, size_t compressed) {
  if (uncompressed == 0) return 0.0;
  return 100.0 - 100.0 * static_cast<double>(compressed) / static_cast<double>(uncompressed);
}

[[noreturn]] void lz4_failed(const char* call, size_t code) {
  throw RuntimeError(std::string(call) + " failed with code: " + LZ4F_getErrorName(code));
}

// One context of each kind per thread, kept between calls: creating one per frame costs more
// than compressing a small message.
struct Lz4Contexts {
  LZ4F_cctx* cctx = nullptr;
  LZ4F_dctx* dctx = nullptr;
  Lz4Contexts() {
    size_t rc = LZ4F_createCompressionContext(&cctx, LZ4F_VERSION);
    if (LZ4F_isError(rc)) lz4_failed("LZ4F_createCompressionContext", rc);
    rc = LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
    if (LZ4F_isError(rc)) {
      LZ4F_freeCompressionContext(cctx);
      lz4_failed("LZ4F_createDecompressionContext", rc);
    }
  }
  ~Lz4Contexts() {
    LZ4F_freeCompressionContext(cctx);
    LZ4F_freeDecompressionContext(dctx);
  }
  Lz4Contexts(const Lz4Contexts&) = delete;
  Lz4Contexts& operator=(const Lz4Contexts&) = delete;
};

Lz4Contexts& lz4_contexts() {
  thread_local Lz4Contexts contexts;
  return contexts;
}

// The frame is written block by block, each straight into the caller's string while the room it
// already has (the previous frame of a reused string) is enough for the block's worst case,
// then through a small buffer that stays in cache and is appended. So the output is never
// zero-filled to the frame's bound, and a caller that reuses its string pays for neither an
// allocation nor, mostly, a copy. The preferences are those the one-call frame function picks
// (content size, flushing every block, one block needs no link), so the frame is byte for byte
// the one it writes.
void lz4_compress(std::string& out, std::string_view data, int level, bool linked) {
  constexpr size_t kBlock = 64 * 1024;  // LZ4's default block size
  LZ4F_preferences_t prefs{};
  prefs.compressionLevel = level;
  prefs.autoFlush = 1;
  prefs.frameInfo.blockMode =
      linked && data.size() > kBlock ? LZ4F_blockLinked : LZ4F_blockIndependent;
  prefs.frameInfo.contentSize = data.size();
  LZ4F_compressOptions_t options{};
  options.stableSrc = 1;  // the whole input stays in place: linked blocks refer back into it
  LZ4F_cctx* cctx = lz4_contexts().cctx;
  thread_local std::unique_ptr<char[]> chunk;
  thread_local size_t chunk_size = 0;
  const size_t need = std::max<size_t>(LZ4F_compressBound(kBlock, &prefs), LZ4F_HEADER_SIZE_MAX);
  if (chunk_size < need) {
    chunk = std::make_unique_for_overwrite<char[]>(need);
    chunk_size = need;
  }
  // Bytes written so far; once the string's own room runs out, the string holds exactly them.
  size_t at = 0;
  bool in_place = true;
  auto put = [&](const char* call, auto write) {
    if (in_place && out.size() - at >= need) {
      const size_t n = write(out.data() + at, out.size() - at);
      if (LZ4F_isError(n)) lz4_failed(call, n);
      at += n;
      return;
    }
    if (in_place) {
      in_place = false;
      out.resize(at);
      out.reserve(LZ4F_compressFrameBound(data.size(), &prefs));
    }
    const size_t n = write(chunk.get(), chunk_size);
    if (LZ4F_isError(n)) lz4_failed(call, n);
    out.append(chunk.get(), n);
    at += n;
  };
  put("LZ4F_compressBegin",
      [&](char* dst, size_t cap) { return LZ4F_compressBegin(cctx, dst, cap, &prefs); });
  for (size_t pos = 0; pos < data.size(); pos += kBlock) {
    const size_t n = std::min(kBlock, data.size() - pos);
    put("LZ4F_compressUpdate", [&](char* dst, size_t cap) {
      return LZ4F_compressUpdate(cctx, dst, cap, data.data() + pos, n, &options);
    });
  }
  put("LZ4F_compressEnd",
      [&](char* dst, size_t cap) { return LZ4F_compressEnd(cctx, dst, cap, &options); });
  out.resize(at);
}

// Decodes into out, reusing the room it holds: a string kept by the caller is grown only when the
// frame is larger than anything it held before. The output is never filled before the decoder
// writes it (on a fresh output of megabytes the filling was a fifth of the time).
void lz4_decompress(std::string& out, std::string_view data) {
  LZ4F_dctx* ctx = lz4_contexts().dctx;
  LZ4F_resetDecompressionContext(ctx);
  auto check = [](size_t code) {
    if (LZ4F_isError(code)) lz4_failed("LZ4F_decompress", code);
    return code;
  };
  const char* src = data.data();
  size_t left = data.size();
  // The frame header tells the content size when the writer stored it: decode straight into a
  // buffer of that size (no more than LZ4 can expand the input to, so that a forged header
  // cannot ask for more memory than the data could ever fill).
  LZ4F_frameInfo_t info{};
  size_t header = left;
  size_t hint = check(LZ4F_getFrameInfo(ctx, &info, src, &header));
  src += header;
  left -= header;
  const size_t most = left * 256 + (1 << 16);
  // Without the size, a small frame (a message of the bus) is given room near its own size: a
  // block's worth for each of them cost more than decoding it.
  const size_t expected = info.contentSize
                              ? std::min<size_t>(static_cast<size_t>(info.contentSize), most)
                          : left < (size_t{1} << 14) ? left * 4
                                                     : std::max<size_t>(left * 3, 1 << 16);
  // The decoder writes a block in place only where a whole block fits, else through a buffer of
  // its own and a copy: a large frame gets a block of room past its content, so that its last
  // block is written in place too (a small one keeps its string near its size).
  const int size_id = info.blockSizeID == LZ4F_default ? LZ4F_max64KB : info.blockSizeID;
  const size_t block = size_t{1} << (8 + 2 * std::clamp(size_id, 4, 7));
  const size_t room = expected + (info.contentSize && expected >= (size_t{1} << 20) ? block : 0);
  out.clear();
  if (room > out.capacity()) {
    out.reserve(room);
    value_internal::advise_huge_pages(out.data(), out.capacity());
  }
  size_t pos = 0;
  try {
    utils::resize_uninitialized(out, room);
    while (hint != 0) {
      if (pos == out.size()) {
        // Full: a frame without its size that outgrew the guess. Everything held is content.
        const size_t grown = std::max(out.size() * 2, pos + (size_t{1} << 16));
        out.reserve(grown);
        utils::resize_uninitialized(out, grown);
      }
      size_t dst_size = out.size() - pos, src_size = left;
      hint = check(LZ4F_decompress(ctx, out.data() + pos, &dst_size, src, &src_size, nullptr));
      pos += dst_size;
      src += src_size;
      left -= src_size;
      if (hint != 0 && src_size == 0 && dst_size == 0) break;  // input exhausted
    }
    if (hint != 0)
      throw RuntimeError("LZ4 frame is incomplete: the data ended before the frame did");
  } catch (...) {
    out.clear();  // never hand on bytes nobody wrote
    throw;
  }
  out.resize(pos);
}

std::string zlib_error(int code, const z_stream& s, const char* what) {
  return "Error " + std::to_string(code) + " while " + what + ": " +
         (s.msg                 ? s.msg
          : code == Z_BUF_ERROR ? "incomplete or truncated stream"
                                : "zlib error");
}

// zlib counts in 32 bits: input is fed and output taken in slices no larger than this, so that
// data beyond 4 GiB is neither cut short nor overrun.
size_t g_zlib_slice = size_t{1} << 30;

uInt slice(size_t n) { return static_cast<uInt>(std::min(n, g_zlib_slice)); }

std::string deflate_data(std::string_view data, int window_bits, int level) {
  z_stream s{};
  int rc = deflateInit2(&s, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw RuntimeError(zlib_error(rc, s, "compressing data"));
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&s, deflateEnd);
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 32, '\0');
  const auto* in = reinterpret_cast<const Bytef*>(data.data());
  size_t in_left = data.size(), produced = 0;
  while (true) {
    if (s.avail_in == 0 && in_left > 0) {
      s.next_in = const_cast<Bytef*>(in);
      s.avail_in = slice(in_left);
      in += s.avail_in;
      in_left -= s.avail_in;
    }
    if (produced == out.size()) out.resize(out.size() * 2);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    s.avail_out = slice(out.size() - produced);
    const uInt room = s.avail_out;
    rc = deflate(&s, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    produced += room - s.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw RuntimeError(zlib_error(rc, s, "compressing data"));
  }
  out.resize(produced);
  return out;
}

// window_bits 15: zlib stream; 31: gzip members, one after another until the input ends.
std::string inflate_data(std::string_view data, int window_bits) {
  if (window_bits > 15 && data.empty()) return {};  // no gzip member at all
  z_stream s{};
  int rc = inflateInit2(&s, window_bits);
  if (rc != Z_OK) throw RuntimeError(zlib_error(rc, s, "decompressing data"));
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&s, inflateEnd);
  std::string out;
  char buf[1 << 16];
  const auto* in = reinterpret_cast<const Bytef*>(data.data());
  size_t in_left = data.size();
  auto refill = [&] {
    if (s.avail_in == 0 && in_left > 0) {
      s.next_in = const_cast<Bytef*>(in);
      s.avail_in = slice(in_left);
      in += s.avail_in;
      in_left -= s.avail_in;
    }
  };
  const bool gzip = window_bits > 15;
  bool ended = false;
  while (true) {
    refill();
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
    if (rc == Z_STREAM_END) {
      ended = true;
      refill();
      if (!gzip || s.avail_in == 0) break;
      // gzip: further members may follow; trailing zero padding is ignored.
      bool only_zeros = true;
      for (uInt i = 0; i < s.avail_in && only_zeros; ++i) only_zeros = s.next_in[i] == 0;
      for (size_t i = 0; i < in_left && only_zeros; ++i) only_zeros = in[i] == 0;
      if (only_zeros) break;
      inflateReset(&s);
      ended = false;
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && s.avail_in == 0 && in_left == 0) break;
    throw RuntimeError(zlib_error(rc, s, "decompressing data"));
  }
  if (!ended) {
    if (gzip)
      throw RuntimeError("Compressed file ended before the end-of-stream marker was reached");
    throw RuntimeError("Error -5 while decompressing data: incomplete or truncated stream");
  }
  return out;
}

double elapsed_ms(utils::Clock::MonoTime start) {
  return std::chrono::duration<double, std::milli>(utils::clock().monotonic() - start).count();
}

}  // namespace

namespace detail {
// Lets tests walk the slicing with small data.
size_t set_zlib_slice(size_t bytes) { return std::exchange(g_zlib_slice, bytes); }
}  // namespace detail

void compress_data_to(std::string& out, std::string_view data, std::string_view compression,
                      int compression_level, bool lz4_block_linked) {
  const Format f = format_of(compression);
  // Emptied first: data refused (even before its header is read) leaves nothing stale behind.
  out.clear();
  const auto start = utils::clock().monotonic();
  switch (f) {
    case Format::Lz4:
      lz4_compress(out, data, compression_level, lz4_block_linked);
      break;
    case Format::Deflate:
      out = deflate_data(data, 15, Z_DEFAULT_COMPRESSION);
      break;
    case Format::Gzip:
      out = deflate_data(data, 31, Z_DEFAULT_COMPRESSION);
      break;
  }
  logging::get_logger("vemocommon.general")
      .debug("%s compression ratio: %d => %d = %0.2f%%, time: %0.2fms", std::string(compression),
             data.size(), out.size(), saving(data.size(), out.size()), elapsed_ms(start));
}

std::string compress_data(std::string_view data, std::string_view compression,
                          int compression_level, bool lz4_block_linked) {
  std::string out;
  compress_data_to(out, data, compression, compression_level, lz4_block_linked);
  return out;
}

void decompress_data_to(std::string& out, std::string_view data, std::string_view compression) {
  const Format f = format_of(compression);
  // Emptied first: data refused (even before its header is read) leaves nothing stale behind.
  out.clear();
  const auto start = utils::clock().monotonic();
  switch (f) {
    case Format::Lz4:
      lz4_decompress(out, data);
      break;
    case Format::Deflate:
      out = inflate_data(data, 15);
      break;
    case Format::Gzip:
      out = inflate_data(data, 31);
      break;
  }
  logging::get_logger().debug("%s decompression ratio: %d => %d = %0.2f%%, time: %0.2fms",
                              std::string(compression), data.size(), out.size(),
                              saving(out.size(), data.size()), elapsed_ms(start));
}

std::string decompress_data(std::string_view data, std::string_view compression) {
  std::string out;
  decompress_data_to(out, data, compression);
  return out;
}

std::string zstd_compress(std::string_view data) {
  // One call over the whole input, so the frame header carries its size; the content checksum
  // lets a reader tell a damaged frame from good data.
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!ctx) throw RuntimeError("zstd: out of memory");
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress2(ctx.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) throw RuntimeError(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::string zstd_decompress(std::string_view data, std::size_t max_size) {
  const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) throw RuntimeError("zstd: not a zstd frame");
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) throw RuntimeError("zstd: frame without its content size");
  auto too_large = [&](unsigned long long n) {
    return RuntimeError("zstd: content of " + std::to_string(n) + " bytes exceeds the limit of " +
                        std::to_string(max_size));
  };
  if (size > max_size) throw too_large(size);
  // The header's size is a claim: the output grows with what the frame really holds, so a
  // few bytes that claim a gigabyte cost no gigabyte.
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) throw RuntimeError("zstd: out of memory");
  std::string out;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  const std::size_t step = ZSTD_DStreamOutSize();
  size_t left = 1;
  while (left != 0) {
    const std::size_t have = out.size();
    out.resize(have + step);
    ZSTD_outBuffer o{out.data() + have, step, 0};
    left = ZSTD_decompressStream(ctx.get(), &o, &in);
    out.resize(have + o.pos);
    if (ZSTD_isError(left)) throw RuntimeError(std::string("zstd: ") + ZSTD_getErrorName(left));
    if (out.size() > max_size) throw too_large(out.size());
    if (left != 0 && in.pos == in.size && o.pos < step)
      throw RuntimeError("zstd: the frame is cut short");
  }
  if (out.size() != size) throw RuntimeError("zstd: content shorter than its header says");
  return out;
}

}  // namespace vemocommon::system
