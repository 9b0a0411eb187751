// libFuzzer target of the dmidecode parser: any text gives a table of records; a value is a
// scalar or a list, never a map.
#include "VEMO/System/Posix/hardware_listings.hpp"
#include "fuzz_lines.hpp"
#include "fuzz_target.hpp"

VEMO_FUZZ_TARGET(dmidecode_listing) {
  const auto table = VEMO::System::Linux::parseDmidecode(vemo_fuzz::lines_of(data, size));
  for (const auto& [title, records] : table) {
    vemo_fuzz::require(records.is_list());
    for (const auto& r : records.as_list())
      for (const auto& [k, v] : r.as_map()) vemo_fuzz::require(!v.is_map());
  }
  return 0;
}
