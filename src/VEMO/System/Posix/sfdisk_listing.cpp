#include "VEMO/System/Posix/sfdisk_listing.hpp"

#include <cctype>
#include <charconv>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/regex.hpp"

namespace VEMO::System::Posix {

using vemocommon::RuntimeError;
using vemocommon::types::Regex;

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

const Regex& units_pattern() {
  static const Regex re(R"(sectors\s+of\s+\d\s+.\s+\d+\s+.\s+(\d+)\s+bytes)");
  return re;
}

std::optional<int64_t> number_of(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
  return v;
}

// What follows the device path on a partition line. The path itself is compared as bytes, never
// put into a pattern: it is the caller's and may hold bytes that are not UTF-8.
const Regex& partition_rest_pattern() {
  static const Regex re(
      R"((p*)(\d+)\s+(\**)\s*(\d+)[\+\-]*\s+(\d*)[\+\-]*\s+(\d+)[\+\-]*\s+(\d+)[\+\-]*.?\d*\S+\s+(\S+)\s*(.*))");
  return re;
}

// The sector listing is read where the line starts; the plain one wherever the device path
// first leads a partition.
std::optional<vemocommon::types::RegexMatch> partition_match(const std::string& line,
                                                             const std::string& device,
                                                             bool sectors) {
  const std::string_view text(line);
  for (std::size_t at = text.find(device); at != std::string_view::npos;
       at = text.find(device, at + 1)) {
    if (auto m = partition_rest_pattern().match(text.substr(at + device.size()))) return m;
    if (sectors) break;
  }
  return std::nullopt;
}

ListingLine partition_of(const std::string& line, const std::string& device, bool sectors,
                         const std::string& error) {
  const auto m = partition_match(line, device, sectors);
  if (!m) throw RuntimeError(error);
  ListingPartition p;
  p.prefix = device + m->group(1).value_or("");
  const auto number = number_of(m->group(2));
  const auto start = number_of(m->group(4));
  const auto size = number_of(m->group(6));
  if (!number || !start || !size) throw RuntimeError(error);
  p.number = *number;
  p.boot = m->group(3).value_or("") == "*";
  p.start = *start;
  p.size = *size;
  const std::string end = m->group(5).value_or("");
  if (!end.empty()) {
    p.end = number_of(m->group(5));
    if (!p.end) throw RuntimeError(error);
  }
  for (char c : m->group(8).value_or(""))
    p.type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p;
}

ListingUnits units_of(const std::string& line, const std::string& error) {
  const auto m = units_pattern().search(line);
  const auto bytes = m ? number_of(m->group(1)) : std::nullopt;
  if (!bytes) throw RuntimeError(error);
  return ListingUnits{*bytes};
}

}  // namespace

std::string trim_text(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

ListingLine read_listing_line(const std::string& line, const std::string& device) {
  if (starts_with_nocase(line, "disk")) return ListingDiskLine{};
  if (starts_with_nocase(line, "units"))
    return units_of(line, "Unable to get bytes/cylinder for disk '" + device + "'");
  if (line.starts_with(device))
    return partition_of(line, device, false,
                        "Unable to read partition table of disk '" + device + "'");
  return ListingOther{};
}

ListingLine read_sector_line(const std::string& line, const std::string& device) {
  if (line.starts_with(device))
    return partition_of(line, device, true,
                        "Unable to read partition table (sectors) of disk '" + device + "'");
  if (starts_with_nocase(line, "units"))
    return units_of(line, "Unable to get bytes/sector for disk '" + device + "'");
  return ListingOther{};
}

std::optional<Geometry> read_geometry_line(const std::string& line) {
  static const Regex re(R"(\s+(\d+)\s+cylinders,\s+(\d+)\s+heads,\s+(\d+)\s+sectors)");
  const auto m = re.search(line);
  if (!m) return std::nullopt;
  const auto c = number_of(m->group(1)), h = number_of(m->group(2)), s = number_of(m->group(3));
  if (!c || !h || !s) return std::nullopt;
  return Geometry{*c, *h, *s};
}

std::string fs_of_type(const std::string& type) {
  if (type == "w95" || type == "b" || type == "c" || type == "e") return "fat32";
  if (type == "hpfs/ntfs/exfat" || type == "hfps/ntfs" || type == "7") return "ntfs";
  return "unknown";
}

}  // namespace VEMO::System::Posix
