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
