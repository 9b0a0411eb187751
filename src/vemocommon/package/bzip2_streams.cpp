#include "vemocommon/package/bzip2_streams.hpp"

#include <bzlib.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::package {

namespace {

// One block of bzip2 -9 holds 900000 bytes less a few the run-length stage may add; a chunk
// a little smaller stays one block.
constexpr std::size_t BZ_CHUNK = 899000;
// Pieces handed to one decoder: long enough to hold a few streams, short enough to spread.
constexpr std::size_t BZ_MIN_PIECE = 1u << 20;
// No stream start this far into the rest: not our layout, decoded on from here in one go.
constexpr std::size_t BZ_MAX_PIECE = 16u << 20;
constexpr std::size_t BZ_READ_STEP = 1u << 20;
// What one piece may decode to; beyond it the rest is decoded in one go (bounded memory for a
// piece of runs that expands fifty-fold).
constexpr std::size_t BZ_MAX_PIECE_OUTPUT = 64u << 20;
constexpr std::size_t BZ_HEADER = 10;
constexpr unsigned char BZ_BLOCK_MAGIC[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr unsigned char BZ_END_MAGIC[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

// "BZh", a block size, then a block or the end of an empty stream.
bool bz_stream_start(const char* p) {
  return p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9' &&
         (std::memcmp(p + 4, BZ_BLOCK_MAGIC, 6) == 0 || std::memcmp(p + 4, BZ_END_MAGIC, 6) == 0);
}

[[noreturn]] void bz_failed(int r) {
  switch (r) {
    case BZ_MEM_ERROR:
      throw RuntimeError("bzip2: out of memory");
    case BZ_DATA_ERROR:
    case BZ_DATA_ERROR_MAGIC:
      throw RuntimeError("bzip2 data is damaged");
    default:
      throw RuntimeError("bzip2 failed (" + std::to_string(r) + ")");
  }
}

// Every stream of bzip2 -9 takes some 8 MiB of tables (7.6 for compressing, 3.6 for decoding),
// handed back at its end. Fresh from the system for each of the thousands of streams of an
// archive they would be faulted in page by page every time, a large part of the work on a
// virtual machine; kept here they are taken again as they are. Kept only while a writer or
// reader of streams lives (a Use): a long-running process (the agent) holds no tables between
// its archives.
class BzMemory {
 public:
  class Use {
   public:
    Use() {
      std::lock_guard guard(lock());
      ++users();
    }
    ~Use() {
      std::vector<Held> release;
      {
        std::lock_guard guard(lock());
        if (--users() == 0) {
          release.swap(held());
          held_bytes() = 0;
        }
      }
      for (const Held& h : release) std::free(h.block);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
  };

  // The bytes of tables kept for reuse now (for tests).
  static std::size_t kept() {
    std::lock_guard guard(lock());
    return held_bytes();
  }

  static void* alloc(void*, int items, int size) {
    const std::size_t bytes = static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
    {
      std::lock_guard guard(lock());
      auto& cached = held();
      for (std::size_t i = 0; i < cached.size(); ++i) {
        if (cached[i].bytes != bytes) continue;
        char* block = cached[i].block;
        held_bytes() -= bytes;
        cached[i] = cached.back();
        cached.pop_back();
        return block + HEADER;
      }
    }
    char* block = static_cast<char*>(std::malloc(bytes + HEADER));
    if (!block) return nullptr;
    std::memcpy(block, &bytes, sizeof bytes);
    return block + HEADER;
  }

  static void free(void*, void* address) {
    if (!address) return;
    char* block = static_cast<char*>(address) - HEADER;
    std::size_t bytes;
    std::memcpy(&bytes, block, sizeof bytes);
    {
      std::lock_guard guard(lock());
      if (users() > 0 && held_bytes() + bytes <= MAX_HELD) {
        held().push_back({block, bytes});
        held_bytes() += bytes;
        return;
      }
    }
    std::free(block);
  }

  static void use(bz_stream& z) {
    z.bzalloc = &BzMemory::alloc;
    z.bzfree = &BzMemory::free;
  }

 private:
  static constexpr std::size_t HEADER = 16;  // the size, and malloc's alignment kept
  // Tables for eight compressing and eight decoding threads.
  static constexpr std::size_t MAX_HELD = 160u << 20;
  struct Held {
    char* block;
    std::size_t bytes;
  };
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<Held>& held() {
    static auto* v = new std::vector<Held>();  // never destroyed: streams may end at exit
    return *v;
  }
  static std::size_t& held_bytes() {
    static std::size_t n = 0;
    return n;
  }
  static std::size_t& users() {
    static std::size_t n = 0;
    return n;
  }
};

struct BzDecoder {
  bz_stream z{};
  bool open = false;
  void start() {
    z = bz_stream{};
    BzMemory::use(z);
    const int r = BZ2_bzDecompressInit(&z, 0, 0);
    if (r != BZ_OK) bz_failed(r);
    open = true;
  }
  void end() {
    if (open) BZ2_bzDecompressEnd(&z);
    open = false;
  }
  ~BzDecoder() { end(); }
};

struct BzPieceResult {
  bool whole = false;  // whole streams to the piece's last byte, within the output bound
  std::string data;
};

// A piece decodes on its own when it is whole streams, each directly after the other, up to its
// last byte: exactly what a decoder reading from its start would make of those bytes.
BzPieceResult bz_decode_piece(const std::string& in) {
  BzPieceResult result;
  if (in.empty()) return result;  // no stream at all: the one decoder says so
  std::string& out = result.data;
  std::size_t produced = 0;
  out.resize(std::min(BZ_MAX_PIECE_OUTPUT, in.size() * 4 + (1u << 20)));
  std::size_t pos = 0;
  BzDecoder d;
  while (pos < in.size()) {
    if (in.size() - pos < BZ_HEADER || !bz_stream_start(in.data() + pos)) return {};
    d.start();
    d.z.next_in = const_cast<char*>(in.data() + pos);
    d.z.avail_in = static_cast<unsigned>(in.size() - pos);
    while (true) {
      if (produced == out.size()) {
        if (out.size() >= BZ_MAX_PIECE_OUTPUT) return {};
        out.resize(std::min(BZ_MAX_PIECE_OUTPUT, out.size() * 2));
      }
      d.z.next_out = out.data() + produced;
      d.z.avail_out = static_cast<unsigned>(out.size() - produced);
      const unsigned before_in = d.z.avail_in;
      const unsigned before_out = d.z.avail_out;
      const int r = BZ2_bzDecompress(&d.z);
      produced = out.size() - d.z.avail_out;
      if (r == BZ_STREAM_END) break;
      if (r != BZ_OK) return {};
      // Input used up without the stream's end: the stream runs on past this piece.
      if (d.z.avail_in == 0 && d.z.avail_out > 0) return {};
      if (d.z.avail_in == before_in && d.z.avail_out == before_out) return {};
    }
    pos = in.size() - d.z.avail_in;
    d.end();
  }
  out.resize(produced);
  result.whole = true;
  return result;
}

// Decodes from a stream start to the end of the input, stream after stream; bytes after the
// last stream that do not start another are left alone.
class BzSequential {
 public:
  BzSequential(std::string buffered, Bzip2StreamReader::Input& input, bool input_end)
      : in_(std::move(buffered)), input_(input), input_end_(input_end) {}

  std::size_t read(char* buffer, std::size_t size) {
    std::size_t produced = 0;
    while (produced == 0 && !done_ && size > 0) {
      if (!decoder_.open) {
        if (started_ && (!fill(BZ_HEADER) || !bz_stream_start(in_.data() + pos_))) {
          done_ = true;
          break;
        }
        decoder_.start();
        started_ = true;
      }
      if (pos_ == in_.size() && !fill(1)) throw RuntimeError("truncated bzip2 input");
      decoder_.z.next_in = in_.data() + pos_;
      decoder_.z.avail_in =
          static_cast<unsigned>(std::min<std::size_t>(in_.size() - pos_, 1u << 30));
      decoder_.z.next_out = buffer + produced;
      decoder_.z.avail_out =
          static_cast<unsigned>(std::min<std::size_t>(size - produced, 1u << 30));
      const unsigned offered = decoder_.z.avail_in;
      const unsigned room = decoder_.z.avail_out;
      const int r = BZ2_bzDecompress(&decoder_.z);
      pos_ += offered - decoder_.z.avail_in;
      produced += room - decoder_.z.avail_out;
      if (r == BZ_STREAM_END)
        decoder_.end();
      else if (r != BZ_OK)
        bz_failed(r);
    }
    return produced;
  }

 private:
  // At least `need` bytes from pos_ on, unless the input ends first.
  bool fill(std::size_t need) {
    while (in_.size() - pos_ < need && !input_end_) {
      if (pos_ > 0) {
        in_.erase(0, pos_);
        pos_ = 0;
      }
      const std::size_t had = in_.size();
      in_.resize(had + BZ_READ_STEP);
      const std::size_t n = input_(in_.data() + had, BZ_READ_STEP);
      in_.resize(had + n);
      if (n == 0) input_end_ = true;
    }
    return in_.size() - pos_ >= need;
  }

  std::string in_;
  std::size_t pos_ = 0;
  Bzip2StreamReader::Input& input_;
  bool input_end_;
  BzDecoder decoder_;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Bzip2StreamWriter::Impl {
  // First, so that it ends after the jobs whose streams hand their tables back.
  BzMemory::Use memory;
  Output output;
  unsigned threads;
  Options options;
  std::string chunk;
  std::deque<std::future<std::string>> jobs;
  bool any = false;

  static std::string compress(const std::string& in, int level) {
    std::string out(in.size() + in.size() / 100 + 600, '\0');
    bz_stream z{};
    BzMemory::use(z);
    int r = BZ2_bzCompressInit(&z, level, 0, 0);
    if (r != BZ_OK) bz_failed(r);
    z.next_in = const_cast<char*>(in.data());
    z.avail_in = static_cast<unsigned>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<unsigned>(out.size());
    // The output has room for the whole stream: one call finishes it.
    do r = BZ2_bzCompress(&z, BZ_FINISH);
    while (r == BZ_FINISH_OK && z.avail_out > 0);
    const std::size_t size = out.size() - z.avail_out;
    BZ2_bzCompressEnd(&z);
    if (r != BZ_STREAM_END) bz_failed(r);
    out.resize(size);
    return out;
  }

  // The stream must be exactly one stream that decodes to `in`, nothing more or less.
  static void check(const std::string& packed, const std::string& in) {
    std::string back(in.size() + 1, '\0');
    BzDecoder d;
    d.start();
    d.z.next_in = const_cast<char*>(packed.data());
    d.z.avail_in = static_cast<unsigned>(packed.size());
    d.z.next_out = back.data();
    d.z.avail_out = static_cast<unsigned>(back.size());
    int r = BZ_OK;
    while (r == BZ_OK && d.z.avail_out > 0) {
      const unsigned before = d.z.avail_in + d.z.avail_out;
      r = BZ2_bzDecompress(&d.z);
      if (r == BZ_OK && d.z.avail_in + d.z.avail_out == before) break;
    }
    const std::size_t size = back.size() - d.z.avail_out;
    if (r != BZ_STREAM_END || d.z.avail_in != 0 || size != in.size() ||
        std::memcmp(back.data(), in.data(), size) != 0)
      throw RuntimeError("bzip2: a compressed block does not decode to its input");
  }

  static std::string job(std::string in, const Options& options) {
    std::string packed =
        options.compress ? options.compress(in, options.level) : compress(in, options.level);
    if (options.check_streams) check(packed, in);
    return packed;
  }

  void submit() {
    const auto policy = threads > 1 ? std::launch::async : std::launch::deferred;
    jobs.push_back(std::async(policy, &Impl::job, std::move(chunk), std::cref(options)));
    chunk = std::string();
    chunk.reserve(BZ_CHUNK);
    any = true;
    while (jobs.size() > 2 * static_cast<std::size_t>(threads) - 1) drain_one();
  }

  void drain_one() {
    const std::string packed = jobs.front().get();
    jobs.pop_front();
    output(packed.data(), packed.size());
  }
};

Bzip2StreamWriter::Bzip2StreamWriter(Output output, unsigned threads, int level)
    : Bzip2StreamWriter(std::move(output), threads, Options{.level = level}) {}

Bzip2StreamWriter::Bzip2StreamWriter(Output output, unsigned threads, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->output = std::move(output);
  impl_->threads = std::max(1u, threads);
  impl_->options = std::move(options);
  impl_->chunk.reserve(BZ_CHUNK);
}

// Futures of std::async wait for their thread; deferred ones never run.
Bzip2StreamWriter::~Bzip2StreamWriter() = default;

void Bzip2StreamWriter::write(const char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t take = std::min(size, BZ_CHUNK - impl_->chunk.size());
    impl_->chunk.append(data, take);
    data += take;
    size -= take;
    if (impl_->chunk.size() == BZ_CHUNK) impl_->submit();
  }
}

void Bzip2StreamWriter::finish() {
  // Nothing written still makes a stream: an empty file is no bzip2 file.
  if (!impl_->chunk.empty() || !impl_->any) impl_->submit();
  while (!impl_->jobs.empty()) impl_->drain_one();
}

// ---------------------------------------------------------------------------------------------

struct Bzip2StreamReader::Impl {
  struct Piece {
    std::shared_ptr<const std::string> compressed;
    std::future<BzPieceResult> decoded;
    bool rest = false;  // the rest of the file, for the one decoder
  };

  // First, so that it ends after the decoders that hand their tables back.
  BzMemory::Use memory;

  Input input;
  unsigned threads;
  std::string pending;
  std::size_t scanned = 0;
  bool input_end = false;
  std::deque<Piece> pieces;
  std::string current;
  std::size_t current_pos = 0;
  std::unique_ptr<BzSequential> sequential;

  bool read_more() {
    const std::size_t had = pending.size();
    pending.resize(had + BZ_READ_STEP);
    const std::size_t n = input(pending.data() + had, BZ_READ_STEP);
    pending.resize(had + n);
    if (n == 0) input_end = true;
    return n > 0;
  }

  // The first stream start at or after BZ_MIN_PIECE in `pending`, or npos.
  std::size_t next_start() {
    std::size_t from = std::max(scanned, BZ_MIN_PIECE + 4);
    while (from + 6 <= pending.size()) {
      const void* hit = ::memmem(pending.data() + from, pending.size() - from, BZ_BLOCK_MAGIC, 6);
      if (!hit) break;
      const std::size_t at = static_cast<const char*>(hit) - pending.data();
      if (at + 6 <= pending.size() && bz_stream_start(pending.data() + at - 4)) return at - 4;
      from = at + 1;
    }
    scanned = pending.size() >= 5 ? pending.size() - 5 : 0;
    return std::string::npos;
  }

  void schedule() {
    while (pieces.size() < 2 * static_cast<std::size_t>(threads) &&
           (pieces.empty() || !pieces.back().rest) && !(input_end && pending.empty())) {
      std::size_t cut;
      while ((cut = next_start()) == std::string::npos) {
        if (input_end) {
          cut = pending.size();
          break;
        }
        if (pending.size() >= BZ_MAX_PIECE) break;
        read_more();
      }
      Piece piece;
      if (cut == std::string::npos) {
        piece.compressed = std::make_shared<const std::string>(std::move(pending));
        piece.rest = true;
        pending.clear();
      } else {
        piece.compressed = std::make_shared<const std::string>(pending.substr(0, cut));
        pending.erase(0, cut);
        const auto policy = threads > 1 ? std::launch::async : std::launch::deferred;
        piece.decoded = std::async(policy, [c = piece.compressed] { return bz_decode_piece(*c); });
      }
      scanned = 0;
      pieces.push_back(std::move(piece));
    }
  }

  // Every piece before this one decoded whole, so it starts where a stream starts: from here
  // on one decoder reads everything left.
  void decode_rest_in_one_go() {
    std::string rest;
    for (auto& piece : pieces) rest += *piece.compressed;
    pieces.clear();
    rest += pending;
    pending.clear();
    sequential = std::make_unique<BzSequential>(std::move(rest), input, input_end);
  }
};

Bzip2StreamReader::Bzip2StreamReader(Input input, unsigned threads)
    : impl_(std::make_unique<Impl>()) {
  impl_->input = std::move(input);
  impl_->threads = std::max(1u, threads);
}

Bzip2StreamReader::~Bzip2StreamReader() = default;

std::size_t Bzip2StreamReader::read(char* buffer, std::size_t size) {
  Impl& s = *impl_;
  while (true) {
    if (s.sequential) return s.sequential->read(buffer, size);
    if (s.current_pos < s.current.size()) {
      const std::size_t n = std::min(size, s.current.size() - s.current_pos);
      std::memcpy(buffer, s.current.data() + s.current_pos, n);
      s.current_pos += n;
      return n;
    }
    s.schedule();
    if (s.pieces.empty()) return 0;
    if (!s.pieces.front().rest) {
      BzPieceResult decoded = s.pieces.front().decoded.get();
      if (decoded.whole) {
        s.pieces.pop_front();
        s.current = std::move(decoded.data);
        s.current_pos = 0;
        continue;
      }
    }
    s.decode_rest_in_one_go();
  }
}

std::size_t bzip2_tables_kept() { return BzMemory::kept(); }

}  // namespace vemocommon::package
