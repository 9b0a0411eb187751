// The force family: every loosely typed value that enters the system (JSON and MessagePack
// bodies, configuration files, command lines, library callers) goes through one of these to get
// the canonical form of its field type, or is refused with a ValueError that names the field and
// repeats the value. The object model calls one of them per attribute setter.
//
// None of these functions keeps state; all may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace vemocommon::objects {
class BaseObject;
}

namespace vemocommon::types {

// ---------------------------------------------------------------------------------------------
// General values

// A list, or a one-element list holding any other value (null, text, bytes and maps included).
List forceList(const Value& value);
// Text unchanged; UTF-8 bytes decoded; everything else (and bytes that are not UTF-8) as its
// display form. Null gives "None".
std::string forceString(const Value& value);
inline std::string forceUnicode(const Value& value) { return forceString(value); }
// forceString followed by full Unicode case mapping (locale independent).
std::string forceStringLower(const Value& value);
std::string forceStringUpper(const Value& value);
inline std::string forceUnicodeLower(const Value& value) { return forceStringLower(value); }
inline std::string forceUnicodeUpper(const Value& value) { return forceStringUpper(value); }

// Never refuses: short words ("yes", "off", ...) are read, everything else goes by emptiness.
bool forceBool(const Value& value);
// Integers, floats (truncated toward zero), decimal text or bytes. Results are 64-bit: a text
// beyond that range is refused with "integer out of range".
int64_t forceInt(const Value& value);
int64_t forceUnsignedInt(const Value& value);
// Each character one octal digit ("0755" gives 493); integers unchanged.
int64_t forceOct(const Value& value);
double forceFloat(const Value& value);
// Null gives a new empty map; a map is returned as it is.
Map forceDict(const Value& value);

// The broken-down local time of the platform's time module: weekday with Monday 0, day of the
// year from 1.
struct TimeStruct {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 3;
  int yearday = 1;
  int isdst = 0;
  bool operator==(const TimeStruct&) const = default;
};
TimeStruct forceTime(const TimeStruct& value);
TimeStruct forceTime(const Value& value);

struct Uuid {
  std::array<uint8_t, 16> bytes{};
  // 36 characters, lower-case hexadecimal in groups 8-4-4-4-12.
  std::string to_string() const;
  int version() const { return bytes[6] >> 4; }
  bool operator==(const Uuid&) const = default;
};
Uuid forceUUID(const Uuid& value);
Uuid forceUUID(const Value& value);
std::string forceUUIDString(const Value& value);

// Repeated values removed, first occurrence kept; 1, 1.0 and true are one value. Lists and maps
// among the elements cannot be compared this way: TypeError.
List forceUniqueList(const Value& value);

// List forms: forceList, then the element function; the first bad element ends the call.
std::vector<std::string> forceStringList(const Value& value);
inline std::vector<std::string> forceUnicodeList(const Value& value) {
  return forceStringList(value);
}
std::vector<std::string> forceUnicodeLowerList(const Value& value);
std::vector<Map> forceDictList(const Value& value);
std::vector<bool> forceBoolList(const Value& value);
std::vector<int64_t> forceIntList(const Value& value);

// ---------------------------------------------------------------------------------------------
// Data objects. The coercion sits below the object model, so it reaches data objects only
// through hooks that the object model installs; nothing here knows a data class.

using ObjectPtr = std::shared_ptr<objects::BaseObject>;
// What a data object coercion hands back: an object, a plain value, or (for JSON text holding a
// list) the list with every typed map turned into an object.
using ObjectOrValue = std::variant<ObjectPtr, Value>;
using ObjectResult = std::variant<ObjectPtr, Value, std::vector<ObjectOrValue>>;

struct ObjectHooks {
  // JSON text to data objects: a top-level map naming a known "type" becomes an object, and so
  // does each such map of a top-level list; anything else comes back as the decoded value.
  std::function<ObjectResult(const std::string& json)> from_json;
  // The canonical name of the data class registered under `name`; KeyError when none is.
  std::function<std::string(const std::string& name)> get_object_type;
  // What the coercion needs of classes and objects, expressed by class name.
  std::function<bool(const std::string& cls, const std::string& base)> is_same_or_subclass;
  std::function<std::string(const objects::BaseObject& object)> class_name_of;
  std::function<ObjectPtr(const std::string& cls, const Map& hash)> from_hash;
  // The object model's text form of an object, used where a message shows the value.
  std::function<std::string(const objects::BaseObject& object)> text_form;
};
// Installs the hooks: the object model registers its own as the program starts (when the program
// contains it); tests install their own.
void set_object_hooks(ObjectHooks hooks);
// The installed hooks (a snapshot; installing new hooks does not disturb a caller holding it).
// A member that is not installed raises RuntimeError when the coercion needs it.
std::shared_ptr<const ObjectHooks> object_hooks();

// A data object that is an instance of `wanted` (or derived) passes; JSON text beginning with
// "{" goes through from_json; a map is built through the class its "type" names (or `wanted`).
ObjectResult forceObjectClass(const ObjectPtr& value, const std::string& wanted);
ObjectResult forceObjectClass(const Value& value, const std::string& wanted);
std::vector<ObjectResult> forceObjectClassList(const Value& value, const std::string& wanted);
std::vector<ObjectResult> forceObjectClassList(const std::vector<ObjectOrValue>& values,
                                               const std::string& wanted);

// ---------------------------------------------------------------------------------------------
// Identifiers and domain values

std::string forceHardwareVendorId(const Value& value);
std::string forceHardwareDeviceId(const Value& value);
std::string forceVemoTimestamp(const Value& value);
std::string forceUsername(const Value& value);
inline std::string forceUserId(const Value& value) { return forceUsername(value); }
std::string forceFqdn(const Value& value);
inline std::string forceHostId(const Value& value) { return forceFqdn(value); }
std::string forceHardwareAddress(const Value& value);
std::string forceIPAddress(const Value& value);
inline std::string forceIpAddress(const Value& value) { return forceIPAddress(value); }
std::string forceHostAddress(const Value& value);
std::string forceNetmask(const Value& value);
std::string forceNetworkAddress(const Value& value);
std::string forceUrl(const Value& value);
std::string forceVemoHostKey(const Value& value);
std::string forceProductVersion(const Value& value);
std::string forcePackageVersion(const Value& value);
std::string forceProductId(const Value& value);
std::string forcePackageCustomName(const Value& value);
std::string forceProductType(const Value& value);
std::string forceProductPropertyId(const Value& value);
std::string forceConfigId(const Value& value);
std::string forceProductPropertyType(const Value& value);
int64_t forceProductPriority(const Value& value);
std::string forceFilename(const Value& value);
std::string forceProductTargetConfiguration(const Value& value);
std::string forceInstallationStatus(const Value& value);
// Null result (nullopt) for "undefined".
std::optional<std::string> forceActionRequest(const Value& value);
std::string forceActionProgress(const Value& value);
// Null result (nullopt) for empty text.
std::optional<std::string> forceActionResult(const Value& value);
std::optional<std::string> forceRequirementType(const Value& value);
std::string forceGroupId(const Value& value);
std::string forceGroupType(const Value& value);
std::string forceObjectId(const Value& value);
std::string forceEmailAddress(const Value& value);
std::string forceDomain(const Value& value);
std::string forceHostname(const Value& value);
std::string forceLicenseContractId(const Value& value);
std::string forceSoftwareLicenseId(const Value& value);
std::string forceLicensePoolId(const Value& value);
int64_t forceAuditState(const Value& value);
std::string forceLanguageCode(const Value& value);
std::string forceArchitecture(const Value& value);

std::vector<std::string> forceHostIdList(const Value& value);
std::vector<std::string> forceProductVersionList(const Value& value);
std::vector<std::string> forcePackageVersionList(const Value& value);
std::vector<std::string> forceProductIdList(const Value& value);
std::vector<std::optional<std::string>> forceActionRequestList(const Value& value);
std::vector<std::string> forceGroupIdList(const Value& value);
std::vector<std::string> forceGroupTypeList(const Value& value);
std::vector<std::string> forceObjectIdList(const Value& value);
std::vector<std::string> forceLicenseContractIdList(const Value& value);
std::vector<std::string> forceSoftwareLicenseIdList(const Value& value);
std::vector<std::string> forceLicensePoolIdList(const Value& value);
std::vector<std::string> forceLanguageCodeList(const Value& value);
std::vector<std::string> forceArchitectureList(const Value& value);

// ---------------------------------------------------------------------------------------------
// Every member by name, as a function from Value to Value (optional results as null, integer
// and float results as numbers). Used where a coercer is chosen by data (field tables, the
// test probe). Data object members are not in it (they need a wanted class).
using ValueCoercer = Value (*)(const Value&);
// nullptr when no member has that name.
ValueCoercer find_coercer(std::string_view name);
// All names find_coercer knows, aliases included.
std::vector<std::string> coercer_names();

}  // namespace vemocommon::types
