#include "zsyncer/instructions.hpp"

#include <algorithm>
#include <map>

namespace zsyncer {

SourceRangeGroups instructions_by_source_range(const std::vector<PatchInstruction>& instructions) {
  SourceRangeGroups groups;
  std::map<Range, std::size_t> index;
  for (const PatchInstruction& inst : instructions) {
    const Range range{int64_t(inst.source_offset), int64_t(inst.source_offset + inst.size) - 1};
    auto [it, fresh] = index.try_emplace(range, groups.size());
    if (fresh) groups.emplace_back(range, std::vector<PatchInstruction>{});
    groups[it->second].second.push_back(inst);
  }
  return groups;
}

std::vector<PatchInstruction> optimize_instructions(std::vector<PatchInstruction>& instructions,
                                                    uint64_t min_remote_gap) {
  auto by_target = [](const PatchInstruction& a, const PatchInstruction& b) {
    return a.target_offset < b.target_offset;
  };
  std::stable_sort(instructions.begin(), instructions.end(), by_target);

  std::vector<PatchInstruction> remote;
  const PatchInstruction* previous = nullptr;
  for (const PatchInstruction& inst : instructions) {
    if (inst.source != SOURCE_REMOTE) continue;
    if (previous) {
      // Measured from the previous instruction as it came in, not from the merged one.
      const int64_t gap =
          int64_t(inst.source_offset) - int64_t(previous->source_offset + previous->size);
      if (gap < int64_t(min_remote_gap)) {
        remote.back().size = uint64_t(int64_t(remote.back().size) + gap + int64_t(inst.size));
        previous = &inst;
        continue;
      }
    }
    remote.push_back(inst.copy());
    previous = &inst;
  }

  std::vector<PatchInstruction> result = remote;
  std::vector<uint64_t> furthest_end;
  furthest_end.reserve(remote.size());
  for (const PatchInstruction& r : remote)
    furthest_end.push_back(
        std::max(furthest_end.empty() ? 0 : furthest_end.back(), r.target_offset + r.size));
  for (const PatchInstruction& inst : instructions) {
    if (inst.source == SOURCE_REMOTE) continue;
    // One remote instruction starting at or before it must reach its end: the furthest end
    // among those is enough to know.
    auto after = std::upper_bound(
        remote.begin(), remote.end(), inst.target_offset,
        [](uint64_t offset, const PatchInstruction& r) { return offset < r.target_offset; });
    const bool covered =
        after != remote.begin() &&
        inst.target_offset + inst.size <= furthest_end[std::size_t(after - remote.begin()) - 1];
    if (!covered) result.push_back(inst.copy());
  }
  std::stable_sort(result.begin(), result.end(), by_target);
  return result;
}

PatchInstructions optimize_instructions(PatchInstructions& instructions, uint64_t min_remote_gap) {
  PatchInstructions result;
  static_cast<std::vector<PatchInstruction>&>(result) = optimize_instructions(
      static_cast<std::vector<PatchInstruction>&>(instructions), min_remote_gap);
  result.target_length = instructions.target_length;
  result.target_sha1 = instructions.target_sha1;
  return result;
}

}  // namespace zsyncer
