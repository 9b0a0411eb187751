// The value types of Windows INF driver files: registry-text formatters, AddReg flags, the INF
// architecture, sections, version, target-OS decorations, manufacturers, hardware ids, devices
// and install directives. Writes no log.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/types/case_insensitive_map.hpp"
#include "vemocommon/types/value.hpp"

namespace vemosystem {

// --- registry text --------------------------------------------------------------------------

// "dword:" and the value in lower-case hexadecimal, at least 8 digits.
std::string reg_dword(int64_t value);
// The bytes (text: its UTF-16LE bytes) as comma-joined hexadecimal pairs; with
// null_terminated two zero bytes are appended first.
std::string reg_hex(const vemocommon::Value& value, bool null_terminated = true);
// "hex(7):" with every item null-terminated and a final zero character. A list without items:
// ValueError "No values given".
std::string reg_multi_sz(const vemocommon::Value& value);
// "hex(2):" and the null-terminated bytes.
std::string reg_expand_sz(const vemocommon::Value& value);
// Seconds since the epoch with fraction, from the clock seam.
double current_timestamp();

inline constexpr uint32_t FLG_ADDREG_BINVALUETYPE = 0x00000001;
inline constexpr uint32_t FLG_ADDREG_NOCLOBBER = 0x00000002;
inline constexpr uint32_t FLG_ADDREG_DELVAL = 0x00000004;
inline constexpr uint32_t FLG_ADDREG_APPEND = 0x00000008;
inline constexpr uint32_t FLG_ADDREG_KEYONLY = 0x00000010;
inline constexpr uint32_t FLG_ADDREG_OVERWRITEONLY = 0x00000020;
inline constexpr uint32_t FLG_ADDREG_64BITKEY = 0x00001000;
inline constexpr uint32_t FLG_ADDREG_KEYONLY_COMMON = 0x00002000;
inline constexpr uint32_t FLG_ADDREG_32BITKEY = 0x00004000;
inline constexpr uint32_t FLG_ADDREG_TYPE_MASK = 0xFFFF0001;
inline constexpr uint32_t FLG_ADDREG_TYPE_BINARY = 0x00000001;
inline constexpr uint32_t FLG_ADDREG_TYPE_SZ = 0x00000000;
inline constexpr uint32_t FLG_ADDREG_TYPE_MULTI_SZ = 0x00010000;
inline constexpr uint32_t FLG_ADDREG_TYPE_EXPAND_SZ = 0x00020000;
inline constexpr uint32_t FLG_ADDREG_TYPE_DWORD = 0x00010001;
inline constexpr uint32_t FLG_ADDREG_TYPE_NONE = 0x00020001;

// Numbers as INF files write them: Python's int(text, 0), then hexadecimal ("08" is 8, "010"
// is 16); with a base, that base (16 also takes "0x"). Empty text is 0. Anything else:
// ValueError.
int64_t inf_to_int(std::string_view text, std::optional<int> base = std::nullopt);
// Python's int(text, base) alone (base 0: a literal with automatic base); nullopt where it fails.
std::optional<int64_t> inf_int_literal(std::string_view text, int base);

// The INF module's map whose keys compare without case (nothing in the parser uses it).
using CaseInsensitiveDict = vemocommon::types::CaseInsensitiveMap<vemocommon::Value>;

// --- architecture, sections, version ----------------------------------------------------------

// The INF module's own architecture.
enum class Architecture { X86, X64, IA64, ARM, ARM64 };
// Lower-cased; "x86_64" and "amd64" are x64; anything else: ValueError
// "'{text}' is not a valid Architecture".
Architecture architecture_from_string(std::string_view text);
std::string architecture_value(Architecture a);
// As INF files write it: "amd64" for x64.
std::string architecture_inf_value(Architecture a);

enum class INFSectionType {
  STRINGS,
  VERSION,
  MANUFACTURER,
  DD_INSTALL,
  DD_INSTALL_HW,
  SERVICE_INSTALL,
  EVENT_LOG_INSTALL,
  ADD_REGISTRY_SECTION,
  ADD_INTERFACE_SECTION,
};
std::string inf_section_type_value(INFSectionType t);

struct INFSection {
  // The name is trimmed and lower-cased; without a type the type follows from the name.
  explicit INFSection(std::string_view name, std::optional<INFSectionType> type = std::nullopt,
                      std::vector<std::string> lines = {},
                      std::shared_ptr<INFSection> ref_section = nullptr);
  std::string name;
  std::optional<INFSectionType> type;
  std::vector<std::string> lines;
  std::shared_ptr<INFSection> ref_section;
};

struct INFDriverVer {
  vemocommon::DateTime date;  // midnight UTC of the date
  std::array<int64_t, 4> version{};
};

struct INFVersion {
  std::string Class;
  std::string ClassGUID;  // upper case, no braces
  std::string Provider;
  INFDriverVer DriverVer;
};

struct INFTargetOSVersion {
  Architecture architecture = Architecture::X64;
  std::optional<int64_t> OSMajorVersion, OSMinorVersion, ProductType, SuiteMask, BuildNumber;

  // "nt" + architecture + up to five dotted numbers; ValueError otherwise.
  static INFTargetOSVersion from_string(std::string_view text);
  std::string to_string() const;
  std::string display() const { return "INFTargetOSVersion(" + to_string() + ")"; }
  // By major, minor and build (none counts as 0): 1, -1 or 0.
  int compare_version(const INFTargetOSVersion& other) const;
  // Architecture equal; product type and suite mask equal where `other` sets them.
  bool matches_platform(const INFTargetOSVersion& other) const;
};

struct INFManufacturer {
  std::string name;
  std::string models_section_name;
  std::vector<INFTargetOSVersion> target_os_version;
};

// Bus prefixes whose hardware ids are parsed (exact text).
enum class DeviceType { ROOT, PCI, USB, HDAUDIO, INTELAUDIO, ACPI, MONITOR, MULTI };
std::optional<DeviceType> device_type_from_string(std::string_view text);
std::string device_type_value(DeviceType t);

struct INFHardwareID {
  std::string device_type;
  std::optional<std::string> vendor_id, device_id, subsystem_vendor_id, subsystem_device_id,
      revision, base_class_code, subclass_code, programming_interface_code, custom_id,
      hdaudio_function_group_type;

  // Upper-cases the vendor, device and subsystem parts; empty texts become none.
  void normalise();
  static INFHardwareID from_string(std::string_view text);
  std::string to_string() const;
  std::string display() const { return "INFHardwareID(" + to_string() + ")"; }
  const std::optional<std::string>& product_id() const { return device_id; }
  std::optional<std::string> subsystem_id() const;
};

// --- install directives and devices -------------------------------------------------------------

struct INFInstallDirective {
  virtual ~INFInstallDirective() = default;
  std::shared_ptr<INFSection> section;
};

struct INFAddRegDirective : INFInstallDirective {
  std::string reg_root;
  std::optional<std::string> subkey, value_entry_name;
  std::optional<int64_t> flags;
  std::vector<std::string> values;
  std::optional<std::string> security_descriptor_string;
};

struct INFDelRegDirective : INFInstallDirective {
  std::string reg_root, subkey;
  std::optional<std::string> value_entry_name;
  std::optional<int64_t> flags;
};

struct INFBitRegDirective : INFInstallDirective {
  std::string reg_root, subkey;
  std::optional<std::string> value_entry_name;
  std::optional<int64_t> flags;
  int64_t byte_mask = 0;
  int64_t byte_to_modify = 0;
};

struct INFRebootDirective : INFInstallDirective {};

struct INFServiceFailureActionsInstall {
  int64_t ResetPeriod = 0;
  int64_t NonCrashFailures = 0;
  std::string Action;
};

struct INFServiceTriggerInstall {
  int64_t TriggerType = 0;
  std::string Action;
  int64_t SubType = 0;
  std::optional<std::string> DataItem;
  std::optional<INFServiceFailureActionsInstall> FailureActions;
};

struct INFServiceInstallDirective : INFInstallDirective {
  std::string ServiceName;
  std::optional<int64_t> flags;
  std::optional<std::string> DisplayName, Description;
  std::optional<int64_t> ServiceType, StartType, ErrorControl;
  std::optional<std::string> ServiceBinary, StartName, LoadOrderGroup;
  // As written in the file (the parser keeps the text of the line).
  std::optional<std::string> Dependencies;
  std::optional<std::string> Security;
  std::optional<std::string> RequiredPrivileges;
  std::optional<std::string> ServiceSidType;
  std::optional<int64_t> DelayedAutoStart;
  std::vector<INFServiceTriggerInstall> AddTrigger;
  std::optional<int64_t> BootFlags;
  std::vector<std::shared_ptr<INFAddRegDirective>> AddReg;
  std::vector<std::shared_ptr<INFDelRegDirective>> DelReg;
  std::vector<std::shared_ptr<INFBitRegDirective>> BitReg;
};

struct INFDevice {
  std::string description;
  std::string manufacturer;
  std::string configuration;
  std::optional<INFHardwareID> hardware_id;
  std::vector<INFHardwareID> compatible_ids;
  std::optional<INFTargetOSVersion> target_os_version;
  std::vector<std::shared_ptr<INFInstallDirective>> install_directives;
  // The hardware id (when present), then the compatible ids.
  std::vector<INFHardwareID> hardware_ids() const;
};

}  // namespace vemosystem
