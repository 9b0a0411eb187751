// MBR and GPT partition tables of a storage device. Tables are read from sfdisk's JSON and
// changed by small sfdisk scripts; boot records come from ms-sys. Logs under
// "vemosystem.storage".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/types/value.hpp"
#include "vemosystem/storage.hpp"

namespace vemosystem {

struct PartitionTypeAlias {
  const char* alias;
  const char* mbr;
  const char* gpt;
};
extern const std::vector<PartitionTypeAlias> PARTITION_TYPE_ALIASES;

class PartitionTable;

// A partition table as "sfdisk -J" describes it, every field checked: what reading a device
// takes from sfdisk's output.
struct SfdiskPartition {
  int number = 0;  // the number at the end of the node name
  std::string node;
  uint64_t start = 0;    // sectors; start and size in bytes fit in 64 bits
  uint64_t sectors = 0;  // size in sectors
  std::string type;
  bool bootable = false;
  std::optional<std::string> name;
  std::optional<std::string> uuid;
  std::optional<std::string> attrs;
};
struct SfdiskTable {
  std::optional<std::string> label;
  vemocommon::Value id;  // checked by the table of the label
  uint32_t sector_size = 512;
  std::vector<SfdiskPartition> partitions;  // in the output's order
};
// ValueError "Unexpected output of sfdisk: ..." for output of another shape, RuntimeError
// "Failed to get partition number from {node}" for a node name without a number.
SfdiskTable parse_sfdisk_table(std::string_view json);

// A partition; one read back from the device is a storage device of its own path as well.
class Partition : public StorageDevice {
 public:
  const char* class_name() const override { return "Partition"; }
  // "{class name}(number={number}, start={start}, size={size})", bytes.
  std::string str() const override;
  // The partition's line of an sfdisk script (empty in the base).
  virtual std::string sfdisk_command() const { return {}; }

  PartitionTable* partition_table_of = nullptr;  // the table it belongs to
  int number = 0;
  std::string type;
  uint64_t start = 0;  // bytes (the storage device's `size` is the partition's size in bytes)
  std::string input_start = "-";
  std::string input_size = "-";

 protected:
  // path empty: a partition built for creation, which gathers nothing.
  Partition(PartitionTable& table, const std::optional<std::string>& path);
  void set_start_size(const vemocommon::Value& start, const vemocommon::Value& size);
};

class MBRPartition : public Partition {
 public:
  MBRPartition(PartitionTable& table, int number, const std::string& type,
               const vemocommon::Value& start = {}, const vemocommon::Value& size = {},
               const std::optional<std::string>& path = std::nullopt, bool bootable = false);
  const char* class_name() const override { return "MBRPartition"; }
  std::string sfdisk_command() const override;
  void write_boot_record(const std::optional<std::string>& type = std::nullopt);
  bool bootable = false;
};

class GPTPartition : public Partition {
 public:
  GPTPartition(PartitionTable& table, int number, const std::string& type,
               const vemocommon::Value& start = {}, const vemocommon::Value& size = {},
               const std::optional<std::string>& path = std::nullopt,
               const std::optional<std::string>& name = std::nullopt,
               const std::optional<std::string>& uuid = std::nullopt,
               const std::optional<std::string>& attrs = std::nullopt);
  const char* class_name() const override { return "GPTPartition"; }
  std::string sfdisk_command() const override;
  // An empty uuid takes a new random one.
  void set_uuid(const std::optional<std::string>& uuid);
  void set_type(const std::string& type);
  void set_name(const std::optional<std::string>& name);
  std::optional<std::string> name;
  std::string uuid;
};

class PartitionTable {
 public:
  virtual ~PartitionTable();
  PartitionTable(const PartitionTable&) = delete;
  PartitionTable& operator=(const PartitionTable&) = delete;

  // Reads the label with sfdisk, builds the table of that kind and reads it. Another label:
  // NotImplementedError "Partition type {label} not supported".
  static std::shared_ptr<PartitionTable> from_device(StorageDevice& device);

  virtual const char* class_name() const = 0;
  virtual const char* label() const = 0;
  // The id as sfdisk's label-id takes it.
  virtual std::string str_id() const = 0;
  // "{class name}(partitions={count})".
  std::string str() const;

  void create();
  void read();
  // Takes the id when one is given, then changes the disk identifier on the device in place
  // (sfdisk --disk-id), keeping the partitions.
  void set_id(const vemocommon::Value& id = {});
  std::shared_ptr<Partition> get_partition(int number) const;
  std::vector<std::shared_ptr<Partition>> get_partitions() const;
  std::vector<std::shared_ptr<Partition>> partitions() const { return get_partitions(); }
  void delete_partition(int number);

  StorageDevice& device;
  uint32_t sector_size = 512;

 protected:
  PartitionTable(StorageDevice& device) : device(device) {}
  virtual void take_id(const vemocommon::Value& id) = 0;
  virtual void read_id(const vemocommon::Value& id) = 0;
  virtual std::shared_ptr<Partition> partition_from(const SfdiskPartition& entry) = 0;
  int next_number() const;
  std::shared_ptr<Partition> run_create(std::shared_ptr<Partition> partition);

  std::vector<std::pair<int, std::shared_ptr<Partition>>> partitions_;  // table order
};

class MBRPartitionTable : public PartitionTable {
 public:
  // id: an integer or hexadecimal text (with or without "0x"); absent or 0: random.
  explicit MBRPartitionTable(StorageDevice& device, const vemocommon::Value& id = {});
  const char* class_name() const override { return "MBRPartitionTable"; }
  const char* label() const override { return "dos"; }
  std::string str_id() const override;
  std::shared_ptr<Partition> create_partition(const std::string& type,
                                              std::optional<int> number = std::nullopt,
                                              const vemocommon::Value& start = {},
                                              const vemocommon::Value& size = {},
                                              bool bootable = false);
  void write_boot_record(const std::optional<std::string>& type = std::nullopt);
  uint32_t id = 0;

 protected:
  void take_id(const vemocommon::Value& id) override;
  void read_id(const vemocommon::Value& id) override;
  std::shared_ptr<Partition> partition_from(const SfdiskPartition& entry) override;
};

class GPTPartitionTable : public PartitionTable {
 public:
  // id: GUID text; absent: a random version 4 GUID.
  explicit GPTPartitionTable(StorageDevice& device, const vemocommon::Value& id = {});
  const char* class_name() const override { return "GPTPartitionTable"; }
  const char* label() const override { return "gpt"; }
  std::string str_id() const override { return id; }
  std::shared_ptr<Partition> create_partition(
      const std::string& type, std::optional<int> number = std::nullopt,
      const vemocommon::Value& start = {}, const vemocommon::Value& size = {},
      const std::optional<std::string>& name = std::nullopt,
      const std::optional<std::string>& uuid = std::nullopt);
  std::string id;

 protected:
  void take_id(const vemocommon::Value& id) override;
  void read_id(const vemocommon::Value& id) override;
  std::shared_ptr<Partition> partition_from(const SfdiskPartition& entry) override;
};

// The start or size of a partition as sfdisk's script takes it and in bytes, from a sector
// count (integer), a size with unit ("512MiB", "100M") or a percentage of the device ("25%").
struct PartitionExtent {
  std::string input;
  uint64_t bytes = 0;
};
PartitionExtent convert_partition_extent(const vemocommon::Value& value, uint32_t sector_size,
                                         uint64_t device_size);
// The lower-case MBR type code of a code or alias; ValueError "Invalid type '{type}'".
std::string mbr_partition_type(const std::string& type);
// The lower-case GPT type GUID of a GUID text or alias; empty: the zero GUID.
std::string gpt_partition_type(const std::string& type);

}  // namespace vemosystem
