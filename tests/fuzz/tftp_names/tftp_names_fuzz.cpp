// libFuzzer target of the TFTP server's confinement of requested names: the first byte picks the
// platform's rules (bit 0: Windows), the rest is the requested name. The promise the file side
// relies on: a name is refused, or it becomes a path strictly below the served directory with no
// "." or ".." component, and under Windows rules never a reserved device.
#include <cctype>
#include <filesystem>
#include <string>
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
    // the device names Windows reserves, whatever follows a dot and whatever the case
    std::string stem = path.filename().string();
    stem = stem.substr(0, stem.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    require(stem != "CON" && stem != "PRN" && stem != "AUX" && stem != "NUL");
    require(!(stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
              stem[3] >= '1' && stem[3] <= '9'));
  }
  return 0;
}
