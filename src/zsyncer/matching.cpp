// Finding the blocks of a control file in local files: a rolling checksum over a window of one
// block (two with sequence matches) slides over each file byte by byte; where its value is the
// checksum of a wanted block, MD4 decides. After a match the window jumps a whole block, so a
// file that holds the target mostly in order costs one checksum pass.
//
// The cost of an offset must not grow with the number of blocks that share a rolling sum (a
// control file of many blocks with equal sums, a seed of zeros): blocks are kept sorted by all
// their checksums, so the blocks a window matches are one range found by binary search, blocks
// already found are skipped in constant time, and a window equal to the one hashed last is not
// hashed again.
#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/unique_fd.hpp"
#include "zsyncer/checksums.hpp"
#include "zsyncer/file_io.hpp"
#include "zsyncer/instructions.hpp"

namespace zsyncer {

namespace {

constexpr uint32_t NO_BLOCK = UINT32_MAX;

// Multiplicative: the high bits of the result depend on every bit of both keys, so only they
// are used.
uint64_t key_hash(uint32_t key0, uint32_t key1) {
  return (uint64_t(key0) << 32 | key1) * 0x9E3779B97F4A7C15ull;
}

// A window is worth a look in the index only when its key (the rolling sums of its block, or of
// its pair of blocks) may be one of the wanted ones. Three bits per key in one 64-bit word: one
// memory access into a table of 16 to 32 bits per key, small enough for the processor's second
// cache, and about one window in 125 passes without a wanted block behind it (one bit per key
// let one in 16 through, each costing misses in the index).
class CandidateFilter {
 public:
  explicit CandidateFilter(std::size_t keys) {
    int log2_words = 6;
    while ((std::size_t(64) << log2_words) < keys * 16 && log2_words < 30) ++log2_words;
    shift_ = 64 - log2_words;
    words_.assign(std::size_t(1) << log2_words, 0);
  }
  void add(uint32_t key0, uint32_t key1) {
    const uint64_t h = key_hash(key0, key1);
    words_[h >> shift_] |= bits(h);
  }
  bool may_hold(uint32_t key0, uint32_t key1) const {
    const uint64_t h = key_hash(key0, key1);
    const uint64_t b = bits(h);
    return (words_[h >> shift_] & b) == b;
  }

 private:
  // Three bit positions from the bits right below those that chose the word.
  uint64_t bits(uint64_t h) const {
    const uint64_t below = h >> (shift_ - 18);
    return uint64_t(1) << (below & 63) | uint64_t(1) << ((below >> 6) & 63) |
           uint64_t(1) << ((below >> 12) & 63);
  }
  std::vector<uint64_t> words_;
  int shift_ = 58;
};

// The blocks that may start a match, sorted by their key and then by their checksums (with
// sequence matches the pair of a block and its successor, else the block alone), and a flat
// open-addressing table from a key to its range of that order.
class BlockIndex {
 public:
  struct Range {
    uint32_t first = 0, end = 0;
  };

  BlockIndex(const ZsyncFileInfo& info, uint32_t indexed, bool pairs, std::size_t checksum_bytes)
      : info_(info), pairs_(pairs), checksum_bytes_(checksum_bytes) {
    order_.resize(indexed);
    for (uint32_t i = 0; i < indexed; ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
      const uint32_t ka0 = key0(a), kb0 = key0(b);
      if (ka0 != kb0) return ka0 < kb0;
      const uint32_t ka1 = key1(a), kb1 = key1(b);
      if (ka1 != kb1) return ka1 < kb1;
      const int c = compare(a, b);
      return c != 0 ? c < 0 : a < b;
    });
    std::size_t slots = 16;
    while (slots < std::size_t(indexed) * 2) slots <<= 1;
    slots_.assign(slots, Slot{});
    mask_ = slots - 1;
    slot_shift_ = 64 - std::countr_zero(slots);
    for (uint32_t at = 0; at < indexed;) {
      uint32_t end = at + 1;
      const uint32_t k0 = key0(order_[at]), k1 = key1(order_[at]);
      while (end < indexed && key0(order_[end]) == k0 && key1(order_[end]) == k1) ++end;
      std::size_t s = slot_of(k0, k1);
      while (slots_[s].end != 0) s = (s + 1) & mask_;
      slots_[s] = {k0, k1, at, end};
      at = end;
    }
  }

  Range find(uint32_t k0, uint32_t k1) const {
    for (std::size_t s = slot_of(k0, k1);; s = (s + 1) & mask_) {
      const Slot& slot = slots_[s];
      if (slot.end == 0) return {};
      if (slot.key0 == k0 && slot.key1 == k1) return {slot.first, slot.end};
    }
  }
  // The part of a key's range whose checksums are the digests of the window's block(s).
  Range narrow(Range r, const Md4Digest& d0, const Md4Digest& d1) const {
    const auto cmp = [&](uint32_t block, const Md4Digest& a, const Md4Digest& b) {
      const int c = std::memcmp(info_.blocks[block].checksum.data(), a.data(), checksum_bytes_);
      if (c != 0 || !pairs_) return c;
      return std::memcmp(info_.blocks[block + 1].checksum.data(), b.data(), checksum_bytes_);
    };
    const auto lo = std::partition_point(order_.begin() + r.first, order_.begin() + r.end,
                                         [&](uint32_t b) { return cmp(b, d0, d1) < 0; });
    const auto hi = std::partition_point(lo, order_.begin() + r.end,
                                         [&](uint32_t b) { return cmp(b, d0, d1) == 0; });
    return {uint32_t(lo - order_.begin()), uint32_t(hi - order_.begin())};
  }
  uint32_t block_at(uint32_t position) const { return order_[position]; }
  std::size_t size() const { return order_.size(); }
  // Positions by block, for the matcher's record of what is found.
  std::vector<uint32_t> positions() const {
    std::vector<uint32_t> out(info_.blocks.size(), NO_BLOCK);
    for (uint32_t at = 0; at < order_.size(); ++at) out[order_[at]] = at;
    return out;
  }

 private:
  struct Slot {
    uint32_t key0 = 0, key1 = 0, first = 0, end = 0;  // end 0: free
  };
  std::size_t slot_of(uint32_t k0, uint32_t k1) const {
    return std::size_t(key_hash(k0, k1) >> slot_shift_);
  }
  uint32_t key0(uint32_t block) const { return info_.blocks[block].rsum; }
  uint32_t key1(uint32_t block) const { return pairs_ ? info_.blocks[block + 1].rsum : 0; }
  int compare(uint32_t a, uint32_t b) const {
    const int c = std::memcmp(info_.blocks[a].checksum.data(), info_.blocks[b].checksum.data(),
                              checksum_bytes_);
    if (c != 0 || !pairs_) return c;
    return std::memcmp(info_.blocks[a + 1].checksum.data(), info_.blocks[b + 1].checksum.data(),
                       checksum_bytes_);
  }

  const ZsyncFileInfo& info_;
  bool pairs_;
  std::size_t checksum_bytes_;
  std::vector<uint32_t> order_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  int slot_shift_ = 60;
};

// MD4 of block windows, remembering the last two windows hashed: a window equal to one of them
// (a run of zeros, the second half of a pair that becomes the first) is not hashed again.
class WindowDigests {
 public:
  explicit WindowDigests(uint32_t block_size) : block_size_(block_size) {
    for (auto& e : entries_) e.window.resize(block_size);
  }
  const Md4Digest& of(const unsigned char* w) {
    for (Entry& e : entries_)
      if (e.valid && std::memcmp(e.window.data(), w, block_size_) == 0) return e.digest;
    Entry& e = entries_[next_];
    next_ ^= 1;
    std::memcpy(e.window.data(), w, block_size_);
    e.digest = hasher_.digest(w, block_size_);
    e.valid = true;
    return e.digest;
  }

 private:
  struct Entry {
    std::vector<unsigned char> window;
    Md4Digest digest{};
    bool valid = false;
  };
  uint32_t block_size_;
  Entry entries_[2];
  int next_ = 0;
  Md4 hasher_;
};

struct Found {
  int64_t file = -1;
  int64_t offset = 0;
};

class Matcher {
 public:
  Matcher(const ZsyncFileInfo& info)
      : info_(info),
        sequence_(info.seq_matches > 1),
        last_rsum_(info.blocks.empty() ? 0 : info.blocks.back().rsum),
        found_(info.blocks.size()),
        bs_(info.block_size),
        last_(info.blocks.empty() ? 0 : uint32_t(info.blocks.size() - 1)),
        last_size_(info.blocks.empty() ? 0 : info.length - int64_t(last_) * bs_),
        rsum_bytes_(std::size_t(info.rsum_bytes)),
        checksum_bytes_(std::size_t(info.checksum_bytes)),
        // With sequence matches every block but the last starts a pair; the last stands alone.
        index_(info, sequence_ ? last_ : uint32_t(info.blocks.size()), sequence_, checksum_bytes_),
        position_(index_.positions()),
        next_unfound_(index_.size() + 1),
        filter_(index_.size()),
        digests_(info.block_size) {
    for (uint32_t at = 0; at < next_unfound_.size(); ++at) next_unfound_[at] = at;
    for (std::size_t i = 0; i < index_.size(); ++i)
      filter_.add(info.blocks[i].rsum, sequence_ ? info.blocks[i + 1].rsum : 0);
  }

  bool complete() const { return missing_ == 0; }

  void scan(int64_t file_index, const std::filesystem::path& file, int64_t& scanned, int64_t total,
            const ProgressCallback& progress) {
    if (complete()) return;
    vemocommon::utils::UniqueFd fd(open_for_reading(file));
    size_ = file_size_of(fd.get(), file);
    file_ = file_index;
    recent_.clear();
    const std::size_t window = std::size_t(bs_) * (sequence_ ? 2 : 1) + 1;
    const std::size_t capacity = std::max<std::size_t>(1 << 20, 4 * window);
    std::vector<unsigned char> buffer(capacity);
    int64_t buffer_start = 0;  // file offset of buffer[0]
    std::size_t filled = 0;    // bytes in the buffer (zeros past the end of the file included)
    bool at_end = false;
    const int64_t smallest = std::min<int64_t>(bs_, last_size_);
    // fresh: both sums are made anew; after_match: the window has just jumped past a match
    // (only then can a block's predecessor lie right before it, or a block be found here
    // already as the second of a pair).
    bool fresh = true, after_match = false;
    RollingSum r0, r1;
    for (int64_t p = 0; p + smallest <= size_ && !complete();) {
      if (std::size_t(p - buffer_start) + window > filled) {
        const std::size_t keep = filled - std::size_t(p - buffer_start);
        std::memmove(buffer.data(), buffer.data() + (p - buffer_start), keep);
        buffer_start = p;
        filled = keep;
        if (!at_end) {
          const std::size_t got =
              read_fully(fd.get(), buffer.data() + filled, capacity - filled, file);
          scanned += int64_t(got);
          if (progress) progress(scanned, total);
          filled += got;
          at_end = filled < capacity;
        }
        if (at_end && filled < capacity) {
          std::memset(buffer.data() + filled, 0, capacity - filled);
          filled = capacity;
        }
      }
      const unsigned char* w = buffer.data() + (p - buffer_start);
      if (fresh) {
        r0 = rolling_sum(w, bs_);
        if (sequence_) r1 = rolling_sum(w + bs_, bs_);
        fresh = false;
      } else if (after_match && sequence_) {
        // The window moved on by one block: its first half is the second half it had.
        r0 = r1;
        r1 = rolling_sum(w + bs_, bs_);
      }
      if (candidate(r0, r1, after_match) && try_match(p, w, r0, r1)) {
        p += bs_;
        fresh = !sequence_;
        after_match = true;
        continue;
      }
      after_match = false;
      // Where nothing matches, the window rolls on in this loop alone (sums in registers) up to
      // the next candidate or the end of what the buffer holds.
      const int64_t stop =
          std::min(size_ - smallest + 1, buffer_start + int64_t(filled) - int64_t(window) + 1);
      if (sequence_) {
        do {
          roll(r0, w[0], w[bs_], bs_);
          roll(r1, w[bs_], w[2 * bs_], bs_);
          ++w;
        } while (++p < stop && !candidate(r0, r1, false));
      } else {
        do {
          roll(r0, w[0], w[bs_], bs_);
          ++w;
        } while (++p < stop && !candidate(r0, r1, false));
      }
    }
  }

  std::vector<PatchInstruction> instructions() const {
    std::vector<PatchInstruction> out;
    for (uint32_t i = 0; i < found_.size(); ++i) {
      const uint64_t target = uint64_t(i) * bs_;
      const uint64_t size = std::min<uint64_t>(bs_, uint64_t(info_.length) - target);
      const int64_t source = found_[i].file >= 0 ? found_[i].file : SOURCE_REMOTE;
      const uint64_t source_offset = source >= 0 ? uint64_t(found_[i].offset) : target;
      if (!out.empty()) {
        PatchInstruction& prev = out.back();
        if (prev.source == source && prev.source_offset + prev.size == source_offset &&
            prev.target_offset + prev.size == target) {
          prev.size += size;
          continue;
        }
      }
      out.push_back({source, source_offset, target, size});
    }
    return out;
  }

 private:
  // Whether block `i` may lie at offset p of this file: all its real bytes are in the file.
  bool fits(uint32_t i, int64_t p) const {
    return p + (i == last_ ? last_size_ : int64_t(bs_)) <= size_;
  }
  bool checksum_equal(uint32_t i, const Md4Digest& d) const {
    return std::memcmp(info_.blocks[i].checksum.data(), d.data(), checksum_bytes_) == 0;
  }
  // The first index position at or after `at` whose block is not found yet (path halving).
  uint32_t unfound_from(uint32_t at) {
    while (next_unfound_[at] != at) {
      next_unfound_[at] = next_unfound_[next_unfound_[at]];
      at = next_unfound_[at];
    }
    return at;
  }
  void mark(uint32_t i, int64_t p) {
    if (found_[i].file >= 0) return;
    found_[i] = {file_, p};
    --missing_;
    if (position_[i] != NO_BLOCK) next_unfound_[position_[i]] = position_[i] + 1;
    recent_.push_back({p, i});
  }

  // Whether any block may match the window: away from a match, with sequence matches, a block
  // needs its successor right behind it, all but the last.
  bool candidate(RollingSum r0, RollingSum r1, bool after_match) const {
    if (after_match) return true;
    const uint32_t key0 = cut_rsum(r0.value(), rsum_bytes_);
    if (!sequence_) return filter_.may_hold(key0, 0);
    return filter_.may_hold(key0, cut_rsum(r1.value(), rsum_bytes_)) || last_rsum_ == key0;
  }

  // A block that may match without its successor: found here when its checksums are those of
  // the window.
  bool try_single(uint32_t i, int64_t p, const unsigned char* w, uint32_t key0) {
    if (found_[i].file >= 0 || info_.blocks[i].rsum != key0 || !fits(i, p)) return false;
    if (!checksum_equal(i, digests_.of(w))) return false;
    mark(i, p);
    return true;
  }

  // A block and its successor, found here when all their checksums are those of the window.
  bool try_pair(uint32_t i, int64_t p, const unsigned char* w, uint32_t key0, uint32_t key1) {
    if (found_[i].file >= 0 || info_.blocks[i].rsum != key0 || info_.blocks[i + 1].rsum != key1 ||
        !fits(i, p) || !fits(i + 1, p + bs_))
      return false;
    if (!checksum_equal(i, digests_.of(w)) || !checksum_equal(i + 1, digests_.of(w + bs_)))
      return false;
    mark(i, p);
    mark(i + 1, p + bs_);
    return true;
  }

  bool try_match(int64_t p, const unsigned char* w, RollingSum r0, RollingSum r1) {
    const uint32_t key0 = cut_rsum(r0.value(), rsum_bytes_);
    const uint32_t key1 = sequence_ ? cut_rsum(r1.value(), rsum_bytes_) : 0;
    // Marks of offsets before the block right before this window no longer matter; what is
    // left was marked at most a block or two ago.
    while (!recent_.empty() && recent_.front().offset < p - int64_t(bs_)) recent_.pop_front();
    bool hit = false;
    follow_ons_.clear();
    for (const Mark& m : recent_) {
      // Found here already as the second block of a pair: the window moves on as after a match.
      if (m.offset == p) hit = true;
      // With sequence matches, a block whose predecessor was found right before this window
      // needs no successor.
      if (sequence_ && m.offset == p - int64_t(bs_) && m.block < last_)
        follow_ons_.push_back(m.block + 1);
    }
    for (uint32_t i : follow_ons_) hit |= try_single(i, p, w, key0);
    // With sequence matches the last block is never the first of a pair: it stands alone.
    if (sequence_) hit |= try_single(last_, p, w, key0);

    // Where the window's block (pair) runs past the end of the file, only the last block may
    // still fit, alone or as the second of its pair.
    if (p + int64_t(bs_) * (sequence_ ? 2 : 1) > size_) {
      if (!sequence_)
        hit |= try_single(last_, p, w, key0);
      else if (last_ > 0)
        hit |= try_pair(last_ - 1, p, w, key0, key1);
      return hit;
    }
    BlockIndex::Range r = index_.find(key0, key1);
    if (unfound_from(r.first) >= r.end) return hit;
    const Md4Digest d0 = digests_.of(w);
    const Md4Digest d1 = sequence_ ? digests_.of(w + bs_) : Md4Digest{};
    // A window like the last one (a run of zeros) takes the range it took.
    if (r.first != narrowed_.from.first || d0 != narrowed_.d0 || d1 != narrowed_.d1)
      narrowed_ = {r, d0, d1, index_.narrow(r, d0, d1)};
    r = narrowed_.to;
    for (uint32_t at = unfound_from(r.first); at < r.end; at = unfound_from(at + 1)) {
      const uint32_t i = index_.block_at(at);
      mark(i, p);
      if (sequence_) mark(i + 1, p + bs_);
      hit = true;
    }
    return hit;
  }

  struct Mark {
    int64_t offset;
    uint32_t block;
  };

  const ZsyncFileInfo& info_;
  bool sequence_;
  uint32_t last_rsum_;
  std::vector<Found> found_;
  std::size_t missing_ = found_.size();
  uint32_t bs_;
  uint32_t last_;
  int64_t last_size_;
  std::size_t rsum_bytes_, checksum_bytes_;
  BlockIndex index_;
  std::vector<uint32_t> position_;
  std::vector<uint32_t> next_unfound_;
  CandidateFilter filter_;
  WindowDigests digests_;
  // Marks of this file at offsets from one block before the window on, in offset order.
  std::deque<Mark> recent_;
  std::vector<uint32_t> follow_ons_;
  struct Narrowed {
    BlockIndex::Range from;
    Md4Digest d0{}, d1{};
    BlockIndex::Range to;
  } narrowed_{{UINT32_MAX, 0}, {}, {}, {}};
  int64_t file_ = -1;
  int64_t size_ = 0;
};

}  // namespace

PatchInstructions get_patch_instructions(const ZsyncFileInfo& info,
                                         const std::vector<std::filesystem::path>& files,
                                         const ProgressCallback& progress, bool optimized) {
  if (int64_t(info.blocks.size()) != info.block_count())
    throw vemocommon::ValueError("The zsync info has " + std::to_string(info.blocks.size()) +
                                 " blocks where its length needs " +
                                 std::to_string(info.block_count()));
  Matcher matcher(info);
  int64_t total = 0;
  for (const auto& f : files) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(f, ec);
    if (!ec) total += int64_t(size);
  }
  int64_t scanned = 0;
  if (progress) progress(0, total);
  for (std::size_t i = 0; i < files.size(); ++i)
    matcher.scan(int64_t(i), files[i], scanned, total, progress);
  PatchInstructions result;
  static_cast<std::vector<PatchInstruction>&>(result) = matcher.instructions();
  result.target_length = info.length;
  if (!info.sha1.empty()) result.target_sha1 = info.sha1;
  if (optimized) return optimize_instructions(result);
  return result;
}

}  // namespace zsyncer
