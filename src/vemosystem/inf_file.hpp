// One Windows INF driver file: sections, strings, version, manufacturers and devices, and the
// devices that apply to a target Windows version and hardware id. Writes no log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vemosystem/inf_model.hpp"

namespace vemosystem {

class INFFile {
 public:
  // A missing file: FileNotFoundError "INF file not found: '{path}'" (the absolute path).
  explicit INFFile(const std::string& path,
                   const std::optional<std::string>& inf_name = std::nullopt);

  const std::string& path() const { return path_; }
  // The name given, or the file's own name in lower case.
  const std::string& inf_name() const { return inf_name_; }
  bool parsed() const { return parsed_; }

  // (Re)reads the whole file; the object counts as parsed only when every step succeeded.
  void parse();
  std::vector<INFDevice> get_devices(
      const INFTargetOSVersion& target,
      const std::optional<std::string>& manufacturer = std::nullopt,
      const std::optional<INFHardwareID>& hardware_id = std::nullopt);
  bool is_compatible(const INFTargetOSVersion& target,
                     const std::optional<INFHardwareID>& hardware_id = std::nullopt);

  // Sections in the order in which each name first appeared.
  const std::vector<std::shared_ptr<INFSection>>& sections() const { return sections_; }
  std::shared_ptr<INFSection> section(const std::string& lower_name) const;
  // Strings by name (exact case), in the order of their first line.
  const std::vector<std::pair<std::string, std::string>>& strings() const { return strings_; }
  const std::vector<INFManufacturer>& manufacturers() const { return manufacturers_; }
  const std::vector<INFDevice>& devices() const { return devices_; }

  // The store hash of the file's bytes as stored, computed once.
  uint64_t hash();
  // "{inf_name}_{arch as INF files write it}_{hash, at least 8 hexadecimal digits}".
  std::string get_driver_database_dir_name(Architecture arch);
  // Registry text (".reg" syntax, CR LF) of the services of the devices that match.
  std::string get_services_reg(
      const INFTargetOSVersion& target,
      const std::optional<INFHardwareID>& hardware_id = std::nullopt,
      const std::string& oem_inf_name = "oem0.inf",
      const std::string& services_root = "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services");
  // Registry text of the driver database entries of the devices that match.
  std::string get_driver_database_reg(
      const INFTargetOSVersion& target,
      const std::optional<INFHardwareID>& hardware_id = std::nullopt,
      const std::string& oem_inf_name = "oem0.inf",
      const std::string& database_root = "HKEY_LOCAL_MACHINE\\SYSTEM\\DriverDatabase");
  // Not built: NotImplementedError "Not implemented".
  std::string get_device_hardware_reg(
      const INFTargetOSVersion& target,
      const std::optional<INFHardwareID>& hardware_id = std::nullopt,
      const std::string& oem_inf_name = "oem0.inf",
      const std::string& database_root = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum");
  std::string get_device_software_reg(
      const INFTargetOSVersion& target,
      const std::optional<INFHardwareID>& hardware_id = std::nullopt,
      const std::string& oem_inf_name = "oem0.inf",
      const std::string& database_root =
          "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class");

  std::optional<INFVersion> version;

 private:
  std::string read_text() const;
  void read_sections(const std::string& text);
  void read_strings();
  void substitute(std::size_t text_size);
  void read_version();
  void read_manufacturers();
  void read_devices();
  std::vector<std::shared_ptr<INFInstallDirective>> install_directives(const std::string& name);
  std::vector<std::shared_ptr<INFAddRegDirective>> add_reg(
      const std::string& data, const std::shared_ptr<INFSection>& referrer);
  std::shared_ptr<INFServiceInstallDirective> add_service(
      const std::string& data, const std::shared_ptr<INFSection>& install);
  const std::string* string_value(const std::string& name) const;
  [[noreturn]] void fail(const std::string& what) const;

  std::string path_;
  std::string inf_name_;
  std::vector<std::shared_ptr<INFSection>> sections_;
  // Lower-case section name -> its index in sections_; a file of many sections stays linear.
  std::unordered_map<std::string, std::size_t> section_index_;
  std::vector<std::pair<std::string, std::string>> strings_;
  std::unordered_map<std::string, std::size_t> string_index_;
  // Per section and line, the positions of commas that a substituted value brought in: a
  // string token stays one field, even when its value holds a comma.
  std::unordered_map<const INFSection*, std::vector<std::vector<std::size_t>>> value_commas_;
  std::vector<INFManufacturer> manufacturers_;
  std::vector<INFDevice> devices_;
  bool parsed_ = false;
  std::optional<uint64_t> hash_;
};

// The reading of INF text that every reader of driver files shares.
// The file's bytes as UTF-8: UTF-16 after its byte-order mark, else the first of UTF-8,
// Windows-1258 and Latin-1 that converts. RuntimeError "Failed to parse inf file '{path}'" when
// none does; OSError when the file cannot be read.
std::string read_inf_text(const std::string& path);

struct INFTextLine {
  // Trimmed, with its comment cut (quote-aware); never empty.
  std::string text;
  // The line before it ended in a backslash (tested before the comment was cut), so this line
  // continues it. An empty line ends a continuation.
  bool continues = false;
};
// The meaningful lines of an INF text (line ends LF, CR LF or CR), in order.
std::vector<INFTextLine> inf_text_lines(std::string_view text);

// The driver store's hash of a file's bytes: h = h * 39 + byte modulo 2^64, byte-swapped.
uint64_t calc_hash(std::string_view data);

}  // namespace vemosystem
