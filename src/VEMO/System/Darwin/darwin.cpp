#include "VEMO/System/Darwin/darwin.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "VEMO/System/Darwin/pty_driver.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/mount.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::System::Darwin {

using vemocommon::RuntimeError;
using vemocommon::Value;
using vemocommon::ValueError;
using vemocommon::types::forceUnicode;
using vemocommon::utils::lower_ascii;

namespace {

auto& darwin_log() { return vemocommon::logging::get_logger("vemo.general"); }

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

std::string quoted_command(const std::vector<std::string>& argv) {
  std::string line = argv.at(0);
  for (std::size_t i = 1; i < argv.size(); ++i) line += " '" + argv[i] + "'";
  return line;
}

struct MountSource {
  std::string scheme;  // lower case, webdav written http
  std::string server;
  std::string share;
};

MountSource parse_mount_source(const std::string& dev) {
  const std::string lower = lower_ascii(dev);
  static const char* const known[] = {"smb://",     "cifs://", "webdav://",
                                      "webdavs://", "http://", "https://"};
  if (std::none_of(std::begin(known), std::end(known),
                   [&](const char* k) { return lower.rfind(k, 0) == 0; }))
    throw ValueError("Cannot mount unknown fs type '" + dev + "'");
  const auto sep = dev.find("://");
  const std::string written = dev.substr(0, sep);
  const std::string rest = dev.substr(sep + 3);
  const auto slash = rest.find('/');
  MountSource src;
  if (slash != std::string::npos) {
    src.server = rest.substr(0, slash);
    src.share = rest.substr(slash + 1);
  }
  // The share is what follows the first "/" behind the server: it does not begin with "/" and,
  // as one line, holds no line feed.
  if (src.server.empty() || src.share.empty() || src.share[0] == '/' ||
      src.share.find('\n') != std::string::npos)
    throw ValueError("Bad " + written + " uri '" + dev + "'");
  src.scheme = lower_ascii(written);
  if (const auto at = src.scheme.find("webdav"); at != std::string::npos)
    src.scheme.replace(at, 6, "http");
  return src;
}

// Every run of backslashes becomes one ";": DOMAIN\user is DOMAIN;user to mount_smbfs.
std::string smb_user(const std::string& user) {
  std::string out;
  for (std::size_t i = 0; i < user.size(); ++i) {
    if (user[i] != '\\') {
      out += user[i];
      continue;
    }
    out += ';';
    while (i + 1 < user.size() && user[i + 1] == '\\') ++i;
  }
  return out;
}

void run_mount_dialogue(const std::vector<std::string>& argv, bool webdav,
                        const std::string& username, const std::string& password) {
  const std::string line = quoted_command(argv);
  darwin_log().info("Executing: %s", line);
  std::vector<std::string> resolved = argv;
  resolved[0] = Posix::which(argv[0]);
  PtyDriver driver(resolved);
  if (webdav) {
    driver.expect({"Username.*: "});
    driver.sendLine(username);
  }
  if (driver.expect({"Password.*: "}, true) == 0) {
    driver.sendLine(password);
    driver.expectEnd();
  }
  const std::string output = driver.pending();
  const int status = driver.close();
  darwin_log().debug("Command exit code is %s, output: %s", status, output);
  if (status != 0)
    throw RuntimeError("Command \"" + line + "\" failed with exit code " + std::to_string(status) +
                       ": " + output);
}

}  // namespace

std::vector<int64_t> getActiveSessionIds() { return {1}; }

bool is_mounted(const Value& devOrMountpoint) {
  static const vemocommon::types::Regex listing_line(R"(^(.*)\s+on\s+(.*)\s\(.*$)");
  const std::string wanted = lower_ascii(forceUnicode(devOrMountpoint));
  Posix::ExecuteOptions options;
  options.shell = false;
  for (const auto& raw : Posix::execute(std::vector<std::string>{"mount"}, options).lines) {
    const auto m = listing_line.match(lower_ascii(vemocommon::utils::trim(raw)));
    if (!m) continue;
    if ((m->group(1) && *m->group(1) == wanted) || (m->group(2) && *m->group(2) == wanted))
      return true;
  }
  return false;
}

void mount(const Value& devValue, const Value& mountpointValue, const MountOptions& options) {
  const std::string password =
      options.password.is_null() ? std::string() : forceUnicode(options.password);
  // Masked before anything can log it, refused or not.
  if (!password.empty()) vemocommon::logging::secret_filter().add_secrets({password});
  const std::string dev = forceUnicode(devValue);
  const std::string mountpoint = vemocommon::types::forceFilename(mountpointValue);
  const std::string username =
      options.username.is_null() ? std::string("guest") : forceUnicode(options.username);
  if (has_line_break(username)) throw ValueError("The user name must not hold a line break");
  if (has_line_break(password)) throw ValueError("The password must not hold a line break");
  // Checked before the mount point is touched: a source that cannot be mounted changes nothing.
  const MountSource src = parse_mount_source(dev);

  std::filesystem::create_directories(mountpoint);
  if (is_mounted(Value(mountpoint))) {
    darwin_log().debug("Mountpoint '%s' already mounted, umounting before mount", mountpoint);
    // The POSIX umount, which asks the layer's is_mounted: this one under the macOS layer.
    Posix::umount(Value(mountpoint));
  }

  const bool webdav = src.scheme == "http" || src.scheme == "https";
  std::vector<std::string> argv;
  if (webdav)
    argv = {"mount_webdav", "-i", src.scheme + "://" + src.server + "/" + src.share, mountpoint};
  else
    argv = {"mount_smbfs", "//" + smb_user(username) + "@" + src.server + "/" + src.share,
            mountpoint};
  try {
    run_mount_dialogue(argv, webdav, smb_user(username), password);
  } catch (const std::exception& e) {
    darwin_log().error("Failed to mount '%s': %s", dev, e.what());
    throw RuntimeError("Failed to mount '" + dev + "': " + e.what());
  }
}

}  // namespace VEMO::System::Darwin
