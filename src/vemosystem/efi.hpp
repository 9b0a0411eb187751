// UEFI boot variables read and changed through the efivarfs file system. The store directory
// is a parameter (default EFIVAR_FS), so the logic runs against a directory of variable files
// where there is no firmware. Logs under "vemosystem.efi".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vemosystem {

inline constexpr const char* EFIVAR_FS = "/sys/firmware/efi/efivars";

// Name patterns of the variable files (the start of the name, letters in either case). The
// texts are offered to scripts; file names are matched by a scanner of the same shapes.
inline constexpr const char* BOOT_VAR_RE =
    "^Boot([0-9a-fA-F]{4})-([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]"
    "{12})";
inline constexpr const char* BOOT_ORDER_VAR_RE =
    "^BootOrder-([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})";
inline constexpr const char* BOOT_CURRENT_VAR_RE =
    "^BootCurrent-([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})";
inline constexpr const char* BOOT_NEXT_VAR_RE =
    "^BootNext-([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})";

enum class EFIVariableAttribute : uint32_t {
  NON_VOLATILE = 1,
  BOOTSERVICE_ACCESS = 2,
  RUNTIME_ACCESS = 4,
  HARDWARE_ERROR_RECORD = 8,
  AUTHENTICATED_WRITE_ACCESS = 16,
  TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 32,
  APPEND_WRITE = 64,
};

enum class DevicePathType : uint8_t {
  HARDWARE_DEVICE_PATH = 1,
  ACPI_DEVICE_PATH = 2,
  MESSAGING_DEVICE_PATH = 3,
  MEDIA_DEVICE_PATH = 4,
  BIOS_BOOT_SPECIFICATION_DEVICE_PATH = 5,
  END_OF_HARDWARE_DEVICE_PATH = 127,
};

struct EFIFilePath {
  int type = 0;
  int sub_type = 0;
  std::optional<uint16_t> device_type;
  std::optional<uint16_t> status_flag;
  std::optional<std::string> loader;
  std::optional<std::string> part_id;
};

struct EFIBootEntry {
  std::string guid;
  std::string label;
  int bootnum = 0;
  uint32_t attributes = 0;
  std::vector<EFIFilePath> file_path_list;
  std::string optional_data;
  // "<EFIBootEntry bootnum={bootnum} label='{label}'>".
  std::string str() const;
  // A file name that is no boot option name: ValueError "Invalid filename: '{path}'"; a
  // description that is no UTF-16, a path list cut short or a field outside it: ValueError.
  static EFIBootEntry from_file(const std::string& path);
};

struct EFINVRAMStats {
  uint64_t block_size = 0;
  uint64_t blocks_total = 0;
  uint64_t blocks_free = 0;
  uint64_t blocks_available = 0;
  uint64_t blocks_used() const { return blocks_total - blocks_free; }
  uint64_t size_total() const { return blocks_total * block_size; }
  uint64_t size_free() const { return blocks_free * block_size; }
  uint64_t size_available() const { return blocks_available * block_size; }
  uint64_t size_used() const { return blocks_used() * block_size; }
  double usage() const {
    return blocks_total ? static_cast<double>(blocks_used()) / static_cast<double>(blocks_total)
                        : 0.0;
  }
};

// Deletes every "dump-" variable of the store.
void cleanup_efi_nvram(const std::string& store = EFIVAR_FS);
EFINVRAMStats get_efi_nvram_stats(const std::string& store = EFIVAR_FS);

// An item of a new boot order: an option number or a label.
using EFIBootOrderItem = std::variant<int64_t, std::string>;

class EFIBootManager {
 public:
  // Follows the vendor GUID of the current-option variable, else of the boot order.
  // The variables the manager handles, by the shape of their file names.
  enum class Variable { BOOT, BOOT_ORDER, BOOT_CURRENT, BOOT_NEXT };

  explicit EFIBootManager(std::string store = EFIVAR_FS);
  const std::string& guid() const { return guid_; }
  const std::string& store() const { return store_; }

  std::vector<EFIBootEntry> get_boot_entries() const;
  std::vector<int> get_boot_order() const;
  // Without a boot order variable: RuntimeError "Failed to get BootOrder var", nothing written.
  void set_boot_order(const std::vector<EFIBootOrderItem>& order);
  int get_boot_current() const;
  std::optional<int> get_boot_next() const;
  void set_boot_next(std::optional<int> bootnum);
  void unset_boot_next();

 private:
  std::vector<std::string> variable_files(Variable kind) const;

  std::string store_;
  std::string guid_;
};

}  // namespace vemosystem
