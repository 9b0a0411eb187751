// Mounting and unmounting on Linux: SMB/CIFS shares (credentials in an owner-only file),
// WebDAV shares (vemo-rclone when present, else davfs2), devices and "file://" paths; the mount
// table and the space of a mounted file system. Every helper file a mount writes lives in one
// private temporary directory that is removed however the mount ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vemocommon/types/value.hpp"

namespace VEMO::System::Posix {

// Mounts `dev` on `mountpoint` with the mount of the platform's layer (Linux: below).
void mount(const vemocommon::Value& dev, const vemocommon::Value& mountpoint,
           const vemocommon::Map& options = {});

// Whether the platform's layer sees the device or mount point mounted (Linux: below).
bool is_mounted(const vemocommon::Value& devOrMountpoint);

// Unmounts what the layer's is_mounted says is mounted, up to `max_attempts` tries 3 s apart (the
// clock seam's sleep).
void umount(const vemocommon::Value& devOrMountpoint,
            const vemocommon::Value& max_attempts = vemocommon::Value(int64_t{10}));

// capacity, available, used (bytes; blocks kept for the super-user count as used) and usage (a
// fraction) of the file system holding `path`.
vemocommon::Map getDiskSpaceUsage(const vemocommon::Value& path);

// The map of getDiskSpaceUsage from the block size, total blocks and blocks available to
// unprivileged users. A file system without blocks has usage 0.0 (nothing of it is in use).
vemocommon::Map disk_space_usage_map(uint64_t block_size, uint64_t total_blocks,
                                     uint64_t available_blocks);

// Test only: is_mounted and umount read this file instead of /proc/mounts for the guard's life.
class ScopedMountTable {
 public:
  explicit ScopedMountTable(std::string path);
  ~ScopedMountTable();
  ScopedMountTable(const ScopedMountTable&) = delete;
  ScopedMountTable& operator=(const ScopedMountTable&) = delete;

 private:
  std::optional<std::string> previous_;
};

// The folder where davfs2 keeps its cache of the WebDAV shares this process mounts. Until set,
// davfs2 takes its own (/var/cache/davfs2 for root), where a folder of every share it mounted
// stays behind. No value gives davfs2 its own again. Returns the setting before.
std::optional<std::string> set_davfs2_cache_dir(std::optional<std::string> dir);

}  // namespace VEMO::System::Posix

namespace VEMO::System::Linux {

// Mounts `dev` (smb://, cifs://, webdav(s)://, http(s)://, a path beginning "/" or file://) on
// `mountpoint`. `options` are the keyword options in their order: username, password, domain,
// ca_cert_file, verify_server_cert and trust_ca_cert are taken by the mount itself, every other
// one goes to the tool as "name=value" (or the bare name when the value is empty).
// Refused with ValueError: a "," in an option name or value (it would add options), a carriage
// return or line feed in the user name, password, domain or WebDAV URL (they would add lines to
// the credentials and configuration files or answer the tool's questions).
void mount(const vemocommon::Value& dev, const vemocommon::Value& mountpoint,
           const vemocommon::Map& options = {});

// Whether a line of the mount table has the text as its device or mount point (no path
// normalisation, escaped blanks are not decoded).
bool is_mounted(const vemocommon::Value& devOrMountpoint);

}  // namespace VEMO::System::Linux
