// The hardware inventory value map (class name -> list of entries, each an attribute map) and
// what every platform's audit does with it: derived values, folding equal entries, the scan time
// and turning entries into AuditHardwareOnHost objects under the audit's hooks. The platform
// inventory (lshw and friends on Linux, the profiler on macOS) is handed in as a function.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VEMO/System/Posix/hardware_config.hpp"
#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Message {
class ProgressSubject;
}

namespace VEMO::System {

inline constexpr const char* SCAN_PROPERTIES_CLASS = "SCANPROPERTIES";

// Folds entries of each configured class that hold the same attributes in the same order with
// the same values into one (lists compare element by element). The order of the remaining
// entries is that of their first occurrence.
void foldEqualHardwareEntries(vemocommon::Map& values, const HardwareAuditConfig& config);

// Adds {SCANPROPERTIES: [{scantime: local "YYYY-MM-DD HH:MM:SS"}]}.
void addScanProperties(vemocommon::Map& values);

// A derived-value line applied to a source value: the line is the placeholder "#...#" followed
// only by chain steps that begin with "." or "[". ValueError for any other line.
vemocommon::Value applyDerivedValueLine(const std::string& line, const vemocommon::Value& source);

// Completes `values` (an empty map when none) with the attributes that carry a derived-value
// line, and returns it. An unsupported line or placeholder raises.
vemocommon::Map hardwareExtendedInventory(const HardwareAuditConfig& config,
                                          std::optional<vemocommon::Map> values = std::nullopt);

// A platform's first stage: the value map of the configured classes.
using HardwareInventoryStage = std::function<vemocommon::Map(const HardwareAuditConfig&)>;
// The last stage (firmware values); default: hardwarePredefinedInventory of the Linux layer.
using HardwarePredefinedStage =
    std::function<vemocommon::Map(const HardwareAuditConfig&, vemocommon::Map)>;

// The audit: pre hooks, the host id coerced, the object model's attribute table set from the
// configuration, the three stages, one AuditHardwareOnHost per entry (SCANPROPERTIES skipped),
// post hooks; on an error the error hooks run and the error goes on to the caller.
std::vector<vemocommon::objects::BaseObject> auditHardware(
    const vemocommon::Value& config, const vemocommon::Value& hostId,
    Util::Message::ProgressSubject* progressSubject, const HardwareInventoryStage& inventory,
    const HardwarePredefinedStage& predefined = {});

}  // namespace VEMO::System
