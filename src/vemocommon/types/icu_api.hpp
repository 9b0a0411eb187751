// The ICU calls of the Unicode character classes and case mapping. ICU is bound on first call
// (cmake/LazyLibraries.cmake): it is large to map and relocate, and most commands (every short
// one) never meet a character beyond ASCII. Include this instead of ICU's headers; a function of
// ICU not yet named in cmake/lazy/icuuc.txt fails to link until it is added there.
#pragma once

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <string>
#include <string_view>

namespace vemocommon::types {

// The general category of a character (u_charType), as a UCharCategory.
inline int icu_char_type(char32_t c) { return u_charType(static_cast<UChar32>(c)); }

// Lower or upper case of well-formed UTF-8 by the root locale's rules (ICU's full mappings:
// "ß" upper is "SS"). Ill-formed input is replaced by U+FFFD, as ICU's converters do.
std::string icu_lower_utf8(std::string_view utf8);
std::string icu_upper_utf8(std::string_view utf8);

}  // namespace vemocommon::types
