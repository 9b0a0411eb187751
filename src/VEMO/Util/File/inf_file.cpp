#include "VEMO/Util/File/inf_file.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemosystem/inf_file.hpp"

namespace VEMO::Util::File {

using vemocommon::Map;
using vemocommon::Value;
namespace utils = vemocommon::utils;

namespace {

auto& inf_log() { return vemocommon::logging::get_logger("vemo.general"); }

bool inf_is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool inf_is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string inf_upper_copy(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A "<first><hex>&<second><hex>" pair starting at `at` of the upper-cased id, hex runs taken
// whole; none when the id does not hold that form there.
std::optional<std::pair<std::string, std::string>> inf_id_pair_at(const std::string& upper,
                                                                  std::size_t at,
                                                                  std::string_view first,
                                                                  std::string_view second) {
  if (upper.compare(at, first.size(), first) != 0) return std::nullopt;
  std::size_t i = at + first.size(), start = i;
  while (i < upper.size() && inf_is_hex(upper[i])) ++i;
  if (i == start) return std::nullopt;
  std::string a = upper.substr(start, i - start);
  if (upper.compare(i, second.size(), second) != 0) return std::nullopt;
  i += second.size();
  start = i;
  while (i < upper.size() && inf_is_hex(upper[i])) ++i;
  if (i == start) return std::nullopt;
  return std::make_pair(std::move(a), upper.substr(start, i - start));
}

// The first (or, behind a greedy prefix, the last) id pair at or behind `from`.
std::optional<std::pair<std::string, std::string>> inf_find_pair(const std::string& upper,
                                                                 std::size_t from,
                                                                 std::string_view first,
                                                                 std::string_view second,
                                                                 bool last) {
  std::optional<std::pair<std::string, std::string>> found;
  for (std::size_t at = upper.find(first, from); at != std::string::npos;
       at = upper.find(first, at + 1)) {
    if (auto pair = inf_id_pair_at(upper, at, first, second)) {
      found = std::move(pair);
      if (!last) break;
    }
  }
  return found;
}

struct InfHardwareId {
  std::string type, vendor, device;
};

// The type and ids of a hardware id; the precedence HDAUDIO, PCI, USB, ACPI decides. Ids of the
// first three types are normalised (ValueError for a bad one).
std::optional<InfHardwareId> inf_classify(const std::string& id) {
  const std::string upper = inf_upper_copy(id);
  auto normalised = [](const std::string& type, const std::pair<std::string, std::string>& ids) {
    return InfHardwareId{type, vemocommon::types::forceHardwareVendorId(Value(ids.first)),
                         vemocommon::types::forceHardwareDeviceId(Value(ids.second))};
  };
  if (const auto hd = upper.find("HDAUDIO\\"); hd != std::string::npos)
    if (auto ids = inf_find_pair(upper, hd + 8, "VEN_", "&DEV_", true))
      return normalised("HDAUDIO", *ids);
  if (auto ids = inf_find_pair(upper, 0, "VEN_", "&DEV_", false)) return normalised("PCI", *ids);
  if (const auto usb = upper.find("USB"); usb != std::string::npos)
    if (auto ids = inf_find_pair(upper, usb + 3, "VID_", "&PID_", true))
      return normalised("USB", *ids);
  if (const auto acpi = upper.find("ACPI\\"); acpi != std::string::npos) {
    std::size_t end = acpi + 5;
    while (end < id.size() && !inf_is_space(id[end])) ++end;
    // Both parts are non-blank runs; the split goes at the last "_-_" that leaves a second part.
    const std::string run = id.substr(acpi + 5, end - acpi - 5);
    for (std::size_t at = run.rfind("_-_"); at != std::string::npos && at > 0;
         at = at == 0 ? std::string::npos : run.rfind("_-_", at - 1)) {
      if (at + 3 < run.size()) return InfHardwareId{"ACPI", run.substr(0, at), run.substr(at + 3)};
    }
  }
  return std::nullopt;
}

std::string inf_lower(std::string s) { return utils::lower_ascii(std::move(s)); }

// The text between the first and the second "=" (to the end without a second), or none.
std::optional<std::string> inf_between_equals(const std::string& line) {
  const auto eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  const auto next = line.find('=', eq + 1);
  return line.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
}

// Every "%name%" whose lower-cased name is a string replaced by the string's value.
std::string inf_replace_strings(const std::string& text,
                                const std::map<std::string, std::string>& strings) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('%', i);
    const auto close = open == std::string::npos ? open : text.find('%', open + 1);
    if (close == std::string::npos) break;
    const auto it = strings.find(inf_lower(text.substr(open + 1, close - open - 1)));
    if (it == strings.end()) {
      out.append(text, i, close - i);
      i = close;
      continue;
    }
    out.append(text, i, open - i);
    out += it->second;
    i = close + 1;
  }
  out.append(text, std::min(i, text.size()), std::string::npos);
  return out;
}

struct InfBadLine {};

}  // namespace

std::optional<std::string> driverFileSectionName(const std::string& line) {
  for (std::size_t open = line.find('['); open != std::string::npos;
       open = line.find('[', open + 1)) {
    const auto close = line.find(']', open + 1);
    if (close == std::string::npos) return std::nullopt;
    if (close == open + 1) continue;
    std::size_t start = open + 1;
    while (start + 1 < close && inf_is_space(line[start])) ++start;
    return line.substr(start, close - start);
  }
  return std::nullopt;
}

Value infDeviceValue(const InfDevice& d) {
  return Value(Map{{"path", Value(d.path)},
                   {"class", Value(d.deviceClass)},
                   {"vendor", Value(d.vendor)},
                   {"device", Value(d.device)},
                   {"type", Value(d.type)}});
}

InfFile::InfFile(const Value& filename, int64_t lockFailTimeout)
    : ConfigFile(filename, lockFailTimeout, {";", "#"}) {}

void InfFile::parse(const std::vector<std::string>& given) {
  inf_log().debug("Parsing inf file %s", filename_);
  parsed_ = false;
  devices_.clear();
  sourceDisksNames_.clear();
  std::string text;
  if (given.empty()) {
    LockableFile::open("rb", std::nullopt);
    try {
      text = vemosystem::read_inf_text(filename_);
    } catch (...) {
      close();
      throw;
    }
    close();
  } else {
    for (const auto& l : given) {
      text += l;
      if (text.empty() || (text.back() != '\n' && text.back() != '\r')) text += '\n';
    }
  }
  // A continued line loses its backslash and takes the next one in.
  std::vector<std::string> lines;
  for (auto& [line, continues] : vemosystem::inf_text_lines(text)) {
    if (continues && !lines.empty()) {
      if (!lines.back().empty() && lines.back().back() == '\\') lines.back().pop_back();
      lines.back() += line;
    } else {
      lines.push_back(std::move(line));
    }
  }
  const std::string path = std::filesystem::path(filename_).parent_path().string();

  inf_log().trace("   - Getting strings");
  std::map<std::string, std::string> strings;
  {
    bool in_strings = false, done = false;
    for (const auto& line : lines) {
      if (done) break;
      if (auto name = driverFileSectionName(line)) {
        if (in_strings) done = true;
        in_strings = inf_lower(*name) == "strings";
        continue;
      }
      if (!in_strings) continue;
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = utils::trim(std::string_view(line).substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      strings.insert_or_assign(inf_lower(utils::trim(std::string_view(line).substr(0, eq))),
                               std::move(value));
    }
  }
  {
    Map shown;
    for (const auto& [name, value] : strings) shown.set(name, Value(value));
    inf_log().trace("        got strings: %s", Value(shown));
  }

  // Source disk names, class and the manufacturers' device sections.
  std::string deviceClass = "???";
  std::vector<std::string> deviceSectionNames;
  {
    std::string section;
    bool past_manufacturer = false;
    std::set<std::string> seen_disks;
    for (const auto& line : lines) {
      if (auto name = driverFileSectionName(line)) {
        if (inf_lower(section) == "manufacturer") past_manufacturer = true;
        section = *name;
        continue;
      }
      const std::string lower_section = inf_lower(section);
      if (lower_section.rfind("sourcedisksnames", 0) == 0) {
        if (auto between = inf_between_equals(line)) {
          std::string name = utils::trim(between->substr(0, between->find(',')));
          std::string key;
          for (char c : name)
            if (c != '%') key += c;
          if (const auto it = strings.find(inf_lower(key)); it != strings.end()) name = it->second;
          if (seen_disks.insert(name).second) sourceDisksNames_.push_back(name);
        }
      }
      if (past_manufacturer) continue;
      if (lower_section == "version") {
        const std::string lower = inf_lower(line);
        bool class_line = lower.rfind("class", 0) == 0;
        if (class_line) {
          class_line = false;
          for (std::size_t at = lower.find("class"); at != std::string::npos;
               at = lower.find("class", at + 1)) {
            std::size_t k = at + 5;
            while (k < lower.size() && inf_is_space(lower[k])) ++k;
            if (k < lower.size() && lower[k] == '=') class_line = true;
          }
        }
        if (class_line)
          if (auto between = inf_between_equals(line))
            deviceClass = inf_replace_strings(inf_lower(utils::trim(*between)), strings);
      } else if (lower_section == "manufacturer") {
        if (auto between = inf_between_equals(line))
          for (const auto& entry : utils::split(*between, ','))
            deviceSectionNames.push_back(utils::trim(entry));
      }
    }
  }

  inf_log().trace("   - Getting devices");
  std::set<std::string> pieces;
  for (const auto& name : deviceSectionNames)
    for (const auto& piece : utils::split(name, '.')) pieces.insert(piece);
  auto is_device_section = [&](const std::string& name) {
    if (pieces.count(name)) return true;
    for (const auto& piece : utils::split(name, '.'))
      if (!pieces.count(piece)) return false;
    return true;
  };
  inf_log().trace("      - Device sections: %s",
                  Value(vemocommon::List(deviceSectionNames.begin(), deviceSectionNames.end())));

  std::set<std::string> read_sections;
  std::set<std::tuple<std::string, std::string, std::string>> known;
  bool reading = false;
  for (const auto& line : lines) {
    if (auto name = driverFileSectionName(line)) {
      reading = is_device_section(*name) && read_sections.insert(*name).second;
      if (reading) inf_log().trace("   - Parsing device section: %s", *name);
      continue;
    }
    if (!reading) continue;
    try {
      if (line.find('=') == std::string::npos || line.find(',') == std::string::npos) continue;
      inf_log().trace("      - Processing device string: %s", line);
      const auto fields = utils::split(*inf_between_equals(line), ',');
      if (fields.size() < 2) throw InfBadLine{};
      const auto id = inf_classify(utils::trim(fields[1]));
      if (!id) continue;
      inf_log().trace("         - Device type is %s", id->type);
      inf_log().trace("         - Found %s device: %s:%s", id->type, id->vendor, id->device);
      // Each device once: later model lines for it add nothing a look-up could tell apart.
      if (!known.emplace(id->type, id->vendor, id->device).second) continue;
      devices_.push_back({path, deviceClass, id->vendor, id->device, id->type});
    } catch (const InfBadLine&) {
      inf_log().warning("Skipping bad line '%s' in file %s", line, filename_);
    } catch (const std::exception& e) {
      inf_log().error("Parse error in inf file '%s' line '%s': %s", filename_, line, e.what());
    }
  }
  parsed_ = true;
}

const std::vector<InfDevice>& InfFile::getDevices() {
  if (!parsed_) parse();
  return devices_;
}

const std::vector<std::string>& InfFile::getSourceDisksNames() {
  if (!parsed_) parse();
  return sourceDisksNames_;
}

bool InfFile::isDeviceKnown(const Value& vendorId, const Value& deviceId,
                            const std::optional<std::string>& deviceType) {
  std::string vendor, device;
  try {
    vendor = vemocommon::types::forceHardwareVendorId(vendorId);
    device = vemocommon::types::forceHardwareDeviceId(deviceId);
  } catch (const std::exception& e) {
    inf_log().error("%s", e.what());
    return false;
  }
  for (const auto& d : getDevices())
    if ((!deviceType || d.type == *deviceType) && d.vendor == vendor && d.device == device)
      return true;
  return false;
}

}  // namespace VEMO::Util::File
