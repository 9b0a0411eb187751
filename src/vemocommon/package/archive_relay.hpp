// Extracting through the outside tools (cpio, GNU tar), with the archive relayed through this
// process so that no member reaches a tool before the member guard has judged it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vemocommon/package/archive_reader.hpp"
#include "vemocommon/package/member_guard.hpp"

namespace vemocommon::package {

using std::filesystem::path;

class ArchiveProgress;
class Pipeline;

// Outside tools; the file pattern, when given, is appended to them.
inline const std::vector<std::string> CPIO_EXTRACT_COMMAND = {"cpio",
                                                              "--unconditional",
                                                              "--extract",
                                                              "--make-directories",
                                                              "--quiet",
                                                              "--no-preserve-owner",
                                                              "--no-absolute-filenames"};
inline const std::vector<std::string> TAR_EXTRACT_COMMAND = {
    "tar", "--wildcards", "--no-same-owner", "--extract", "--file", "-"};

// Hands the archive read from `file_fd` (decompressed by `decompressor` when given, which
// reads it on its standard input) to `extractor`, a tar or cpio tool reading the uncompressed
// stream on its standard input, member by member as the member guard passes them: a member that
// would land outside `destination`, pass through a link there, or is no regular file, directory
// or link fails with a RuntimeError before its bytes reach the tool. Of setuid, setgid and
// sticky, modes keep what `keep` lets through. `progress` counts the archive's bytes read (may be
// null). The caller waits for the tools and judges their exit codes.
void relay_checked_members(int file_fd, Pipeline* decompressor, Pipeline& extractor,
                           const path& destination, bool cpio, const std::string& archive_name,
                           MemberGuard::SpecialBits keep = MemberGuard::SpecialBits::Clear,
                           ArchiveProgress* progress = nullptr);

namespace detail {
// For tests of the relay when the decompressor reads the archive itself: the most the reader is
// given at a time (small pieces cut every header), and whether the kernel's tee and splice are
// used or the relay goes as on a kernel without them.
struct RelayMoves {
  std::size_t piece = 262144;
  bool tee_and_splice = true;
};
void set_relay_moves(const RelayMoves& moves);
}  // namespace detail

void extract_archive_external(const path& archive, const path& destination,
                              const ExtractOptions& options = {});

}  // namespace vemocommon::package
