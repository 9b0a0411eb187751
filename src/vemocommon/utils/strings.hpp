// Small ASCII text helpers for parsing configuration files, command output and filter texts.
// (Unicode-aware stripping and case mapping for user values live with the coercion functions.)
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vemocommon::utils {

inline constexpr std::string_view ASCII_WHITESPACE = " \t\n\r\f\v";

// The text without leading and trailing characters from `chars`.
std::string trim(std::string_view s, std::string_view chars = ASCII_WHITESPACE);
// Pieces between every `sep` (n separators give n + 1 pieces, empty ones included).
std::vector<std::string> split(std::string_view s, char sep);
// The words between runs of ASCII white space, none empty (a command line cut into its
// argument vector without a shell).
std::vector<std::string> split_words(std::string_view s);
// ASCII letters lower-cased, everything else unchanged.
std::string lower_ascii(std::string s);
// The parts with `sep` between each two (split's inverse: empty parts keep their separators).
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// The path of `name` in the directory `dir`: one slash between them, none added after a
// directory that ends in one ("/" itself).
std::string join_path(std::string_view dir, std::string_view name);
// Every `from` (not empty) replaced by `to`, left to right; a replacement is not searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace vemocommon::utils
