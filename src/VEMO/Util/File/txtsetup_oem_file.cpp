#include "VEMO/Util/File/txtsetup_oem_file.hpp"

#include <map>
#include <set>

#include "VEMO/Util/File/inf_file.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::File {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::ValueError;
namespace utils = vemocommon::utils;
namespace codecs = vemocommon::codecs;

namespace {

auto& oem_log() { return vemocommon::logging::get_logger("vemo.general"); }

const char* const kOemComponentKinds[] = {"computer", "display", "keyboard", "mouse", "scsi"};

std::string oem_lower(std::string s) { return utils::lower_ascii(std::move(s)); }

std::string oem_unquote(std::string s) {
  s = utils::trim(s);
  return utils::trim(s, "\"");
}

Value oem_optional(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// The records of one kind as a list for the parse's summary lines.
template <typename T, typename F>
Value oem_records(const std::vector<T>& items, F&& value) {
  vemocommon::List out;
  for (const auto& item : items) out.push_back(value(item));
  return Value(std::move(out));
}

Value oem_text(const std::string& s) { return Value(s); }

// "<prefix>.<kind>.<rest>" (any case): the kind and the rest as written.
std::optional<std::pair<std::string, std::string>> oem_kind_section(const std::string& name,
                                                                    std::string_view prefix) {
  const std::string lower = oem_lower(name);
  if (lower.size() <= prefix.size() + 1 || lower.compare(0, prefix.size(), prefix) != 0 ||
      lower[prefix.size()] != '.')
    return std::nullopt;
  for (const char* kind : kOemComponentKinds) {
    const std::size_t len = std::char_traits<char>::length(kind);
    const std::size_t at = prefix.size() + 1;
    if (lower.compare(at, len, kind) == 0 && lower.size() > at + len + 1 && lower[at + len] == '.')
      return std::make_pair(name.substr(at, len), name.substr(at + len + 1));
  }
  return std::nullopt;
}

// Splits behind the first `count` commas (fewer parts when the text has fewer commas).
std::vector<std::string> oem_split(const std::string& s, std::size_t count) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (out.size() < count) {
    const auto comma = s.find(',', start);
    if (comma == std::string::npos) break;
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

[[noreturn]] void oem_bad_line(const std::string& line, const std::string& file) {
  throw ValueError("Bad line '" + line + "' in txtsetup file '" + file + "'");
}

std::pair<std::string, std::string> oem_key_value(const std::string& line,
                                                  const std::string& file) {
  const auto eq = line.find('=');
  if (eq == std::string::npos) oem_bad_line(line, file);
  return {utils::trim(line.substr(0, eq)), utils::trim(line.substr(eq + 1))};
}

bool oem_is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool oem_is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

struct OemId {
  std::string vendor;
  std::optional<std::string> device, extra;
};

// "VEN_<hex>[&DEV_<hex>]<non-blank>" closing the id text (case as written); none otherwise.
std::optional<OemId> oem_parse_id(const std::string& id) {
  for (std::size_t at = id.find("VEN_"); at != std::string::npos; at = id.find("VEN_", at + 1)) {
    std::size_t i = at + 4, start = i;
    while (i < id.size() && oem_is_hex(id[i])) ++i;
    if (i == start) continue;
    OemId out;
    out.vendor = id.substr(start, i - start);
    if (id.compare(i, 5, "&DEV_") == 0) {
      std::size_t j = i + 5;
      while (j < id.size() && oem_is_hex(id[j])) ++j;
      if (j > i + 5) {
        out.device = id.substr(i + 5, j - i - 5);
        i = j;
      }
    }
    std::size_t k = i;
    while (k < id.size() && !oem_is_space(id[k])) ++k;
    if (k > i) out.extra = id.substr(i, k - i);
    std::size_t rest = k;
    while (rest < id.size() && oem_is_space(id[rest])) ++rest;
    if (rest != id.size()) continue;
    return out;
  }
  return std::nullopt;
}

// Text as read from a txtsetup.oem: these files come in the Windows code page more often than
// in UTF-8, and a file read as Latin-1 could not be written back in that code page.
std::string oem_decode(const std::string& bytes) {
  std::string storage;
  if (codecs::has_utf16_bom(bytes)) return codecs::utf16_decode_bom(bytes);
  for (const auto codec : {codecs::NativeCodec::utf_8, codecs::NativeCodec::cp1250}) {
    try {
      return std::string(codecs::decode_native(codec, std::string_view(bytes), storage));
    } catch (const std::exception&) {
    }
  }
  return std::string(
      codecs::decode_native(codecs::NativeCodec::latin_1, std::string_view(bytes), storage));
}

bool oem_same_name(const std::string& a, const std::string& b) {
  return oem_lower(a) == oem_lower(b);
}

}  // namespace

Value txtSetupDeviceValue(const TxtSetupDevice& d) {
  return Value(Map{{"vendor", Value(d.vendor)},
                   {"device", oem_optional(d.device)},
                   {"extra", oem_optional(d.extra)},
                   {"type", Value(d.type)},
                   {"serviceName", Value(d.serviceName)},
                   {"componentName", Value(d.componentName)},
                   {"componentId", Value(d.componentId)}});
}

Value txtSetupComponentOptionValue(const TxtSetupComponentOption& o) {
  return Value(Map{{"componentName", Value(o.componentName)},
                   {"description", Value(o.description)},
                   {"componentId", Value(o.componentId)},
                   {"optionName", oem_optional(o.optionName)}});
}

TxtSetupOemFile::TxtSetupOemFile(const Value& filename, int64_t lockFailTimeout)
    : ConfigFile(filename, lockFailTimeout, {";", "#"}) {}

void TxtSetupOemFile::parse(const std::vector<std::string>& given) {
  oem_log().debug("Parsing txtsetup.oem file %s", filename_);
  parsed_ = false;
  devices_.clear();
  files_.clear();
  componentNames_.clear();
  componentOptions_.clear();
  defaults_.clear();
  serviceNames_.clear();
  disks_.clear();
  configs_.clear();
  std::vector<std::string> source = given;
  if (source.empty()) {
    auto& stream = LockableFile::open("rb", std::nullopt);
    std::string bytes;
    try {
      bytes = stream.read();
    } catch (...) {
      close();
      throw;
    }
    close();
    source = splitTextLines(oem_decode(bytes));
    if (source.empty()) source.push_back("");
  }
  const auto lines = ConfigFile::parse(source);
  parsed_ = false;

  // Sections in order of first appearance; a repeated header starts its section anew.
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;
  std::map<std::string, std::size_t> index;
  std::vector<std::string>* current = nullptr;
  for (const auto& line : lines) {
    oem_log().trace("txtsetup.oem: %s", line);
    if (auto name = driverFileSectionName(line)) {
      const auto [it, added] = index.emplace(*name, sections.size());
      if (added)
        sections.emplace_back(*name, std::vector<std::string>{});
      else
        sections[it->second].second.clear();
      current = &sections[it->second].second;
      continue;
    }
    if (current) current->push_back(line);
  }

  oem_log().info("Searching for component names and options");
  for (const auto& [name, body] : sections) {
    const std::string lower = oem_lower(name);
    bool kind = false;
    for (const char* k : kOemComponentKinds) kind = kind || lower == k;
    if (!kind) continue;
    for (const auto& line : body) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const auto parts = oem_split(line.substr(eq + 1), 1);
      componentOptions_.push_back(
          {name, oem_unquote(parts[0]), utils::trim(line.substr(0, eq)),
           parts.size() > 1 ? std::optional<std::string>(utils::trim(parts[1])) : std::nullopt});
    }
    if (std::find(componentNames_.begin(), componentNames_.end(), name) == componentNames_.end())
      componentNames_.push_back(name);
  }
  oem_log().info("Component names found: %s", oem_records(componentNames_, oem_text));
  oem_log().info("Component options found: %s",
                 oem_records(componentOptions_, txtSetupComponentOptionValue));

  oem_log().info("Searching for default component ids");
  for (const auto& [name, body] : sections) {
    if (oem_lower(name) != "defaults") continue;
    for (const auto& line : body) {
      auto [key, value] = oem_key_value(line, filename_);
      defaults_.push_back({key, value});
    }
  }
  oem_log().info(
      "Found default component ids: %s", oem_records(defaults_, [](const TxtSetupDefault& d) {
        return Value(
            Map{{"componentName", Value(d.componentName)}, {"componentId", Value(d.componentId)}});
      }));

  oem_log().info("Searching for devices");
  for (const auto& [name, body] : sections) {
    const auto kind = oem_kind_section(name, "hardwareids");
    if (!kind) continue;
    oem_log().info("Found hardwareIds section '%s', component name '%s', component id '%s'", name,
                   kind->first, kind->second);
    for (const auto& line : body) {
      // The key is "id" in any case, blanks allowed before the "=".
      bool id_line = false;
      for (std::size_t at = oem_lower(line).find("id"); at != std::string::npos && !id_line;
           at = oem_lower(line).find("id", at + 1)) {
        std::size_t k = at + 2;
        while (k < line.size() && oem_is_space(line[k])) ++k;
        id_line = k < line.size() && line[k] == '=';
      }
      if (!id_line) continue;
      const auto parts = oem_split(utils::trim(line.substr(line.find('=') + 1)), 1);
      if (parts.size() < 2) oem_bad_line(line, filename_);
      const auto id = oem_parse_id(oem_unquote(parts[0]));
      if (!id) continue;
      TxtSetupDevice device;
      device.vendor = vemocommon::types::forceHardwareVendorId(Value(id->vendor));
      if (id->device) device.device = vemocommon::types::forceHardwareDeviceId(Value(*id->device));
      device.extra = id->extra;
      device.serviceName = oem_unquote(parts[1]);
      device.componentName = kind->first;
      device.componentId = kind->second;
      oem_log().debug("   Found %s device: %s:%s, service name: %s", device.type, device.vendor,
                      oem_optional(device.device), device.serviceName);
      if (std::find(serviceNames_.begin(), serviceNames_.end(), device.serviceName) ==
          serviceNames_.end())
        serviceNames_.push_back(device.serviceName);
      devices_.push_back(std::move(device));
    }
  }
  oem_log().info("Found services: %s", oem_records(serviceNames_, oem_text));
  oem_log().debug("Found devices: %s", oem_records(devices_, txtSetupDeviceValue));
  if (devices_.empty()) throw ValueError("No devices found in txtsetup file '" + filename_ + "'");

  oem_log().info("Searching for disks");
  for (const auto& [name, body] : sections) {
    if (oem_lower(name) != "disks") continue;
    for (const auto& line : body) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const auto parts = oem_split(line.substr(eq + 1), 2);
      if (parts.size() < 3) oem_bad_line(line, filename_);
      auto no_backslash = [](std::string s) {
        s = utils::trim(s);
        if (!s.empty() && s[0] == '\\') s.erase(0, 1);
        return s;
      };
      disks_.push_back({utils::trim(line.substr(0, eq)), oem_unquote(parts[0]),
                        no_backslash(parts[1]), no_backslash(parts[2])});
    }
  }
  oem_log().info("Found driver disks: %s", oem_records(disks_, [](const TxtSetupDisk& d) {
                   return Value(Map{{"diskName", Value(d.diskName)},
                                    {"description", Value(d.description)},
                                    {"tagfile", Value(d.tagfile)},
                                    {"driverDir", Value(d.driverDir)}});
                 }));
  if (disks_.empty())
    throw ValueError("No driver disks found in txtsetup file '" + filename_ + "'");

  oem_log().info("Searching for files");
  for (const auto& [name, body] : sections) {
    const auto kind = oem_kind_section(name, "files");
    if (!kind) continue;
    oem_log().info("Found files section '%s', component name '%s', component id '%s'", name,
                   kind->first, kind->second);
    for (const auto& line : body) {
      auto [type, value] = oem_key_value(line, filename_);
      const auto parts = oem_split(value, 2);
      if (parts.size() < 2) oem_bad_line(line, filename_);
      files_.push_back(
          {type, utils::trim(parts[0]), utils::trim(parts[1]), kind->first, kind->second,
           parts.size() > 2 ? std::optional<std::string>(utils::trim(parts[2])) : std::nullopt});
    }
  }
  oem_log().debug("Found files: %s", oem_records(files_, [](const TxtSetupFile& f) {
                    return Value(Map{{"fileType", Value(f.fileType)},
                                     {"diskName", Value(f.diskName)},
                                     {"filename", Value(f.filename)},
                                     {"componentName", Value(f.componentName)},
                                     {"componentId", Value(f.componentId)},
                                     {"optionName", oem_optional(f.optionName)}});
                  }));

  oem_log().info("Searching for configs");
  for (const auto& [name, body] : sections) {
    const std::string lower = oem_lower(name);
    if (lower.size() <= 7 || lower.compare(0, 7, "config.") != 0) continue;
    const std::string componentId = name.substr(7);
    oem_log().info("Found configs section '%s', component id '%s'", name, componentId);
    for (const auto& line : body) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) oem_bad_line(line, filename_);
      const auto parts = oem_split(line.substr(eq + 1), 3);
      if (parts.size() < 4) oem_bad_line(line, filename_);
      configs_.push_back({utils::trim(parts[0]), utils::trim(parts[1]), utils::trim(parts[2]),
                          utils::trim(parts[3]), componentId});
    }
  }
  oem_log().debug("Found configs: %s", oem_records(configs_, [](const TxtSetupConfig& c) {
                    return Value(Map{{"keyName", Value(c.keyName)},
                                     {"valueName", Value(c.valueName)},
                                     {"valueType", Value(c.valueType)},
                                     {"value", Value(c.value)},
                                     {"componentId", Value(c.componentId)}});
                  }));
  parsed_ = true;
}

void TxtSetupOemFile::require() {
  if (!parsed_) parse();
}

const std::vector<TxtSetupDevice>& TxtSetupOemFile::getDevices() {
  require();
  return devices_;
}

namespace {
bool oem_matches(const TxtSetupDevice& d, const std::string& vendor, const std::string& device,
                 const std::optional<std::string>& type) {
  return (!type || d.type == *type) && d.vendor == vendor && (!d.device || *d.device == device);
}
}  // namespace

bool TxtSetupOemFile::isDeviceKnown(const Value& vendorId, const Value& deviceId,
                                    const std::optional<std::string>& deviceType) {
  const std::string vendor = vemocommon::types::forceHardwareVendorId(vendorId);
  const std::string device = vemocommon::types::forceHardwareDeviceId(deviceId);
  require();
  for (const auto& d : devices_)
    if (oem_matches(d, vendor, device, deviceType)) return true;
  return false;
}

const TxtSetupDevice& TxtSetupOemFile::getDevice(const Value& vendorId, const Value& deviceId,
                                                 const std::optional<std::string>& deviceType,
                                                 const Value& architecture) {
  const std::string vendor = vemocommon::types::forceHardwareVendorId(vendorId);
  const std::string device = vemocommon::types::forceHardwareDeviceId(deviceId);
  const std::string arch = vemocommon::types::forceArchitecture(architecture);
  require();
  for (const auto& d : devices_) {
    if (!oem_matches(d, vendor, device, deviceType)) continue;
    const std::string id = oem_lower(d.componentId);
    const bool other =
        (arch == "x86" &&
         (id.find("amd64") != std::string::npos || id.find("x64") != std::string::npos)) ||
        (arch == "x64" &&
         (id.find("i386") != std::string::npos || id.find("x86") != std::string::npos));
    if (other) {
      oem_log().debug(
          "Skipping device with component id '%s' which does not seem to match architecture "
          "'%s'",
          d.componentId, arch);
      continue;
    }
    return d;
  }
  throw ValueError("Device '" + vendor + ":" + device + "' not found in txtsetup.oem file '" +
                   filename_ + "'");
}

std::vector<std::string> TxtSetupOemFile::getFilesForDevice(
    const Value& vendorId, const Value& deviceId, const std::optional<std::string>& deviceType,
    const std::vector<std::string>& fileTypes, const Value& architecture) {
  std::vector<std::string> wanted;
  for (const auto& t : fileTypes) wanted.push_back(oem_lower(t));
  const TxtSetupDevice device = getDevice(vendorId, deviceId, deviceType, architecture);
  std::map<std::string, std::string> dirs;
  for (const auto& disk : disks_) dirs.emplace(disk.diskName, disk.driverDir);
  std::vector<std::string> out;
  for (const auto& f : files_) {
    // Sections name a component kind in any case ("[HardwareIds.scsi.x]" beside
    // "[Files.SCSI.x]"): an exact match would integrate the driver without its files.
    if (!oem_same_name(f.componentName, device.componentName) ||
        f.componentId != device.componentId)
      continue;
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), f.fileType) == wanted.end())
      continue;
    const auto dir = dirs.find(f.diskName);
    if (dir == dirs.end()) {
      Map record{{"fileType", Value(f.fileType)},       {"diskName", Value(f.diskName)},
                 {"filename", Value(f.filename)},       {"componentName", Value(f.componentName)},
                 {"componentId", Value(f.componentId)}, {"optionName", oem_optional(f.optionName)}};
      throw ValueError("Driver disk for file " + Value(record).display() +
                       " not found in txtsetup.oem file '" + filename_ + "'");
    }
    out.push_back(dir->second.empty() ? f.filename : dir->second + "/" + f.filename);
  }
  return out;
}

TxtSetupComponentOption TxtSetupOemFile::getComponentOptionsForDevice(
    const Value& vendorId, const Value& deviceId, const std::optional<std::string>& deviceType,
    const Value& architecture) {
  const TxtSetupDevice device = getDevice(vendorId, deviceId, deviceType, architecture);
  for (const auto& o : componentOptions_)
    if (o.componentName == device.componentName && o.componentId == device.componentId) return o;
  for (const auto& o : componentOptions_)
    if (oem_same_name(o.componentName, device.componentName) &&
        oem_same_name(o.componentId, device.componentId))
      return o;
  throw ValueError("Component options for device " + txtSetupDeviceValue(device).display() +
                   " not found in txtsetup.oem file '" + filename_ + "'");
}

void TxtSetupOemFile::applyWorkarounds() {
  require();
  if (defaults_.empty() && !componentOptions_.empty()) {
    oem_log().info("No default component ids found, using '%s' as default component id",
                   componentOptions_.front().componentId);
    defaults_.push_back(
        {componentOptions_.front().componentName, componentOptions_.front().componentId});
  }
  std::erase_if(files_, [](const TxtSetupFile& f) { return f.fileType == "dll"; });
}

std::string TxtSetupOemFile::generateText() const {
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\r\n"; };
  line("[Disks]");
  for (const auto& d : disks_)
    line(d.diskName + " = \"" + d.description + "\", \\" + d.tagfile + ", \\" + d.driverDir);
  line("");
  line("[Defaults]");
  for (const auto& d : defaults_) line(d.componentName + " = " + d.componentId);
  for (const auto& name : componentNames_) {
    line("");
    line("[" + name + "]");
    for (const auto& o : componentOptions_)
      if (o.componentName == name)
        line(o.componentId + " = \"" + o.description + "\"" +
             (o.optionName ? ", " + *o.optionName : ""));
  }
  // A record belongs to the component section whose name equals its own ignoring case; records
  // of no section keep their own names, so none is lost.
  auto section_of = [&](const std::string& componentName) {
    for (const auto& name : componentNames_)
      if (oem_same_name(name, componentName)) return name;
    return componentName;
  };
  using Group = std::pair<std::string, std::string>;
  std::vector<Group> groups;
  for (const auto& name : componentNames_)
    for (const auto& o : componentOptions_)
      if (o.componentName == name) groups.emplace_back(name, o.componentId);
  auto add_group = [&](const std::string& name, const std::string& id) {
    const Group g{section_of(name), id};
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  };
  for (const auto& f : files_) add_group(f.componentName, f.componentId);
  for (const auto& d : devices_) add_group(d.componentName, d.componentId);
  std::set<Group> written;
  for (const auto& g : groups) {
    if (!written.insert(g).second) continue;
    line("");
    line("[Files." + g.first + "." + g.second + "]");
    for (const auto& f : files_)
      if (section_of(f.componentName) == g.first && f.componentId == g.second)
        line(f.fileType + " = " + f.diskName + ", " + f.filename +
             (f.optionName ? ", " + *f.optionName : ""));
  }
  written.clear();
  for (const auto& g : groups) {
    if (!written.insert(g).second) continue;
    line("");
    line("[HardwareIds." + g.first + "." + g.second + "]");
    for (const auto& d : devices_)
      if (section_of(d.componentName) == g.first && d.componentId == g.second)
        line("id = \"PCI\\VEN_" + d.vendor + (d.device ? "&DEV_" + *d.device : "") +
             d.extra.value_or("") + "\", \"" + d.serviceName + "\"");
  }
  std::vector<std::string> configIds;
  for (const auto& c : configs_)
    if (std::find(configIds.begin(), configIds.end(), c.componentId) == configIds.end())
      configIds.push_back(c.componentId);
  for (const auto& id : configIds) {
    line("");
    line("[Config." + id + "]");
    for (const auto& c : configs_)
      if (c.componentId == id)
        line("value = " + c.keyName + ", " + c.valueName + ", " + c.valueType + ", " + c.value);
  }
  return out;
}

void TxtSetupOemFile::generate() {
  std::string bytes;
  codecs::encode_native(codecs::NativeCodec::cp1250, generateText(), bytes, true);
  vemocommon::utils::ReplaceFileOptions options;
  options.new_mode = 0644;
  vemocommon::utils::replace_file(filename_, bytes, options);
}

}  // namespace VEMO::Util::File
