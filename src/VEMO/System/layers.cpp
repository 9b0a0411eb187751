// The replaceable entries of the POSIX base and the Linux and macOS versions that fill them. Kept
// apart from system.cpp so the facade's header needs none of the platform headers.
#include <memory>

#include "VEMO/System/Darwin/darwin.hpp"
#include "VEMO/System/Darwin/hardware.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/hardware_inventory.hpp"
#include "VEMO/System/Posix/mount.hpp"
#include "VEMO/System/Posix/sessions.hpp"
#include "VEMO/System/Posix/uefi.hpp"
#include "VEMO/System/system.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::System {

using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::EnvMap;

namespace {

// The base alone, for a platform whose layer is not built on it.
class BarePosixLayer final : public PosixLayer {
 public:
  const char* platform() const override { return "posix"; }
};

template <typename T>
std::vector<Value> as_values(const std::vector<T>& ids) {
  return std::vector<Value>(ids.begin(), ids.end());
}

}  // namespace

const PosixLayer& posixLayer() {
  if (const auto* chosen = dynamic_cast<const PosixLayer*>(&layer())) return *chosen;
  static const BarePosixLayer bare;
  return bare;
}

// --- the base's own entries ---------------------------------------------------------------------

std::vector<Value> PosixLayer::getActiveSessionIds(const Value&, const Value&) const { return {}; }

Map PosixLayer::getSessionInformation(const Value& sessionId) const {
  return Map{{"SessionId", sessionId}};
}

EnvMap PosixLayer::grant_session_access(const std::string&, const Value&) const {
  return Posix::get_subprocess_environment();
}

bool PosixLayer::is_mounted(const Value&) const { return false; }

void PosixLayer::mount(const Value&, const Value&, const Map&) const {
  throw vemocommon::NotImplementedError(std::string("mount not implemented on ") + platformName());
}

Map PosixLayer::hardwareInventory(const HardwareAuditConfig& config,
                                  Util::Message::ProgressSubject* progressSubject) const {
  return Linux::hardwareInventory(config, progressSubject);
}

FirmwareFacts PosixLayer::firmwareFacts() const { return linuxFirmwareFacts(); }

// --- Linux ---------------------------------------------------------------------------------------

std::vector<Value> LinuxLayer::getActiveSessionIds(const Value&, const Value&) const {
  return as_values(Linux::getActiveSessionIds());
}

Map LinuxLayer::getSessionInformation(const Value& sessionId) const {
  return Linux::getSessionInformation(vemocommon::types::forceUnicode(sessionId));
}

EnvMap LinuxLayer::grant_session_access(const std::string& username,
                                        const Value& session_id) const {
  return Linux::grant_session_access(username, vemocommon::types::forceUnicode(session_id));
}

bool LinuxLayer::is_mounted(const Value& devOrMountpoint) const {
  return Linux::is_mounted(devOrMountpoint);
}

void LinuxLayer::mount(const Value& dev, const Value& mountpoint, const Map& options) const {
  Linux::mount(dev, mountpoint, options);
}

// --- macOS ---------------------------------------------------------------------------------------

std::vector<Value> DarwinLayer::getActiveSessionIds(const Value&, const Value&) const {
  return as_values(Darwin::getActiveSessionIds());
}

bool DarwinLayer::is_mounted(const Value& devOrMountpoint) const {
  return Darwin::is_mounted(devOrMountpoint);
}

void DarwinLayer::mount(const Value& dev, const Value& mountpoint, const Map& options) const {
  Darwin::MountOptions mount_options;
  if (const Value* user = options.find("username")) mount_options.username = *user;
  if (const Value* password = options.find("password")) mount_options.password = *password;
  Darwin::mount(dev, mountpoint, mount_options);
}

Map DarwinLayer::hardwareInventory(const HardwareAuditConfig& config,
                                   Util::Message::ProgressSubject* progressSubject) const {
  return Darwin::hardwareInventory(config, progressSubject);
}

FirmwareFacts DarwinLayer::firmwareFacts() const { return darwinFirmwareFacts(); }

}  // namespace VEMO::System
