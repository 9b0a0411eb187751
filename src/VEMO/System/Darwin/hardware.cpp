#include "VEMO/System/Darwin/hardware.hpp"

#include <string>

#include "VEMO/System/Darwin/inventory.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/hardware_chain.hpp"
#include "VEMO/System/Posix/hardware_values.hpp"
#include "VEMO/System/Posix/uefi.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::System::Darwin {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& mac_hw_log() { return vemocommon::logging::get_logger("vemo.general"); }

// The data types the profiler is asked for, in this order.
const char* const PROFILER_DATA_TYPES[] = {
    "SPParallelATADataType",  "SPAudioDataType",        "SPBluetoothDataType",
    "SPCameraDataType",       "SPCardReaderDataType",   "SPEthernetDataType",
    "SPDiscBurningDataType",  "SPFibreChannelDataType", "SPFireWireDataType",
    "SPDisplaysDataType",     "SPHardwareDataType",     "SPHardwareRAIDDataType",
    "SPMemoryDataType",       "SPNVMeDataType",         "SPNetworkDataType",
    "SPParallelSCSIDataType", "SPPowerDataType",        "SPSASDataType",
    "SPSerialATADataType",    "SPStorageDataType",      "SPThunderboltDataType",
    "SPUSBDataType",          "SPSoftwareDataType"};

// A listing's lines; a program that cannot start or fails gives what it printed, or nothing.
std::vector<std::string> mac_listing(const std::vector<std::string>& argv) {
  try {
    Posix::ExecuteOptions o;
    o.shell = false;
    o.captureStderr = false;
    o.ignoreExitCode = Value(true);
    o.encoding = "utf-8";
    // Read as a program's lines are read: the piece after the last line end is no line.
    auto lines = Posix::execute(argv, o).lines;
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  } catch (const std::exception& e) {
    mac_hw_log().debug("%s failed: %s", argv.front(), e.what());
    return {};
  }
}

bool mac_empty(const Value& v) {
  if (v.is_null()) return true;
  if (v.is_text()) return v.as_text().empty();
  if (v.is_map()) return v.as_map().empty();
  if (v.is_list()) return v.as_list().empty();
  return false;
}

// The "||" alternatives of a source path.
std::vector<std::string> mac_alternatives(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const auto bar = text.find("||", at);
    out.emplace_back(text.substr(at, bar == std::string_view::npos ? bar : bar - at));
    if (bar == std::string_view::npos) return out;
    at = bar + 2;
  }
}

std::string mac_text(const Value& v) {
  return v.is_null() ? std::string() : vemocommon::types::forceString(v);
}

}  // namespace

Map mapHardwareTrees(const HardwareAuditConfig& config, const HardwareTrees& trees) {
  Map result;
  for (const auto& cls : config.classes) {
    if (cls.Vemo.empty() || cls.OSX.empty()) continue;
    mac_hw_log().info("Processing class '%s' : '%s'", cls.Vemo, cls.OSX);
    List devices;
    const std::string& rule = cls.OSX;
    const auto close = rule.find(']');
    const std::string command =
        rule.starts_with("[") && close != std::string::npos ? rule.substr(1, close - 1) : "";
    const std::string rest = close == std::string::npos ? rule : rule.substr(close + 1);
    for (const auto& section : vemocommon::utils::split(rest, '|')) {
      std::string path = section, filterAttr, filterChain;
      if (const auto colon = section.find(':'); colon != std::string::npos) {
        path = section.substr(0, colon);
        const std::string filter = section.substr(colon + 1);
        const auto dot = filter.find('.');
        filterAttr = filter.substr(0, dot);
        if (dot != std::string::npos) filterChain = filter.substr(dot + 1);
      }
      Value data;
      if (command == "profiler") {
        data = get_tree_value(trees.profiler, path);
      } else if (command == "sysctl") {
        Map one;
        one.set(path, get_tree_value(trees.sysctl, path));
        data = Value(std::move(one));
      } else if (command == "ioreg") {
        data = get_tree_value(trees.ioreg, path);
      }
      if (mac_empty(data) || !data.is_map()) continue;
      for (const auto& [name, device] : data.as_map()) {
        if (!device.is_map()) continue;
        mac_hw_log().debug("found device %s for singleclass %s", name.str(), cls.Vemo);
        const Map& fields = device.as_map();
        if (!filterAttr.empty()) {
          const Value* attr = fields.find(filterAttr);
          if (attr && !mac_empty(*attr) &&
              !chainResultTrue(
                  applyOperationChain(Value(mac_text(*attr)), filterChain, ChainStart::Method)))
            continue;
        }
        Map entry;
        for (const auto& attr : cls.Values) {
          if (attr.OSX.empty()) continue;
          Value value;
          for (const auto& raw : mac_alternatives(attr.OSX)) {
            const std::string alternative = vemocommon::utils::trim(raw);
            const auto dot = alternative.find('.');
            const std::string tree_path = alternative.substr(0, dot);
            value = get_tree_value(fields, tree_path);
            if (dot != std::string::npos) {
              const std::string chain = alternative.substr(dot + 1);
              try {
                value = applyOperationChain(value, chain, ChainStart::Method);
              } catch (const std::exception& e) {
                // "excecute" (sic): the text administrators know from their logs.
                mac_hw_log().warning("Class %s: Failed to excecute '%s.%s': %s", cls.Vemo,
                                     tree_path, chain, e.what());
                value = Value("");
              }
            }
            if (!mac_empty(value)) break;
          }
          entry.set(attr.Vemo, value);
        }
        entry.set("state", Value("1"));
        entry.set("type", Value("AuditHardwareOnHost"));
        devices.emplace_back(std::move(entry));
      }
    }
    result.set(cls.Vemo, Value(std::move(devices)));
  }
  addScanProperties(result);
  mac_hw_log().debug("Result of hardware inventory:");
  mac_hw_log().debug("%s", vemocommon::utils::json_encode(Value(result)));
  return result;
}

namespace {

// A parsed tree under its heading; the listings run to megabytes, so only written out when
// debug records are wanted.
void mac_log_tree(const char* heading, const Map& tree) {
  auto& log = mac_hw_log();
  log.debug("%s", heading);
  if (log.is_enabled_for(vemocommon::logging::DEBUG))
    log.debug("%s", vemocommon::utils::json_encode(Value(tree)));
}

}  // namespace

Map hardwareInventory(const HardwareAuditConfig& config, Util::Message::ProgressSubject*) {
  if (config.empty()) {
    mac_hw_log().error("hardwareInventory: no config given");
    return {};
  }
  HardwareTrees trees;
  std::vector<std::string> profiler{"system_profiler"};
  for (const char* type : PROFILER_DATA_TYPES) profiler.emplace_back(type);
  trees.profiler = parse_profiler_output(mac_listing(profiler));
  mac_log_tree("Parsed system_profiler info:", trees.profiler);
  trees.sysctl = parse_sysctl_output(mac_listing({"sysctl", "-a"}));
  mac_log_tree("Parsed sysctl info:", trees.sysctl);
  trees.ioreg = parse_ioreg_output(mac_listing({"ioreg", "-l"}));
  mac_log_tree("Parsed ioreg info:", trees.ioreg);
  return mapHardwareTrees(config, trees);
}

std::vector<vemocommon::objects::BaseObject> auditHardware(
    const Value& config, const Value& hostId, Util::Message::ProgressSubject* progressSubject) {
  return System::auditHardware(
      config, hostId, progressSubject,
      [](const HardwareAuditConfig& c) { return hardwareInventory(c); },
      [](const HardwareAuditConfig& c, Map values) {
        return hardwarePredefinedInventory(c, std::move(values), darwinFirmwareFacts());
      });
}

}  // namespace VEMO::System::Darwin
