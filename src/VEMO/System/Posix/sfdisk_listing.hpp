// The lines of sfdisk's text listings ("-l", "-uS -l", "-g") as a disk reads them. Each line is
// judged on its own, so the reader can run its tools between lines in listing order; a line
// that starts like a partition but does not read as one raises the caller's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace VEMO::System::Posix {

struct ListingOther {};
struct ListingDiskLine {};  // begins with "disk" (any case): the geometry is asked for
struct ListingUnits {
  int64_t bytes = 0;
};
struct ListingPartition {
  std::string prefix;  // the disk path with any "p" the listing shows
  int64_t number = 0;
  bool boot = false;
  int64_t start = 0;
  std::optional<int64_t> end;  // none: an empty slot
  int64_t size = 0;
  std::string type;  // lower case
};
using ListingLine = std::variant<ListingOther, ListingDiskLine, ListingUnits, ListingPartition>;

// One trimmed line of the plain listing of `device`. RuntimeError "Unable to get bytes/cylinder
// for disk '<device>'" or "Unable to read partition table of disk '<device>'".
ListingLine read_listing_line(const std::string& line, const std::string& device);
// One trimmed line of the sector listing ("-uS -l"): no disk lines here, and the errors name
// sectors ("Unable to read partition table (sectors) of disk ...", "Unable to get
// bytes/sector for disk ...").
ListingLine read_sector_line(const std::string& line, const std::string& device);

struct Geometry {
  int64_t cylinders = 0, heads = 0, sectors = 0;
};
// "/dev/sda: 25 cylinders, 255 heads, 63 sectors/track"; none when the line does not say so.
std::optional<Geometry> read_geometry_line(const std::string& line);

// "fat32", "ntfs" or "unknown" as the type id tells.
std::string fs_of_type(const std::string& type);

std::string trim_text(std::string_view s);

}  // namespace VEMO::System::Posix
