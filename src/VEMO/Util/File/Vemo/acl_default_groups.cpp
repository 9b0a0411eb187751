// The access control file's default groups are the legacy constants, which are themselves read
// from the main configuration file through the server files: kept apart, so that neither side
// includes the other.
#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/config.hpp"

namespace VEMO::Util::File::Vemo {

std::vector<AclRule> BackendACLFile::parse(const std::vector<std::string>& lines) {
  const auto& constants = VEMO::Config::constants();
  return parse(lines, constants.VEMO_ADMIN_GROUP, constants.FILE_ADMIN_GROUP);
}

}  // namespace VEMO::Util::File::Vemo
