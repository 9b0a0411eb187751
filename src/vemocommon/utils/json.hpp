// The compact JSON codec shared by the whole system. Output is byte-identical to the service
// side's compact form (separators "," and ":", non-ASCII kept as UTF-8, floats written the way
// it writes them); date-times travel as ISO 8601 text.
#pragma once

#include <string>
#include <string_view>

#include "vemocommon/types/value.hpp"

namespace vemocommon::utils {

// Raises TypeError for bytes ("Object of type bytes is not JSON serializable"), ValueError for
// text that is not UTF-8 and for NaN and the infinities.
std::string json_encode(const Value& value);
void json_encode_to(std::string& out, const Value& value);
// The same values laid out as the service side's json.dumps(value, indent=n) writes them.
std::string json_encode_indented(const Value& value, int indent);
// The text form of Python's json.dumps with its defaults: ", " and ": " between items, every
// character beyond ASCII (and DEL) as \uXXXX, those beyond the BMP as surrogate pairs.
std::string json_encode_ascii(const Value& value);
// One text as a JSON string in that form.
std::string json_ascii_text(std::string_view text);
// Raises ValueError for malformed input and for integers beyond 64 bits.
Value json_decode(std::string_view text);

}  // namespace vemocommon::utils
