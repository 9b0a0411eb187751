// The per-user connection file ~/.vemo-data/vemorc: address, user name and password of the
// management service for command-line tools and scripts.
#pragma once

#include <optional>
#include <string>

#include "vemocommon/types/value.hpp"

namespace VEMO::Util::File::Vemo::Vemorc {

// ~/.vemo-data/vemorc in the home directory of the user running the process.
std::string getVemorcPath();
// {"address", "username", "password"} as far as the file gives them; an empty map when the file
// does not exist. A password (or the content of a password file) is masked in every later log.
vemocommon::Map readVemorc(const std::optional<std::string>& path = std::nullopt);

}  // namespace VEMO::Util::File::Vemo::Vemorc
