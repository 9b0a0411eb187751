// KEY=VALUE settings files as ".env" readers know them: reading with the usual syntax (an
// "export" prefix, single and double quotes, escapes in double quotes, comments, keys without
// "="), writing one entry per line with quotes only where a plain value would read back
// differently.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemoscript::file {

struct KeyValueEntry {
  std::string key;
  std::optional<std::string> value;  // none: the key stands without "="
};

// The entries in file order; a later entry of a key replaces the earlier value in place.
// Malformed lines are passed over.
std::vector<KeyValueEntry> parse_key_values(std::string_view text);

// One line per entry, each ended by `newline`; none is written as "KEY=".
std::string format_key_values(const std::vector<KeyValueEntry>& entries, std::string_view newline);

// A value as the writer puts it after "=": plain, or double-quoted with escapes.
std::string quote_key_value(std::string_view value);

// A key as the writer puts it before "=": plain, or in single quotes where the reader takes a
// plain key differently (blanks, "#", "=", an "export " start). ValueError for a key that no
// written form reads back (empty, a line break, or a quote that quoting cannot hold), so such
// a key is refused before it is set rather than lost when the file is written.
std::string quote_key_value_key(std::string_view key);

}  // namespace vemoscript::file
