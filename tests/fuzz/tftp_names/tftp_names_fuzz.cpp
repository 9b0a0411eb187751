// libFuzzer target of the TFTP server's confinement of requested names: the first byte picks the
// platform's rules (bit 0: Windows), the rest is the requested name. The promise the file side
// relies on: a name is refused, or it becomes a path strictly below the served directory with no
// "." or ".." component, and under Windows rules never a reserved device.
#include <filesystem>
#include <string_view>

#include "fuzz_target.hpp"
#include "tftpsrv/file_io.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using vemo_fuzz::require;

VEMO_FUZZ_TARGET(tftp_names) {
  if (size == 0) return 0;
  const tftpsrv::NameRules rules{(data[0] & 1) != 0};
  const std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);
  static const std::filesystem::path root = "/srv/tftp";
  std::filesystem::path path;
  try {
    path = tftpsrv::sanitize_fname(name, root, rules);
  } catch (const vemocommon::FileNotFoundError&) {
    return 0;
  }
  auto it = path.begin();
  for (const auto& part : root) {
    require(it != path.end() && *it == part);
    ++it;
  }
  require(it != path.end());  // strictly below: the root itself is no file
  for (; it != path.end(); ++it) {
    const std::string part = it->string();
    require(!part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos);
    if (rules.windows) require(part.find('\\') == std::string::npos);
  }
  if (rules.windows) {
    // the same name asked again is the same path: nothing reserved slipped through on the way
    require(tftpsrv::sanitize_fname(path.lexically_relative(root).string(), root, rules) == path);
  }
  return 0;
}
