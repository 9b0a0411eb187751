// The macOS hardware inventory: the system_profiler, sysctl and ioreg trees mapped onto the
// classes of the audit configuration by their OSX rules, and the audit over it (the extended and
// firmware stages as on Linux).
#pragma once

#include <vector>

#include "VEMO/System/Posix/hardware_config.hpp"
#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Message {
class ProgressSubject;
}

namespace VEMO::System::Darwin {

// The three trees the inventory reads.
struct HardwareTrees {
  vemocommon::Map profiler;
  vemocommon::Map sysctl;
  vemocommon::Map ioreg;
};

// The class mapping over trees already parsed, with the scan time added; equal entries are not
// folded. A failing filter chain raises; a failing value chain stores "" with a warning.
vemocommon::Map mapHardwareTrees(const HardwareAuditConfig& config, const HardwareTrees& trees);

// Runs system_profiler, sysctl -a and ioreg -l (a program that cannot start, fails or prints
// nothing gives an empty tree) and maps the classes; an empty configuration runs nothing and
// gives an empty map. The progress subject is not used.
vemocommon::Map hardwareInventory(const HardwareAuditConfig& config,
                                  Util::Message::ProgressSubject* progressSubject = nullptr);

// The audit of this host with the macOS inventory and the macOS firmware facts.
std::vector<vemocommon::objects::BaseObject> auditHardware(
    const vemocommon::Value& config, const vemocommon::Value& hostId,
    Util::Message::ProgressSubject* progressSubject = nullptr);

}  // namespace VEMO::System::Darwin
