// Helpers shared by the dhcpd.conf model, its reader, its writer and the file class; not part of
// the library's interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::Util::File::dhcpd_detail {

inline auto& dhcpd_log() { return vemocommon::logging::get_logger("vemo.general"); }

inline bool dhcpd_has_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// Words at white space as Python's str.split() cuts them (Unicode spaces included).
std::vector<std::string> dhcpd_words(std::string_view text);
// The same words as views into `text`, into a vector the caller reuses.
void dhcpd_word_views(std::string_view text, std::vector<std::string_view>& words);

// Whether `text`, written as it is, reads back whole: no quote left open and no token character
// outside quotes (quotes tracked by kind, as the reader does).
bool dhcpd_reads_back(std::string_view text, bool comma_ends);
// The quote left open after reading `text` from inside `quote` (0: none), or -1 where a token
// character outside quotes ends it early.
int dhcpd_quote_after(std::string_view text, bool comma_ends, char quote);

vemocommon::Value dhcpd_parameter_value(const vemocommon::Value& value);

}  // namespace VEMO::Util::File::dhcpd_detail
