#include "VEMO/Util/File/pciids_file.hpp"

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::File {

using vemocommon::Value;
using vemocommon::types::forceHardwareDeviceId;
using vemocommon::types::forceHardwareVendorId;
namespace utils = vemocommon::utils;

namespace {

auto& ids_log() { return vemocommon::logging::get_logger("vemo.general"); }

bool ids_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The next word of `s` from `at` and the position behind the run of white space after it.
std::string ids_word(const std::string& s, std::size_t& at) {
  const std::size_t start = at;
  while (at < s.size() && !ids_blank(s[at])) ++at;
  std::string word = s.substr(start, at - start);
  while (at < s.size() && ids_blank(s[at])) ++at;
  return word;
}

}  // namespace

PciidsFile::PciidsFile(const Value& filename, int64_t lockFailTimeout)
    : ConfigFile(filename, lockFailTimeout, {";", "#"}, false) {}

void PciidsFile::parse(const std::vector<std::string>& given) {
  ids_log().debug("Parsing ids file %s", filename_);
  vendors_.clear();
  devices_.clear();
  subDevices_.clear();
  const auto lines = ConfigFile::parse(given);
  parsed_ = false;
  std::optional<std::string> vendor, device;
  for (const auto& line : lines) {
    if (line.rfind("C ", 0) == 0) break;
    try {
      if (line[0] != '\t') {
        std::size_t at = 0;
        const std::string id = forceHardwareVendorId(Value(ids_word(line, at)));
        vendor = id;
        device.reset();
        devices_[id];
        subDevices_[id];
        vendors_[id] = utils::trim(std::string_view(line).substr(at));
      } else if (line.size() < 2 || line[1] != '\t') {
        if (!vendor)
          throw vemocommon::ValueError("Parse error in file '" + filename_ + "': " + line);
        std::size_t at = 1;
        const std::string id = forceHardwareDeviceId(Value(ids_word(line, at)));
        device = id;
        subDevices_[*vendor][id];
        devices_[*vendor][id] = utils::trim(std::string_view(line).substr(at));
      } else {
        if (!vendor || !device)
          throw vemocommon::ValueError("Parse error in file '" + filename_ + "': " + line);
        std::size_t at = 2;
        const std::string sub_vendor = forceHardwareVendorId(Value(ids_word(line, at)));
        const std::string sub_device = forceHardwareDeviceId(Value(ids_word(line, at)));
        subDevices_[*vendor][*device][sub_vendor + ":" + sub_device] =
            utils::trim(std::string_view(line).substr(at));
      }
    } catch (const vemocommon::ValueError& e) {
      ids_log().error("%s", e.what());
    }
  }
  parsed_ = true;
}

std::optional<std::string> PciidsFile::getVendor(const Value& vendorId) {
  const std::string v = forceHardwareVendorId(vendorId);
  if (!parsed_) parse();
  const auto it = vendors_.find(v);
  if (it == vendors_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PciidsFile::getDevice(const Value& vendorId, const Value& deviceId) {
  const std::string v = forceHardwareVendorId(vendorId);
  const std::string d = forceHardwareDeviceId(deviceId);
  if (!parsed_) parse();
  const auto vit = devices_.find(v);
  if (vit == devices_.end()) return std::nullopt;
  const auto it = vit->second.find(d);
  if (it == vit->second.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PciidsFile::getSubDevice(const Value& vendorId, const Value& deviceId,
                                                    const Value& subVendorId,
                                                    const Value& subDeviceId) {
  const std::string v = forceHardwareVendorId(vendorId);
  const std::string d = forceHardwareDeviceId(deviceId);
  const std::string key =
      forceHardwareVendorId(subVendorId) + ":" + forceHardwareDeviceId(subDeviceId);
  if (!parsed_) parse();
  const auto vit = subDevices_.find(v);
  if (vit == subDevices_.end()) return std::nullopt;
  const auto dit = vit->second.find(d);
  if (dit == vit->second.end()) return std::nullopt;
  const auto it = dit->second.find(key);
  if (it == dit->second.end()) return std::nullopt;
  return it->second;
}

}  // namespace VEMO::Util::File
