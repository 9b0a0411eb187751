// The files depots keep beside a package file and beside a product's unpacked files: the
// content list ("<dir>/<dir name>.files"), the MD5 digest ("<package>.md5") and the zsync
// control file ("<package>.zsync"). Logs under "vemocommon.package".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vemocommon::package {

// Called with (bytes done, file size).
using FileProgressCallback = std::function<void(int64_t done, int64_t total)>;

// Blocks in which digests read their files.
inline constexpr std::size_t MD5_BLOCK_SIZE = 524288;

// Lower-case hex MD5 of the file; the callback sees 0 before the first block and the count
// after every block, each with the file's size.
std::string md5sum(const std::filesystem::path& file, const FileProgressCallback& progress = {});

// Writes "<dir>/<dir name>.files" (an older list there is deleted first, so it never lists
// itself). Entries that fail are logged and left out; a failure of the whole is RuntimeError
// "Failed to create package content file of directory '<dir>': <cause>".
std::filesystem::path create_package_content_file(const std::filesystem::path& directory);

// The default names append the suffix to the package file's whole path.
std::filesystem::path create_package_md5_file(
    const std::filesystem::path& package_file,
    const std::optional<std::filesystem::path>& filename = std::nullopt,
    const FileProgressCallback& progress = {});
std::filesystem::path create_package_zsync_file(
    const std::filesystem::path& package_file,
    const std::optional<std::filesystem::path>& filename = std::nullopt,
    const FileProgressCallback& progress = {});

// A path of a content list: "'<path>'" with each "'" preceded by a backslash.
std::string quote_content_path(const std::string& relative);
// The inverse, read from the start of `text` (after the type field): an opening quote is
// skipped, "\'" stands for "'", the next other "'" closes the path. `end` is set to the
// position behind the closing quote (the text's size when none closes it).
std::string unquote_content_path(std::string_view text, std::size_t& end);

}  // namespace vemocommon::package
