// The one lock around every read and write of dhcpd.conf and every reload, in whatever process
// on the host: an exclusive flock on a shared lock file whose content is a short history of its
// holders, one line "<time>;<program>;<pid>;<type>" per lock taken, the newest last.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace VEMO::Backend {

inline constexpr const char* DHCPD_LOCK_FILE = "/var/lock/vemo-dhcpd-lock";
// Lines a history keeps before the new holder's line is added.
inline constexpr std::size_t DHCPD_LOCK_HISTORY_KEEP = 100;

// The well-formed lines of a lock file's content (each with its line feed), at most the last
// DHCPD_LOCK_HISTORY_KEEP of them. Anyone may write the file, so whatever else it holds is
// dropped rather than carried on.
std::vector<std::string> dhcpdLockHistory(std::string_view content);
// One history line.
std::string dhcpdLockLine(double time, std::string_view program, long pid, std::string_view type);

// Runs `body` holding the lock of `lockFile`. The file is opened without following a link and
// must be a regular file with one name (OSError otherwise: nothing is written through a link);
// it is created with mode 0666 for every process that shares it. The lock is tried every 0.1 s,
// 201 times at most (TimeoutError). With the type "config_reload" it is held 4 s more after the
// body ends normally; a failing body releases it at once and its error goes on.
void dhcpd_lock(const std::string& lockFile, const std::string& lockType,
                const std::function<void()>& body);

}  // namespace VEMO::Backend
