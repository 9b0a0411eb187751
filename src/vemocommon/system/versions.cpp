#include "vemocommon/system/versions.hpp"

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/icu_api.hpp"
#include "vemocommon/types/patterns.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/types/utf8.hpp"

namespace vemocommon::system {

namespace {

enum class Run { Digits, Letters, Other };

// Decimal digits of any script form one run, as the service side's "\d" sees them.
Run classify(char32_t cp) {
  if (cp >= 'a' && cp <= 'z') return Run::Letters;
  if ((cp >= '0' && cp <= '9') ||
      (cp >= 0x80 && types::icu_char_type(cp) == U_DECIMAL_DIGIT_NUMBER))
    return Run::Digits;
  return Run::Other;
}

// Cuts the lower-cased text into digit runs, letter runs, single "." and "-", and the stretches
// of other characters between them.
std::vector<std::string> tokens(std::string_view s) {
  std::vector<std::string> out;
  std::string other;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const auto cp = utf8::decode(s, i);
    if (!cp) {  // a stray byte is just another "other" character
      other += s[i++];
      continue;
    }
    if (*cp == '.' || *cp == '-') {
      if (!other.empty()) out.push_back(std::move(other)), other.clear();
      out.emplace_back(1, static_cast<char>(*cp));
      continue;
    }
    const Run kind = classify(*cp);
    if (kind == Run::Other) {
      other.append(s.substr(start, i - start));
      continue;
    }
    if (!other.empty()) out.push_back(std::move(other)), other.clear();
    std::size_t end = i;
    for (std::size_t j = i; j < s.size();) {
      const auto next = utf8::decode(s, j);
      if (!next || classify(*next) != kind) break;
      end = j;
    }
    out.emplace_back(s.substr(start, end - start));
    i = end;
  }
  if (!other.empty()) out.push_back(std::move(other));
  return out;
}

std::vector<std::string> legacy_key(std::string_view version) {
  std::vector<std::string> parts;
  auto append = [&parts](std::string part) {
    if (part[0] == '*') {
      // a pre-release tag is no longer "after" the release it follows
      if (part < "*final")
        while (!parts.empty() && parts.back() == "*final-") parts.pop_back();
      while (!parts.empty() && parts.back() == "00000000") parts.pop_back();
    }
    parts.push_back(std::move(part));
  };
  for (std::string token : tokens(types::unicode_lower(version))) {
    if (token == "pre" || token == "preview" || token == "rc")
      token = "c";
    else if (token == "dev")
      token = "@";
    else if (token == "-")
      token = "final-";
    if (token.empty() || token == ".") continue;
    if (token[0] >= '0' && token[0] <= '9') {
      const std::size_t length = utf8::length(token);
      if (length < 8) token.insert(0, 8 - length, '0');
      append(std::move(token));
    } else {
      append("*" + token);
    }
  }
  append("*final");
  return parts;
}

void validate(std::string_view version) {
  std::size_t parts = 0;
  bool ok = true;
  for (std::size_t start = 0;; ++parts) {
    const std::size_t dash = version.find('-', start);
    const std::string_view part = version.substr(start, dash - start);
    if (parts == 0)
      ok = types::PRODUCT_VERSION_REGEX.matches(part);
    else if (parts == 1)
      ok = types::PACKAGE_VERSION_REGEX.matches(part);
    else
      ok = false;
    if (!ok || dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (!ok) throw ValueError("Bad package version provided: '" + std::string(version) + "'");
}

}  // namespace

LegacyVersion::LegacyVersion(std::string version)
    : text_(std::move(version)), key_(legacy_key(text_)) {}

std::size_t LegacyVersion::hash() const {
  std::size_t h = 0x9e3779b97f4a7c15ULL;
  for (const auto& part : key_)
    h ^= std::hash<std::string>{}(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

bool compare_versions(std::string_view version1, std::string_view condition,
                      std::string_view version2) {
  const std::string first(version1.substr(0, version1.find('~')));
  const std::string second(version2.substr(0, version2.find('~')));
  validate(first);
  validate(second);
  const LegacyVersion a(first), b(second);
  bool result;
  if (condition == "==" || condition == "=" || condition.empty())
    result = a == b;
  else if (condition == "<")
    result = a < b;
  else if (condition == "<=")
    result = a <= b;
  else if (condition == ">")
    result = a > b;
  else if (condition == ">=")
    result = a >= b;
  else
    throw ValueError("Bad condition " + std::string(condition) + " provided to compare_versions");
  logging::get_logger("vemocommon.general")
      .debug("%s condition: %s %s %s", result ? "Fullfilled" : "Unfulfilled", first, condition,
             second);
  return result;
}

}  // namespace vemocommon::system
