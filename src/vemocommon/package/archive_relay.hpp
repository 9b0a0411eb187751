// Extracting through the outside tools (cpio, GNU tar), with the archive relayed through this
// process so that no member reaches a tool before the member guard has judged it.
#pragma once

#include <string>
#include <vector>

#include "vemocommon/package/archive_reader.hpp"

namespace vemocommon::package {

using std::filesystem::path;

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

void extract_archive_external(const path& archive, const path& destination,
                              const ExtractOptions& options = {});

}  // namespace vemocommon::package
