#include "VEMO/Util/Task/backend_migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::Util::Task {

namespace {

auto& migration_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string dispatch_read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) vemocommon::OSError::raise_from_errno(errno ? errno : ENOENT, path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The new form of one rule line; none when the line goes.
std::optional<std::string> dispatch_patched_rule(const std::string& line) {
  const std::string stripped = vemocommon::utils::trim(line);
  if (stripped.empty() || stripped.front() == '#') return line;
  const auto colon = line.find(':');
  if (colon == std::string::npos)
    throw vemocommon::ValueError("Bad dispatch rule, no ':' in '" + stripped + "'");
  const std::string pattern = vemocommon::utils::trim(line.substr(0, colon));
  if (pattern == ".*") return ".* : mysql";
  std::vector<std::string> names;
  for (const auto& part : vemocommon::utils::split(line.substr(colon + 1), ',')) {
    std::string name = vemocommon::utils::trim(part);
    if (name == "file") name = "mysql";
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
  }
  const auto mysql = std::find(names.begin(), names.end(), "mysql");
  if (mysql != names.end()) {
    if (names.size() == 1) return std::nullopt;
    std::rotate(names.begin(), mysql, mysql + 1);
  }
  return pattern + " : " + vemocommon::utils::join(names, ", ");
}

}  // namespace

void patch_dispatch_conf(const std::string& path) {
  migration_log().notice("Patch dispatch.conf to use MySQL backend");
  const std::string text = dispatch_read_whole(path);
  std::vector<std::string> lines = vemocommon::utils::split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the last line feed
  std::string out;
  for (const auto& line : lines)
    if (const auto patched = dispatch_patched_rule(line)) out += *patched + "\n";

  // Replaced whole: a reader of the rules never sees half a file.
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  const std::string temp = path + ".patch-" + std::to_string(::getpid());
  {
    vemocommon::utils::UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, temp);
    ::fchmod(fd.get(), mode);
    // As root the file keeps its owner; otherwise it cannot change and stays the caller's.
    if (::geteuid() == 0 && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0)
      migration_log().warning("Failed to keep the owner of %s", path);
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      const ssize_t w = ::write(fd.get(), p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        vemocommon::OSError::raise_from_errno(err, temp);
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    vemocommon::OSError::raise_from_errno(err, path);
  }
}

}  // namespace VEMO::Util::Task
