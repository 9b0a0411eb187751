// The txtsetup.oem file of a text-mode (mass storage) driver: disks, component sections,
// defaults, hardware ids, files and registry configs. Read, queried, adjusted and written back
// in the Windows code page 1250 with CR LF line ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VEMO/Util/File/file.hpp"

namespace VEMO::Util::File {

struct TxtSetupDevice {
  std::string vendor;
  std::optional<std::string> device;  // none when the id names a vendor only
  std::optional<std::string> extra;   // what follows the device id, such as "&SUBSYS_..."
  std::string type = "PCI";
  std::string serviceName;
  std::string componentName;
  std::string componentId;
};

struct TxtSetupFile {
  std::string fileType;
  std::string diskName;
  std::string filename;
  std::string componentName;
  std::string componentId;
  std::optional<std::string> optionName;
};

struct TxtSetupComponentOption {
  std::string componentName;
  std::string description;
  std::string componentId;
  std::optional<std::string> optionName;
};

struct TxtSetupDefault {
  std::string componentName;
  std::string componentId;
};

struct TxtSetupDisk {
  std::string diskName;
  std::string description;
  std::string tagfile;
  std::string driverDir;
};

struct TxtSetupConfig {
  std::string keyName;
  std::string valueName;
  std::string valueType;
  std::string value;
  std::string componentId;
};

vemocommon::Value txtSetupDeviceValue(const TxtSetupDevice& device);
vemocommon::Value txtSetupComponentOptionValue(const TxtSetupComponentOption& option);

class TxtSetupOemFile : public ConfigFile {
 public:
  explicit TxtSetupOemFile(const vemocommon::Value& filename, int64_t lockFailTimeout = 2000);

  // Reads the file (UTF-8, else code page 1250, else Latin-1), or the lines given. ValueError
  // without devices, without disks or for a malformed line; the object then stays unparsed.
  void parse(const std::vector<std::string>& lines = {});
  const std::vector<TxtSetupDevice>& getDevices();
  bool isDeviceKnown(const vemocommon::Value& vendorId, const vemocommon::Value& deviceId,
                     const std::optional<std::string>& deviceType = std::nullopt);
  // The first device that matches and fits the architecture; ValueError when none does.
  const TxtSetupDevice& getDevice(const vemocommon::Value& vendorId,
                                  const vemocommon::Value& deviceId,
                                  const std::optional<std::string>& deviceType = std::nullopt,
                                  const vemocommon::Value& architecture = "x86");
  // Paths of the device's files (component name matched ignoring case, id exactly), relative to
  // the file's directory, with "/" between the disk's driver directory and the file name.
  std::vector<std::string> getFilesForDevice(
      const vemocommon::Value& vendorId, const vemocommon::Value& deviceId,
      const std::optional<std::string>& deviceType = std::nullopt,
      const std::vector<std::string>& fileTypes = {},
      const vemocommon::Value& architecture = "x86");
  TxtSetupComponentOption getComponentOptionsForDevice(
      const vemocommon::Value& vendorId, const vemocommon::Value& deviceId,
      const std::optional<std::string>& deviceType = std::nullopt,
      const vemocommon::Value& architecture = "x86");
  void applyWorkarounds();
  // Writes the model through a temporary file renamed over the old one. A component section's
  // records are matched to it ignoring case, and records of no section are written under
  // headers of their own, so a rewrite loses none. UnicodeEncodeError (nothing written) for a
  // character outside the code page.
  void generate();
  // The text `generate` writes, before encoding.
  std::string generateText() const;

  const std::vector<TxtSetupFile>& files() const { return files_; }
  const std::vector<std::string>& componentNames() const { return componentNames_; }
  const std::vector<TxtSetupComponentOption>& componentOptions() const { return componentOptions_; }
  const std::vector<TxtSetupDefault>& defaultComponentIds() const { return defaults_; }
  const std::vector<std::string>& serviceNames() const { return serviceNames_; }
  const std::vector<TxtSetupDisk>& driverDisks() const { return disks_; }
  const std::vector<TxtSetupConfig>& configs() const { return configs_; }

 private:
  void require();
  std::vector<TxtSetupDevice> devices_;
  std::vector<TxtSetupFile> files_;
  std::vector<std::string> componentNames_;
  std::vector<TxtSetupComponentOption> componentOptions_;
  std::vector<TxtSetupDefault> defaults_;
  std::vector<std::string> serviceNames_;
  std::vector<TxtSetupDisk> disks_;
  std::vector<TxtSetupConfig> configs_;
};

}  // namespace VEMO::Util::File
