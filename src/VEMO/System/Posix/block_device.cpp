#include "VEMO/System/Posix/block_device.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "VEMO/System/Posix/execute.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"

namespace VEMO::System::Posix {

using vemocommon::Map;
using vemocommon::Value;
using vemocommon::types::Regex;

namespace {

auto& bus_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string trimmed_blk(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> split_on(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) out.push_back(part);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

// Python's str.split(None, 3): at most four fields separated by runs of white space.
std::vector<std::string> split_fields(const std::string& line, std::size_t max_splits) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i >= line.size()) break;
    if (out.size() == max_splits) {
      std::size_t e = line.size();
      while (e > i && is_space(line[e - 1])) --e;
      out.push_back(line.substr(i, e - i));
      break;
    }
    std::size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string padded_id(const std::string& id) {
  return std::string(id.size() < 4 ? 4 - id.size() : 0, '0') + id;
}

Map controller_record(const std::string& hw_path, const std::string& device,
                      const std::string& description, const std::string& vendor,
                      const std::string& product) {
  Map m;
  m["hwPath"] = Value(hw_path);
  m["device"] = Value(device);
  m["description"] = Value(description);
  m["vendorId"] = Value(vemocommon::types::forceHardwareVendorId(Value(padded_id(vendor))));
  m["deviceId"] = Value(vemocommon::types::forceHardwareDeviceId(Value(padded_id(product))));
  return m;
}

}  // namespace

Value parseHwinfoBusType(const std::vector<std::string>& lines, const std::string& device) {
  // hwinfo ends each block with an empty line: it clears as a line of blanks does, or the
  // next block's device lines (which come before its "Attached to") would take this bus.
  static const Regex blank_line(R"(^\s*$)");
  static const Regex device_files(R"(^\s+Device Files*:(.*)$)");
  static const Regex attached(R"(^\s+Attached to:\s+[^\(]+\((\S+)\s*)");
  std::vector<std::string> devices;
  std::string type;
  for (const auto& line : lines) {
    if (blank_line.match(line)) {
      devices.clear();
      type.clear();
      continue;
    }
    if (const auto m = device_files.match(line)) {
      std::string group = m->group(1).value_or("");
      std::vector<std::string> items;
      if (group.find(',') != std::string::npos) {
        items = split_on(group, ',');
      } else if (group.find('(') != std::string::npos) {
        std::replace(group.begin(), group.end(), ')', ' ');
        items = split_on(group, '(');
      } else {
        items = {group};
      }
      devices.clear();
      for (const auto& item : items) devices.push_back(trimmed_blk(item));
    } else if (const auto a = attached.match(line)) {
      type = a->group(1).value_or("");
    }
    if (!devices.empty() && !type.empty() &&
        std::find(devices.begin(), devices.end(), device) != devices.end()) {
      bus_log().info("Bus type of device '%s' is '%s'", device, type);
      return Value(type);
    }
  }
  return Value();
}

Value parseLshwController(const std::vector<std::string>& lines, const std::string& device) {
  static const Regex storage(
      R"(^(/\S+)\s+(\S+)\s+storage\s+(\S+.*)\s\[([a-fA-F0-9]{1,4}):([a-fA-F0-9]{1,4})\]$)");
  static const Regex ahci(
      R"(^(/\S+)\s+storage\s+(\S+.*[Aa][Hh][Cc][Ii].*)\s\[([a-fA-F0-9]{1,4}):([a-fA-F0-9]{1,4})\]$)");
  static const Regex raid(
      R"(^(/\S+)\s+storage\s+(\S+.*[Rr][Aa][Ii][Dd].*)\s\[([a-fA-F0-9]{1,4}):([a-fA-F0-9]{1,4})\]$)");
  // In the order they were met, so the first controller above a disk wins.
  std::vector<std::pair<std::string, Map>> controllers;
  for (const auto& line : lines) {
    if (const auto m = storage.match(line)) {
      const std::string path = *m->group(1);
      controllers.emplace_back(
          path, controller_record(path, *m->group(2), *m->group(3), *m->group(4), *m->group(5)));
      continue;
    }
    const auto fields = split_fields(line, 3);
    if (fields.size() < 4 || lower_ascii(fields[1]) != device) continue;
    for (const auto& [path, record] : controllers)
      if (fields[0].starts_with(path + "/")) return Value(record);
  }
  for (const auto& line : lines) {
    auto m = ahci.match(line);
    if (!m) m = raid.match(line);
    if (m)
      return Value(
          controller_record(*m->group(1), device, *m->group(2), *m->group(3), *m->group(4)));
  }
  return Value();
}

Value getBlockDeviceBusType(const Value& given) {
  std::string device = vemocommon::types::forceFilename(given);
  struct stat st {};
  if (::lstat(device.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(device.c_str(), target.data(), target.size());
    if (n > 0) {
      target.resize(static_cast<std::size_t>(n));
      if (target.front() != '/') {
        const auto slash = device.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : device.substr(0, slash);
        target = dir.empty() ? target : dir + "/" + target;
      }
      device = target;
    }
  }
  ExecuteOptions o;
  o.shell = false;
  const auto lines = execute(std::vector<std::string>{which("hwinfo"), "--disk", "--cdrom"}, o);
  return parseHwinfoBusType(lines.lines, device);
}

Value getBlockDeviceContollerInfo(const Value& given, const std::vector<std::string>& lshwoutput) {
  const std::string device = vemocommon::types::forceFilename(given);
  if (!lshwoutput.empty()) return parseLshwController(lshwoutput, device);
  ExecuteOptions o;
  o.shell = false;
  o.captureStderr = false;
  o.env = get_subprocess_environment(std::nullopt, true, true);
  const auto out = execute(std::vector<std::string>{"lshw", "-short", "-numeric"}, o);
  return parseLshwController(out.lines, device);
}

}  // namespace VEMO::System::Posix
