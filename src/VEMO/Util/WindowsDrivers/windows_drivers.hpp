// Windows drivers for an unattended installation prepared on the server: the drivers of a
// client's inventoried hardware found in a product's driver tree, copied into numbered
// directories of an installation's driver directory without integrating a driver twice, drivers
// chosen by rules on the computer model or mainboard, text-mode drivers with their txtsetup.oem
// registered in the answer file, and the answer file's OemPnpDriversPath. Names that come from
// the driver tree or its txtsetup.oem files are resolved below their directories by the kernel,
// so no ".." or link leads a copy out of the source or the destination.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VEMO/Util/File/inf_file.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Message {
class MessageSubject;
}
namespace VEMO::Util::Repository {
class Repository;
}

namespace VEMO::Util::WindowsDrivers {

using Message::MessageSubject;
// The source side of a driver tree: null for the local file system, else the repository whose
// paths the driver directories are. The destination is always local.
using SourceRepository = Repository::Repository;

// A hardware object of the inventory (AuditHardware or AuditHardwareOnHost) as its attribute map:
// "hardwareClass", "vendorId", "deviceId", "name", "vendor", "model", "sku", "product".
using HardwareObject = vemocommon::Map;
// The hardware objects of a Value: a list of maps or of data objects (their hash form).
std::vector<HardwareObject> hardwareObjects(const vemocommon::Value& value);

struct FoundDriver {
  std::optional<std::string> directory;  // none for a built-in driver
  bool buildin = false;
  bool textmode = false;
  std::string vendorId;
  std::string deviceId;
  HardwareObject hardwareInfo;
};

struct IntegratedDriver {
  std::vector<File::InfDevice> devices;
  std::string infFile;
  int64_t driverNumber = 0;
  std::string directory;
};

vemocommon::Value foundDriverValue(const FoundDriver& driver);
vemocommon::Value integratedDriverValue(const IntegratedDriver& driver);

std::vector<FoundDriver> searchWindowsDrivers(const std::string& driverDir,
                                              const std::vector<HardwareObject>& auditHardwares,
                                              MessageSubject* messageSubject = nullptr,
                                              SourceRepository* srcRepository = nullptr);

std::vector<IntegratedDriver> integrateWindowsDrivers(
    const std::vector<std::string>& driverSourceDirectories,
    const std::string& driverDestinationDirectory, MessageSubject* messageSubject = nullptr,
    const std::vector<FoundDriver>& auditHardwareOnHosts = {}, bool checkDups = false,
    SourceRepository* srcRepository = nullptr);

std::vector<IntegratedDriver> integrateWindowsHardwareDrivers(
    const std::string& driverSourceDirectory, const std::string& driverDestinationDirectory,
    const std::vector<HardwareObject>& auditHardwares, MessageSubject* messageSubject = nullptr,
    SourceRepository* srcRepository = nullptr);

// `additionalDrivers`: a list of names or a text of names separated by ",". A name that leads
// out of the driver directory is logged and passed over.
std::vector<IntegratedDriver> integrateAdditionalWindowsDrivers(
    const std::string& driverSourceDirectory, const std::string& driverDestinationDirectory,
    const vemocommon::Value& additionalDrivers, MessageSubject* messageSubject = nullptr,
    const std::vector<HardwareObject>& auditHardwareOnHosts = {},
    SourceRepository* srcRepository = nullptr);

struct TextmodeDevice {
  std::string vendorId;
  std::string deviceId;
};

// Files that a txtsetup.oem names outside its own directory are logged and not copied.
void integrateWindowsTextmodeDrivers(const std::string& driverDirectory,
                                     const std::string& destination,
                                     const std::vector<TextmodeDevice>& devices,
                                     const std::optional<std::string>& sifFile = std::nullopt,
                                     MessageSubject* messageSubject = nullptr);

// TypeError "Driver directory '<dir>' not on target '<target>'" when the driver directory does
// not begin with the target.
std::string getOemPnpDriversPath(const std::string& driverDirectory, const std::string& target,
                                 const std::string& separator = ";",
                                 const std::string& prePath = "", const std::string& postPath = "");

}  // namespace VEMO::Util::WindowsDrivers
