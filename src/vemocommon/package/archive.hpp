// Archives of product packages: telling their kind, extracting tar and cpio archives (in
// process or through outside tools) and creating tar archives, every member owned by
// nobody/nogroup. Logs under "vemocommon.package".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/package/archive_reader.hpp"
#include "vemocommon/package/archive_relay.hpp"
#include "vemocommon/package/archive_writer.hpp"

namespace vemocommon::package {

using std::filesystem::path;

// Whether gzip work goes through pigz; decided on the first call for the life of the process.
bool use_pigz();

// "zstd", "gz", "bzip2", "cpio" or "tar" from the first bytes; TypeError otherwise.
std::string get_file_type(const path& file);

std::vector<std::string> extract_command(const path& archive,
                                         const std::optional<std::string>& file_pattern = {});
std::vector<std::string> decompress_command(const path& archive);

struct CompressCommand {
  std::vector<std::string> args;
  // The archive is the tool's standard output (else the tool writes the file itself and its
  // error output is discarded).
  bool archive_is_stdout = true;
};
CompressCommand compress_command(const path& archive, const std::string& compression);

void extract_archive(const path& archive, const path& destination,
                     const ExtractOptions& options = {});

void create_archive(const path& archive, const std::vector<ArchiveFile>& files,
                    const CreateOptions& options = {});

// Pieces with their own rules, exposed for tests.
namespace detail {
// The pathlib suffixes of the file name (".site", ".tar", ".zstd").
std::vector<std::string> suffixes(const path& file);
// Whether a pigz version text (standard error then standard output) allows pigz.
bool pigz_version_usable(const std::string& version_output);
// The version in zstd's --version text ("0" when none) and whether it knows --rsyncable.
std::string zstd_version(const std::string& version_output);
bool zstd_supports_rsyncable(const std::string& version);
// Bytes tar reported in its last checkpoint line ("|n|" = n records of 20 x 512 bytes).
std::optional<int64_t> checkpoint_bytes(const std::string& stderr_so_far);
// Shell-style match from the right end of a POSIX path.
bool path_matches(const std::string& posix_path, const std::string& pattern);
// Decides use_pigz without caching (the configuration key, then the pigz probe).
bool decide_use_pigz();
}  // namespace detail

}  // namespace vemocommon::package
