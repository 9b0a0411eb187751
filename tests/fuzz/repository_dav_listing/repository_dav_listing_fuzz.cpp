// libFuzzer target of a PROPFIND reply as the remote repositories list it (children read by
// position). Every entry has the four keys, a type "file" or "dir", a size of zero or more and a
// name without "/".
#include <cstdint>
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
    (void)entry.at("path").text();
  }
  return 0;
}
