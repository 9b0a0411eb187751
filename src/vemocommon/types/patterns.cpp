#include "vemocommon/types/patterns.hpp"

namespace vemocommon::types {

namespace {
// These are built before main in every program that links them, most of which never use them:
// each is compiled on its first use.
constexpr Regex::Options built_in_pattern(std::size_t max_length = std::string_view::npos) {
  return {.max_length = max_length, .compile_on_first_use = true};
}
}  // namespace

// Raw strings keep every backslash exactly as stored. Where a pattern can only match a bounded
// number of characters, that bound is given too, so a longer text is refused without running
// the pattern.
const Regex HARDWARE_ID_REGEX{R"(^[a-fA-F0-9]{4}$)", built_in_pattern(4)};
const Regex VEMO_TIMESTAMP_REGEX{R"(^(\d{4})-?(\d{2})-?(\d{2})\s?(\d{2}):?(\d{2}):?(\d{2})\.?\d*$)",
                                 built_in_pattern()};
const Regex VEMO_DATE_REGEX{R"(^(\d{4})-?(\d{2})-?(\d{2})$)", built_in_pattern(10)};
const Regex FQDN_REGEX{R"(^[a-z0-9][a-z0-9\-]{0,63}\.((\w+\-+)|(\w+\.))*\w{1,63}\.\w{2,16}\.?$)",
                       built_in_pattern()};
const Regex USERNAME_REGEX{R"(^[a-z0-9\-_\.@\\]{1,64}$)", built_in_pattern(64)};
const Regex HARDWARE_ADDRESS_REGEX{
    R"(^([0-9a-f]{2})[:-]?([0-9a-f]{2})[:-]?([0-9a-f]{2})[:-]?([0-9a-f]{2})[:-]?([0-9a-f]{2})[:-]?([0-9a-f]{2})$)",
    built_in_pattern(17)};
const Regex NETMASK_REGEX{
    R"(^(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$)",
    built_in_pattern(15)};
const Regex URL_REGEX{R"(^[a-z0-9]+:\/\/[/a-zA-Z0-9@:%._\+~#?&=\[\]]+)", built_in_pattern()};
const Regex VEMO_HOST_KEY_REGEX{R"(^[0-9a-f]{32}$)", built_in_pattern(32)};
const Regex PRODUCT_VERSION_REGEX{R"(^[a-zA-Z0-9.]{1,32}$)", built_in_pattern(32)};
const Regex PACKAGE_VERSION_REGEX{R"(^[a-zA-Z0-9.]{1,16}$)", built_in_pattern(16)};
const Regex PRODUCT_ID_REGEX{R"(^[a-z0-9-_\.]{1,128}$)", built_in_pattern(128)};
const Regex PACKAGE_CUSTOM_NAME_REGEX{R"(^[a-zA-Z0-9]+$)", built_in_pattern()};
const Regex PRODUCT_PROPERTY_ID_REGEX{R"(^\S+$)", built_in_pattern()};
const Regex CONFIG_ID_REGEX{R"(^\S+$)", built_in_pattern()};
const Regex GROUP_ID_REGEX{R"(^[a-z0-9][a-z0-9-_. ]*$)", built_in_pattern()};
const Regex OBJECT_ID_REGEX{R"(^[a-z0-9][a-z0-9-_. ]*$)", built_in_pattern()};
const Regex EMAIL_REGEX{
    R"(^(([A-Za-z0-9]+_+)|([A-Za-z0-9]+\-+)|([A-Za-z0-9]+\.+)|([A-Za-z0-9]+\++))*[A-Za-z0-9]+@((\w+\-+)|(\w+\.))*\w*)",
    built_in_pattern()};
const Regex DOMAIN_REGEX{R"(^((\w+\-+)|(\w+\.))*\w{1,63}\.\w{2,16}\.?$)", built_in_pattern()};
const Regex HOSTNAME_REGEX{R"(^[a-z0-9][a-z0-9\-]*$)", built_in_pattern()};
const Regex LICENSE_CONTRACT_ID_REGEX{R"(^[a-z0-9][a-z0-9-_. :]*$)", built_in_pattern()};
const Regex SOFTWARE_LICENSE_ID_REGEX{R"(^[a-z0-9][a-z0-9-_. :]*$)", built_in_pattern()};
const Regex LICENSE_POOL_ID_REGEX{R"(^[a-z0-9][a-z0-9-_. :]*$)", built_in_pattern()};
const Regex LANGUAGE_CODE_REGEX{R"(^([a-z]{2,3})[-_]?([a-z]{4})?[-_]?([a-z]{2})?$)",
                                built_in_pattern(11)};
const Regex ARCHITECTURE_REGEX{R"(^(x86|x64|arm64|all)$)", built_in_pattern(5)};

const std::vector<std::pair<std::string_view, const Regex*>>& all_patterns() {
  static const std::vector<std::pair<std::string_view, const Regex*>> table{
      {"HARDWARE_ID_REGEX", &HARDWARE_ID_REGEX},
      {"VEMO_TIMESTAMP_REGEX", &VEMO_TIMESTAMP_REGEX},
      {"VEMO_DATE_REGEX", &VEMO_DATE_REGEX},
      {"FQDN_REGEX", &FQDN_REGEX},
      {"USERNAME_REGEX", &USERNAME_REGEX},
      {"HARDWARE_ADDRESS_REGEX", &HARDWARE_ADDRESS_REGEX},
      {"NETMASK_REGEX", &NETMASK_REGEX},
      {"URL_REGEX", &URL_REGEX},
      {"VEMO_HOST_KEY_REGEX", &VEMO_HOST_KEY_REGEX},
      {"PRODUCT_VERSION_REGEX", &PRODUCT_VERSION_REGEX},
      {"PACKAGE_VERSION_REGEX", &PACKAGE_VERSION_REGEX},
      {"PRODUCT_ID_REGEX", &PRODUCT_ID_REGEX},
      {"PACKAGE_CUSTOM_NAME_REGEX", &PACKAGE_CUSTOM_NAME_REGEX},
      {"PRODUCT_PROPERTY_ID_REGEX", &PRODUCT_PROPERTY_ID_REGEX},
      {"CONFIG_ID_REGEX", &CONFIG_ID_REGEX},
      {"GROUP_ID_REGEX", &GROUP_ID_REGEX},
      {"OBJECT_ID_REGEX", &OBJECT_ID_REGEX},
      {"EMAIL_REGEX", &EMAIL_REGEX},
      {"DOMAIN_REGEX", &DOMAIN_REGEX},
      {"HOSTNAME_REGEX", &HOSTNAME_REGEX},
      {"LICENSE_CONTRACT_ID_REGEX", &LICENSE_CONTRACT_ID_REGEX},
      {"SOFTWARE_LICENSE_ID_REGEX", &SOFTWARE_LICENSE_ID_REGEX},
      {"LICENSE_POOL_ID_REGEX", &LICENSE_POOL_ID_REGEX},
      {"LANGUAGE_CODE_REGEX", &LANGUAGE_CODE_REGEX},
      {"ARCHITECTURE_REGEX", &ARCHITECTURE_REGEX},
  };
  return table;
}

const Regex* find_pattern(std::string_view name) {
  for (const auto& [n, re] : all_patterns())
    if (n == name) return re;
  return nullptr;
}

}  // namespace vemocommon::types
