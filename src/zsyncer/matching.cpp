// Finding the blocks of a control file in local files: a rolling checksum over a window of one
// block (two with sequence matches) slides over each file byte by byte; where its value is the
// checksum of a wanted block, MD4 decides. After a match the window jumps a whole block, so a
// file that holds the target mostly in order costs one checksum pass.
#include <cstring>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/unique_fd.hpp"
#include "zsyncer/checksums.hpp"
#include "zsyncer/file_io.hpp"
#include "zsyncer/instructions.hpp"

namespace zsyncer {

namespace {

constexpr uint32_t NO_BLOCK = UINT32_MAX;

// Wanted blocks by their (cut) rolling checksum: bucket heads and a chain through the blocks.
class BlockIndex {
 public:
  explicit BlockIndex(const ZsyncFileInfo& info) : next_(info.blocks.size(), NO_BLOCK) {
    std::size_t buckets = 1;
    while (buckets < info.blocks.size() * 2) buckets <<= 1;
    head_.assign(buckets, NO_BLOCK);
    mask_ = buckets - 1;
    // Inserted from the back so that chains list blocks in file order.
    for (std::size_t i = info.blocks.size(); i-- > 0;) {
      const std::size_t b = bucket(info.blocks[i].rsum);
      next_[i] = head_[b];
      head_[b] = uint32_t(i);
    }
  }
  uint32_t first(uint32_t rsum) const { return head_[bucket(rsum)]; }
  uint32_t next(uint32_t block) const { return next_[block]; }

 private:
  std::size_t bucket(uint32_t rsum) const {
    return std::size_t((uint64_t(rsum) * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  std::vector<uint32_t> head_, next_;
  std::size_t mask_ = 0;
};

// One bit per hash of the checksums that a window must show to be worth a look in the index:
// with sequence matches the pair of a block and its successor, else the block's own. Where the
// seed matches nothing, nearly every offset is turned away by one look at this table, small
// enough to stay in the processor's cache, instead of a miss or two in the block index.
class CandidateFilter {
 public:
  explicit CandidateFilter(std::size_t keys) {
    // About 16 bits per key: few offsets pass without a wanted block behind them.
    int log2_bits = 12;
    while ((std::size_t(1) << log2_bits) < keys * 16 && log2_bits < 32) ++log2_bits;
    shift_ = 64 - log2_bits;
    words_.assign((std::size_t(1) << log2_bits) / 64, 0);
  }
  void add(uint32_t key0, uint32_t key1) {
    const uint64_t h = hash(key0, key1);
    words_[h >> 6] |= uint64_t(1) << (h & 63);
  }
  bool may_hold(uint32_t key0, uint32_t key1) const {
    const uint64_t h = hash(key0, key1);
    return (words_[h >> 6] >> (h & 63)) & 1;
  }

 private:
  uint64_t hash(uint32_t key0, uint32_t key1) const {
    return ((uint64_t(key0) << 32 | key1) * 0x9E3779B97F4A7C15ull) >> shift_;
  }
  std::vector<uint64_t> words_;
  int shift_ = 52;
};

struct Found {
  int64_t file = -1;
  int64_t offset = 0;
};

class Matcher {
 public:
  Matcher(const ZsyncFileInfo& info)
      : info_(info),
        index_(info),
        found_(info.blocks.size()),
        bs_(info.block_size),
        last_(info.blocks.empty() ? 0 : uint32_t(info.blocks.size() - 1)),
        last_size_(info.blocks.empty() ? 0 : info.length - int64_t(last_) * bs_),
        rsum_bytes_(std::size_t(info.rsum_bytes)),
        checksum_bytes_(std::size_t(info.checksum_bytes)),
        filter_(info.blocks.size()) {
    const bool sequence = info.seq_matches > 1;
    for (std::size_t i = 0; i < info.blocks.size(); ++i) {
      if (!sequence)
        filter_.add(info.blocks[i].rsum, 0);
      else if (i < last_)
        filter_.add(info.blocks[i].rsum, info.blocks[i + 1].rsum);
    }
  }

  bool complete() const { return missing_ == 0; }

  void scan(int64_t file_index, const std::filesystem::path& file, int64_t& scanned, int64_t total,
            const ProgressCallback& progress) {
    if (complete()) return;
    vemocommon::utils::UniqueFd fd(open_for_reading(file));
    size_ = file_size_of(fd.get(), file);
    file_ = file_index;
    const std::size_t window = std::size_t(bs_) * (info_.seq_matches > 1 ? 2 : 1) + 1;
    const std::size_t capacity = std::max<std::size_t>(1 << 20, 4 * window);
    std::vector<unsigned char> buffer(capacity);
    int64_t buffer_start = 0;  // file offset of buffer[0]
    std::size_t filled = 0;    // bytes in the buffer (zeros past the end of the file included)
    bool at_end = false;
    const int64_t smallest = std::min<int64_t>(bs_, last_size_);
    const bool sequence = info_.seq_matches > 1;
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
        if (sequence) r1 = rolling_sum(w + bs_, bs_);
        fresh = false;
      } else if (after_match && sequence) {
        // The window moved on by one block: its first half is the second half it had.
        r0 = r1;
        r1 = rolling_sum(w + bs_, bs_);
      }
      if (candidate(r0, r1, after_match) && try_match(p, w, r0, r1)) {
        p += bs_;
        fresh = !sequence;
        after_match = true;
        continue;
      }
      after_match = false;
      roll(r0, w[0], w[bs_], bs_);
      if (sequence) roll(r1, w[bs_], w[2 * bs_], bs_);
      ++p;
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
  bool found_here(uint32_t i, int64_t p) const {
    return found_[i].file == file_ && found_[i].offset == p;
  }
  bool checksum_equal(uint32_t i, const Md4Digest& d) const {
    return std::memcmp(info_.blocks[i].checksum.data(), d.data(), checksum_bytes_) == 0;
  }
  void mark(uint32_t i, int64_t p) {
    if (found_[i].file >= 0) return;
    found_[i] = {file_, p};
    --missing_;
  }

  // Whether any block may match the window: away from a match, with sequence matches, a block
  // needs its successor right behind it, all but the last.
  bool candidate(const RollingSum& r0, const RollingSum& r1, bool after_match) const {
    if (after_match) return true;
    const uint32_t key0 = cut_rsum(r0.value(), rsum_bytes_);
    if (info_.seq_matches <= 1) return filter_.may_hold(key0, 0);
    return filter_.may_hold(key0, cut_rsum(r1.value(), rsum_bytes_)) ||
           info_.blocks[last_].rsum == key0;
  }

  bool try_match(int64_t p, const unsigned char* w, const RollingSum& r0, const RollingSum& r1) {
    const uint32_t key0 = cut_rsum(r0.value(), rsum_bytes_);
    const bool sequence = info_.seq_matches > 1;
    const uint32_t key1 = sequence ? cut_rsum(r1.value(), rsum_bytes_) : 0;
    bool hit = false;
    bool have_d0 = false, have_d1 = false;
    Md4Digest d0{}, d1{};
    for (uint32_t i = index_.first(key0); i != NO_BLOCK; i = index_.next(i)) {
      if (info_.blocks[i].rsum != key0 || !fits(i, p)) continue;
      if (found_[i].file >= 0) {
        // Found here already (as the second block of a sequence): the window moves on as after
        // a match.
        if (found_here(i, p)) hit = true;
        continue;
      }
      // With sequence matches a block needs its successor to match right behind it, unless it
      // is the last block or its predecessor matched right before it.
      const bool pair_needed =
          sequence && i < last_ && !(i > 0 && found_here(i - 1, p - int64_t(bs_)));
      if (pair_needed && (info_.blocks[i + 1].rsum != key1 || !fits(i + 1, p + bs_))) continue;
      if (!have_d0) {
        d0 = hasher_.digest(w, bs_);
        have_d0 = true;
      }
      if (!checksum_equal(i, d0)) continue;
      if (pair_needed) {
        if (!have_d1) {
          d1 = hasher_.digest(w + bs_, bs_);
          have_d1 = true;
        }
        if (!checksum_equal(i + 1, d1)) continue;
        mark(i + 1, p + bs_);
      }
      mark(i, p);
      hit = true;
    }
    return hit;
  }

  const ZsyncFileInfo& info_;
  BlockIndex index_;
  std::vector<Found> found_;
  std::size_t missing_ = found_.size();
  uint32_t bs_;
  uint32_t last_;
  int64_t last_size_;
  std::size_t rsum_bytes_, checksum_bytes_;
  CandidateFilter filter_;
  Md4 hasher_;
  int64_t file_ = -1;
  int64_t size_ = 0;
};

}  // namespace

std::vector<PatchInstruction> get_patch_instructions(
    const ZsyncFileInfo& info, const std::vector<std::filesystem::path>& files,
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
  std::vector<PatchInstruction> result = matcher.instructions();
  if (optimized) return optimize_instructions(result);
  return result;
}

}  // namespace zsyncer
