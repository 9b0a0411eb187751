// libFuzzer target of the readers of sfdisk's text listings: every line of the input through
// the plain, the sector and the geometry reader for a device path the first line names. A line
// either reads as its kind or raises the reader's own RuntimeError; a partition read back has
// the device's prefix and a type in lower case.
#include <cctype>
#include <string>

#include "VEMO/System/Posix/sfdisk_listing.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using namespace VEMO::System::Posix;
using vemo_fuzz::require;

VEMO_FUZZ_TARGET(sfdisk_listing) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t at = text.find('\n');
  const std::string device = at == std::string::npos ? "/dev/sda" : text.substr(0, at);
  at = at == std::string::npos ? 0 : at + 1;
  while (at <= text.size()) {
    const auto lf = text.find('\n', at);
    const std::string line =
        trim_text(text.substr(at, lf == std::string::npos ? std::string::npos : lf - at));
    for (const bool sectors : {false, true}) {
      try {
        const ListingLine item =
            sectors ? read_sector_line(line, device) : read_listing_line(line, device);
        if (const auto* p = std::get_if<ListingPartition>(&item)) {
          require(p->prefix.starts_with(device));
          for (const char c : p->type) require(!std::isupper(static_cast<unsigned char>(c)));
          require(p->number >= 0 && p->start >= 0 && p->size >= 0);
        }
      } catch (const vemocommon::RuntimeError&) {
      }
    }
    if (const auto g = read_geometry_line(line)) require(g->cylinders >= 0 && g->heads >= 0);
    (void)fs_of_type(line);
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  return 0;
}
