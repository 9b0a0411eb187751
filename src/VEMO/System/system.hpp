// The facade of the system layer: the one entry through which the management library, its
// plugins and scripts reach the operating system. It selects the layer of the running platform
// once and adds its own file operations (recursive sizes and counts, directory creation with a
// mode, copying with progress), each run under the hook protocol of Posix/hooks.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VEMO/System/Posix/hooks.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/environment.hpp"

namespace VEMO::Util::Message {
class ProgressSubject;
}

namespace VEMO::System {

struct HardwareAuditConfig;
struct FirmwareFacts;

using Posix::addSystemHook;
using Posix::hooks;
using Posix::removeSystemHook;
using Posix::SystemHook;
using Posix::SystemSpecificHook;

// A platform layer.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual const char* platform() const = 0;
};

// The POSIX base. Six of its operations are replaceable entries that the Linux and macOS layers
// override; the base's other operations (and every caller of the POSIX layer, such as the
// partition mount of Harddisk or the CIFS repository) reach them through posixLayer(), so under
// either platform the base runs that platform's versions. Session ids are Values since Linux
// names displays (":0") where a Mac counts consoles (1).
class PosixLayer : public Layer {
 public:
  // Without sessions of its own: none.
  virtual std::vector<vemocommon::Value> getActiveSessionIds(const vemocommon::Value& protocol,
                                                             const vemocommon::Value& states) const;
  // The map with SessionId alone.
  virtual vemocommon::Map getSessionInformation(const vemocommon::Value& sessionId) const;
  // Grants nothing: the subprocess environment.
  virtual vemocommon::utils::EnvMap grant_session_access(const std::string& username,
                                                         const vemocommon::Value& session_id) const;
  // Nothing is known to be mounted.
  virtual bool is_mounted(const vemocommon::Value& devOrMountpoint) const;
  // NotImplementedError "mount not implemented on <platform>".
  virtual void mount(const vemocommon::Value& dev, const vemocommon::Value& mountpoint,
                     const vemocommon::Map& options) const;
  // The inventory of the Linux hardware listings.
  virtual vemocommon::Map hardwareInventory(const HardwareAuditConfig& config,
                                            Util::Message::ProgressSubject* progressSubject) const;
  // The firmware values the audit's last stage reads. Beside the six entries: a Mac answers its
  // constants, where the base would read Linux's EFI variables.
  virtual FirmwareFacts firmwareFacts() const;
};

class LinuxLayer : public PosixLayer {
 public:
  const char* platform() const override { return "linux"; }
  std::vector<vemocommon::Value> getActiveSessionIds(
      const vemocommon::Value& protocol, const vemocommon::Value& states) const override;
  vemocommon::Map getSessionInformation(const vemocommon::Value& sessionId) const override;
  vemocommon::utils::EnvMap grant_session_access(
      const std::string& username, const vemocommon::Value& session_id) const override;
  bool is_mounted(const vemocommon::Value& devOrMountpoint) const override;
  void mount(const vemocommon::Value& dev, const vemocommon::Value& mountpoint,
             const vemocommon::Map& options) const override;
};

class DarwinLayer : public PosixLayer {
 public:
  const char* platform() const override { return "darwin"; }
  std::vector<vemocommon::Value> getActiveSessionIds(
      const vemocommon::Value& protocol, const vemocommon::Value& states) const override;
  bool is_mounted(const vemocommon::Value& devOrMountpoint) const override;
  // Takes the options username and password; the macOS mount programs know no others.
  void mount(const vemocommon::Value& dev, const vemocommon::Value& mountpoint,
             const vemocommon::Map& options) const override;
  vemocommon::Map hardwareInventory(const HardwareAuditConfig& config,
                                    Util::Message::ProgressSubject* progressSubject) const override;
  FirmwareFacts firmwareFacts() const override;
};

class WindowsLayer : public Layer {
 public:
  const char* platform() const override { return "windows"; }
};

// "linux", "darwin" or "windows": the running system's, unless a test overrides it.
std::string platformName();

// The layer of the platform, chosen on first use. An unknown platform logs "Unable to import
// System library for system <name>" and raises RuntimeError with that text.
Layer& layer();

// The POSIX base as the running platform filled it: the chosen layer on Linux and macOS, the
// base with its own entries elsewhere.
const PosixLayer& posixLayer();

// Test only: the Darwin and Windows layers run in Linux tests. The layer is chosen again for the
// life of the guard, and again after it.
class ScopedPlatformOverride {
 public:
  explicit ScopedPlatformOverride(std::string platform);
  ~ScopedPlatformOverride();
  ScopedPlatformOverride(const ScopedPlatformOverride&) = delete;
  ScopedPlatformOverride& operator=(const ScopedPlatformOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Bytes of the regular files below a directory (links skipped); not a directory: OSError.
int64_t getDirectorySize(const vemocommon::Value& path);
// Bytes of a file or of every file below a directory; a link (even the path given) counts 0.
int64_t getSize(const vemocommon::Value& path);
// As getSize, counting files.
int64_t countFiles(const vemocommon::Value& path);
// (files, bytes), following links; a directory already on the walk's path is not entered again.
std::pair<int64_t, int64_t> getCountAndSize(const vemocommon::Value& path);
// Creates every missing level with `mode`, set explicitly so the umask does not reduce it. An
// existing directory is left as it is; an existing file is an OSError.
void mkdir(const vemocommon::Value& newDir, int mode = 0750);
// Copies a file or a tree (links followed). "src/*" or "src/*.*" copies the contents of src.
void copy(const vemocommon::Value& src, const vemocommon::Value& dst,
          Util::Message::ProgressSubject* progressSubject = nullptr);

}  // namespace VEMO::System
