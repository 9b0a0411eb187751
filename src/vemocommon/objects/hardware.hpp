// The hardware inventory classes: their attributes come from the hardware audit configuration,
// kept per class in a process-wide table that is replaced whole.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vemocommon/objects/base_object.hpp"

namespace vemocommon::objects {

// Hardware class name -> (attribute name -> type text), attributes in configuration order.
struct HardwareClassAttributes {
  std::vector<std::pair<std::string, std::string>> attributes;
  const std::string* type_of(std::string_view name) const;
};
using HardwareTable = std::map<std::string, HardwareClassAttributes, std::less<>>;

// Builds a new table for the class (AuditHardware: values of scope "g" only; AuditHardwareOnHost:
// every scope) from the configuration list and swaps it in. KeyError for a record without a key
// that is read; the class then keeps its previous table.
void setHardwareConfig(const ClassInfo& cls, const Value& hardwareConfig);
// The current table of the class (a snapshot; never changes under the caller).
std::shared_ptr<const HardwareTable> hardware_attributes(const ClassInfo& cls);

namespace detail {
BaseObject construct_hardware(const ClassInfo& cls, const List& positional, const Map& named);
BaseObject hardware_from_hash(const ClassInfo& cls, Map& map);
std::vector<std::string> hardware_ident_attributes(const BaseObject& object);
}  // namespace detail

// AuditHardwareOnHost -> the AuditHardware of the same device.
BaseObject toAuditHardware(const BaseObject& audit_hardware_on_host);

}  // namespace vemocommon::objects
