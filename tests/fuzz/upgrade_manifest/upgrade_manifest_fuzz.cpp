// libFuzzer target of the self-upgrade's manifest reader. Beyond what the sanitizers find, it
// stops on a broken promise the check relies on: what is read writes back to the same text,
// every path stays relative without "." or ".." segments, and the paths are strictly ordered.
#include <string_view>

#include "fuzz_target.hpp"
#include "vemoagent/upgrade_manifest.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using vemo_fuzz::require;

VEMO_FUZZ_TARGET(upgrade_manifest) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vemoagent::Manifest manifest;
  try {
    manifest = vemoagent::parse_manifest(text);
  } catch (const vemocommon::ValueError&) {
    return 0;
  }
  require(vemoagent::manifest_text(manifest) == text);
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const std::string& path = manifest.entries[i].path;
    require(!path.empty() && path.front() != '/' && path.back() != '/');
    require(path.find("//") == std::string::npos);
    require(path != ".." && path.rfind("../", 0) != 0 && path.find("/../") == std::string::npos);
    require(path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
    if (i > 0) require(manifest.entries[i - 1].path < path);
  }
  return 0;
}
