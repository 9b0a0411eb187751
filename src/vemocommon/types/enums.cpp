#include "vemocommon/types/enums.hpp"

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/unicode_case.hpp"

namespace vemocommon::types {

namespace {

constexpr std::array<std::string_view, 4> kOsValues{"windows", "macos", "linux",
                                                    "vemo-local-image"};
constexpr std::array<std::string_view, 4> kOsNames{"WINDOWS", "MACOS", "LINUX", "VEMO_LOCAL_IMAGE"};
constexpr std::array<std::string_view, 6> kArchValues{"x86", "x64", "ia64", "arm", "arm64", "all"};
constexpr std::array<std::string_view, 6> kArchNames{"X86", "X64", "IA64", "ARM", "ARM64", "ALL"};
constexpr std::array<std::string_view, 6> kArchInf{"x86", "amd64", "ia64", "arm", "arm64", "all"};
constexpr std::array<std::string_view, 2> kFirmwareValues{"BIOS", "UEFI"};

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

template <std::size_t N, typename Normalise>
std::size_t lookup(const Value& value, const std::array<std::string_view, N>& values,
                   Normalise normalise, const char* enum_name) {
  if (value.is_text())
    for (std::size_t i = 0; i < N; ++i)
      if (values[i] == value.as_text()) return i;
  const std::string normalised = normalise(value.text());
  for (std::size_t i = 0; i < N; ++i)
    if (values[i] == normalised) return i;
  throw ValueError(text_repr(normalised) + " is not a valid " + enum_name);
}

}  // namespace

OperatingSystem::OperatingSystem(const Value& value)
    : member_(members[lookup(value, kOsValues, unicode_lower, "OperatingSystem")]) {}
std::string_view OperatingSystem::value() const { return kOsValues[member_]; }
std::string_view OperatingSystem::name() const { return kOsNames[member_]; }

Architecture::Architecture(const Value& value)
    : member_(members[lookup(
          value, kArchValues,
          [](const std::string& text) {
            return replace_all(replace_all(unicode_lower(text), "x86_64", "x64"), "amd64", "x64");
          },
          "Architecture")]) {}
std::string_view Architecture::value() const { return kArchValues[member_]; }
std::string_view Architecture::name() const { return kArchNames[member_]; }
std::string_view Architecture::inf_value() const { return kArchInf[member_]; }

FirmwareType::FirmwareType(const Value& value)
    : member_(members[lookup(value, kFirmwareValues, unicode_upper, "FirmwareType")]) {}
std::string_view FirmwareType::value() const { return kFirmwareValues[member_]; }
std::string_view FirmwareType::name() const { return kFirmwareValues[member_]; }

}  // namespace vemocommon::types
