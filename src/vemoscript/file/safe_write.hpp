// Writing a file so that it is never left half-written: the new content goes to a temporary
// file beside it, which is synced and renamed over the old one, keeping its mode and owner.
// A failure at any step leaves the old file as it was.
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

}  // namespace vemoscript::file
