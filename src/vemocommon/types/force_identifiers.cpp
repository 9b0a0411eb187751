// Identifier and domain members of the force family. Most share one shape: convert to text
// (lower, upper or kept case), test the identifier pattern, refuse with the member's own message.
// The quoting of the messages differs from member to member on purpose: they are what callers
// and logs have always shown.
#include <algorithm>
#include <initializer_list>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/force_internal.hpp"
#include "vemocommon/types/ip_address.hpp"
#include "vemocommon/types/patterns.hpp"
#include "vemocommon/types/unicode_text.hpp"

namespace vemocommon::types {

namespace {

using detail::map_list;

enum class Case { Lower, Upper, Kept };

std::string convert(const Value& value, Case c) {
  switch (c) {
    case Case::Lower:
      return forceStringLower(value);
    case Case::Upper:
      return forceStringUpper(value);
    case Case::Kept:
      break;
  }
  return forceString(value);
}

// "<prefix>'<text>'": the usual quoted form of a refusal.
[[noreturn]] void refuse(const char* prefix, const std::string& text) {
  throw ValueError(std::string(prefix) + "'" + text + "'");
}

std::string checked(const Value& value, Case c, const Regex& pattern, const char* prefix) {
  std::string text = convert(value, c);
  if (!pattern.matches(text)) refuse(prefix, text);
  return text;
}

// Whether ASCII text equals an ASCII word of lower-case letters in any letter case.
bool equals_lowered(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != word[i]) return false;
  }
  return true;
}

// The class name that a type coercion gives for its words (any case), decided on ASCII text
// without making the lower-cased copy; nullptr where the text is no such word or is not ASCII
// (Unicode case mapping may turn other letters into these).
const char* ascii_type_word(const Value& value,
                            std::initializer_list<std::pair<const char*, const char*>> words) {
  if (!value.is_text() || !is_ascii_text(value.as_text())) return nullptr;
  for (const auto& [word, name] : words)
    if (equals_lowered(value.as_text(), word)) return name;
  return nullptr;
}

// The six numbers of a time stamp or date in ASCII text, as the two patterns capture them:
// each optional separator is taken exactly when it is there, so the reading is unique. The
// text is replaced by its canonical form; false (text unchanged) when neither pattern matches.
bool canonical_ascii_timestamp(std::string& text) {
  const std::string_view t = text;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto space = [](char c) { return is_unicode_space(static_cast<unsigned char>(c)); };
  auto dash = [](char c) { return c == '-'; };
  auto colon = [](char c) { return c == ':'; };
  std::size_t i = 0;
  std::string out;
  out.reserve(19);
  auto digits = [&](std::size_t n) {
    if (t.size() - i < n) return false;
    for (std::size_t k = 0; k < n; ++k)
      if (!digit(t[i + k])) return false;
    out.append(t.substr(i, n));
    i += n;
    return true;
  };
  // A two-digit field: its joint in the result, its optional separator in the text.
  auto field = [&](char joint, auto is_separator) {
    out += joint;
    if (i < t.size() && is_separator(t[i])) ++i;
    return digits(2);
  };
  if (!digits(4) || !field('-', dash) || !field('-', dash)) return false;
  if (i == t.size()) {
    text = std::move(out) + " 00:00:00";
    return true;
  }
  if (!field(' ', space) || !field(':', colon) || !field(':', colon)) return false;
  if (i < t.size() && t[i] == '.') ++i;
  while (i < t.size() && digit(t[i])) ++i;
  if (i != t.size()) return false;
  text = std::move(out);
  return true;
}

// "YYYY-MM-DD HH:MM:SS" exactly.
bool is_canonical_timestamp(std::string_view t) {
  static constexpr std::string_view shape = "0000-00-00 00:00:00";
  if (t.size() != shape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (shape[i] == '0' ? !(t[i] >= '0' && t[i] <= '9') : t[i] != shape[i]) return false;
  }
  return true;
}

std::string one_of(const Value& value, std::initializer_list<std::string_view> allowed,
                   const char* prefix) {
  std::string text = forceStringLower(value);
  for (const std::string_view a : allowed)
    if (text == a) return text;
  refuse(prefix, text);
}

}  // namespace

std::string forceHardwareVendorId(const Value& value) {
  return checked(value, Case::Upper, HARDWARE_ID_REGEX, "Bad hardware vendor id ");
}

std::string forceHardwareDeviceId(const Value& value) {
  return checked(value, Case::Upper, HARDWARE_ID_REGEX, "Bad hardware device id ");
}

std::string forceVemoTimestamp(const Value& value) {
  if (!value.truthy()) return "0000-00-00 00:00:00";
  if (value.is_datetime()) {
    const auto& d = value.as_datetime();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(d.year),
                  d.month, d.day, d.hour, d.minute, d.second);
    return buf;
  }
  std::string text = forceString(value);
  if (is_ascii_text(text)) {
    // Stored time stamps come back in the canonical form already: they are their own result.
    if (!is_canonical_timestamp(text) && !canonical_ascii_timestamp(text))
      throw ValueError("Bad VEMO timestamp: " + text);
    return text;
  }
  if (auto m = VEMO_TIMESTAMP_REGEX.match(text))
    return *m->group(1) + "-" + *m->group(2) + "-" + *m->group(3) + " " + *m->group(4) + ":" +
           *m->group(5) + ":" + *m->group(6);
  if (auto m = VEMO_DATE_REGEX.match(text))
    return *m->group(1) + "-" + *m->group(2) + "-" + *m->group(3) + " 00:00:00";
  throw ValueError("Bad VEMO timestamp: " + text);
}

std::string forceUsername(const Value& value) {
  std::string text = forceStringLower(value);
  if (!USERNAME_REGEX.matches(text)) throw ValueError("Bad username: " + text_repr(text));
  return text;
}

std::string forceFqdn(const Value& value) {
  std::string text = checked(value, Case::Lower, FQDN_REGEX, "Bad fqdn: ");
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string forceHardwareAddress(const Value& value) {
  const std::string text = forceStringLower(value);
  if (text.empty()) return text;
  auto m = HARDWARE_ADDRESS_REGEX.match(text);
  if (!m) throw ValueError("Invalid hardware address: " + text);
  std::string out;
  for (std::size_t i = 1; i <= 6; ++i) {
    if (i > 1) out.push_back(':');
    out += *m->group(i);
  }
  return out;
}

std::string forceIPAddress(const Value& value) {
  if (!value.is_text()) refuse("Invalid ip address: ", value.text());
  const auto addr = IPAddress::parse(value.as_text());
  // The text forms of RFC 4291 carry no zone: "fe80::1%eth0" names an interface of this host,
  // not an address that a record can hold.
  if (!addr.scope_id.empty())
    throw ValueError(text_repr(value.as_text()) + " does not appear to be an IPv4 or IPv6 address");
  if (auto v4 = addr.ipv4_mapped()) return v4->to_string();
  return addr.to_string();
}

std::string forceHostAddress(const Value& value) {
  const std::string text = forceStringLower(value);
  const Value v(text);
  try {
    return forceIPAddress(v);
  } catch (const ValueError&) {
  }
  try {
    return forceFqdn(v);
  } catch (const ValueError&) {
  }
  if (HOSTNAME_REGEX.matches(text)) return text;
  refuse("Invalid host address: ", text);
}

std::string forceNetmask(const Value& value) {
  return checked(value, Case::Lower, NETMASK_REGEX, "Invalid netmask: ");
}

std::string forceNetworkAddress(const Value& value) {
  if (!value.is_text()) refuse("Invalid network address: ", value.text());
  return IPNetwork::parse(value.as_text()).to_string();
}

std::string forceUrl(const Value& value) {
  return checked(value, Case::Kept, URL_REGEX, "Bad url: ");
}

std::string forceVemoHostKey(const Value& value) {
  std::string text = forceStringLower(value);
  // The key is a secret: never repeat it in an error that may end up in a log.
  if (!VEMO_HOST_KEY_REGEX.matches(text)) throw ValueError("Bad VEMO host key");
  return text;
}

std::string forceProductVersion(const Value& value) {
  return checked(value, Case::Kept, PRODUCT_VERSION_REGEX, "Bad product version: ");
}

std::string forcePackageVersion(const Value& value) {
  return checked(value, Case::Kept, PACKAGE_VERSION_REGEX, "Bad package version: ");
}

std::string forceObjectId(const Value& value) {
  std::string text = forceStringLower(value);
  unicode_strip_in_place(text);
  if (!OBJECT_ID_REGEX.matches(text)) refuse("Bad object id: ", text);
  return text;
}

std::string forceProductId(const Value& value) {
  std::string text = forceObjectId(value);
  if (!PRODUCT_ID_REGEX.matches(text)) refuse("Bad product id: ", text);
  return text;
}

std::string forcePackageCustomName(const Value& value) {
  return checked(value, Case::Lower, PACKAGE_CUSTOM_NAME_REGEX, "Bad package custom name: ");
}

std::string forceProductType(const Value& value) {
  if (const char* name = ascii_type_word(value, {{"localbootproduct", "LocalbootProduct"},
                                                 {"localboot", "LocalbootProduct"},
                                                 {"netbootproduct", "NetbootProduct"},
                                                 {"netboot", "NetbootProduct"}}))
    return name;
  const std::string low = forceStringLower(value);
  if (low == "localboot" || low == "localbootproduct") return "LocalbootProduct";
  if (low == "netboot" || low == "netbootproduct") return "NetbootProduct";
  refuse("Unknown product type: ", value.text());
}

std::string forceProductPropertyId(const Value& value) {
  return checked(value, Case::Lower, PRODUCT_PROPERTY_ID_REGEX, "Bad product property id: ");
}

std::string forceConfigId(const Value& value) {
  return checked(value, Case::Lower, CONFIG_ID_REGEX, "Bad config id: ");
}

std::string forceProductPropertyType(const Value& value) {
  if (const char* name =
          ascii_type_word(value, {{"unicodeproductproperty", "UnicodeProductProperty"},
                                  {"unicode", "UnicodeProductProperty"},
                                  {"boolproductproperty", "BoolProductProperty"},
                                  {"bool", "BoolProductProperty"}}))
    return name;
  const std::string low = forceStringLower(value);
  if (low == "unicode" || low == "unicodeproductproperty") return "UnicodeProductProperty";
  if (low == "bool" || low == "boolproductproperty") return "BoolProductProperty";
  refuse("Unknown product property type: ", value.text());
}

int64_t forceProductPriority(const Value& value) {
  return std::clamp<int64_t>(forceInt(value), -100, 100);
}

std::string forceFilename(const Value& value) { return forceString(value); }

std::string forceProductTargetConfiguration(const Value& value) {
  return one_of(value, {"", "installed", "always", "forbidden", "undefined"},
                "Bad product target configuration: ");
}

std::string forceInstallationStatus(const Value& value) {
  return one_of(value, {"", "installed", "not_installed", "unknown"}, "Bad installation status: ");
}

std::optional<std::string> forceActionRequest(const Value& value) {
  std::string text = one_of(
      value, {"", "undefined", "setup", "uninstall", "update", "always", "once", "custom", "none"},
      "Bad action request: ");
  if (text == "undefined") return std::nullopt;
  return text;
}

std::string forceActionProgress(const Value& value) { return forceString(value); }

std::optional<std::string> forceActionResult(const Value& value) {
  std::string text = one_of(value, {"", "failed", "successful", "none"}, "Bad action result: ");
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> forceRequirementType(const Value& value) {
  std::string text = one_of(value, {"", "before", "after"}, "Bad requirement type: ");
  if (text.empty()) return std::nullopt;
  return text;
}

std::string forceGroupId(const Value& value) { return forceObjectId(value); }

std::string forceGroupType(const Value& value) {
  if (const char* name = ascii_type_word(
          value, {{"hostgroup", "HostGroup"}, {"productgroup", "ProductGroup"}}))
    return name;
  const std::string low = forceStringLower(value);
  if (low == "hostgroup") return "HostGroup";
  if (low == "productgroup") return "ProductGroup";
  refuse("Unknown group type: ", value.text());
}

std::string forceEmailAddress(const Value& value) {
  return checked(value, Case::Lower, EMAIL_REGEX, "Bad email address: ");
}

std::string forceDomain(const Value& value) {
  return checked(value, Case::Lower, DOMAIN_REGEX, "Bad domain: ");
}

std::string forceHostname(const Value& value) {
  return checked(value, Case::Lower, HOSTNAME_REGEX, "Bad hostname: ");
}

std::string forceLicenseContractId(const Value& value) {
  return checked(value, Case::Lower, LICENSE_CONTRACT_ID_REGEX, "Bad license contract id: ");
}

std::string forceSoftwareLicenseId(const Value& value) {
  return checked(value, Case::Lower, SOFTWARE_LICENSE_ID_REGEX, "Bad software license id: ");
}

std::string forceLicensePoolId(const Value& value) {
  return checked(value, Case::Lower, LICENSE_POOL_ID_REGEX, "Bad license pool id: ");
}

int64_t forceAuditState(const Value& value) {
  const int64_t i = forceInt(value);
  if (i != 0 && i != 1) throw ValueError("Bad audit state value: " + std::to_string(i));
  return i;
}

std::string forceLanguageCode(const Value& value) {
  const std::string text = forceStringLower(value);
  auto m = LANGUAGE_CODE_REGEX.match(text);
  if (!m) refuse("Bad language code: ", text);
  std::string out = *m->group(1);
  if (const auto& script = m->group(2)) {
    std::string s = *script;
    s[0] = static_cast<char>(s[0] - 'a' + 'A');
    out += "-" + s;
  }
  if (const auto& region = m->group(3)) out += "-" + forceStringUpper(Value(*region));
  return out;
}

std::string forceArchitecture(const Value& value) {
  return checked(value, Case::Lower, ARCHITECTURE_REGEX, "Bad architecture: ");
}

std::vector<std::string> forceHostIdList(const Value& v) {
  return map_list<std::string>(v, forceHostId);
}
std::vector<std::string> forceProductVersionList(const Value& v) {
  return map_list<std::string>(v, forceProductVersion);
}
std::vector<std::string> forcePackageVersionList(const Value& v) {
  return map_list<std::string>(v, forcePackageVersion);
}
std::vector<std::string> forceProductIdList(const Value& v) {
  return map_list<std::string>(v, forceProductId);
}
std::vector<std::optional<std::string>> forceActionRequestList(const Value& v) {
  return map_list<std::optional<std::string>>(v, forceActionRequest);
}
std::vector<std::string> forceGroupIdList(const Value& v) {
  return map_list<std::string>(v, forceGroupId);
}
std::vector<std::string> forceGroupTypeList(const Value& v) {
  return map_list<std::string>(v, forceGroupType);
}
std::vector<std::string> forceObjectIdList(const Value& v) {
  return map_list<std::string>(v, forceObjectId);
}
std::vector<std::string> forceLicenseContractIdList(const Value& v) {
  return map_list<std::string>(v, forceLicenseContractId);
}
std::vector<std::string> forceSoftwareLicenseIdList(const Value& v) {
  return map_list<std::string>(v, forceSoftwareLicenseId);
}
std::vector<std::string> forceLicensePoolIdList(const Value& v) {
  return map_list<std::string>(v, forceLicensePoolId);
}
std::vector<std::string> forceLanguageCodeList(const Value& v) {
  return map_list<std::string>(v, forceLanguageCode);
}
std::vector<std::string> forceArchitectureList(const Value& v) {
  return map_list<std::string>(v, forceArchitecture);
}

}  // namespace vemocommon::types
