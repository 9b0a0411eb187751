// The hardware audit configuration as the inventories read it: the class records of the server's
// vemohwaudit.conf (which classes exist, from which tool output their devices come and which
// source value fills each attribute). The list arrives from the backend framework as values, or
// is read here from the file (JSON, or the literal form of the server's file); the records keep
// only the fields the inventories read, tolerant of everything else, since the file is the
// server's and may carry more.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::System {

inline constexpr std::string_view HARDWARE_AUDIT_CONFIG_FILE = "/etc/vemo/hwaudit/vemohwaudit.conf";

struct HardwareAttributeConfig {
  std::string Vemo;       // the attribute name
  std::string Type;       // column type: varchar(n), int, double ...
  std::string Linux;      // source path, "||" alternatives, optional chains
  std::string OSX;        // tree path of the macOS inventory
  std::string Python;     // derived-value line with its "#...#" placeholder
  std::string Condition;  // "attribute=pattern"
  bool predefined = false;
};

struct HardwareClassConfig {
  std::string Vemo;   // the inventory class name; empty: the record is skipped
  std::string Linux;  // rules separated by ";"
  std::string OSX;
  std::vector<HardwareAttributeConfig> Values;
};

struct HardwareAuditConfig {
  std::vector<HardwareClassConfig> classes;
  // The list as given, for the object model's attribute table.
  vemocommon::Value source = vemocommon::Value(vemocommon::List{});
  bool empty() const { return classes.empty(); }
};

// The records of a configuration list (the form the backend framework hands over). Entries that
// are no maps are skipped; missing or non-text fields read as empty. TypeError when `list` is
// neither a list nor null (null: the empty configuration).
HardwareAuditConfig hardwareAuditConfig(const vemocommon::Value& list);

// The literal form of the server's file: `VEMO_HARDWARE_CLASSES = [...]` with maps, lists, texts
// in either quote, numbers, True/False/None and "#" comments. ValueError naming the line for
// anything else; the text is read as data, never run.
vemocommon::Value parseHardwareAuditConfigText(std::string_view text);

// One literal of that form (the map of a derived-value line's placeholder). ValueError as above.
vemocommon::Value parseHardwareConfigLiteral(std::string_view text);

// Reads the file (default: HARDWARE_AUDIT_CONFIG_FILE below the root prefix): JSON when its name
// ends in ".json", the literal form otherwise. OSError when it cannot be read.
HardwareAuditConfig readHardwareAuditConfig(const std::string& path = {});

}  // namespace VEMO::System
