// Drive letters, disk usage, network drives and local accounts of the Windows layer.
#include "VEMO/System/Windows/windows.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::System::Windows {

namespace api = vemocommon::system;
using vemocommon::Value;

namespace {

auto& drive_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool starts_with_nocase(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         vemocommon::utils::lower_ascii(s.substr(0, prefix.size())) == prefix;
}

// "DOM\\user" or a bare user name: (domain, user), the domain upper-cased, the computer's own
// name when none is given.
std::pair<std::string, std::string> split_account(const std::string& username) {
  std::string domain = getHostname(), user = username;
  if (const auto first = username.find('\\'); first != std::string::npos) {
    domain = username.substr(0, first);
    user = username.substr(username.rfind('\\') + 1);
  }
  return {upper_ascii(domain), user};
}

// The account functions handle local accounts only.
std::pair<std::string, std::string> local_account(const std::string& username) {
  auto account = split_account(username);
  const std::string computer = upper_ascii(getHostname());
  if (account.first != computer) throw vemocommon::ValueError("Can only handle domain " + computer);
  return account;
}

void register_secret(const std::string& secret) {
  if (!secret.empty()) vemocommon::logging::secret_filter().add_secrets({secret});
}

}  // namespace

// --- drive letters -------------------------------------------------------------------------------

std::string getFreeDrive(const std::string& startLetter) {
  const std::string start = vemocommon::utils::lower_ascii(startLetter);
  if (start.size() == 1 && start[0] >= 'a' && start[0] <= 'z') {
    for (char letter = start[0]; letter <= 'z'; ++letter) {
      const std::string drive = std::string(1, letter) + ":";
      if (api::windows_api().get_drive_type(drive) == 1) return drive;  // DRIVE_NO_ROOT_DIR
    }
  }
  throw vemocommon::RuntimeError("No free drive available");
}

std::optional<std::string> get_available_drive_letter(const std::string& start,
                                                      const std::string& end) {
  std::string used;
  for (const auto& root : api::windows_api().get_logical_drive_strings())
    if (!root.empty()) used += vemocommon::utils::lower_ascii(root.substr(0, 1));
  if (start.size() != 1 || end.size() != 1) return std::nullopt;
  for (char letter = start[0]; letter < end[0]; ++letter) {
    if (used.find(letter) != std::string::npos) continue;
    drive_log().info("Available drive letter '%s' found", std::string(1, letter));
    return std::string(1, letter);
  }
  return std::nullopt;
}

Value getDiskSpaceUsage(const std::string& given) {
  const std::string path = given.size() == 1 ? given + ":" : given;
  const auto space = api::windows_api().get_disk_free_space(path);
  const uint64_t cluster = space.sectors_per_cluster * space.bytes_per_sector;
  const uint64_t capacity = space.total_clusters * cluster;
  const uint64_t available = space.free_clusters * cluster;
  const uint64_t used = capacity - available;
  if (!capacity) throw vemocommon::ValueError("Disk space usage of '" + path + "': no capacity");
  vemocommon::Map info;
  info.set("capacity", static_cast<int64_t>(capacity));
  info.set("available", static_cast<int64_t>(available));
  info.set("used", static_cast<int64_t>(used));
  info.set("usage", static_cast<double>(used) / static_cast<double>(capacity));
  Value result(std::move(info));
  drive_log().info("Disk space usage for path '%s': %s", path, result.display());
  return result;
}

// --- network drives ------------------------------------------------------------------------------

void mount(const std::string& dev, const std::string& given_mountpoint, const MountOptions& o) {
  std::string mountpoint = given_mountpoint;
  const std::string lower_mp = vemocommon::utils::lower_ascii(mountpoint);
  const bool letter =
      lower_mp.size() == 2 && lower_mp[0] >= 'a' && lower_mp[0] <= 'z' && lower_mp[1] == ':';
  if (!letter && lower_mp != "dynamic") {
    drive_log().error("Invalid mountpoint '%s'", mountpoint);
    throw vemocommon::ValueError("Invalid mountpoint '" + mountpoint + "'");
  }
  if (lower_mp == "dynamic") {
    const auto free = get_available_drive_letter();
    if (!free)
      throw vemocommon::RuntimeError(
          "Dynamic mountpoint detection and no free mountpoint available");
    mountpoint = *free + ":";
  }
  const bool smb = starts_with_nocase(dev, "smb://") || starts_with_nocase(dev, "cifs://");
  if (!smb && !starts_with_nocase(dev, "webdavs://") && !starts_with_nocase(dev, "https://"))
    throw vemocommon::NotImplementedError("Mounting fs type '" + dev + "' not implemented");

  std::optional<std::string> username, password;
  if (o.username && !o.username->empty()) username = o.username;
  if (o.password && !o.password->empty()) {
    password = o.password;
    register_secret(*password);
  }
  std::string remote;
  if (smb) {
    const std::string rest = dev.substr(dev.find("://") + 3);
    const auto slash = rest.find('/');
    if (slash == 0 || slash == std::string::npos || slash + 1 >= rest.size())
      throw vemocommon::ValueError("Bad smb/cifs uri '" + dev + "'");
    const auto parts = vemocommon::utils::split(rest, '/');
    remote = "\\\\" + parts[0] + "\\" + parts[1];
    std::string domain = o.domain && !o.domain->empty() ? *o.domain : getHostname();
    if (username) {
      if (const auto first = username->find('\\'); first != std::string::npos) {
        domain = username->substr(0, first);
        username = username->substr(username->rfind('\\') + 1);
      }
      username = domain + "\\" + *username;
    }
  } else {
    remote = starts_with_nocase(dev, "webdavs://") ? "https://" + dev.substr(10) : dev;
  }

  api::WindowsApi& w = api::windows_api();
  try {
    try {
      w.wnet_cancel_connection2(mountpoint, api::CONNECT_UPDATE_PROFILE, true);
    } catch (const vemocommon::OSError& e) {
      if (static_cast<uint32_t>(e.error_number()) != api::ERROR_NOT_CONNECTED) throw;
      drive_log().debug("Failed to umount '%s': %s", mountpoint, e.what());
    }
    drive_log().notice("Mounting '%s' to '%s'", remote, mountpoint);
    w.wnet_add_connection2({api::RESOURCETYPE_DISK, mountpoint, remote, std::nullopt}, password,
                           username, 0);
  } catch (const std::exception& e) {
    drive_log().error("Failed to mount '%s': %s", remote, e.what());
    throw vemocommon::RuntimeError("Failed to mount '" + remote + "': " + e.what());
  }
}

void umount(const std::string& mountpoint) {
  try {
    api::windows_api().wnet_cancel_connection2(mountpoint, api::CONNECT_UPDATE_PROFILE, true);
  } catch (const vemocommon::OSError& e) {
    if (static_cast<uint32_t>(e.error_number()) != api::ERROR_NOT_CONNECTED) throw;
    drive_log().debug("Failed to umount '%s': %s", mountpoint, e.what());
  } catch (const std::exception& e) {
    drive_log().error("Failed to umount '%s': %s", mountpoint, e.what());
    throw vemocommon::RuntimeError("Failed to umount '" + mountpoint + "': " + e.what());
  }
}

// --- local accounts ------------------------------------------------------------------------------

void createUser(const std::string& username, const std::string& password,
                const std::vector<std::string>& groups) {
  register_secret(password);
  const auto [domain, user] = local_account(username);
  const std::string server = "\\\\" + domain;
  api::UserInfo1 info;
  info.name = user;
  info.password = password;
  info.priv = api::USER_PRIV_USER;
  info.flags = api::UF_NORMAL_ACCOUNT | api::UF_SCRIPT;
  api::WindowsApi& w = api::windows_api();
  w.net_user_add(server, info);
  for (const auto& group : groups) {
    drive_log().info("Adding user '%s' to group '%s'", user, group);
    w.net_local_group_add_members(server, group, {domain + "\\" + user});
  }
}

void deleteUser(const std::string& username, bool deleteProfile) {
  const auto [domain, user] = local_account(username);
  api::WindowsApi& w = api::windows_api();
  if (deleteProfile) {
    std::optional<std::string> sid;
    try {
      sid = getUserSid(username);
    } catch (const std::exception&) {
      // An account without a SID has no profile to delete.
    }
    if (sid) {
      try {
        w.delete_profile(*sid);
      } catch (const std::exception& e) {
        drive_log().info("Failed to delete user profile '%s' (sid %s): %s", user, *sid, e.what());
      }
    }
  }
  try {
    w.net_user_del("\\\\" + domain, user);
  } catch (const std::exception& e) {
    drive_log().info("Failed to delete user '%s': %s", user, e.what());
  }
}

bool existsUser(const std::string& username) {
  const auto [domain, user] = local_account(username);
  const std::string wanted = vemocommon::utils::lower_ascii(user);
  for (const auto& name : api::windows_api().net_user_enum("\\\\" + domain))
    if (vemocommon::utils::lower_ascii(name) == wanted) return true;
  return false;
}

std::string getUserSid(const std::string& username) {
  const auto [domain, user] = split_account(username);
  return api::windows_api().lookup_account_name_sid(domain + "\\" + user);
}

}  // namespace VEMO::System::Windows
