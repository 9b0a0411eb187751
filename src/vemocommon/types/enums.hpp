// The text enumerations that the whole system shares. A member is its text value: it compares
// equal to that text and is written and encoded as it. Look-ups from stored data accept any
// letter case (and "amd64"/"x86_64" for x64).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vemocommon/types/value.hpp"

namespace vemocommon::types {

class OperatingSystem {
 public:
  enum Member : uint8_t { WINDOWS, MACOS, LINUX, VEMO_LOCAL_IMAGE };
  static constexpr std::array<Member, 4> members{WINDOWS, MACOS, LINUX, VEMO_LOCAL_IMAGE};

  constexpr OperatingSystem(Member m) : member_(m) {}
  // Look-up: ValueError "'<normalised>' is not a valid OperatingSystem".
  explicit OperatingSystem(const Value& value);
  explicit OperatingSystem(std::string_view text) : OperatingSystem(Value(text)) {}
  explicit OperatingSystem(const char* text) : OperatingSystem(Value(text)) {}

  Member member() const { return member_; }
  std::string_view value() const;
  std::string_view name() const;
  operator std::string_view() const { return value(); }
  operator Value() const { return Value(value()); }
  bool operator==(const OperatingSystem&) const = default;
  bool operator==(std::string_view text) const { return value() == text; }
  bool operator==(const char* text) const { return value() == text; }

 private:
  Member member_;
};

class Architecture {
 public:
  enum Member : uint8_t { X86, X64, IA64, ARM, ARM64, ALL };
  static constexpr std::array<Member, 6> members{X86, X64, IA64, ARM, ARM64, ALL};

  constexpr Architecture(Member m) : member_(m) {}
  // Look-up: ValueError "'<normalised>' is not a valid Architecture".
  explicit Architecture(const Value& value);
  explicit Architecture(std::string_view text) : Architecture(Value(text)) {}
  explicit Architecture(const char* text) : Architecture(Value(text)) {}

  Member member() const { return member_; }
  std::string_view value() const;
  std::string_view name() const;
  // The name in Windows driver description (INF) files: "amd64" for X64.
  std::string_view inf_value() const;
  operator std::string_view() const { return value(); }
  operator Value() const { return Value(value()); }
  bool operator==(const Architecture&) const = default;
  bool operator==(std::string_view text) const { return value() == text; }
  bool operator==(const char* text) const { return value() == text; }

 private:
  Member member_;
};

class FirmwareType {
 public:
  enum Member : uint8_t { BIOS, UEFI };
  static constexpr std::array<Member, 2> members{BIOS, UEFI};

  constexpr FirmwareType(Member m) : member_(m) {}
  // Look-up: ValueError "'<normalised>' is not a valid FirmwareType".
  explicit FirmwareType(const Value& value);
  explicit FirmwareType(std::string_view text) : FirmwareType(Value(text)) {}
  explicit FirmwareType(const char* text) : FirmwareType(Value(text)) {}

  Member member() const { return member_; }
  std::string_view value() const;
  std::string_view name() const;
  operator std::string_view() const { return value(); }
  operator Value() const { return Value(value()); }
  bool operator==(const FirmwareType&) const = default;
  bool operator==(std::string_view text) const { return value() == text; }
  bool operator==(const char* text) const { return value() == text; }

 private:
  Member member_;
};

}  // namespace vemocommon::types
