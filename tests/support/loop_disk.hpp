// A disk image attached to a loop device, for tests that drive the real partition tools. The
// kernel here makes no partition nodes on loop devices, so the partprobe this fixture puts
// first on PATH maps each partition of the current table to a loop device of its own
// (losetup -o OFFSET --sizelimit SIZE over the image) and links /dev/loopNpK to it; modprobe
// is a fake as well. Everything it attached or linked is detached and removed again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/utils/environment.hpp"

namespace support {

class LoopDisk {
 public:
  // Empty when loop disks can be made here; else why not (a test skips with that reason).
  static std::string unavailable();
  explicit LoopDisk(uint64_t bytes);
  ~LoopDisk();
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  const std::string& device() const { return device_; }
  const std::filesystem::path& image() const { return image_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  FakeTools& tools() { return tools_; }

 private:
  TempDir dir_;
  // blkid (run by the disk code on every partition) keeps no cache of block devices under /run:
  // the loop devices of a test are gone once it ends.
  vemocommon::utils::ScopedEnv no_blkid_cache_{"BLKID_FILE", "/dev/null"};
  FakeTools tools_;
  std::filesystem::path image_;
  std::string device_;
};

}  // namespace support
