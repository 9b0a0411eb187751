// Patch instructions: which bytes of the wanted file come from where. Matching a control file
// against local files yields them; the patchers carry them out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zsyncer/control_file.hpp"

namespace zsyncer {

// The source of bytes that only the remote copy of the file has.
inline constexpr int64_t SOURCE_REMOTE = -1;

struct PatchInstruction {
  // SOURCE_REMOTE, or the index of the local file in the list given with the instructions.
  int64_t source = SOURCE_REMOTE;
  uint64_t source_offset = 0;
  uint64_t target_offset = 0;
  uint64_t size = 0;
  PatchInstruction copy() const { return *this; }
  friend bool operator==(const PatchInstruction&, const PatchInstruction&) = default;
};

// Instructions together with what the control file they were worked out from says of the whole
// target, so that patch_file can check a result against it before it replaces anything. A plain
// list of instructions (made by hand, or cut from these) carries nothing.
struct PatchInstructions : std::vector<PatchInstruction> {
  using std::vector<PatchInstruction>::vector;
  PatchInstructions() = default;
  // Not explicit: a plain list is instructions that carry nothing.
  PatchInstructions(std::vector<PatchInstruction> plain)
      : std::vector<PatchInstruction>(std::move(plain)) {}
  std::optional<int64_t> target_length;
  // Lower-case hex; none when the control file had no SHA-1.
  std::optional<std::string> target_sha1;
};

// A byte range, both ends included.
struct Range {
  int64_t start = 0;
  int64_t end = 0;
  int64_t size() const { return end - start + 1; }
  friend bool operator==(const Range&, const Range&) = default;
  friend auto operator<=>(const Range&, const Range&) = default;
};

// Instructions grouped by their exact source range, groups in the order in which their range
// first occurs, instructions in list order.
using SourceRangeGroups = std::vector<std::pair<Range, std::vector<PatchInstruction>>>;
SourceRangeGroups instructions_by_source_range(const std::vector<PatchInstruction>& instructions);

inline constexpr uint64_t DEFAULT_MIN_REMOTE_GAP = 16384;

// Merges remote instructions less than `min_remote_gap` bytes apart into one that also covers
// the gap, and drops local instructions that a merged remote one covers whole. Sorts the given
// list by target offset (stable) and otherwise leaves it alone; the result holds copies.
std::vector<PatchInstruction> optimize_instructions(
    std::vector<PatchInstruction>& instructions, uint64_t min_remote_gap = DEFAULT_MIN_REMOTE_GAP);
// The same, keeping what the instructions carry of the target.
PatchInstructions optimize_instructions(PatchInstructions& instructions,
                                        uint64_t min_remote_gap = DEFAULT_MIN_REMOTE_GAP);

// Instructions that together build the file `info` describes: local ones where a block was
// found in one of `files` (source = its index), remote ones for the rest, in target order.
// The local files are streamed through a rolling window; `progress` sees the bytes scanned.
// They carry the control file's Length and SHA-1.
PatchInstructions get_patch_instructions(const ZsyncFileInfo& info,
                                         const std::vector<std::filesystem::path>& files,
                                         const ProgressCallback& progress = {},
                                         bool optimized = false);

}  // namespace zsyncer
