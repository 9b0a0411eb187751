// Windows boot configuration stores edited offline: a store is a registry hive, opened through
// libhivex for the life of the object. Writes no log.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vemocommon/types/value.hpp"
#include "vemosystem/hive.hpp"

namespace vemosystem {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

// Object identifiers that Windows reserves, keyed by the lower-case GUID without braces, in
// the order of their identifiers. friendly_name is null for the four without one.
struct BcdObjectInfo {
  const char* guid;
  const char* symbolic_name;
  const char* friendly_name;  // nullptr: none
};
extern const std::vector<BcdObjectInfo> BCD_OBJECTS;
const BcdObjectInfo* find_bcd_object(std::string_view guid);

struct BcdElementInfo {
  uint32_t id;
  const char* symbolic_name;
  const char* friendly_name;
};
extern const std::vector<BcdElementInfo> OSLOADER_ELEMENTS;

extern const std::map<int, std::string> OBJECT_TYPES;
extern const std::map<int, std::string> IMAGE_TYPES;
extern const std::map<int, std::string> APPLICATION_TYPES;
extern const std::map<int, std::string> INHERIT_TYPES;
extern const std::map<int, std::string> DEVICE_TYPES;

inline constexpr const char* GUID_WINDOWS_BOOTMGR = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
// Key of the boot manager's default entry element.
inline constexpr const char* DEFAULT_ENTRY_PATH =
    "\\Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements\\23000003";

// The template store: base64 text of a gzip stream of the hive file.
extern const char* const BCD_TEMPLATE;
// The decompressed hive file of the template.
std::string bcd_template_bytes();

// Device type of update_device_info: a number or a name of DEVICE_TYPES.
using BcdDeviceType = std::variant<int64_t, std::string>;
// Disk of update_device_info: an MBR signature or a GPT disk GUID text.
using BcdDiskId = std::variant<int64_t, std::string>;

struct BootEntryChanges {
  std::optional<std::string> entry{};  // absent or empty: every application object
  std::optional<std::string> path{};
  std::optional<std::string> description{};
  std::optional<std::string> locale{};
  std::optional<std::string> system_root{};
  std::optional<bool> testsigning{};
  std::optional<bool> bootlog{};
};

struct DeviceChanges {
  std::optional<BcdDeviceType> device_type{};
  std::optional<BcdDiskId> disk_id{};
  std::optional<uint64_t> partition_offset{};
  std::optional<std::string> partition_id{};
  std::optional<std::string> ramdisk_path{};
  std::optional<std::string> options_id{};
  std::optional<std::vector<std::string>> entries{};  // absent or empty: every application object
};

class BCD {
 public:
  using Node = Hive::Node;
  using ValueHandle = Hive::ValueHandle;

  // With create_from_template the template is written to the file first (created or
  // overwritten). A missing file: FileNotFoundError "BCD not found: {filename}".
  explicit BCD(std::string filename, bool create_from_template = false);
  ~BCD();
  BCD(const BCD&) = delete;
  BCD& operator=(const BCD&) = delete;

  const std::string& filename() const { return filename_; }
  // The open hive, for callers that walk nodes and values themselves.
  const Hive& hive() const { return *hive_; }
  void write_template();

  Node get_node_by_path(const std::optional<std::string>& path = std::nullopt) const;
  void print_tree(const std::optional<std::string>& path, std::ostream& out) const;
  void print_tree(const std::optional<std::string>& path = std::nullopt) const;
  // Text for type 1, a number for type 4, the raw bytes for any other type.
  Value get_value(ValueHandle value) const;
  std::string format_value(ValueHandle value, bool with_key = true) const;

  static Map decode_object_type(uint32_t object_type);
  // 0 for a device without options identifier, else 52. Data shorter than 16 bytes: ValueError.
  static std::size_t get_device_info_offset(std::string_view data);
  static Map decode_device_data(std::string_view data);
  // The text of a decoded device as the entry listing prints it.
  static std::string device_text(const Map& device);

  std::vector<Node> get_application_object_node_ids(
      const std::optional<std::vector<std::string>>& entry_filter = std::nullopt) const;
  std::string get_default_boot_entry_guid() const;
  void print_boot_entries(std::ostream& out) const;
  void print_boot_entries() const;
  List get_boot_entries() const;
  // KeyError "Entry with identifier '{identifier}' not found".
  Map get_boot_entry_by_id(const std::string& identifier) const;

  // Every change is computed before the first is written: a failing call leaves the open store
  // as it was.
  void update_boot_entry(const BootEntryChanges& changes);
  void delete_boot_entry(const std::optional<std::string>& entry = std::nullopt);
  void update_device_info(const DeviceChanges& changes);

 private:
  Node objects_node() const;
  std::vector<Node> select(const std::optional<std::string>& entry) const;
  std::optional<Node> element_key(Node object, uint32_t id) const;
  void print_node(Node node, const std::string& display_path, std::ostream& out) const;

  std::string filename_;
  std::unique_ptr<Hive> hive_;
};

}  // namespace vemosystem
