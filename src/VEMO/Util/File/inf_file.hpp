// A Windows driver INF file read just far enough to know which hardware the driver serves: the
// device class, the source disk names and one record per model line (type, vendor, device).
// The text and its lines come from the INF reader of the system library, so both readers agree
// on encodings, continuations and comments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VEMO/Util/File/file.hpp"

namespace VEMO::Util::File {

struct InfDevice {
  std::string path;         // directory of the INF file
  std::string deviceClass;  // "???" when the file names none
  std::string vendor;
  std::string device;
  std::string type;  // "HDAUDIO", "PCI", "USB" or "ACPI"
  bool operator==(const InfDevice&) const = default;
};

// The device record as a map with the keys path, class, vendor, device and type.
vemocommon::Value infDeviceValue(const InfDevice& device);

class InfFile : public ConfigFile {
 public:
  explicit InfFile(const vemocommon::Value& filename, int64_t lockFailTimeout = 2000);

  // Reads the file, or the lines given. Bad lines are logged and passed over; only a file that
  // cannot be read fails.
  void parse(const std::vector<std::string>& lines = {});
  const std::vector<InfDevice>& getDevices();
  const std::vector<std::string>& getSourceDisksNames();
  // A bad id is logged and answers false.
  bool isDeviceKnown(const vemocommon::Value& vendorId, const vemocommon::Value& deviceId,
                     const std::optional<std::string>& deviceType = std::nullopt);

 private:
  std::vector<InfDevice> devices_;
  std::vector<std::string> sourceDisksNames_;
};

// The name of a section header anywhere in a line ("[" then a text without "]" then "]"), the
// leading blanks of the text dropped; none when the line holds no header.
std::optional<std::string> driverFileSectionName(const std::string& line);

}  // namespace VEMO::Util::File
