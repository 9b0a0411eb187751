// The Linux hardware inventory: the configured classes mapped onto the tables of the hardware
// listings by the rules of each class's Linux text ("[lshw]", "[dmidecode]", "[hdaudio]",
// "[lsusb]"), and the audit over it.
#pragma once

#include <vector>

#include "VEMO/System/Posix/hardware_config.hpp"
#include "VEMO/System/Posix/hardware_listings.hpp"
#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Message {
class ProgressSubject;
}

namespace VEMO::System::Linux {

// The class mapping over tables already built (the lshw nodes gain their PCI fields), with
// equal entries folded and the scan time added. A failing selector filter raises.
vemocommon::Map mapHardwareClasses(const HardwareAuditConfig& config, HardwareTables& tables);

// Builds the tables and maps the classes; an empty configuration runs no tool and gives an
// empty map. The progress subject is not used.
vemocommon::Map hardwareInventory(const HardwareAuditConfig& config,
                                  Util::Message::ProgressSubject* progressSubject = nullptr);

// The audit of this host with the Linux inventory.
std::vector<vemocommon::objects::BaseObject> auditHardware(
    const vemocommon::Value& config, const vemocommon::Value& hostId,
    Util::Message::ProgressSubject* progressSubject = nullptr);

}  // namespace VEMO::System::Linux

namespace VEMO::System::Posix {

// The inventory of the platform's layer: the Linux listings, on macOS the macOS trees.
vemocommon::Map hardwareInventory(const HardwareAuditConfig& config,
                                  Util::Message::ProgressSubject* progressSubject = nullptr);

// The audit of this host with the inventory and the firmware values of the platform's layer.
std::vector<vemocommon::objects::BaseObject> auditHardware(
    const vemocommon::Value& config, const vemocommon::Value& hostId,
    Util::Message::ProgressSubject* progressSubject = nullptr);

}  // namespace VEMO::System::Posix
