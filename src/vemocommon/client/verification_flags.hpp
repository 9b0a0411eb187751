// How a service client verifies the service's TLS certificate. The agent's configuration, the
// service client and the client factory all speak these modes, so they live apart from the
// client itself and pull in nothing heavy.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace vemocommon::client {

class ServiceVerificationFlags {
 public:
  enum Member : uint8_t { STRICT_CHECK, TARSK_VEMO_CA, ACCEPT_ALL, VEMO_CA, REPLACE_EXPIRED_CA };
  static constexpr std::array<Member, 5> members{STRICT_CHECK, TARSK_VEMO_CA, ACCEPT_ALL, VEMO_CA,
                                                 REPLACE_EXPIRED_CA};

  constexpr ServiceVerificationFlags(Member m) : member_(m) {}
  // Exact value only: ValueError "'<text>' is not a valid ServiceVerificationFlags".
  explicit ServiceVerificationFlags(const Value& value);
  explicit ServiceVerificationFlags(std::string_view text)
      : ServiceVerificationFlags(Value(text)) {}
  explicit ServiceVerificationFlags(const char* text) : ServiceVerificationFlags(Value(text)) {}

  Member member() const { return member_; }
  std::string_view value() const;  // "strict_check"
  std::string_view name() const;   // "STRICT_CHECK"
  operator std::string_view() const { return value(); }
  operator Value() const { return Value(value()); }
  bool operator==(const ServiceVerificationFlags&) const = default;
  bool operator==(std::string_view text) const { return value() == text; }
  bool operator==(const char* text) const { return value() == text; }

 private:
  Member member_;
};

// The list a client works with: null or empty gives strict_check alone; strict_check wins over
// every other mode; tarsk_vemo_ca brings vemo_ca along. `modes` is null, one text or a list of
// texts; an unknown text is a ValueError naming it.
std::vector<ServiceVerificationFlags> normalize_verification_flags(const Value& modes);

}  // namespace vemocommon::client
