#include "VEMO/Util/Repository/cifs_repository.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "VEMO/System/Posix/mount.hpp"
#include "VEMO/System/Windows/windows.hpp"
#include "VEMO/System/system.hpp"
#include "VEMO/Util/util.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::Repository {

namespace fs = std::filesystem;
using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& cifs_log() { return vemocommon::logging::get_logger("vemo.general"); }

}  // namespace

CIFSRepository::CIFSRepository(std::string url, const Map& options, SpeedLimiterSeams seams)
    : FileRepository(NoFileUrl{}, std::move(url), options, std::move(seams)) {
  const std::string& u = this->url();
  const std::string lower = vemocommon::utils::lower_ascii(u);
  std::string rest;
  if (lower.starts_with("smb://"))
    rest = u.substr(6);
  else if (lower.starts_with("cifs://"))
    rest = u.substr(7);
  // A server, "/" and at least one more character.
  const auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= rest.size())
    throw RepositoryError("Bad smb/cifs url: '" + u + "'");
  const std::string platform = System::platformName();
  windows_ = platform == "windows";
  if (!windows_ && platform != "linux" && platform != "darwin")
    throw vemocommon::NotImplementedError("CIFSRepository not yet avaliable on os '" + platform +
                                          "'");

  for (const auto& [key, value] : options) {
    const std::string name(key.view());
    if (name == "mount")
      mount_ = vemocommon::types::forceBool(value);
    else if (name == "mountPoint" && !value.is_null())
      mountPoint_ = vemocommon::types::forceString(value);
    else if (name == "username" && !value.is_null())
      username_ = vemocommon::types::forceString(value);
    else if (name == "password" && !value.is_null())
      password_ = vemocommon::types::forceString(value);
    else if (name == "mountOptions" && value.is_map())
      mountOptions_ = value.as_map();
  }
  if (!password_.empty()) vemocommon::logging::secret_filter().add_secrets({password_});

  // server, share, then the path below the share.
  const auto parts = vemocommon::utils::split(rest, '/');
  std::vector<std::string> below;
  for (std::size_t i = 2; i < parts.size(); ++i)
    if (!parts[i].empty()) below.push_back(parts[i]);
  if (mount_ && mountPoint_.empty() && windows_) {
    mountPoint_ = System::Windows::getFreeDrive("g");
  } else if (mount_ && mountPoint_.empty()) {
    // A new directory of its own (made exclusively, mode 0700): a path planted in /tmp under a
    // guessable name is never mounted over or removed.
    mountPoint_ = makeRandomDirectory("/tmp", ".cifs-mount.", 5, 0700).string();
    createdMountPoint_ = true;
  }
  if (mount_) {
    std::string base = mountPoint_;
    if (!below.empty()) base += "/" + vemocommon::utils::join(below, "/");
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    setBasePath(base);
    _mount();
  } else {
    std::string unc = "\\\\" + parts[0] + "\\" + (parts.size() > 1 ? parts[1] : "");
    for (const auto& p : below) unc += "\\" + p;
    setBasePath(unc);
  }
}

CIFSRepository::~CIFSRepository() {
  try {
    disconnect();
  } catch (const std::exception& e) {
    cifs_log().error("%s", e.what());
  }
}

void CIFSRepository::disconnect() {
  Repository::disconnect();
  _umount();
}

void CIFSRepository::_mount() {
  if (mounted_) _umount();
  if (mountPoint_.empty()) throw vemocommon::ValueError("Mount point not defined");
  cifs_log().info("Mountpoint: %s ", mountPoint_);
  cifs_log().info("Mounting '%s' to '%s'", url(), mountPoint_);
  if (windows_) {
    // A drive letter: nothing to create. The network drive takes no options beyond the
    // account and its domain.
    System::Windows::MountOptions options{
        .username = username_, .password = password_, .domain = std::nullopt};
    const Value* domain = mountOptions_.find("domain");
    if (domain && !domain->is_null()) options.domain = vemocommon::types::forceString(*domain);
    System::Windows::mount(url(), mountPoint_, options);
    mounted_ = true;
    return;
  }
  std::error_code ec;
  if (!fs::is_directory(mountPoint_, ec)) {
    fs::create_directories(mountPoint_);
    createdMountPoint_ = true;
  }
  Map options = mountOptions_;
  options.set("username", Value(username_));
  options.set("password", Value(password_));
  try {
    System::Posix::mount(Value(url()), Value(mountPoint_), options);
    mounted_ = true;
  } catch (...) {
    if (createdMountPoint_) {
      std::error_code removed;
      fs::remove(mountPoint_, removed);
      if (removed)
        cifs_log().error("Failed to remove mount point '%s': %s", mountPoint_, removed.message());
      createdMountPoint_ = false;
    }
    throw;
  }
}

void CIFSRepository::_umount() {
  if (!mounted_ || mountPoint_.empty()) return;
  cifs_log().info("Umounting '%s' from '%s'", url(), mountPoint_);
  if (windows_)
    System::Windows::umount(mountPoint_);
  else
    System::Posix::umount(Value(mountPoint_));
  mounted_ = false;
  if (createdMountPoint_) {
    std::error_code ec;
    fs::remove(mountPoint_, ec);
    createdMountPoint_ = false;
  }
}

}  // namespace VEMO::Util::Repository
