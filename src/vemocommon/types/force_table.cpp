// The force family by name, as Value-to-Value functions, for callers that pick a coercer from
// data (field tables, the test probe).
#include <algorithm>
#include <map>

#include "vemocommon/types/force.hpp"

namespace vemocommon::types {

namespace {

template <typename T>
Value to_value(const T& v) {
  return Value(v);
}
// The coercers' own results are moved in: most are texts, many longer than the inline buffer.
Value to_value(std::string&& v) { return Value(std::move(v)); }
Value to_value(std::optional<std::string>&& v) { return v ? Value(std::move(*v)) : Value(); }
Value to_value(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
Value to_value(const Map& v) { return Value(v); }
Value to_value(const List& v) { return Value(v); }
Value to_value(const TimeStruct& t) {
  return Value(
      List{t.year, t.month, t.day, t.hour, t.minute, t.second, t.weekday, t.yearday, t.isdst});
}
template <typename T>
Value to_value(const std::vector<T>& v) {
  List out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(to_value(item));
  return Value(std::move(out));
}
Value to_value(const std::vector<bool>& v) {
  List out;
  for (bool b : v) out.emplace_back(b);
  return Value(std::move(out));
}

#define VEMO_COERCER(fn)                                         \
  {                                                              \
#fn, [](const Value& v) -> Value { return to_value(fn(v)); } \
  }

const std::map<std::string, ValueCoercer, std::less<>>& table() {
  static const std::map<std::string, ValueCoercer, std::less<>> t = {
      VEMO_COERCER(forceList),
      VEMO_COERCER(forceString),
      VEMO_COERCER(forceUnicode),
      VEMO_COERCER(forceStringLower),
      VEMO_COERCER(forceUnicodeLower),
      VEMO_COERCER(forceStringUpper),
      VEMO_COERCER(forceUnicodeUpper),
      VEMO_COERCER(forceBool),
      VEMO_COERCER(forceInt),
      VEMO_COERCER(forceUnsignedInt),
      VEMO_COERCER(forceOct),
      VEMO_COERCER(forceFloat),
      VEMO_COERCER(forceDict),
      {"forceTime", [](const Value& v) -> Value { return to_value(forceTime(v)); }},
      {"forceUUID", [](const Value& v) -> Value { return Value(forceUUID(v).to_string()); }},
      VEMO_COERCER(forceUUIDString),
      VEMO_COERCER(forceUniqueList),
      VEMO_COERCER(forceStringList),
      VEMO_COERCER(forceUnicodeList),
      VEMO_COERCER(forceUnicodeLowerList),
      VEMO_COERCER(forceDictList),
      VEMO_COERCER(forceBoolList),
      VEMO_COERCER(forceIntList),
      VEMO_COERCER(forceHardwareVendorId),
      VEMO_COERCER(forceHardwareDeviceId),
      VEMO_COERCER(forceVemoTimestamp),
      VEMO_COERCER(forceUsername),
      VEMO_COERCER(forceUserId),
      VEMO_COERCER(forceFqdn),
      VEMO_COERCER(forceHostId),
      VEMO_COERCER(forceHardwareAddress),
      VEMO_COERCER(forceIPAddress),
      VEMO_COERCER(forceIpAddress),
      VEMO_COERCER(forceHostAddress),
      VEMO_COERCER(forceNetmask),
      VEMO_COERCER(forceNetworkAddress),
      VEMO_COERCER(forceUrl),
      VEMO_COERCER(forceVemoHostKey),
      VEMO_COERCER(forceProductVersion),
      VEMO_COERCER(forcePackageVersion),
      VEMO_COERCER(forceProductId),
      VEMO_COERCER(forcePackageCustomName),
      VEMO_COERCER(forceProductType),
      VEMO_COERCER(forceProductPropertyId),
      VEMO_COERCER(forceConfigId),
      VEMO_COERCER(forceProductPropertyType),
      VEMO_COERCER(forceProductPriority),
      VEMO_COERCER(forceFilename),
      VEMO_COERCER(forceProductTargetConfiguration),
      VEMO_COERCER(forceInstallationStatus),
      VEMO_COERCER(forceActionRequest),
      VEMO_COERCER(forceActionProgress),
      VEMO_COERCER(forceActionResult),
      VEMO_COERCER(forceRequirementType),
      VEMO_COERCER(forceGroupId),
      VEMO_COERCER(forceGroupType),
      VEMO_COERCER(forceObjectId),
      VEMO_COERCER(forceEmailAddress),
      VEMO_COERCER(forceDomain),
      VEMO_COERCER(forceHostname),
      VEMO_COERCER(forceLicenseContractId),
      VEMO_COERCER(forceSoftwareLicenseId),
      VEMO_COERCER(forceLicensePoolId),
      VEMO_COERCER(forceAuditState),
      VEMO_COERCER(forceLanguageCode),
      VEMO_COERCER(forceArchitecture),
      VEMO_COERCER(forceHostIdList),
      VEMO_COERCER(forceProductVersionList),
      VEMO_COERCER(forcePackageVersionList),
      VEMO_COERCER(forceProductIdList),
      VEMO_COERCER(forceActionRequestList),
      VEMO_COERCER(forceGroupIdList),
      VEMO_COERCER(forceGroupTypeList),
      VEMO_COERCER(forceObjectIdList),
      VEMO_COERCER(forceLicenseContractIdList),
      VEMO_COERCER(forceSoftwareLicenseIdList),
      VEMO_COERCER(forceLicensePoolIdList),
      VEMO_COERCER(forceLanguageCodeList),
      VEMO_COERCER(forceArchitectureList),
  };
  return t;
}

}  // namespace

ValueCoercer find_coercer(std::string_view name) {
  const auto& t = table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : it->second;
}

std::vector<std::string> coercer_names() {
  std::vector<std::string> out;
  for (const auto& [name, fn] : table()) out.push_back(name);
  return out;
}

}  // namespace vemocommon::types
