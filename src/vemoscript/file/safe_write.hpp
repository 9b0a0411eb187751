// Writing a file that a script edits so that it stays what it was: a link stays a link and the
// file it names gets the content, hard links stay joined, mode and owner stay. Normally the new
// content goes to a temporary file beside the real file, which is synced and renamed over it,
// so a failure at any step leaves the old file as it was. Where a rename would split the file
// from its other names (more than one hard link) or cannot be made (the directory is not
// writable, but the file is), the content is made whole first and then written over the file
// itself and synced: an error while making it (a character the encoding cannot hold) still
// changes nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vemoscript::file {

void write_file_safely(const std::string& path, const std::string& data);
// Content made piece by piece (see utils::replace_file); an error of `produce` leaves the old
// file as it was.
void write_file_safely(
    const std::string& path,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce);

// The file that `path` names once every symbolic link on its last component is followed (a
// link to a missing file names that file). OSError ELOOP for a chain longer than the kernel's.
std::string resolve_file_links(const std::string& path);

}  // namespace vemoscript::file
