// Disks, partitions and disk image files, handled through outside programs (lsblk, sfdisk, mkfs,
// mount). Logs under "vemosystem.storage".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace vemosystem {

class PartitionTable;

// The text of an argument vector as the logs and errors write it: ['sfdisk', '-J', '/dev/sda'].
std::string command_text(const std::vector<std::string>& command);

// Runs a program from its argument vector with LC_ALL=C and the library path of the process
// that started us (LD_LIBRARY_PATH_ORIG) or none. Returns standard error, then standard
// output. An exit code outside `accepted`: RuntimeError
// "Command {command} failed: returncode={returncode} output={output}"; a program that cannot be
// started: the OSError of the start.
std::string run_storage_command(const std::vector<std::string>& command,
                                const std::optional<std::string>& input = std::nullopt,
                                const std::vector<int>& accepted = {0});

// lsblk's list of block devices (its "blockdevices"; empty when absent).
vemocommon::List get_block_devices();

class StorageDevice;
// A device for every listed entry of type "disk", in lsblk's order.
std::vector<std::unique_ptr<StorageDevice>> get_disks();

class StorageDevice {
 public:
  // Gathers size, model, serial and the partition table; runtime errors while gathering (a
  // failing command, a table kind we do not handle) leave what was gathered so far.
  explicit StorageDevice(std::string path);
  virtual ~StorageDevice();
  StorageDevice(const StorageDevice&) = delete;
  StorageDevice& operator=(const StorageDevice&) = delete;

  virtual const char* class_name() const { return "StorageDevice"; }
  // "{class name}(path={dev}, size={size}, model='{model}', serial='{serial}')".
  virtual std::string str() const;

  const std::string& dev() const { return path; }
  void set_windows_drive(const std::string& drive);
  void set_mount_point(const std::string& directory) { mount_point = directory; }
  void mount(const std::optional<std::string>& directory = std::nullopt);
  void umount();
  std::string abs_path(const std::optional<std::string>& path = std::nullopt) const;
  std::string win_path(const std::optional<std::string>& path = std::nullopt) const;
  void wipe_metadata();
  // type "GPT" or "MBR" exactly; id an integer or hexadecimal text (MBR) or GUID text (GPT).
  std::shared_ptr<PartitionTable> create_partition_table(
      const std::string& type = "GPT", const vemocommon::Value& id = vemocommon::Value());
  std::shared_ptr<PartitionTable> read_partition_table();
  void create_filesystem(const std::string& type,
                         const std::optional<std::string>& label = std::nullopt);

  std::string path;
  uint64_t size = 0;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  std::shared_ptr<PartitionTable> partition_table;
  std::optional<std::string> windows_drive;
  std::optional<std::string> mount_point;

 protected:
  // A device that gathers nothing (partitions built for creation).
  struct NoGathering {};
  explicit StorageDevice(NoGathering) {}
  void gather();
};

}  // namespace vemosystem
