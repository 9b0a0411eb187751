// Which operating system runs, and the facts of a Linux distribution. The distribution facts are
// read once per process and kept; DistroInfo does the same reasoning over any os-release text.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/system/info_system.hpp"

namespace vemocommon::system {

inline constexpr const char* OS_RELEASE_FILES[] = {"/etc/os-release", "/usr/lib/os-release"};
inline constexpr const char* LSB_RELEASE_FILE = "/etc/lsb-release";

bool is_linux();
bool is_windows();
bool is_macos();
bool is_unix();
bool is_posix();

// Key/value pairs of an os-release text, quoting and escapes removed.
std::map<std::string, std::string> parse_os_release(std::string_view text);
// Reads the first existing file of `paths`; the read error of the last one when none exists.
std::map<std::string, std::string> read_os_release(const std::vector<std::string>& paths = {
                                                       OS_RELEASE_FILES[0], OS_RELEASE_FILES[1]});

class DistroInfo {
 public:
  explicit DistroInfo(std::map<std::string, std::string> os_release);
  const std::string& id() const;          // ID; KeyError when missing
  const std::string& version() const;     // VERSION
  const std::string& version_id() const;  // VERSION_ID
  std::set<std::string> id_like() const;  // ID plus the words of ID_LIKE
  bool id_like_contains(const std::vector<std::string>& search) const;
  bool is_deb_based() const;
  bool is_rpm_based() const;
  bool is_pacman_based() const;

 private:
  const std::string& get(const char* key) const;
  std::map<std::string, std::string> values_;
};

// True when the file is a regular file whose text contains "Univention".
bool lsb_release_is_ucs(const std::string& path);

// The running system's facts, computed once and kept for the life of the process.
bool is_ucs();
std::string linux_distro_id();
std::string linux_distro_version();
std::string linux_distro_version_id();
std::set<std::string> linux_distro_id_like();
bool linux_distro_id_like_contains(const std::vector<std::string>& search);
inline bool linux_distro_id_like_contains(const std::string& search) {
  return linux_distro_id_like_contains(std::vector<std::string>{search});
}
bool is_deb_based();
bool is_rpm_based();
bool is_pacman_based();

// The CPUs this process may run on (its affinity mask), at least 1: a process pinned to some of
// the machine's CPUs sizes its threads by those.
unsigned usable_cpus();

}  // namespace vemocommon::system
