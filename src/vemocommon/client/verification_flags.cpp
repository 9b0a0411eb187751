#include "vemocommon/client/verification_flags.hpp"

#include <algorithm>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::client {

namespace {
constexpr std::array<std::string_view, 5> kValues{"strict_check", "tarsk_vemo_ca", "accept_all",
                                                  "vemo_ca", "replace_expired_ca"};
constexpr std::array<std::string_view, 5> kNames{"STRICT_CHECK", "TARSK_VEMO_CA", "ACCEPT_ALL",
                                                 "VEMO_CA", "REPLACE_EXPIRED_CA"};
}  // namespace

ServiceVerificationFlags::ServiceVerificationFlags(const Value& value) : member_(STRICT_CHECK) {
  if (value.is_text()) {
    for (std::size_t i = 0; i < kValues.size(); ++i) {
      if (kValues[i] == value.as_text()) {
        member_ = members[i];
        return;
      }
    }
  }
  throw ValueError(value.display() + " is not a valid ServiceVerificationFlags");
}

std::string_view ServiceVerificationFlags::value() const { return kValues[member_]; }
std::string_view ServiceVerificationFlags::name() const { return kNames[member_]; }

std::vector<ServiceVerificationFlags> normalize_verification_flags(const Value& modes) {
  std::vector<ServiceVerificationFlags> list;
  if (modes.is_list()) {
    for (const Value& entry : modes.as_list()) list.emplace_back(entry);
  } else if (!modes.is_null() && !(modes.is_text() && modes.as_text().empty())) {
    list.emplace_back(modes);
  }
  const auto has = [&list](ServiceVerificationFlags::Member m) {
    return std::find(list.begin(), list.end(), ServiceVerificationFlags(m)) != list.end();
  };
  const bool tarsk_given = has(ServiceVerificationFlags::TARSK_VEMO_CA);
  if (has(ServiceVerificationFlags::STRICT_CHECK))
    list.assign(1, ServiceVerificationFlags::STRICT_CHECK);
  if (tarsk_given && !has(ServiceVerificationFlags::VEMO_CA))
    list.emplace_back(ServiceVerificationFlags::VEMO_CA);
  if (list.empty()) list.emplace_back(ServiceVerificationFlags::STRICT_CHECK);
  return list;
}

}  // namespace vemocommon::client
