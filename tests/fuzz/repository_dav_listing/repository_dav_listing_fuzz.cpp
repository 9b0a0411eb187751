// libFuzzer target of a PROPFIND reply as the remote repositories list it (children read by
// position). Every entry has the four keys, a type "file" or "dir", a size of zero or more and a
// name without "/"; where an entry's path lies below a listed directory, it is relative, free of
// empty, "." and ".." components, and free of NUL.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "VEMO/Util/Repository/dav_listing.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using vemo_fuzz::require;

VEMO_FUZZ_TARGET(repository_dav_listing) {
  std::vector<vemocommon::Map> entries;
  try {
    entries = VEMO::Util::Repository::getFileInfosFromDavXML(
        std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vemocommon::Error&) {
    return 0;
  }
  for (const auto& entry : entries) {
    require(entry.size() == 4);
    const std::string type = entry.at("type").text();
    require(type == "file" || type == "dir");
    require(entry.at("size").as_int() >= 0);
    require(entry.at("name").text().find('/') == std::string::npos);
    const auto below = VEMO::Util::Repository::davPathBelow(entry.at("path").text(), "/depot/prod");
    if (!below) continue;
    require(below->find('\0') == std::string::npos);
    require(below->empty() || (below->front() != '/' && below->back() != '/'));
    std::size_t start = 0;
    while (start <= below->size() && !below->empty()) {
      const std::size_t slash = std::min(below->find('/', start), below->size());
      const std::string part = below->substr(start, slash - start);
      require(!part.empty() && part != "." && part != "..");
      start = slash + 1;
    }
  }
  return 0;
}
