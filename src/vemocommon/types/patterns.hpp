// The textual forms of the management data's identifiers, one compiled pattern each. The pattern
// texts are kept exactly as the service side stores them, backslashes included; matching starts
// at the beginning of the text, and the URL and e-mail patterns (no final "$") test a prefix only.
// (The service side names them with a leading underscore, which C++ reserves; the names here drop
// it and keep the rest.)
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "vemocommon/types/regex.hpp"

namespace vemocommon::types {

extern const Regex HARDWARE_ID_REGEX;
extern const Regex VEMO_TIMESTAMP_REGEX;
extern const Regex VEMO_DATE_REGEX;
extern const Regex FQDN_REGEX;
extern const Regex USERNAME_REGEX;
extern const Regex HARDWARE_ADDRESS_REGEX;
extern const Regex NETMASK_REGEX;
extern const Regex URL_REGEX;
extern const Regex VEMO_HOST_KEY_REGEX;
extern const Regex PRODUCT_VERSION_REGEX;
extern const Regex PACKAGE_VERSION_REGEX;
extern const Regex PRODUCT_ID_REGEX;
extern const Regex PACKAGE_CUSTOM_NAME_REGEX;
extern const Regex PRODUCT_PROPERTY_ID_REGEX;
extern const Regex CONFIG_ID_REGEX;
extern const Regex GROUP_ID_REGEX;
extern const Regex OBJECT_ID_REGEX;
extern const Regex EMAIL_REGEX;
extern const Regex DOMAIN_REGEX;
extern const Regex HOSTNAME_REGEX;
extern const Regex LICENSE_CONTRACT_ID_REGEX;
extern const Regex SOFTWARE_LICENSE_ID_REGEX;
extern const Regex LICENSE_POOL_ID_REGEX;
extern const Regex LANGUAGE_CODE_REGEX;
extern const Regex ARCHITECTURE_REGEX;

// Every pattern by its name ("FQDN_REGEX", ...), in table order; for tools and tests.
const std::vector<std::pair<std::string_view, const Regex*>>& all_patterns();
// The pattern of that name, or null.
const Regex* find_pattern(std::string_view name);

}  // namespace vemocommon::types
