// libFuzzer target of a WebDAV PROPFIND reply (the directory listings of downloads). Every entry
// read has a path without a trailing slash, a name other than "." or ".." and a type "file" or
// "dir", and its path relative to the root can be told.
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using vemo_fuzz::require;

VEMO_FUZZ_TARGET(webdav_listing) {
  std::vector<vemocommon::client::DAVFileInfo> entries;
  try {
    entries = vemocommon::client::get_file_infos_from_dav_xml(
        std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vemocommon::Error&) {
    return 0;
  }
  for (const auto& entry : entries) {
    require(entry.type == "file" || entry.type == "dir");
    require(entry.path.empty() || entry.path.back() != '/');
    const auto name = entry.name();
    require(name != "." && name != "..");
    (void)entry.relative_path("/");
  }
  return 0;
}
