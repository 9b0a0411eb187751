// The ICU functions of the Unicode character classes and case mapping, through a table filled
// on first use: ICU is large to map and relocate, and most commands (every short one) never
// meet a character beyond ASCII. Include this instead of ICU's headers, and call ICU only
// through the table (a direct call would link the library into every program's start again).
#pragma once

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <string>
#include <string_view>

namespace vemocommon::types {

struct IcuApi {
  decltype(&::u_charType) charType;
  decltype(&::u_charDigitValue) charDigitValue;
  decltype(&::u_charAge) charAge;
  decltype(&::u_strFromUTF8WithSub) strFromUTF8WithSub;
  decltype(&::u_strToUTF8WithSub) strToUTF8WithSub;
  decltype(&::u_strToLower) strToLower;
  decltype(&::u_strToUpper) strToUpper;
};

// Loads libicuuc on the first call. Throws RuntimeError naming the library and its use when it
// is missing (again on each later call).
const IcuApi& icu_api();

// The general category of a character (u_charType), as a UCharCategory.
inline int icu_char_type(char32_t c) { return icu_api().charType(static_cast<UChar32>(c)); }

// Lower or upper case of well-formed UTF-8 by the root locale's rules (ICU's full mappings:
// "ß" upper is "SS"). Ill-formed input is replaced by U+FFFD, as ICU's converters do.
std::string icu_lower_utf8(std::string_view utf8);
std::string icu_upper_utf8(std::string_view utf8);

}  // namespace vemocommon::types
