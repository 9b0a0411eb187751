#include "vemosystem/inf_model.hpp"

#include <fmt/format.h>

#include <cctype>
#include <map>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemosystem {

using vemocommon::Value;
using vemocommon::ValueError;
namespace utils = vemocommon::utils;

namespace {

std::string inf_model_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
std::string inf_value_bytes(const Value& value) {
  if (value.is_bytes()) return value.as_bytes().data;
  if (value.is_text()) return vemocommon::codecs::utf16le_encode(value.as_text());
  throw vemocommon::TypeError(std::string("expected text or bytes, got ") + value.type_name());
}

int inf_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Python's int(text, base) for bases 0, 2-36: blanks around, a sign, a prefix matching the base,
// single underscores between digits. nullopt where Python raises.
std::optional<int64_t> inf_parse_int(std::string_view text, int base) {
  const std::string trimmed = utils::trim(text);
  text = trimmed;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  bool prefixed = false;
  if (text.size() >= 2 && text[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
    const int pb = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    if (pb && (base == 0 || base == pb)) {
      base = pb;
      text.remove_prefix(2);
      prefixed = true;
    }
  }
  bool zero_only_decimal = false;
  if (base == 0) {
    base = 10;
    // Decimal literals have no leading zeros, except a number that is all zeros.
    zero_only_decimal = !text.empty() && text[0] == '0';
  }
  if (prefixed && !text.empty() && text[0] == '_') text.remove_prefix(1);
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  unsigned __int128 v = 0;
  char previous = 0;
  for (char c : text) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
      previous = c;
      continue;
    }
    const int d = inf_digit(c);
    if (d >= base) return std::nullopt;
    if (zero_only_decimal && d != 0) return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
    previous = c;
  }
  if (!negative && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return negative ? -static_cast<int64_t>(v - 1) - 1 : static_cast<int64_t>(v);
}

}  // namespace

std::optional<int64_t> inf_int_literal(std::string_view text, int base) {
  return inf_parse_int(text, base);
}

std::string reg_dword(int64_t value) { return fmt::format("dword:{:08x}", value); }

std::string reg_hex(const Value& value, bool null_terminated) {
  std::string bytes = inf_value_bytes(value);
  if (null_terminated) bytes += std::string(2, '\0');
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{:02x}", static_cast<uint8_t>(bytes[i]));
  }
  return out;
}

std::string reg_multi_sz(const Value& value) {
  vemocommon::List items;
  if (value.is_list())
    items = value.as_list();
  else
    items.push_back(value);
  if (items.empty()) throw ValueError("No values given");
  std::string out = "hex(7):";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + reg_hex(items[i]);
  return out + ",00,00";
}

std::string reg_expand_sz(const Value& value) { return "hex(2):" + reg_hex(value); }

double current_timestamp() { return vemocommon::utils::wall_seconds(); }

int64_t inf_to_int(std::string_view text, std::optional<int> base) {
  if (utils::trim(text).empty() && text.empty()) return 0;
  if (base) {
    if (auto v = inf_parse_int(text, *base)) return *v;
    throw ValueError(fmt::format("invalid literal for int() with base {}: {}", *base,
                                 Value(std::string(text)).display()));
  }
  if (auto v = inf_parse_int(text, 0)) return *v;
  if (auto v = inf_parse_int(text, 16)) return *v;
  throw ValueError(fmt::format("invalid literal for int() with base 16: {}",
                               Value(std::string(text)).display()));
}

// --- enums ------------------------------------------------------------------------------------

Architecture architecture_from_string(std::string_view text) {
  std::string t = utils::lower_ascii(std::string(text));
  if (t == "x86_64" || t == "amd64") t = "x64";
  static const std::map<std::string, Architecture> names = {{"x86", Architecture::X86},
                                                            {"x64", Architecture::X64},
                                                            {"ia64", Architecture::IA64},
                                                            {"arm", Architecture::ARM},
                                                            {"arm64", Architecture::ARM64}};
  auto it = names.find(t);
  if (it == names.end()) throw ValueError(Value(t).display() + " is not a valid Architecture");
  return it->second;
}

std::string architecture_value(Architecture a) {
  switch (a) {
    case Architecture::X86:
      return "x86";
    case Architecture::X64:
      return "x64";
    case Architecture::IA64:
      return "ia64";
    case Architecture::ARM:
      return "arm";
    case Architecture::ARM64:
      return "arm64";
  }
  return {};
}

std::string architecture_inf_value(Architecture a) {
  return a == Architecture::X64 ? "amd64" : architecture_value(a);
}

std::string inf_section_type_value(INFSectionType t) {
  switch (t) {
    case INFSectionType::STRINGS:
      return "strings";
    case INFSectionType::VERSION:
      return "version";
    case INFSectionType::MANUFACTURER:
      return "manufacturer";
    case INFSectionType::DD_INSTALL:
      return "DDInstall";
    case INFSectionType::DD_INSTALL_HW:
      return "DDInstall.HW";
    case INFSectionType::SERVICE_INSTALL:
      return "service-install-section";
    case INFSectionType::EVENT_LOG_INSTALL:
      return "event-log-install";
    case INFSectionType::ADD_REGISTRY_SECTION:
      return "add-registry-section";
    case INFSectionType::ADD_INTERFACE_SECTION:
      return "add-interface-section";
  }
  return {};
}

INFSection::INFSection(std::string_view name_, std::optional<INFSectionType> type_,
                       std::vector<std::string> lines_, std::shared_ptr<INFSection> ref)
    : name(utils::lower_ascii(utils::trim(name_))),
      type(type_),
      lines(std::move(lines_)),
      ref_section(std::move(ref)) {
  if (type) return;
  auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (name == "strings")
    type = INFSectionType::STRINGS;
  else if (name == "version")
    type = INFSectionType::VERSION;
  else if (ends_with(".hw"))
    type = INFSectionType::DD_INSTALL_HW;
  else if (ends_with(".services"))
    type = INFSectionType::SERVICE_INSTALL;
}

// --- target OS versions -----------------------------------------------------------------------

INFTargetOSVersion INFTargetOSVersion::from_string(std::string_view text) {
  const std::string lower = utils::lower_ascii(std::string(text));
  if (lower.rfind("nt", 0) != 0) throw ValueError("Invalid TargetOSVersion: " + std::string(text));
  std::vector<std::string> parts;
  std::size_t start = 2;
  while (true) {
    const auto dot = lower.find('.', start);
    parts.push_back(
        lower.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  INFTargetOSVersion v;
  v.architecture = architecture_from_string(parts[0]);
  std::optional<int64_t>* fields[] = {&v.OSMajorVersion, &v.OSMinorVersion, &v.ProductType,
                                      &v.SuiteMask, &v.BuildNumber};
  for (std::size_t i = 1; i < parts.size() && i <= 5; ++i)
    if (!parts[i].empty()) *fields[i - 1] = inf_to_int(parts[i]);
  return v;
}

std::string INFTargetOSVersion::to_string() const {
  std::string out = "NT" + architecture_inf_value(architecture);
  for (const auto* f : {&OSMajorVersion, &OSMinorVersion, &ProductType, &SuiteMask, &BuildNumber})
    out += "." + (*f ? std::to_string(**f) : std::string());
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

int INFTargetOSVersion::compare_version(const INFTargetOSVersion& other) const {
  const int64_t mine[] = {OSMajorVersion.value_or(0), OSMinorVersion.value_or(0),
                          BuildNumber.value_or(0)};
  const int64_t theirs[] = {other.OSMajorVersion.value_or(0), other.OSMinorVersion.value_or(0),
                            other.BuildNumber.value_or(0)};
  for (int i = 0; i < 3; ++i) {
    if (mine[i] > theirs[i]) return 1;
    if (mine[i] < theirs[i]) return -1;
  }
  return 0;
}

bool INFTargetOSVersion::matches_platform(const INFTargetOSVersion& other) const {
  if (architecture != other.architecture) return false;
  if (other.ProductType && ProductType != other.ProductType) return false;
  if (other.SuiteMask && SuiteMask != other.SuiteMask) return false;
  return true;
}

// --- hardware ids -----------------------------------------------------------------------------

std::optional<DeviceType> device_type_from_string(std::string_view text) {
  static const std::pair<const char*, DeviceType> names[] = {{"ROOT", DeviceType::ROOT},
                                                             {"PCI", DeviceType::PCI},
                                                             {"USB", DeviceType::USB},
                                                             {"HDAUDIO", DeviceType::HDAUDIO},
                                                             {"INTELAUDIO", DeviceType::INTELAUDIO},
                                                             {"ACPI", DeviceType::ACPI},
                                                             {"Monitor", DeviceType::MONITOR},
                                                             {"*", DeviceType::MULTI}};
  for (const auto& [name, t] : names)
    if (text == name) return t;
  return std::nullopt;
}

std::string device_type_value(DeviceType t) {
  switch (t) {
    case DeviceType::ROOT:
      return "ROOT";
    case DeviceType::PCI:
      return "PCI";
    case DeviceType::USB:
      return "USB";
    case DeviceType::HDAUDIO:
      return "HDAUDIO";
    case DeviceType::INTELAUDIO:
      return "INTELAUDIO";
    case DeviceType::ACPI:
      return "ACPI";
    case DeviceType::MONITOR:
      return "Monitor";
    case DeviceType::MULTI:
      return "*";
  }
  return {};
}

void INFHardwareID::normalise() {
  for (auto* f : {&vendor_id, &device_id, &subsystem_vendor_id, &subsystem_device_id}) {
    if (!*f) continue;
    if ((*f)->empty())
      f->reset();
    else
      **f = inf_model_upper(**f);
  }
  for (auto* f : {&revision, &base_class_code, &subclass_code, &programming_interface_code,
                  &custom_id, &hdaudio_function_group_type})
    if (*f && (*f)->empty()) f->reset();
}

std::optional<std::string> INFHardwareID::subsystem_id() const {
  if (!subsystem_vendor_id && !subsystem_device_id) return std::nullopt;
  return subsystem_device_id.value_or("0000") + subsystem_vendor_id.value_or("0000");
}

INFHardwareID INFHardwareID::from_string(std::string_view text) {
  INFHardwareID id;
  std::string_view rest;
  if (!text.empty() && text[0] == '*') {
    id.device_type = "*";
    rest = text.substr(1);
  } else if (const auto bs = text.find('\\'); bs != std::string_view::npos) {
    id.device_type = std::string(text.substr(0, bs));
    rest = text.substr(bs + 1);
  } else {
    id.device_type = std::string(text);
  }
  const auto type = device_type_from_string(id.device_type);
  if (!type || *type == DeviceType::MONITOR) {
    id.custom_id = std::string(rest);
    id.normalise();
    return id;
  }
  std::map<std::string, std::string> tags;
  std::size_t start = 0;
  while (true) {
    const auto amp = rest.find('&', start);
    const std::string element =
        inf_model_upper(rest.substr(start, amp == std::string_view::npos ? amp : amp - start));
    if (const auto us = element.find('_'); us != std::string::npos) {
      tags[element.substr(0, us)] = element.substr(us + 1);
    } else {
      const std::size_t n = element.size() < 8 ? 3 : 4;
      tags["VEN"] = element.substr(0, std::min(n, element.size()));
      tags["DEV"] = element.size() > n ? element.substr(n) : "";
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  auto tag = [&](const char* name) -> std::optional<std::string> {
    auto it = tags.find(name);
    if (it == tags.end()) return std::nullopt;
    return it->second;
  };
  const bool usb = *type == DeviceType::USB;
  id.vendor_id = tag(usb ? "VID" : "VEN");
  id.device_id = tag(usb ? "PID" : "DEV");
  if (auto subsys = tag("SUBSYS")) {
    id.subsystem_device_id = subsys->substr(0, std::min<std::size_t>(4, subsys->size()));
    id.subsystem_vendor_id = subsys->size() > 4 ? subsys->substr(4) : "";
  }
  id.revision = tag("REV");
  id.hdaudio_function_group_type = tag("FUNC");
  if (auto cc = tag("CC")) {
    if (!cc->empty()) id.base_class_code = cc->substr(0, 2);
    if (cc->size() > 2) id.subclass_code = cc->substr(2, 2);
    if (cc->size() > 4) id.programming_interface_code = cc->substr(4, 2);
  }
  id.normalise();
  return id;
}

std::string INFHardwareID::to_string() const {
  if (custom_id && !custom_id->empty()) return device_type + "\\" + *custom_id;
  const bool usb = device_type == "USB";
  const std::string vendor_prefix = usb ? "VID" : "VEN";
  const std::string device_prefix = usb ? "PID" : "DEV";
  const auto subsystem = subsystem_id();
  const bool bare = device_type == "ACPI" && !subsystem && !revision;
  std::vector<std::string> elements;
  if (hdaudio_function_group_type) elements.push_back("FUNC_" + *hdaudio_function_group_type);
  if (vendor_id) elements.push_back(bare ? *vendor_id : vendor_prefix + "_" + *vendor_id);
  if (device_id) {
    if (bare && vendor_id)
      elements.back() += *device_id;
    else if (bare)
      elements.push_back(*device_id);
    else
      elements.push_back(device_prefix + "_" + *device_id);
  }
  if (subsystem) elements.push_back("SUBSYS_" + *subsystem);
  if (revision) elements.push_back("REV_" + *revision);
  if (base_class_code) {
    std::string cc = "CC_" + *base_class_code;
    if (subclass_code) {
      cc += *subclass_code;
      if (programming_interface_code) cc += *programming_interface_code;
    }
    elements.push_back(cc);
  }
  if (elements.empty()) return device_type;
  std::string out = device_type + "\\";
  for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? "&" : "") + elements[i];
  return out;
}

std::vector<INFHardwareID> INFDevice::hardware_ids() const {
  std::vector<INFHardwareID> out;
  if (hardware_id) out.push_back(*hardware_id);
  out.insert(out.end(), compatible_ids.begin(), compatible_ids.end());
  return out;
}

}  // namespace vemosystem
