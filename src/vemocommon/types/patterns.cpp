#include "vemocommon/types/patterns.hpp"

#include <cstdint>

namespace vemocommon::types {

namespace {

using Shortcut = Regex::Shortcut;

// A set of ASCII characters, for the shortcuts below.
struct AsciiSet {
  uint64_t bits[2] = {0, 0};
  constexpr AsciiSet& add(unsigned char c) {
    bits[c >> 6] |= uint64_t{1} << (c & 63);
    return *this;
  }
  constexpr AsciiSet& range(unsigned char from, unsigned char to) {
    for (unsigned c = from; c <= to; ++c) add(static_cast<unsigned char>(c));
    return *this;
  }
  constexpr AsciiSet& chars(std::string_view members) {
    for (char c : members) add(static_cast<unsigned char>(c));
    return *this;
  }
  constexpr bool has(char c) const {
    const auto u = static_cast<unsigned char>(c);
    return u < 128 && ((bits[u >> 6] >> (u & 63)) & 1) != 0;
  }
};

constexpr AsciiSet lower_alnum() { return AsciiSet{}.range('a', 'z').range('0', '9'); }
constexpr AsciiSet alnum() { return lower_alnum().range('A', 'Z'); }
// "\S" on ASCII: everything but the service side's white space (tab to carriage return and
// the information separators up to the blank).
constexpr AsciiSet not_space() { return AsciiSet{}.range(0, 8).range(14, 27).range(33, 127); }

// The common shape "^F R{min,max}$" (F optional): one character of a first set, then a run of
// a second set. On ASCII text it has one way to match, so a scan decides it.
struct RunShape {
  bool has_first;
  AsciiSet first;
  AsciiSet rest;
  std::size_t min, max;
};

template <const RunShape& S>
Shortcut run_shape(std::string_view text) {
  std::size_t i = 0;
  if constexpr (S.has_first) {
    if (text.empty() || !S.first.has(text[0])) return Shortcut::NoMatch;
    i = 1;
  }
  const std::size_t run = text.size() - i;
  if (run < S.min || run > S.max) return Shortcut::NoMatch;
  for (; i < text.size(); ++i)
    if (!S.rest.has(text[i])) return Shortcut::NoMatch;
  return Shortcut::Match;
}

constexpr std::size_t kAny = std::string_view::npos;
constexpr RunShape kHardwareId{false, {}, AsciiSet{}.range('a', 'f').range('A', 'F').range('0', '9'),
                               4, 4};
constexpr RunShape kUsername{false, {}, lower_alnum().chars("-_.@\\"), 1, 64};
constexpr RunShape kHostKey{false, {}, AsciiSet{}.range('0', '9').range('a', 'f'), 32, 32};
constexpr RunShape kProductVersion{false, {}, alnum().chars("."), 1, 32};
constexpr RunShape kPackageVersion{false, {}, alnum().chars("."), 1, 16};
constexpr RunShape kProductId{false, {}, lower_alnum().chars("-_."), 1, 128};
constexpr RunShape kCustomName{false, {}, alnum(), 1, kAny};
constexpr RunShape kNoSpace{false, {}, not_space(), 1, kAny};
constexpr RunShape kObjectId{true, lower_alnum(), lower_alnum().chars("-_. "), 0, kAny};
constexpr RunShape kHostname{true, lower_alnum(), lower_alnum().chars("-"), 0, kAny};
constexpr RunShape kLicenseId{true, lower_alnum(), lower_alnum().chars("-_. :"), 0, kAny};

// The FQDN pattern on ASCII text. The first label runs to the first "."; after it, word runs
// ("\w": letters, digits, "_") are joined by runs of "-" or by single dots, the last joint is
// a dot, the last run has 2 to 16 characters and the one before it 1 to 63; one more "." may
// end the text. Each piece has one way to match, so the scan and the pattern agree. Texts
// longer than any DNS name go to the pattern, which gives up on hostile lengths within its
// bounds: the shortcut must not judge those differently.
Shortcut fqdn_shape(std::string_view text) {
  if (text.size() > 255) return Shortcut::AskPattern;
  constexpr AsciiSet first = lower_alnum();
  constexpr AsciiSet label = lower_alnum().chars("-");
  constexpr AsciiSet word = alnum().chars("_");
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 64 || !first.has(text[0]))
    return Shortcut::NoMatch;
  for (std::size_t i = 1; i < dot; ++i)
    if (!label.has(text[i])) return Shortcut::NoMatch;
  std::string_view rest = text.substr(dot + 1);
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  std::size_t runs = 0, last = 0, before_last = 0, i = 0;
  bool last_joint_is_dot = false;
  while (true) {
    const std::size_t start = i;
    while (i < rest.size() && word.has(rest[i])) ++i;
    if (i == start) return Shortcut::NoMatch;  // every joint needs a word run after it
    ++runs;
    before_last = last;
    last = i - start;
    if (i == rest.size()) break;
    if (rest[i] == '.') {
      last_joint_is_dot = true;
      ++i;
    } else if (rest[i] == '-') {
      last_joint_is_dot = false;
      while (i < rest.size() && rest[i] == '-') ++i;
    } else {
      return Shortcut::NoMatch;
    }
  }
  const bool ok = runs >= 2 && last_joint_is_dot && last >= 2 && last <= 16 &&
                  before_last >= 1 && before_last <= 63;
  return ok ? Shortcut::Match : Shortcut::NoMatch;
}

// These are built before main in every program that links them, most of which never use them:
// each is compiled on its first use.
constexpr Regex::Options built_in_pattern(std::size_t max_length = std::string_view::npos,
                                          Shortcut (*ascii_match)(std::string_view) = nullptr) {
  return {.max_length = max_length, .compile_on_first_use = true, .ascii_match = ascii_match};
}
constexpr Regex::Options shortcut_pattern(Shortcut (*ascii_match)(std::string_view),
                                          std::size_t max_length = std::string_view::npos) {
  return built_in_pattern(max_length, ascii_match);
}

}  // namespace

// Raw strings keep every backslash exactly as stored. Where a pattern can only match a bounded
// number of characters, that bound is given too, so a longer text is refused without running
// the pattern. The identifiers the object model checks on every record get an ASCII shortcut.
const Regex HARDWARE_ID_REGEX{R"(^[a-fA-F0-9]{4}$)", shortcut_pattern(run_shape<kHardwareId>, 4)};
const Regex VEMO_TIMESTAMP_REGEX{R"(^(\d{4})-?(\d{2})-?(\d{2})\s?(\d{2}):?(\d{2}):?(\d{2})\.?\d*$)",
                                 built_in_pattern()};
const Regex VEMO_DATE_REGEX{R"(^(\d{4})-?(\d{2})-?(\d{2})$)", built_in_pattern(10)};
const Regex FQDN_REGEX{R"(^[a-z0-9][a-z0-9\-]{0,63}\.((\w+\-+)|(\w+\.))*\w{1,63}\.\w{2,16}\.?$)",
                       shortcut_pattern(fqdn_shape)};
const Regex USERNAME_REGEX{R"(^[a-z0-9\-_\.@\\]{1,64}$)", shortcut_pattern(run_shape<kUsername>, 64)};
const Regex HARDWARE_ADDRESS_REGEX{
    R"(^([0-9a-f]{2})[:-]?([0-9a-f]{2})[:-]?([0-9a-f]{2})[:-]?([0-9a-f]{2})[:-]?([0-9a-f]{2})[:-]?([0-9a-f]{2})$)",
    built_in_pattern(17)};
const Regex NETMASK_REGEX{
    R"(^(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$)",
    built_in_pattern(15)};
const Regex URL_REGEX{R"(^[a-z0-9]+:\/\/[/a-zA-Z0-9@:%._\+~#?&=\[\]]+)", built_in_pattern()};
const Regex VEMO_HOST_KEY_REGEX{R"(^[0-9a-f]{32}$)", shortcut_pattern(run_shape<kHostKey>, 32)};
const Regex PRODUCT_VERSION_REGEX{R"(^[a-zA-Z0-9.]{1,32}$)",
                                  shortcut_pattern(run_shape<kProductVersion>, 32)};
const Regex PACKAGE_VERSION_REGEX{R"(^[a-zA-Z0-9.]{1,16}$)",
                                  shortcut_pattern(run_shape<kPackageVersion>, 16)};
const Regex PRODUCT_ID_REGEX{R"(^[a-z0-9-_\.]{1,128}$)",
                             shortcut_pattern(run_shape<kProductId>, 128)};
const Regex PACKAGE_CUSTOM_NAME_REGEX{R"(^[a-zA-Z0-9]+$)",
                                      shortcut_pattern(run_shape<kCustomName>)};
const Regex PRODUCT_PROPERTY_ID_REGEX{R"(^\S+$)", shortcut_pattern(run_shape<kNoSpace>)};
const Regex CONFIG_ID_REGEX{R"(^\S+$)", shortcut_pattern(run_shape<kNoSpace>)};
const Regex GROUP_ID_REGEX{R"(^[a-z0-9][a-z0-9-_. ]*$)", shortcut_pattern(run_shape<kObjectId>)};
const Regex OBJECT_ID_REGEX{R"(^[a-z0-9][a-z0-9-_. ]*$)", shortcut_pattern(run_shape<kObjectId>)};
const Regex EMAIL_REGEX{
    R"(^(([A-Za-z0-9]+_+)|([A-Za-z0-9]+\-+)|([A-Za-z0-9]+\.+)|([A-Za-z0-9]+\++))*[A-Za-z0-9]+@((\w+\-+)|(\w+\.))*\w*)",
    built_in_pattern()};
const Regex DOMAIN_REGEX{R"(^((\w+\-+)|(\w+\.))*\w{1,63}\.\w{2,16}\.?$)", built_in_pattern()};
const Regex HOSTNAME_REGEX{R"(^[a-z0-9][a-z0-9\-]*$)", shortcut_pattern(run_shape<kHostname>)};
const Regex LICENSE_CONTRACT_ID_REGEX{R"(^[a-z0-9][a-z0-9-_. :]*$)",
                                      shortcut_pattern(run_shape<kLicenseId>)};
const Regex SOFTWARE_LICENSE_ID_REGEX{R"(^[a-z0-9][a-z0-9-_. :]*$)",
                                      shortcut_pattern(run_shape<kLicenseId>)};
const Regex LICENSE_POOL_ID_REGEX{R"(^[a-z0-9][a-z0-9-_. :]*$)",
                                      shortcut_pattern(run_shape<kLicenseId>)};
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
