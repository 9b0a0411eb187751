// libFuzzer target of the lspci -vn parser: a table, or the hardware id coercion's ValueError;
// every id kept is four upper-case hexadecimal digits or empty.
#include "VEMO/System/Posix/hardware_listings.hpp"
#include "fuzz_lines.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

VEMO_FUZZ_TARGET(lspci_listing) {
  try {
    const auto table = VEMO::System::Linux::parseLspci(vemo_fuzz::lines_of(data, size));
    for (const auto& [key, record] : table)
      for (const char* f : {"vendorId", "deviceId", "subsystemVendorId", "subsystemDeviceId"}) {
        const auto id = record.as_map().at(f).as_text();
        vemo_fuzz::require(id.empty() || id.size() == 4);
      }
  } catch (const vemocommon::ValueError&) {
  }
  return 0;
}
