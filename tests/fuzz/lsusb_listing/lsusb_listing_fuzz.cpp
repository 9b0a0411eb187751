// libFuzzer target of the lsusb -v parser: any text gives a table (odd lines are logged and
// skipped); every device keeps its eight groups.
#include <string>
#include <string_view>
#include <vector>

#include "VEMO/System/Posix/hardware_listings.hpp"
#include "fuzz_lines.hpp"
#include "fuzz_target.hpp"

VEMO_FUZZ_TARGET(lsusb_listing) {
  const auto table = VEMO::System::Linux::parseLsusb(vemo_fuzz::lines_of(data, size));
  for (const auto& [key, device] : table) {
    vemo_fuzz::require(device.is_map() && device.as_map().size() == 8);
    vemo_fuzz::require(device.as_map().at("endpoint").is_list());
  }
  return 0;
}
