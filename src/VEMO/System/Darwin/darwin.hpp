// The macOS layer: the POSIX layer with the session list, the mount check, the SMB and WebDAV
// mounts of the macOS mount programs and the firmware constants (Posix/uefi.hpp) of a Mac. It
// unmounts with the POSIX umount, which under this layer asks the is_mounted below. The
// programs it runs are found on PATH, so tests serve recorded answers from fakes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::System::Darwin {

// A Mac has one console session.
std::vector<int64_t> getActiveSessionIds();

// Whether the `mount` listing names the device or mount point (compared in lower case).
bool is_mounted(const vemocommon::Value& devOrMountpoint);

struct MountOptions {
  vemocommon::Value username = vemocommon::Value();  // none: "guest"
  vemocommon::Value password = vemocommon::Value();  // none: empty
};

// Mounts smb://, cifs://, webdav://, webdavs://, http:// or https:// sources with mount_smbfs or
// mount_webdav, answering their prompts on a pseudo-terminal. The password travels only that
// way: never in an argument, the environment or a log line (it is registered with the log's
// secret filter first). User names and passwords holding a line break are refused, since the
// rest of the text would answer the next prompt.
void mount(const vemocommon::Value& dev, const vemocommon::Value& mountpoint,
           const MountOptions& options = {});

}  // namespace VEMO::System::Darwin
