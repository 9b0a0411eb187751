#include "VEMO/Util/Path/path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"

namespace VEMO::Util::Path {

cd::cd(const std::filesystem::path& path) {
  previous_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (previous_ < 0) vemocommon::OSError::raise_from_errno(errno, ".");
  if (::chdir(path.c_str()) != 0) {
    const int err = errno;
    ::close(previous_);
    vemocommon::OSError::raise_from_errno(err, path.string());
  }
}

cd::~cd() {
  if (::fchdir(previous_) != 0)
    vemocommon::logging::get_logger("vemo.general")
        .error("Failed to return to the previous working directory: errno %d", errno);
  ::close(previous_);
}

}  // namespace VEMO::Util::Path
