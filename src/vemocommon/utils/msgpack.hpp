// The MessagePack codec of the system (IPC ring, messagebus, service bodies). Integers take the
// smallest form that holds them, floats are always 64-bit, text is str and bytes are bin;
// date-times travel as ISO 8601 text and the timestamp extension (-1) decodes to a UTC date-time.
#pragma once

#include <string>
#include <string_view>

#include "vemocommon/types/value.hpp"

namespace vemocommon::utils {

// Raises ValueError for text that is not UTF-8 and for containers or strings beyond 2^32-1.
std::string msgpack_encode(const Value& value);
void msgpack_encode_to(std::string& out, const Value& value);
struct MsgpackEncodeOptions {
  // Date-times as the timestamp extension (-1) instead of ISO text; a naive date-time counts
  // as UTC. Files that other tools read back as date-times want this.
  bool datetime_as_timestamp = false;
};
std::string msgpack_encode(const Value& value, const MsgpackEncodeOptions& options);
// Pieces of the same encoding, for writers that walk their own records instead of a Value: a
// text (UTF-8 checked), and the header of a map or a list of n entries.
void msgpack_put_text(std::string& out, std::string_view text);
void msgpack_put_map_header(std::string& out, std::size_t n);
void msgpack_put_list_header(std::string& out, std::size_t n);
// Raises ValueError for malformed or truncated input, trailing bytes, a str that is not UTF-8,
// a map key that is not text, an extension other than the timestamp, nesting deeper than 1024
// levels, and a timestamp outside the years 1 to 9999.
Value msgpack_decode(std::string_view data);

class MsgpackCursor;
// Reads the value at the cursor and moves past it, as msgpack_decode reads a value nested
// `depth` levels deep in a document (the same errors; the position is then of no use).
Value msgpack_decode_next(MsgpackCursor& in, int depth);

}  // namespace vemocommon::utils
