// The public hardware id lists pci.ids and usb.ids: vendors, their devices and the devices'
// subsystems, for name look-ups. The class lists behind the vendors are not read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VEMO/Util/File/file.hpp"

namespace VEMO::Util::File {

class PciidsFile : public ConfigFile {
 public:
  explicit PciidsFile(const vemocommon::Value& filename, int64_t lockFailTimeout = 2000);

  // Bad lines are logged at error level and passed over.
  void parse(const std::vector<std::string>& lines = {});
  // The ids are normalised (ValueError for a bad one); none for an unknown id.
  std::optional<std::string> getVendor(const vemocommon::Value& vendorId);
  std::optional<std::string> getDevice(const vemocommon::Value& vendorId,
                                       const vemocommon::Value& deviceId);
  std::optional<std::string> getSubDevice(const vemocommon::Value& vendorId,
                                          const vemocommon::Value& deviceId,
                                          const vemocommon::Value& subVendorId,
                                          const vemocommon::Value& subDeviceId);

 private:
  std::map<std::string, std::string> vendors_;
  std::map<std::string, std::map<std::string, std::string>> devices_;
  // vendor -> device -> "<subvendor>:<subdevice>" -> name
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> subDevices_;
};

using UsbidsFile = PciidsFile;

}  // namespace VEMO::Util::File
