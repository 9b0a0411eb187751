// libFuzzer target of block matching: the input holds the shape of a small control file, the
// wanted file and a seed. Beyond what the sanitizers find, it stops on a broken promise
// patch_file relies on: the instructions cover the wanted file once, in order, from bytes the
// seed has; with whole MD4 sums the bytes they copy are the wanted ones; and a seed that is the
// wanted file itself leaves nothing to fetch.
//
// Input: byte 0 chooses the form (bit 0: pairs of blocks; bits 1-2: block size 16 << n;
// bits 3-4: rolling-sum bytes - 1; bit 5: short MD4 sums of 3 bytes; bit 6: the seed is the
// wanted file itself), byte 1 the wanted file's share of the rest.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "zsyncer/checksums.hpp"
#include "zsyncer/instructions.hpp"

using vemo_fuzz::require;

VEMO_FUZZ_TARGET(zsync_match) {
  if (size < 2) return 0;
  const unsigned form = data[0];
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t wanted_size = rest.size() * data[1] / 255;
  const std::string wanted = rest.substr(0, wanted_size);
  const std::string seed = form & 64 ? wanted : rest.substr(wanted_size);

  zsyncer::ZsyncFileInfo info;
  info.block_size = 16u << ((form >> 1) & 3);
  info.length = int64_t(wanted.size());
  info.seq_matches = form & 1 ? 2 : 1;
  info.rsum_bytes = int((form >> 3) & 3) + 1;
  info.checksum_bytes = form & 32 ? 3 : 16;
  zsyncer::Md4 md4;
  for (std::size_t at = 0; at < wanted.size(); at += info.block_size) {
    std::string block = wanted.substr(at, info.block_size);
    block.resize(info.block_size, '\0');
    const auto* b = reinterpret_cast<const unsigned char*>(block.data());
    zsyncer::BlockInfo bi;
    bi.rsum = zsyncer::cut_rsum(zsyncer::rolling_sum(b, block.size()).value(),
                                std::size_t(info.rsum_bytes));
    const zsyncer::Md4Digest d = md4.digest(b, block.size());
    std::memcpy(bi.checksum.data(), d.data(), std::size_t(info.checksum_bytes));
    info.blocks.push_back(bi);
  }
  const std::string seed_file = vemo_fuzz::scratch_file(
      "zsync_match_seed", reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  const auto instructions = zsyncer::get_patch_instructions(info, {seed_file});

  uint64_t next = 0, remote = 0;
  for (const zsyncer::PatchInstruction& i : instructions) {
    require(i.size > 0 && i.target_offset == next);
    next += i.size;
    if (i.source == zsyncer::SOURCE_REMOTE) {
      require(i.source_offset == i.target_offset);
      remote += i.size;
      continue;
    }
    require(i.source == 0 && i.source_offset + i.size <= seed.size());
    if (info.checksum_bytes == 16)
      require(seed.compare(i.source_offset, i.size, wanted, i.target_offset, i.size) == 0);
  }
  require(next == wanted.size());
  if (form & 64 && info.checksum_bytes == 16) require(remote == 0);
  return 0;
}
