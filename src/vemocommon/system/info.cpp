#include "vemocommon/system/info.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::system {

bool is_linux() { return std::string_view(SYSTEM) == "linux"; }
bool is_windows() { return std::string_view(SYSTEM) == "windows"; }
bool is_macos() { return std::string_view(SYSTEM) == "darwin"; }
bool is_unix() { return is_linux() || is_macos(); }
bool is_posix() { return is_unix(); }

namespace {

const std::set<std::string> DEB_IDS = {"debian", "ubuntu", "univention"};
const std::set<std::string> RPM_IDS = {"ol",        "amzn",          "rhel",
                                       "sles",      "rocky",         "opensuse",
                                       "almalinux", "opensuse-leap", "opensuse-tumbleweed"};
const std::set<std::string> PACMAN_IDS = {"arch", "manjaro"};

bool shares(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const auto& x : a)
    if (b.count(x)) return true;
  return false;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) OSError::raise_from_errno(errno, path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    bool valid_key = true;
    for (char c : key)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) valid_key = false;
    if (!valid_key) continue;
    std::string_view raw = line.substr(eq + 1);
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front())
      raw = raw.substr(1, raw.size() - 2);
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() && std::strchr("\\$\"'`", raw[i + 1])) {
        value += raw[++i];
      } else {
        value += raw[i];
      }
    }
    out[std::string(key)] = std::move(value);
  }
  return out;
}

std::map<std::string, std::string> read_os_release(const std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); ++i) {
    std::ifstream in(paths[i], std::ios::binary);
    if (!in) {
      if (i + 1 == paths.size()) OSError::raise_from_errno(errno, paths[i]);
      continue;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse_os_release(ss.str());
  }
  OSError::raise_from_errno(ENOENT, paths.empty() ? "" : paths.back());
}

DistroInfo::DistroInfo(std::map<std::string, std::string> os_release)
    : values_(std::move(os_release)) {}

const std::string& DistroInfo::get(const char* key) const {
  auto it = values_.find(key);
  if (it == values_.end()) throw KeyError(std::string("'") + key + "'");
  return it->second;
}

const std::string& DistroInfo::id() const { return get("ID"); }
const std::string& DistroInfo::version() const { return get("VERSION"); }
const std::string& DistroInfo::version_id() const { return get("VERSION_ID"); }

std::set<std::string> DistroInfo::id_like() const {
  std::set<std::string> out{id()};
  auto it = values_.find("ID_LIKE");
  if (it != values_.end()) {
    std::istringstream words(it->second);
    std::string w;
    while (words >> w) out.insert(w);
  }
  return out;
}

bool DistroInfo::id_like_contains(const std::vector<std::string>& search) const {
  auto like = id_like();
  for (const auto& s : search)
    for (const auto& entry : like)
      if (entry.find(s) != std::string::npos) return true;
  return false;
}

bool DistroInfo::is_deb_based() const { return shares(id_like(), DEB_IDS); }
bool DistroInfo::is_rpm_based() const { return shares(id_like(), RPM_IDS); }
bool DistroInfo::is_pacman_based() const { return shares(id_like(), PACMAN_IDS); }

bool lsb_release_is_ucs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return read_file(path).find("Univention") != std::string::npos;
}

namespace {

// Keeps the first successful result; a failure is raised again on the next call.
template <typename T, typename F>
T cached(std::optional<T>& slot, std::mutex& m, F compute) {
  std::lock_guard lock(m);
  if (!slot) slot = compute();
  return *slot;
}

const DistroInfo& system_distro() {
  static std::mutex m;
  static std::optional<DistroInfo> info;
  std::lock_guard lock(m);
  if (!info) info.emplace(read_os_release());
  return *info;
}

#define VEMO_CACHED(Type, expr)    \
  static std::mutex m;             \
  static std::optional<Type> slot; \
  return cached<Type>(slot, m, [] { return expr; })

}  // namespace

bool is_ucs() { VEMO_CACHED(bool, lsb_release_is_ucs(LSB_RELEASE_FILE)); }
std::string linux_distro_id() { VEMO_CACHED(std::string, system_distro().id()); }
std::string linux_distro_version() { VEMO_CACHED(std::string, system_distro().version()); }
std::string linux_distro_version_id() { VEMO_CACHED(std::string, system_distro().version_id()); }
std::set<std::string> linux_distro_id_like() {
  VEMO_CACHED(std::set<std::string>, system_distro().id_like());
}
bool linux_distro_id_like_contains(const std::vector<std::string>& search) {
  return system_distro().id_like_contains(search);
}
bool is_deb_based() { VEMO_CACHED(bool, system_distro().is_deb_based()); }
bool is_rpm_based() { VEMO_CACHED(bool, system_distro().is_rpm_based()); }
bool is_pacman_based() { VEMO_CACHED(bool, system_distro().is_pacman_based()); }

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace vemocommon::system
