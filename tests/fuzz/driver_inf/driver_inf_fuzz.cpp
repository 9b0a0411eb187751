// libFuzzer target of the driver library's INF model reader (devices by type and vendor): the
// bytes as an INF file, parsed, then queried. Bad lines are logged and passed over; only an
// unreadable or undecodable file fails. It stops when a device record has an unknown type, a
// PCI/USB/HDAUDIO id that is not four upper-case hexadecimal digits, or a record the
// look-up does not find.
#include <string>

#include "VEMO/Util/File/inf_file.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using vemo_fuzz::require;

namespace {
bool driver_inf_hex4(const std::string& s) {
  if (s.size() != 4) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}
}  // namespace

VEMO_FUZZ_TARGET(driver_inf) {
  VEMO::Util::File::InfFile inf(vemo_fuzz::scratch_file("fuzz.inf", data, size));
  try {
    inf.parse();
  } catch (const vemocommon::Error&) {
    return 0;
  }
  for (const auto& d : inf.getDevices()) {
    if (d.type == "ACPI") {
      require(!d.vendor.empty() && !d.device.empty());
      continue;
    }
    require(d.type == "PCI" || d.type == "USB" || d.type == "HDAUDIO");
    require(driver_inf_hex4(d.vendor) && driver_inf_hex4(d.device));
    require(inf.isDeviceKnown(d.vendor, d.device, d.type));
  }
  require(!inf.isDeviceKnown("zz", "0000"));
  return 0;
}
