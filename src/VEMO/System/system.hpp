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

#include "VEMO/System/Posix/hooks.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Message {
class ProgressSubject;
}

namespace VEMO::System {

using Posix::addSystemHook;
using Posix::hooks;
using Posix::removeSystemHook;
using Posix::SystemHook;
using Posix::SystemSpecificHook;

// A platform layer. The POSIX base reaches its replaceable operations through virtual calls, so
// that the Linux and macOS layers' versions serve the base's own operations too; those
// operations arrive with the system facts that need them.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual const char* platform() const = 0;
};

class PosixLayer : public Layer {};

class LinuxLayer : public PosixLayer {
 public:
  const char* platform() const override { return "linux"; }
};

class DarwinLayer : public PosixLayer {
 public:
  const char* platform() const override { return "darwin"; }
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
