// libFuzzer target of the two codecs over Value: the first byte picks JSON or MessagePack and
// whether the rest is decoded as it is or repeated as the items of one list large enough for
// the decoders' document arena. A document that decodes must encode again (JSON decodes only
// to what JSON encodes; MessagePack to what MessagePack encodes) and read back to the same
// bytes: a text marked as checked UTF-8 that is not would fail the second read. A JSON list is
// also read by the reader of large lists alone (with either of its scans), which must give the
// same value or none.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/types/value_arena.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/json_reader.hpp"
#include "vemocommon/utils/msgpack.hpp"

namespace {

// The input as the items of a list of at least the arena's smallest document size.
std::string repeated_items(std::string_view item, bool json) {
  const std::size_t count =
      vemocommon::value_internal::DocumentArena::kSmallest / (item.size() + 1) + 1;
  std::string out;
  if (json) {
    out = "[";
    for (std::size_t i = 0; i < count; ++i) (out += i ? "," : "") += item;
    return out + "]";
  }
  out = "\xdd";  // array 32
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((count >> shift) & 0xff);
  for (std::size_t i = 0; i < count; ++i) out += item;
  return out;
}

}  // namespace

VEMO_FUZZ_TARGET(value_codecs) {
  if (size == 0) return 0;
  namespace u = vemocommon::utils;
  const bool json = (data[0] & 1) == 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string input = data[0] & 2 ? repeated_items(rest, json) : std::string(rest);
  vemocommon::Value v;
  // The reader of large lists (cut between items by a scan of its own) must agree with
  // json_decode on any list it takes, and take none that json_decode rejects.
  vemocommon::Value from_items;
  const bool items_read = json && u::json_decode_list_items(input, from_items);
  if (json) {
    // The scan's portable steps (other processors') cut alike.
    vemocommon::Value portable;
    u::json_scan_portable_steps(true);
    const bool portable_read = u::json_decode_list_items(input, portable);
    u::json_scan_portable_steps(false);
    vemo_fuzz::require(portable_read == items_read);
    if (items_read) vemo_fuzz::require(u::json_encode(portable) == u::json_encode(from_items));
  }
  try {
    v = json ? u::json_decode(input) : u::msgpack_decode(input);
  } catch (const vemocommon::ValueError&) {
    vemo_fuzz::require(!items_read);
    return 0;
  }
  if (items_read) vemo_fuzz::require(u::json_encode(from_items) == u::json_encode(v));
  if (json) {
    const std::string once = u::json_encode(v);
    vemo_fuzz::require(u::json_encode(u::json_decode(once)) == once);
  } else {
    const std::string once = u::msgpack_encode(v);
    vemo_fuzz::require(u::msgpack_encode(u::msgpack_decode(once)) == once);
  }
  return 0;
}
