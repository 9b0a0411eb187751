// Small UTF-8 helpers shared by the display form, the codecs and the formatters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vemocommon::utf8 {

// Decodes one code point at s[i] and advances i; nullopt (i unchanged) for a malformed,
// overlong or surrogate sequence.
std::optional<char32_t> decode(std::string_view s, std::size_t& i);
// Appends the UTF-8 form of a code point.
void append(std::string& out, char32_t cp);
// Whether the whole text is well-formed UTF-8.
bool is_valid(std::string_view s);
// The text with every byte that is not part of a well-formed sequence dropped.
std::string drop_malformed(std::string_view s);
// The text with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string replace_malformed(std::string_view s);
// Number of code points (malformed bytes count one each).
std::size_t length(std::string_view s);

}  // namespace vemocommon::utf8
